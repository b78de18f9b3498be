/*
 * Checks the per-job logger: how jobLogFormatter lays out a record, when output is coloured, how
 * the colour palette rotates, and how WithJobLogger builds loggers into a context. A job context
 * comes from WithJobLogger, either over a JobLoggerFactory, here one backed by a string, or as a
 * console logger when there is no factory. Step and composite contexts derive from the job context
 * and add fields while sharing its logger. Secret values from the Config and from a shared
 * MaskList become *** before hooks and formatters see a message. ScopedEnv sets colour variables
 * for each case and restores them afterwards.
 */
#include "jix/runner/job_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "jix/common/context_values.h"
#include "jix/runner/config.h"
#include "jix/runner/job_log_formatter.h"

namespace jix::runner {
namespace {

using base::log::Level;
using base::log::Record;

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // Saves any old value before changing the variable so the destructor can put it back; a null
  // value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts the saved value back, or unsets the variable if it was unset at construction.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the caller's pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Builds a record like a job logger's, with job and jobID fields. Each name in true_fields is
// added as a boolean flag set to true, such as raw_output or dryrun.
Record MakeRecord(Level level, std::string message, std::vector<std::string> true_fields = {}) {
  Record r;
  r.level = level;
  r.message = std::move(message);
  r.fields.SetString("job", "build");
  r.fields.SetString("jobID", "b1");
  for (const auto& f : true_fields) r.fields.SetBool(f, true);
  return r;
}

// Each case uses a new formatter with colour number 33, which shows up as \033[33m in coloured
// output.
TEST(JobLogFormatter, Forms) {
  struct Case {
    bool colored;
    bool prefix_job_id;
    Level level;
    std::vector<std::string> flags;
    std::string message;
    std::string want;
  };
  // In the plain form, the prefix is [job], or [jobID] with prefix_job_id. Debug records add
  // [DEBUG] and trace records add nothing. raw_output puts "  | " after the prefix. dryrun puts
  // *DRYRUN* first.
  const Case cases[] = {
      {false, false, Level::kInfo, {}, "hello\n", "[build] hello\n"},
      {false, true, Level::kInfo, {}, "hello", "[b1] hello\n"},
      // Only one trailing line feed is removed.
      {false, false, Level::kInfo, {}, "two\n\n", "[build] two\n\n"},
      {false, false, Level::kDebug, {}, "detail", "[build] [DEBUG] detail\n"},
      {false, false, Level::kTrace, {}, "detail", "[build] detail\n"},
      {false, false, Level::kInfo, {"raw_output"}, "out\n", "[build]   | out\n"},
      {false,
       false,
       Level::kDebug,
       {"raw_output", "script_line_cyan"},
       "echo",
       "[build]   | echo\n"},
      {false, false, Level::kDebug, {"dryrun"}, "plan", "*DRYRUN* [build] [DEBUG] plan\n"},
      {false, true, Level::kInfo, {"dryrun"}, "plan", "*DRYRUN* [b1] plan\n"},
      {true, false, Level::kInfo, {}, "hello", "\033[33m[build] \033[0mhello\n"},
      {true, false, Level::kDebug, {}, "hello", "\033[33m[build] \033[0m[DEBUG] hello\n"},
      {true, true, Level::kInfo, {}, "hello", "\033[33m[b1] \033[0mhello\n"},
      {true, false, Level::kInfo, {"raw_output"}, "out\n", "\033[33m|\033[0m out\n"},
      {true,
       false,
       Level::kInfo,
       {"raw_output", "script_line_cyan"},
       "echo",
       "\033[33m|\033[0m \033[36;1mecho\033[0m\n"},
      // Raw output wins over the dry-run form.
      {true, false, Level::kInfo, {"raw_output", "dryrun"}, "out", "\033[33m|\033[0m out\n"},
      {true,
       false,
       Level::kDebug,
       {"dryrun"},
       "plan",
       "\033[1m\033[37m\033[7m*DRYRUN*\033[0m \033[33m[build] \033[0m[DEBUG] plan\n"},
  };
  // In the coloured form, the prefix is wrapped in the colour code and a reset. Raw output drops
  // the job prefix for a coloured bar. script_line_cyan wraps the message in its own code, which
  // it does only in the coloured form.
  for (const auto& c : cases) {
    jobLogFormatter f(33, c.prefix_job_id, c.colored);
    EXPECT_EQ(f.Format(MakeRecord(c.level, c.message, c.flags)), c.want) << c.message;
  }
}

// A writer on the slave side of a pseudo-terminal, or on a plain file.
class FdWriter : public base::log::Writer {
 public:
  // Write discards the data; only Fd matters, because isColored decides from the descriptor.
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view) override {}
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Opens a pseudo-terminal pair so isColored sees a terminal descriptor, and uses /dev/null and -1
// as descriptors that are not terminals.
TEST(JobLogFormatter, ColourDecision) {
  base::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_TRUE(master);
  ASSERT_EQ(grantpt(master.get()), 0);
  ASSERT_EQ(unlockpt(master.get()), 0);
  base::UniqueFd slave(open(ptsname(master.get()), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(slave);
  base::UniqueFd file(open("/dev/null", O_WRONLY));
  FdWriter terminal(slave.get()), plain(file.get()), none(-1);

  struct Case {
    const char* force;
    const char* clicolor;
    bool terminal_colored;
    bool file_colored;
  };
  // With neither variable set, only a terminal is coloured. CLICOLOR_FORCE set to any value but 0,
  // even empty, colours both. CLICOLOR_FORCE=0 colours neither. With CLICOLOR_FORCE unset,
  // CLICOLOR=0 turns colour off and CLICOLOR=1 keeps the terminal-only default. CLICOLOR_FORCE=1
  // overrides CLICOLOR=0.
  const Case cases[] = {
      {nullptr, nullptr, true, false}, {"1", nullptr, true, true},   {"0", nullptr, false, false},
      {"", nullptr, true, true},       {nullptr, "0", false, false}, {nullptr, "1", true, false},
      {"1", "0", true, true},
  };
  for (const auto& c : cases) {
    ScopedEnv force("CLICOLOR_FORCE", c.force);
    ScopedEnv clicolor("CLICOLOR", c.clicolor);
    std::string what = std::string("CLICOLOR_FORCE=") + (c.force ? c.force : "<unset>") +
                       " CLICOLOR=" + (c.clicolor ? c.clicolor : "<unset>");
    EXPECT_EQ(isColored(terminal), c.terminal_colored) << what;
    EXPECT_EQ(isColored(plain), c.file_colored) << what;
    // A descriptor of -1 is treated like a plain file.
    EXPECT_EQ(isColored(none), c.file_colored) << what;
  }
}

// nextJobLogColor walks kJobLogColors in order and wraps at the end. Calls 4 and 11 are seven
// apart and return the same colour.
TEST(JobLogFormatter, PaletteCyclesEverySevenLoggers) {
  std::vector<int> colors;
  // The sequence carries on from any earlier calls, so the starting colour is not fixed; only the
  // step from each colour to the next is checked.
  for (int i = 0; i < 12; ++i) colors.push_back(nextJobLogColor());
  EXPECT_EQ(colors[4], colors[11]);
  for (size_t i = 0; i + 1 < colors.size(); ++i) {
    auto at = std::find(kJobLogColors.begin(), kJobLogColors.end(), colors[i]);
    ASSERT_NE(at, kJobLogColors.end());
    size_t next = (static_cast<size_t>(at - kJobLogColors.begin()) + 1) % kJobLogColors.size();
    EXPECT_EQ(colors[i + 1], kJobLogColors[next]);
  }
}

// Hands out loggers that write to one string, in the plain job format.
class StringLoggerFactory : public JobLoggerFactory {
 public:
  explicit StringLoggerFactory(bool json = false) : json_(json) {}
  // Each call returns a new logger, but all of them write to the same out, so Lines() sees the
  // output of every logger made by this factory.
  std::shared_ptr<base::log::Logger> WithJobLogger() override {
    auto logger = base::log::Logger::New();
    logger->SetOutput(out);
    if (json_) {
      logger->SetFormatter(std::make_shared<base::log::JSONFormatter>());
    } else {
      // Colour 34, no job-ID prefix, uncoloured, so lines read "[build] message".
      logger->SetFormatter(std::make_shared<jobLogFormatter>(34, false, false));
    }
    return logger;
  }
  std::shared_ptr<base::log::StringWriter> out = std::make_shared<base::log::StringWriter>();

 private:
  bool json_;
};

// Keeps what the job's hook receives.
class RecordingHook : public base::log::Hook {
 public:
  // Stores the message as the hook receives it, which is after masking.
  base::Error Fire(Record& r) override {
    std::lock_guard lock(mu_);
    messages_.push_back(r.message);
    return {};
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

class JobLoggerTest : public testing::Test {
 protected:
  // Installs a new factory and the recording hook, then builds the job logger for job build with
  // ID b1 and a two-key matrix; masks may be null.
  base::Context Job(const Config& config, std::shared_ptr<MaskList> masks = nullptr,
                    bool json = false) {
    factory = std::make_shared<StringLoggerFactory>(json);
    base::Context ctx = WithJobLoggerFactory(base::Background(), factory);
    ctx = common::WithLoggerHook(ctx, hook);
    return WithJobLogger(ctx, "b1", "build", config, std::move(masks),
                         {{"os", "linux"}, {"node", 18}});
  }
  std::vector<std::string> Lines() const { return factory->out->Lines(); }

  std::shared_ptr<StringLoggerFactory> factory;
  std::shared_ptr<RecordingHook> hook = std::make_shared<RecordingHook>();
};

TEST_F(JobLoggerTest, FieldsOfJobStepAndCompositeLoggers) {
  Config config;
  base::Context job = Job(config);
  base::log::Fields f = common::Logger(job).fields();
  EXPECT_EQ(f.GetString("job"), "build");
  EXPECT_EQ(f.GetString("jobID"), "b1");
  EXPECT_EQ(f.GetBool("dryrun"), false);
  EXPECT_EQ(*f.Get("matrix"), nlohmann::json({{"os", "linux"}, {"node", 18}}));

  // The arguments are step number, step ID, display name and stage; the ID becomes the first entry
  // of the stepID list.
  base::Context step = withStepLogger(job, 2, "build-it", "Build it", "Main");
  base::log::Fields sf = common::Logger(step).fields();
  EXPECT_EQ(sf.GetInt("stepNumber"), 2);
  EXPECT_EQ(sf.GetString("step"), "Build it");
  EXPECT_EQ(*sf.Get("stepID"), nlohmann::json({"build-it"}));
  EXPECT_EQ(sf.GetString("stage"), "Main");
  EXPECT_EQ(sf.GetString("job"), "build");

  auto action_masks = std::make_shared<MaskList>();
  // A composite logger swaps in its own MaskList but adds no field keys.
  base::Context action = WithCompositeLogger(step, action_masks);
  EXPECT_EQ(Masks(action), action_masks);
  EXPECT_EQ(common::Logger(action).fields().Keys(), sf.Keys());
  // Each composite step appends its ID, which gives the path build-it, a, b.
  base::Context inner = WithCompositeStepLogger(WithCompositeStepLogger(action, "a"), "b");
  EXPECT_EQ(*common::Logger(inner).fields().Get("stepID"), nlohmann::json({"build-it", "a", "b"}));
  // Parents keep their own fields.
  EXPECT_EQ(*common::Logger(step).fields().Get("stepID"), nlohmann::json({"build-it"}));
  EXPECT_FALSE(common::Logger(job).fields().Has("stepNumber"));
  // All of them log through the one job logger.
  EXPECT_EQ(common::Logger(inner).logger(), common::Logger(job).logger());

  // Dry-run comes from the context, not the Config. With no masks passed, Masks still returns a
  // list, at version 0.
  base::Context dry =
      WithJobLogger(common::WithDryrun(base::Background(), true), "d", "dry", config, nullptr, {});
  EXPECT_EQ(common::Logger(dry).fields().GetBool("dryrun"), true);
  EXPECT_EQ(Masks(dry)->Version(), 0u);
}

TEST_F(JobLoggerTest, MasksSecretsBeforeHookAndFormatter) {
  Config config;
  // The multi-line secret is masked line by line across separate raw-output records; the
  // one-character secret x is left unmasked.
  config.Secrets = {{"TOKEN", "s3cr3t"}, {"KEY", "key-line-1\nkey-line-2"}, {"ONE", "x"}};
  base::Context job = Job(config);
  base::log::Entry log = common::Logger(job);
  log.Info("login with s3cr3t x");
  log.WithField("raw_output", true).Info("key-line-1\n");
  log.WithField("raw_output", true).Info("key-line-2 done\n");
  // Lines() drops the trailing line feed, but the hook keeps the message text with its line feed.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[build] login with *** x", "[build]   | ***",
                                               "[build]   | *** done"}));
  EXPECT_EQ(hook->messages(),
            (std::vector<std::string>{"login with *** x", "***\n", "*** done\n"}));
}

TEST_F(JobLoggerTest, AddMaskHidesLaterMessagesOnly) {
  Config config;
  auto masks = std::make_shared<MaskList>();
  base::Context job = Job(config, masks);
  EXPECT_EQ(Masks(job), masks);
  base::Context step = withStepLogger(job, 0, "s", "s", "Main");
  common::Logger(step).Info("tok before");
  // Appending to the shared list affects only messages logged afterwards, on every logger that
  // shares the list, the job logger included.
  Masks(step)->Append("tok");
  common::Logger(step).Info("tok after");
  common::Logger(job).Info("job tok");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[build] tok before", "[build] *** after",
                                               "[build] job ***"}));
}

