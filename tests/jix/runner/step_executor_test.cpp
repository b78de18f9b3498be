/*
 * Tests the step executor's handling of what happens around a step's command. This covers the
 * command files (`GITHUB_ENV`, `GITHUB_OUTPUT`, `GITHUB_STATE`, `GITHUB_PATH`,
 * `GITHUB_STEP_SUMMARY`), workflow command errors, `continue-on-error`, `if` conditions and
 * `timeout-minutes`. Most tests build a `StepJob` from YAML, run all its steps and inspect the
 * per-step errors, the run context, step results and structured log entries. Command-file tests
 * run once per `FileAccess` mode through a parameterized fixture. A local `nestingStep` wraps a
 * real step to check that files are consumed only once when executors nest. The timeout fixture
 * shrinks the minute unit so deadlines expire in milliseconds.
 */
#include "jix/runner/step_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/fs.h"
#include "jix/runner/step_command_files.h"
#include "step_test_util.h"
#include "support/temp_dir.h"

namespace jix::runner {
namespace {

using testing::FileAccess;
using testing::StepJob;

// The parameter picks how the job's files are accessed, and each `TEST_P` below runs once per
// value.
class StepCommandFilesTest : public ::testing::TestWithParam<FileAccess> {};

// Instantiates both `kLocal` and `kArchive`, naming each instance through `AccessName`.
INSTANTIATE_TEST_SUITE_P(Access, StepCommandFilesTest,
                         ::testing::Values(FileAccess::kLocal, FileAccess::kArchive),
                         [](const auto& info) { return testing::AccessName(info.param); });

// Every command file reaches the following steps, and each step starts with fresh files.
TEST_P(StepCommandFilesTest, FilesReachLaterSteps) {
  // Step a writes every command file, including a heredoc-style multi-line value. Step b checks
  // that the values reached it and that every file is present but empty, i.e. recreated for the
  // step. `B=2` is written last, so it shows that b's own files are applied too.
  StepJob job(R"Y(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: a
        run: |
          echo "A=1" >> "$GITHUB_ENV"
          { echo 'M<<EOF'; echo 'line one'; echo 'line two'; echo 'EOF'; } >> "$GITHUB_ENV"
          echo "out=hello" >> "$GITHUB_OUTPUT"
          echo "pid=42" >> "$GITHUB_STATE"
          echo "/opt/first-bin" >> "$GITHUB_PATH"
          echo "/opt/second-bin" >> "$GITHUB_PATH"
          echo "## Summary of a" >> "$GITHUB_STEP_SUMMARY"
          test "$GITHUB_ENV" = "$GIT_ENV"
      - id: b
        run: |
          test "$A" = 1
          test "$M" = "$(printf 'line one\nline two')"
          test "${{ steps.a.outputs.out }}" = hello
          case "$PATH" in /opt/second-bin:/opt/first-bin:*) ;; *) echo "PATH is $PATH"; exit 3;; esac
          for f in "$GITHUB_ENV" "$GITHUB_OUTPUT" "$GITHUB_STATE" "$GITHUB_PATH" "$GITHUB_STEP_SUMMARY"; do
            test -f "$f" && test ! -s "$f"
          done
          echo "B=2" >> "$GITHUB_ENV"
)Y",
              GetParam());
  ASSERT_TRUE(job.ok());
  auto errors = job.RunSteps();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_FALSE(errors[0]) << errors[0].message() << job.Log();
  EXPECT_FALSE(errors[1]) << errors[1].message() << job.Log();

  // `rc.Env` is the job-level environment, so the values exported by both steps persist there
  // after the steps finish.
  RunContext& rc = job.rc();
  EXPECT_EQ(rc.Env["A"], "1");
  EXPECT_EQ(rc.Env["M"], "line one\nline two");
  EXPECT_EQ(rc.Env["B"], "2");
  EXPECT_EQ(job.Result("a").Outputs.at("out"), "hello");
  EXPECT_EQ(rc.IntraActionState["a"]["pid"], "42");
  // Each `GITHUB_PATH` entry is put in front, so the second entry written comes first. This is the
  // same order the shell test in step b checks at the head of `$PATH`.
  ASSERT_GE(rc.ExtraPath.size(), 2u);
  EXPECT_EQ(rc.ExtraPath[0], "/opt/second-bin");
  EXPECT_EQ(rc.ExtraPath[1], "/opt/first-bin");

  // The summary is stored per step index under the job's jix path; index 0 is step a.
  auto summary =
      base::fs::ReadFile(rc.JobContainer->GetJixPath() + "/workflow/" + stepSummaryFileName(0));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(*summary, "## Summary of a\n");
}

