/*
 * Tests the leveled logger: parsing level names, dropping entries below the level, text and JSON
 * formatting, hooks and caller reporting. An Entry is bound to a Logger and gathers fields through
 * WithField, each call giving a new Entry, before a level method writes one line through the
 * formatter to the output. Hooks are fired with the record of each written entry.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace base::log {
namespace {

// Keeps a copy of each record it is fired with, so fields can be checked after the line was
// written; the empty Error it returns reports success.
struct Collect : Hook {
  std::vector<Record> records;
  Error Fire(Record& r) override {
    records.push_back(r);
    return {};
  }
};

// Hands the fresh StringWriter back through out and turns the timestamp off, so whole lines can be
// compared exactly.
std::shared_ptr<Logger> TestLogger(std::shared_ptr<StringWriter>& out) {
  auto l = Logger::New();
  out = std::make_shared<StringWriter>();
  l->SetOutput(out);
  auto f = std::make_shared<TextFormatter>();
  f->disable_timestamp = true;
  l->SetFormatter(f);
  return l;
}

TEST(Level, ParseAndName) {
  struct Case {
    std::string in;
    Level want;
  } cases[] = {{"panic", Level::kPanic}, {"FATAL", Level::kFatal}, {"error", Level::kError},
               {"warn", Level::kWarn},   {"Warning", Level::kWarn}, {"info", Level::kInfo},
               {"debug", Level::kDebug}, {"trace", Level::kTrace}};
  // Parsing ignores case and takes both "warn" and "warning", while the name printed for kWarn is
  // "warning".
  for (auto& c : cases) EXPECT_EQ(*ParseLevel(c.in), c.want) << c.in;
  auto bad = ParseLevel("loud");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(not a valid logrus Level: "loud")");
  EXPECT_EQ(LevelName(Level::kWarn), "warning");
}

TEST(Logger, LevelsFilter) {
  std::shared_ptr<StringWriter> out;
  auto l = TestLogger(out);
  Entry e(l);
  // At the logger's starting level info passes and debug is dropped; after SetLevel(kTrace) the
  // same entry can write trace lines.
  e.Debugf("hidden %d", 1);
  e.Infof("shown %d", 2);
  l->SetLevel(Level::kTrace);
  e.Tracef("now %s", "visible");
  EXPECT_EQ(out->Lines(), (std::vector<std::string>{R"(level=info msg="shown 2")",
                                                    R"(level=trace msg="now visible")"}));
}

TEST(Logger, TextFormatQuotesAndSortsFields) {
  std::shared_ptr<StringWriter> out;
  auto l = TestLogger(out);
  // Fields follow msg sorted by key, not in the order they were added: a, b, then the error field
  // added by WithError; a value with a space is quoted.
  Entry(l).WithField("b", 2).WithField("a", "x y").WithError(Error::New("bad")).Warn("careful");
  EXPECT_EQ(out->Contents(), "level=warning msg=careful a=\"x y\" b=2 error=bad\n");
}

TEST(Logger, FullTimestampIsRfc3339) {
  auto l = Logger::New();
  auto out = std::make_shared<StringWriter>();
  l->SetOutput(out);
  Entry(l).Info("x");
  std::string s = out->Contents();
  ASSERT_EQ(s.rfind("time=\"", 0), 0u) << s;
  // time="2026-12-14T05:46:30Z" or with an offset.
  EXPECT_EQ(s[10], '-');
  EXPECT_EQ(s[16], 'T');
}

TEST(Logger, HooksSeeEntriesBeforeFormattingAndFieldsAreNotShared) {
  std::shared_ptr<StringWriter> out;
  auto l = TestLogger(out);
  auto hook = std::make_shared<Collect>();
  l->AddHook(hook);
  // Each WithField returns a new Entry with its own copy of the fields, so adding "step" to step
  // leaves base without it, as records[0] shows.
  Entry base = Entry(l).WithField("job", "build");
  Entry step = base.WithField("step", "checkout");
  base.Info("job line");
  step.WithField("raw_output", true).Info("step line");
  // One record per written line, in the order they were written.
  ASSERT_EQ(hook->records.size(), 2u);
  EXPECT_FALSE(hook->records[0].fields.Has("step"));
  EXPECT_EQ(*hook->records[1].fields.GetString("step"), "checkout");
  EXPECT_EQ(*hook->records[1].fields.GetBool("raw_output"), true);
  EXPECT_EQ(hook->records[1].fields.Get("job")->get<std::string>(), "build");
}

TEST(Logger, CallerReporting) {
  std::shared_ptr<StringWriter> out;
  auto l = TestLogger(out);
  // With caller reporting on, the line names the source file of the logging call.
  l->SetReportCaller(true);
  Entry(l).Infof("where");
  EXPECT_NE(out->Contents().find("log_test.cpp:"), std::string::npos) << out->Contents();
}

TEST(Logger, JSONFormatter) {
  auto l = Logger::New();
  auto out = std::make_shared<StringWriter>();
  l->SetOutput(out);
  l->SetFormatter(std::make_shared<JSONFormatter>());
  // JSON output puts fields as top-level keys beside level, msg and time, with numbers kept as
  // JSON numbers.
  Entry(l).WithField("n", 3).Error("oops");
  auto j = nlohmann::json::parse(out->Contents());
  EXPECT_EQ(j["level"], "error");
  EXPECT_EQ(j["msg"], "oops");
  EXPECT_EQ(j["n"], 3);
  EXPECT_TRUE(j["time"].is_string());
}

}  // namespace
}  // namespace base::log