TEST_F(JobLoggerTest, InsecureSecretsAreShown) {
  Config config;
  // With InsecureSecrets, neither Config secrets nor MaskList entries are masked.
  config.InsecureSecrets = true;
  config.Secrets = {{"TOKEN", "s3cr3t"}};
  auto masks = std::make_shared<MaskList>(std::vector<std::string>{"tok"});
  common::Logger(Job(config, masks)).Info("s3cr3t tok");
  EXPECT_EQ(Lines(), std::vector<std::string>{"[build] s3cr3t tok"});
  EXPECT_EQ(hook->messages(), std::vector<std::string>{"s3cr3t tok"});
}

TEST_F(JobLoggerTest, Level) {
  Config config;
  // The default level lets trace and debug records through; trace records carry no level tag.
  base::log::Entry all = common::Logger(Job(config));
  all.Trace("t");
  all.Debug("d");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[build] t", "[build] [DEBUG] d"}));

  // Job() replaces the factory, so Lines() now holds only this logger's output.
  config.JobLoggerLevel = Level::kInfo;
  base::log::Entry info = common::Logger(Job(config));
  info.Debug("d");
  info.Info("i");
  EXPECT_EQ(Lines(), std::vector<std::string>{"[build] i"});
}

// The message and the step display name are masked, but the stepResult field set by the caller is
// not.
TEST_F(JobLoggerTest, JsonLinesFromTheFactoryLogger) {
  Config config;
  config.Secrets = {{"TOKEN", "s3cr3t"}};
  base::Context job = Job(config, nullptr, /*json=*/true);
  common::Logger(withStepLogger(job, 1, "deploy", "deploy s3cr3t", "Main"))
      .WithField("stepResult", "s3cr3t")
      .Warn("using s3cr3t");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto obj = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(obj["msg"], "using ***");
  EXPECT_EQ(obj["level"], "warning");
  EXPECT_TRUE(obj.contains("time"));
  EXPECT_EQ(obj["job"], "build");
  EXPECT_EQ(obj["step"], "deploy ***");
  EXPECT_EQ(obj["stepResult"], "s3cr3t");
  EXPECT_EQ(obj["matrix"]["node"], 18);
}