// A step that runs another one inside it, as a composite action does.
class nestingStep : public step {
 public:
  // The ID and `uses` are set only so the outer step has a model to report; no action is loaded
  // from `./nested`.
  nestingStep(RunContext* rc, std::shared_ptr<step> inner) : rc_(rc), inner_(std::move(inner)) {
    model_.ID = "outer";
    model_.Uses = "./nested";
  }
  std::map<std::string, std::string>& getEnv() override { return env_; }
  model::GithubContext getGithubContext(const base::Context& ctx) override {
    return rc_->getGithubContext(ctx);
  }
  // An empty condition means the outer step is never skipped by an `if`.
  std::string getIfExpression(const base::Context&, stepStage) override { return ""; }
  RunContext* getRunContext() override { return rc_; }
  model::Step* getStepModel() override { return &model_; }
  // The inner step's `main`, which has its own executor wrapping, runs inside the outer step's
  // `runStepExecutor`, so both layers handle command files around the same run.
  common::Executor main() override {
    return runStepExecutor(this, stepStageMain, common::Executor([this](const base::Context& c) {
                             return inner_->main()(c);
                           }));
  }
  // The outer step has no pre or post stage, so both return a default-constructed `Executor`.
  common::Executor post() override { return {}; }
  common::Executor pre() override { return {}; }

 private:
  RunContext* rc_;
  std::shared_ptr<step> inner_;
  model::Step model_;
  // Kept empty and returned by `getEnv`.
  std::map<std::string, std::string> env_;
};

// An enclosing step does not take over again what a step nested in it already took over.
TEST_P(StepCommandFilesTest, EnclosingStepDoesNotReadNestedFilesAgain) {
  StepJob job(R"Y(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: inner
        run: echo "X=inner" >> "$GITHUB_ENV"
)Y",
              GetParam());
  ASSERT_TRUE(job.ok());
  // The factory builds the real inner step from the job's first step model and the job's run
  // context.
  stepFactoryImpl factory;
  auto inner = factory.newStep(job.rc().steps()[0], &job.rc());
  ASSERT_TRUE(inner.has_value());
  nestingStep outer(&job.rc(), *inner);
  // The outer step's `main` is called directly rather than through `RunSteps`, so only the nested
  // path is exercised.
  base::Error err = outer.main()(job.ctx());
  EXPECT_FALSE(err) << err.message() << job.Log();
  EXPECT_EQ(job.rc().Env["X"], "inner");
  // Counts log entries whose message is exactly the applied `set-env` line. Exactly one entry
  // means the outer step did not apply the inner step's `GITHUB_ENV` a second time.
  int applied = 0;
  for (const auto& e : job.Entries()) applied += e.value("msg", "") == "::set-env:: X=inner";
  EXPECT_EQ(applied, 1) << job.Log();
}

// A command file that cannot be read fails the step, and the step is logged as a failure only.
TEST_P(StepCommandFilesTest, UnreadableFileFailsTheStep) {
  // `X<<EOF` opens a multi-line value whose closing delimiter never comes, so reading `GITHUB_ENV`
  // fails after step a's command exits successfully. Step b confirms that no partial `X` was
  // exported.
  StepJob job(R"Y(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: a
        run: echo 'X<<EOF' >> "$GITHUB_ENV"
      - id: b
        run: test -z "$X"
)Y",
              GetParam());
  ASSERT_TRUE(job.ok());
  auto errors = job.RunSteps();
  ASSERT_EQ(errors.size(), 2u);
  ASSERT_TRUE(errors[0]);
  EXPECT_NE(errors[0].message().find("delimiter"), std::string::npos) << errors[0].message();
  EXPECT_FALSE(errors[1]) << errors[1].message();
  EXPECT_EQ(job.Result("a").Outcome, model::StepStatusFailure);
  EXPECT_EQ(job.Result("a").Conclusion, model::StepStatusFailure);
  // The command itself succeeded, yet only a failure line is logged for step a and no success
  // line.
  auto failure = job.Find("Failure - Main echo 'X<<EOF' >> \"$GITHUB_ENV\"");
  ASSERT_FALSE(failure.is_null()) << job.Log();
  EXPECT_EQ(failure["stepResult"], "failure");
  EXPECT_FALSE(job.Logged("Success - Main echo 'X<<EOF' >> \"$GITHUB_ENV\""));
}

