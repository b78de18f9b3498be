/*
 * Checks how compiling a condition adds a default status-function guard, and how success(),
 * failure(), cancelled() and always() evaluate. At step level the result follows the Status of the
 * shared job context. At job level it follows the Result of every job reachable through needs in a
 * workflow, where continue-on-error turns a failure into a success. Compile decides whether to
 * wrap the condition in "(&& (call <check>) ...)". Evaluation then runs in a named context, "job"
 * or "step", and success() and failure() refuse any other context.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix/exprparser/expr_test_util.h"
#include "jix/exprparser/interpreter.h"
#include "jix/model/planner.h"
#include "jix/model/workflow.h"

namespace jix::exprparser {
namespace {

using testing::Describe;
using testing::Fixture;

// Works like the parser test's helper but goes through Compile, so the printed tree includes any
// guard added by the DefaultStatusCheck.
std::string CompiledTree(std::string_view text, DefaultStatusCheck check) {
  auto expr = Compile(text, check);
  return expr ? DebugString(*expr->root()) : "error: " + expr.error().message();
}

// A guard is added only when the expression does not already call a status function. That check
// ignores case and finds calls nested inside other calls, but a string literal such as 'success()'
// does not count. The error positions fit the text with a leading "${{" removed and "}}" appended:
// "${{ a ==" becomes " a ==}}", which puts "}}" at position 6.
TEST(StatusCheckTest, Guarding) {
  struct Case {
    std::string text;
    DefaultStatusCheck check;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"github.ref == 'x'", DefaultStatusCheckSuccess,
       "(&& (call success) (== (. github ref) 'x'))"},
      {"github.ref == 'x'", DefaultStatusCheckAlways, "(&& (call always) (== (. github ref) 'x'))"},
      {"a", DefaultStatusCheckCancelled, "(&& (call cancelled) a)"},
      {"a", DefaultStatusCheckFailure, "(&& (call failure) a)"},
      {"a", DefaultStatusCheckNone, "a"},
      {"failure() || x", DefaultStatusCheckSuccess, "(|| (call failure) x)"},
      {"SUCCESS()", DefaultStatusCheckSuccess, "(call SUCCESS)"},
      {"format('{0}', Always())", DefaultStatusCheckSuccess, "(call format '{0}' (call Always))"},
      {"'success()'", DefaultStatusCheckSuccess, "(&& (call success) 'success()')"},
      // The empty text becomes success() before any guarding, whatever the check.
      {"", DefaultStatusCheckSuccess, "(call success)"},
      {"", DefaultStatusCheckAlways, "(call success)"},
      {"${{", DefaultStatusCheckFailure, "(call success)"},
      {"", DefaultStatusCheckNone, "error: Failed to parse: unexpected \"}}\" at position 1"},
      {"${{ 1 }}", DefaultStatusCheckNone, "1"},
      {"${{ a ==", DefaultStatusCheckSuccess,
       "error: Failed to parse: unexpected \"}}\" at position 6"},
  };
  for (const Case& c : cases) {
    // The check value is streamed with the text, so a failure shows which guard was in play.
    EXPECT_EQ(CompiledTree(c.text, c.check), c.want) << c.text << " / " << c.check;
  }
}

TEST(StatusCheckTest, StepLevelFollowsTheJobStatus) {
  Fixture f;
  auto job = std::make_shared<model::JobContext>();
  // The environment holds the same JobContext pointer, so setting job->Status in the loop below
  // changes what each evaluation sees without rebuilding the fixture.
  f.env.Job = job;
  struct Case {
    std::string status;
    std::string expr;
    DefaultStatusCheck check;
    bool want;
  };
  // "Success() && true" under the failure check stays true on a successful job: because it calls a
  // status function, no failure() guard is added.
  const std::vector<Case> cases = {
      {"success", "success()", DefaultStatusCheckNone, true},
      {"success", "failure()", DefaultStatusCheckNone, false},
      {"success", "cancelled()", DefaultStatusCheckNone, false},
      {"success", "always()", DefaultStatusCheckNone, true},
      {"failure", "success()", DefaultStatusCheckNone, false},
      {"failure", "failure()", DefaultStatusCheckNone, true},
      {"cancelled", "cancelled()", DefaultStatusCheckNone, true},
      {"cancelled", "success()", DefaultStatusCheckNone, false},
      {"success", "github.ref == 'refs/heads/main'", DefaultStatusCheckSuccess, true},
      {"failure", "github.ref == 'refs/heads/main'", DefaultStatusCheckSuccess, false},
      {"failure", "github.ref == 'refs/heads/main'", DefaultStatusCheckAlways, true},
      {"failure", "failure() || false", DefaultStatusCheckSuccess, true},
      {"failure", "SUCCESS()", DefaultStatusCheckSuccess, false},
      {"success", "Success() && true", DefaultStatusCheckFailure, true},
      // The empty condition means success(), also under "always".
      {"failure", "", DefaultStatusCheckAlways, false},
      {"success", "", DefaultStatusCheckAlways, true},
  };
  for (const Case& c : cases) {
    job->Status = c.status;
    // "step" selects the step-level rules, under which the status functions read the job context's
    // Status.
    auto value = f.Eval(c.expr, c.check, "step");
    // Every case must evaluate. A failure here means an evaluation error, not a wrong truth value.
    ASSERT_TRUE(value) << c.expr << ": " << value.error().message();
    EXPECT_EQ(IsTruthy(*value), c.want) << c.status << " / " << c.expr << " / " << c.check;
  }
}

// success() and failure() accept only the "job" and "step" contexts. Even an empty context name is
// an error, as the second check shows.
TEST(StatusCheckTest, UnknownEvaluationContext) {
  Fixture f;
  EXPECT_EQ(Describe(f.Eval("success()", DefaultStatusCheckNone, "workflow")),
            "error: Context 'workflow' must be one of 'job' or 'step'");
  EXPECT_EQ(Describe(f.Eval("failure()", DefaultStatusCheckNone, "")),
            "error: Context '' must be one of 'job' or 'step'");
  // The other status functions do not depend on the context.
  EXPECT_EQ(Describe(f.Eval("always()", DefaultStatusCheckNone, "workflow")), "bool true");
  EXPECT_EQ(Describe(f.Eval("cancelled()", DefaultStatusCheckNone, "workflow")), "bool false");
}

// The workflow gives a chain a → b → c, a job d that needs both a and lenient, a job broken that
// needs a job named ghost that is absent, and a cycle between loop1 and loop2.
class JobLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto wf = model::ReadWorkflow(R"(
on: push
jobs:
  a:
    runs-on: x
    steps: [{run: echo}]
  b:
    needs: a
    runs-on: x
    steps: [{run: echo}]
  c:
    needs: [b]
    runs-on: x
    steps: [{run: echo}]
  lenient:
    runs-on: x
    steps: [{run: echo}]
  d:
    needs: [a, lenient]
    runs-on: x
    steps: [{run: echo}]
  broken:
    needs: [a, ghost]
    runs-on: x
    steps: [{run: echo}]
  loop1:
    needs: loop2
    runs-on: x
    steps: [{run: echo}]
  loop2:
    needs: loop1
    runs-on: x
    steps: [{run: echo}]
)");
    ASSERT_TRUE(wf) << wf.error().message();
    // Kept behind a shared pointer and passed into each Config, so results set through SetResult
    // are visible to interpreters built later.
    workflow_ = std::make_shared<model::Workflow>(std::move(*wf));
  }

  std::string Eval(const std::string& job, std::string_view expr) {
    // Each call builds a fresh interpreter for the named job in the "job" context and evaluates
    // with no added guard, so only the expression's own status calls count.
    auto interpreter = NewInterpeter(fixture_.env, Config{{workflow_, job}, "/work", "job"});
    return Describe(interpreter->Evaluate(expr, DefaultStatusCheckNone));
  }

  void SetResult(const std::string& job, const std::string& result) {
    // Writes the Result straight into the workflow that the interpreters read; the job must
    // already exist in it.
    workflow_->Jobs.at(job).Result = result;
  }

  Fixture fixture_;
  std::shared_ptr<model::Workflow> workflow_;
};

// With no needs, success() is true and failure() is false even though no results were set.
TEST_F(JobLevelTest, JobWithoutNeeds) {
  EXPECT_EQ(Eval("a", "success()"), "bool true");
  EXPECT_EQ(Eval("a", "failure()"), "bool false");
}

// c names only b, but a is reached through b, so a's result decides too. A skipped job makes both
// success() and failure() false.
TEST_F(JobLevelTest, JudgesEveryJobReachableThroughNeeds) {
  SetResult("a", "success");
  SetResult("b", "success");
  EXPECT_EQ(Eval("c", "success()"), "bool true");
  EXPECT_EQ(Eval("c", "failure()"), "bool false");

  // A failure two levels up still counts.
  SetResult("a", "failure");
  EXPECT_EQ(Eval("c", "success()"), "bool false");
  EXPECT_EQ(Eval("c", "failure()"), "bool true");

  // A skipped dependency is neither a success nor a failure.
  SetResult("a", "skipped");
  EXPECT_EQ(Eval("c", "success()"), "bool false");
  EXPECT_EQ(Eval("c", "failure()"), "bool false");

  // The guard applies to the job's own condition too.
  SetResult("a", "failure");
  // An empty condition with the success check compiles to success(), which is false here because a
  // failed upstream.
  auto interpreter = NewInterpeter(fixture_.env, Config{{workflow_, "c"}, "", "job"});
  auto value = interpreter->Evaluate("", DefaultStatusCheckSuccess);
  ASSERT_TRUE(value);
  EXPECT_FALSE(IsTruthy(*value));
}

// lenient failed, but once continue-on-error is set, its failure counts as a success for d.
TEST_F(JobLevelTest, ContinueOnErrorCountsAsSuccess) {
  SetResult("a", "success");
  SetResult("lenient", "failure");
  EXPECT_EQ(Eval("d", "failure()"), "bool true");
  workflow_->Jobs.at("lenient").SetContinueOnError(true);
  EXPECT_EQ(Eval("d", "failure()"), "bool false");
  EXPECT_EQ(Eval("d", "success()"), "bool true");
}

// A needs entry that names no job, an unknown job, and a null workflow each give their own error
// instead of a truth value.
TEST_F(JobLevelTest, MissingJobsAreErrors) {
  EXPECT_EQ(Eval("broken", "success()"),
            "error: Job 'broken' needs job 'ghost', which is not in the workflow");
  EXPECT_EQ(Eval("nope", "failure()"), "error: Job 'nope' is not in the workflow");
  auto interpreter = NewInterpeter(fixture_.env, Config{{nullptr, "a"}, "", "job"});
  EXPECT_EQ(Describe(interpreter->Evaluate("success()", DefaultStatusCheckNone)),
            "error: No workflow to find the dependencies of job 'a' in");
}

// Following needs around the loop1 ↔ loop2 cycle still ends, and gives true because both jobs
// succeeded.
TEST_F(JobLevelTest, CyclesEnd) {
  SetResult("loop1", "success");
  SetResult("loop2", "success");
  EXPECT_EQ(Eval("loop1", "success()"), "bool true");
}

}  // namespace
}  // namespace jix::exprparser
