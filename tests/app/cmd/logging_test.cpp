/*
 * Tests initLogging, which applies the configured level to the process logger and announces the
 * change through that logger, and PrettyCaller's bracketed formatting of a source location. The
 * fixture installs a hook that records each message as its level name and text, and Run returns
 * only the messages a single initLogging call produced.
 */
#include "app/cmd/logging.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace tarvo::cmd {
namespace {

struct Collect : base::log::Hook {
  std::vector<std::string> messages;
  base::Error Fire(base::log::Record& r) override {
    messages.push_back(std::string(base::log::LevelName(r.level)) + ": " + r.message);
    return {};
  }
};

// initLogging configures the process logger, so every case starts from its initial settings.
class InitLogging : public ::testing::Test {
 protected:
  // The logger is process-wide, so level and caller reporting are reset before and after each case
  // to keep cases independent.
  void SetUp() override {
    auto& l = base::log::Std();
    l->SetLevel(base::log::Level::kInfo);
    l->SetReportCaller(false);
    hook_ = std::make_shared<Collect>();
    l->AddHook(hook_);
  }
  void TearDown() override {
    base::log::Std()->SetLevel(base::log::Level::kInfo);
    base::log::Std()->SetReportCaller(false);
  }
  std::vector<std::string> Run(const std::string& level) {
    config::Config cfg;
    cfg.Log.Level = level;
    // Only messages logged after this index, during the initLogging call, are returned.
    size_t before = hook_->messages.size();
    initLogging(cfg);
    return {hook_->messages.begin() + before, hook_->messages.end()};
  }
  std::shared_ptr<Collect> hook_;
};

TEST_F(InitLogging, InfoLogsNothing) {
  EXPECT_TRUE(Run("info").empty());
  EXPECT_FALSE(base::log::Std()->report_caller());
}

TEST_F(InitLogging, DebugTurnsOnCallerReporting) {
  EXPECT_EQ(Run("debug"),
            (std::vector<std::string>{
                "info: Log level debug requested, setting up report caller for further debugging",
                "info: log level set to debug"}));
  EXPECT_TRUE(base::log::Std()->report_caller());
  EXPECT_EQ(base::log::Std()->level(), base::log::Level::kDebug);
}

TEST_F(InitLogging, WarnChangesTheLevel) {
  // Level names are matched without regard to case, and warn is reported as "warning".
  EXPECT_EQ(Run("WARN"), (std::vector<std::string>{"info: log level set to warning"}));
  EXPECT_EQ(base::log::Std()->level(), base::log::Level::kWarn);
}

TEST_F(InitLogging, InvalidLevelFallsToPanic) {
  // An unknown name is logged as an error and the level falls to panic.
  auto got = Run("loud");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "error: invalid log level: \"loud\"");
  EXPECT_EQ(got[1], "info: log level set to panic");
  EXPECT_EQ(base::log::Std()->level(), base::log::Level::kPanic);
}

TEST(PrettyCaller, FunctionAndFile) {
  auto [fn, file] = PrettyCaller(std::source_location::current());
  // The file part starts with the bracketed base name and a colon; the function part is wrapped in
  // brackets.
  EXPECT_EQ(file.rfind("[logging_test.cpp:", 0), 0u) << file;
  EXPECT_EQ(fn.front(), '[');
  EXPECT_EQ(fn.back(), ']');
}

}  // namespace
}  // namespace tarvo::cmd