// A workflow command that must fail the step (set-env on the output without the opt-in) does.
TEST(StepCommandError, FailsTheStepOnce) {
  // Step a emits `set-env` on its output without the opt-in, which fails it. Step b runs anyway
  // because of `always()`, and its opt-in lets the same command set `Y`.
  StepJob job(R"Y(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: a
        run: echo "::set-env name=X::1"
      - id: b
        if: always()
        run: echo "::set-env name=Y::1"
        env: {ACTIONS_ALLOW_UNSECURE_COMMANDS: "true"}
)Y");
  ASSERT_TRUE(job.ok());
  auto errors = job.RunSteps();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0]);
  EXPECT_FALSE(errors[1]) << errors[1].message() << job.Log();
  EXPECT_EQ(job.Result("a").Conclusion, model::StepStatusFailure);
  EXPECT_EQ(job.rc().Env.count("X"), 0u);
  EXPECT_EQ(job.rc().Env["Y"], "1") << job.Log();
  // The command-error flag is clear after the run, so step a's error did not carry over to fail
  // step b.
  EXPECT_FALSE(job.rc().StepCommandError);
}

// The step always exits with 3, so its outcome is always failure; `continue-on-error` decides only
// the conclusion and whether an error is returned. An unevaluable value counts as an error, and
// the error names the expression.
TEST(StepContinueOnError, TrueFalseAndUnevaluable) {
  struct Case {
    std::string value;
    bool want_error;
    model::StepStatus want_conclusion;
    std::string want_in_error;
  } cases[] = {
      {"true", false, model::StepStatusSuccess, ""},
      {"${{ 1 == 1 }}", false, model::StepStatusSuccess, ""},
      {"false", true, model::StepStatusFailure, "exit code 3"},
      {"${{ nosuchfunction() }}", true, model::StepStatusFailure,
       "continue-on-error expression \"${{ nosuchfunction() }}\" evaluation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is spliced into single quotes, so literal `true` and `false` arrive as strings,
    // the same as expressions do.
    StepJob job(R"Y(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: a
        run: exit 3
        continue-on-error: ')Y" +
                c.value + R"Y('
)Y");
    ASSERT_TRUE(job.ok());
    auto errors = job.RunSteps();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(static_cast<bool>(errors[0]), c.want_error);
    if (!c.want_in_error.empty()) {
      EXPECT_NE(errors[0].message().find(c.want_in_error), std::string::npos)
          << errors[0].message();
    }
    EXPECT_EQ(job.Result("a").Outcome, model::StepStatusFailure);
    EXPECT_EQ(job.Result("a").Conclusion, c.want_conclusion);
    // The continue message is logged exactly when the failure was absorbed.
    EXPECT_EQ(job.Logged("Failed but continue next step"), !c.want_error);
    auto failure = job.Find("Failure - Main exit 3");
    ASSERT_FALSE(failure.is_null()) << job.Log();
    EXPECT_EQ(failure["stepResult"], "failure");
  }
}

// After `broken` fails, `normal` is skipped by the default condition and `cleanup` runs through
// `failure()`. `bad` fails because its condition cannot be evaluated, even though it starts with
// `always()`. A skipped step returns no error.
TEST(StepCondition, StatusFunctionsAndSkips) {
  StepJob job(R"Y(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: broken
        run: exit 1
      - id: normal
        run: echo should-not-run
      - id: cleanup
        if: failure()
        run: echo cleanup-ran
      - id: bad
        if: always() && nosuchfunction()
        run: echo never
)Y");
  ASSERT_TRUE(job.ok());
  auto errors = job.RunSteps();
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_TRUE(errors[0]);
  EXPECT_FALSE(errors[1]);
  EXPECT_FALSE(errors[2]) << errors[2].message();
  ASSERT_TRUE(errors[3]);
  EXPECT_NE(
      errors[3].message().find("if-expression \"always() && nosuchfunction()\" evaluation failed"),
      std::string::npos)
      << errors[3].message();

  EXPECT_EQ(job.Result("normal").Outcome, model::StepStatusSkipped);
  EXPECT_EQ(job.Result("normal").Conclusion, model::StepStatusSkipped);
  EXPECT_EQ(job.Result("cleanup").Conclusion, model::StepStatusSuccess);
  EXPECT_EQ(job.Result("bad").Conclusion, model::StepStatusFailure);
  EXPECT_TRUE(job.Logged("cleanup-ran")) << job.Log();
  EXPECT_FALSE(job.Logged("should-not-run"));

  // Keeps the last matching skip entry; at least one must be logged, at debug level, with result
  // skipped.
  nlohmann::json skipped;
  for (const auto& e : job.Entries()) {
    if (e.value("msg", "").starts_with("Skipping step 'echo should-not-run' due to")) skipped = e;
  }
  ASSERT_FALSE(skipped.is_null()) << job.Log();
  EXPECT_EQ(skipped["level"], "debug");
  EXPECT_EQ(skipped["stepResult"], "skipped");
}

// With this unit, one timeout "minute" lasts 200 ms. `TearDown` restores one minute so later tests
// are unaffected.
class StepTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override { setStepTimeoutUnitForTesting(std::chrono::milliseconds(200)); }
  void TearDown() override { setStepTimeoutUnitForTesting(std::chrono::minutes(1)); }
};