// Without a factory the job logger is a console logger of its own.
TEST(JobLoggerConsole, FormatterFromConfiguration) {
  // Forces colour so the console formatter is coloured even when standard output is not a
  // terminal.
  ScopedEnv force("CLICOLOR_FORCE", "1");
  Config config;
  config.Secrets = {{"TOKEN", "s3cr3t"}};
  base::Context plain = WithJobLogger(base::Background(), "b1", "build", config, nullptr, {});
  auto logger = common::Logger(plain).logger();
  // Without a factory, the logger writes to descriptor 1, standard output.
  EXPECT_EQ(logger->output()->Fd(), 1);
  auto* f = dynamic_cast<jobLogFormatter*>(logger->formatter().get());
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->logPrefixJobID());
  EXPECT_TRUE(f->colored());

  config.LogPrefixJobID = true;
  base::Context by_id = WithJobLogger(base::Background(), "b1", "build", config, nullptr, {});
  auto* g = dynamic_cast<jobLogFormatter*>(common::Logger(by_id).logger()->formatter().get());
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->logPrefixJobID());
  // Each console job logger takes the next colour.
  auto at = std::find(kJobLogColors.begin(), kJobLogColors.end(), f->color());
  ASSERT_NE(at, kJobLogColors.end());
  size_t next = (static_cast<size_t>(at - kJobLogColors.begin()) + 1) % kJobLogColors.size();
  EXPECT_EQ(g->color(), kJobLogColors[next]);

  // Redirecting the output keeps the formatter, so the line carries g's colour and the b1 prefix,
  // with the secret masked.
  auto out = std::make_shared<base::log::StringWriter>();
  common::Logger(by_id).logger()->SetOutput(out);
  common::Logger(by_id).Info("s3cr3t");
  EXPECT_EQ(out->Contents(), "\033[" + std::to_string(g->color()) + "m[b1] \033[0m***\n");

  // JSONLogger selects JSON output; the jobID field is still present and masking still applies.
  config.JSONLogger = true;
  base::Context json = WithJobLogger(base::Background(), "b1", "build", config, nullptr, {});
  common::Logger(json).logger()->SetOutput(out);
  common::Logger(json).Info("s3cr3t");
  auto obj = nlohmann::json::parse(out->Lines().back());
  EXPECT_EQ(obj["msg"], "***");
  EXPECT_EQ(obj["jobID"], "b1");
}

}  // namespace
}  // namespace jix::runner