// `limited` evaluates `${{ env.LIMIT }}` to 2, which is 400 ms here, so `sleep 60` is cancelled.
// `abc` is invalid and means no deadline, so `sleep 1` finishes. `0` gives an already-expired
// deadline, so `zero` fails.
TEST_F(StepTimeoutTest, DeadlineStopsTheStepAndInvalidValuesMeanNone) {
  StepJob job(R"Y(
on: push
jobs:
  j:
    runs-on: self-hosted
    env: {LIMIT: "2"}
    steps:
      - id: limited
        timeout-minutes: ${{ env.LIMIT }}
        run: sleep 60
      - id: unlimited
        if: always()
        timeout-minutes: abc
        run: sleep 1
      - id: zero
        if: always()
        timeout-minutes: 0
        run: sleep 60
)Y");
  ASSERT_TRUE(job.ok());
  auto errors = job.RunSteps();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_TRUE(errors[0]) << job.Log();
  EXPECT_NE(errors[0].message().find("this step has been cancelled"), std::string::npos)
      << errors[0].message();
  EXPECT_FALSE(errors[1]) << errors[1].message();
  EXPECT_TRUE(errors[2]);
  EXPECT_EQ(job.Result("limited").Conclusion, model::StepStatusFailure);
  EXPECT_EQ(job.Result("unlimited").Conclusion, model::StepStatusSuccess);
  EXPECT_EQ(job.Result("zero").Conclusion, model::StepStatusFailure);
}

TEST_F(StepTimeoutTest, ParsesWholeMinutesOnly) {
  // Each whole minute becomes 1 ms. For example, 5 expires after 5 ms, while 0 and -1 expire at
  // once.
  setStepTimeoutUnitForTesting(std::chrono::milliseconds(1));
  struct Case {
    std::string text;
    bool expires;
  } cases[] = {{"5", true},
               {"+5", true},
               {"-1", true},
               {"0", true},
               {"", false},
               {"1.5", false},
               {"abc", false},
               {"99999999999999999999", false},
               // The longest deadline is capped, never wrapped around into the past.
               {"9223372036854775807", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    model::Step s;
    s.TimeoutMinutes = c.text;
    // Only the model's `TimeoutMinutes` is filled in, and a plain background context is the
    // parent.
    auto [ctx, cancel] = evaluateStepTimeout(base::Background(), nullptr, s);
    // Expiring cases get up to 5 s to fire. Non-expiring ones are watched for 100 ms, far longer
    // than any 1 ms-based deadline they could have.
    EXPECT_EQ(ctx.WaitFor(std::chrono::milliseconds(c.expires ? 5000 : 100)), c.expires);
    if (c.expires) {
      EXPECT_TRUE(base::IsKind(ctx.Err(), base::ErrorKind::kDeadlineExceeded));
    }
    // Releases the context's deadline before the next case.
    cancel();
  }
}

}  // namespace
}  // namespace jix::runner
