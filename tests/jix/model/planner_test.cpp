/*
 * Tests the planner, which groups each workflow's jobs into ordered stages by their `needs` and
 * finds workflow files in a single text or a directory tree. Single-workflow planners come from
 * NewSingleWorkflowPlanner over a string or a stream. Directory planners come from
 * NewWorkflowPlanner, exercised by a fixture that builds a fresh temporary directory for each test
 * and deletes it afterwards. Every planner is then queried through PlanAll, PlanEvent or PlanJob,
 * each returning a plan and an error together. Tests check both, because a plan can hold the
 * workflows that worked while the error names one that was left out.
 */
#include "jix/model/planner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/fs.h"
#include "jix/model/model_test_util.h"

namespace jix::model {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using StageIDs = std::vector<std::vector<std::string>>;

// The job IDs of every stage; the order inside a stage is not part of the contract.
StageIDs IDs(const Plan& plan) {
  // Stage order is the contract and is kept; only the IDs inside each stage are sorted, so tables
  // can list them alphabetically.
  StageIDs out;
  for (const Stage& stage : plan.Stages) {
    auto ids = stage.GetJobIDs();
    // Sorting a copy leaves the plan untouched, so later checks on the same plan still see the
    // planner's own run order.
    std::sort(ids.begin(), ids.end());
    out.push_back(ids);
  }
  return out;
}

// On failure this records a non-fatal failure and returns nullptr, so callers must ASSERT_NE on
// the result before using it.
std::unique_ptr<WorkflowPlanner> MustPlanner(std::string_view yaml) {
  auto planner = NewSingleWorkflowPlanner("wf.yml", yaml);
  EXPECT_TRUE(planner.has_value()) << planner.error().message();
  return planner ? std::move(*planner) : nullptr;
}

// b needs a, c needs both a and b, and d needs nothing, so the full plan is {a, d}, {b}, {c}: a
// job sits one stage after its deepest need.
constexpr std::string_view kFourJobs =
    "on: push\n"
    "jobs:\n"
    "  a: {runs-on: x, steps: [{run: echo}]}\n"
    "  b: {runs-on: x, needs: a, steps: [{run: echo}]}\n"
    "  c: {runs-on: x, needs: [a, b], steps: [{run: echo}]}\n"
    "  d: {runs-on: x, steps: [{run: echo}]}\n";

TEST(PlannerTest, Staging) {
  // Self-needs, mutual needs, a cycle reached from a good job and a need on an unknown job all
  // produce this one message, so these cases differ only in their input.
  const std::string kGraphError = "unable to build dependency graph for wf.yml (wf.yml)";
  // Used both when the job filter matches no job and when the workflow has no jobs at all.
  const std::string kNoStages =
      "Could not find any stages to run. View the valid jobs with `jix --list`. Use `jix "
      "--help` to find how to filter by Job ID/Workflow/Event Name";
  struct Case {
    std::string name;
    std::string jobs;    // the body of `jobs:`
    std::string job_id;  // empty: plan everything
    StageIDs want;
    std::string want_error;
  };
  // The first three cases cut kFourJobs just after "jobs:\n" (six characters), because the loop
  // adds that header back. In "longest chain decides", d needs a and c; c is at stage 2 via a→b→c,
  // so d goes to stage 3, not stage 1. In the cyclic cases the plan is empty even though job a
  // alone could run. "no jobs" gives `jobs:` an empty flow mapping.
  const Case cases[] = {
      {"needs chain", std::string(kFourJobs.substr(kFourJobs.find("jobs:\n") + 6)), "",
       {{"a", "d"}, {"b"}, {"c"}}, ""},
      {"one job pulls in its needs", std::string(kFourJobs.substr(kFourJobs.find("jobs:\n") + 6)),
       "c", {{"a"}, {"b"}, {"c"}}, ""},
      {"job without needs", std::string(kFourJobs.substr(kFourJobs.find("jobs:\n") + 6)), "d",
       {{"d"}}, ""},
      {"diamond",
       "  a: {}\n  b: {needs: a}\n  c: {needs: a}\n  d: {needs: [b, c]}\n", "",
       {{"a"}, {"b", "c"}, {"d"}}, ""},
      {"longest chain decides",
       "  a: {}\n  b: {needs: a}\n  c: {needs: b}\n  d: {needs: [a, c]}\n", "",
       {{"a"}, {"b"}, {"c"}, {"d"}}, ""},
      {"repeated need", "  a: {}\n  b: {needs: [a, a]}\n", "", {{"a"}, {"b"}}, ""},
      {"needs itself", "  a: {needs: a}\n  b: {}\n", "", {}, kGraphError},
      {"needs each other", "  a: {needs: b}\n  b: {needs: a}\n", "", {}, kGraphError},
      {"cycle behind a good job", "  a: {}\n  b: {needs: [a, c]}\n  c: {needs: b}\n", "", {},
       kGraphError},
      {"missing need", "  a: {needs: nope}\n", "", {}, kGraphError},
      {"unknown job", "  a: {}\n", "nope", {}, kNoStages},
      {"no jobs", "  {}\n", "", {}, kNoStages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto planner = MustPlanner("on: push\njobs:\n" + c.jobs);
    ASSERT_NE(planner, nullptr);
    // Asking for one job also plans its needs, transitively: "c" pulls in b, and b pulls in a, in
    // their own stages.
    auto [plan, err] = c.job_id.empty() ? planner->PlanAll() : planner->PlanJob(c.job_id);
    EXPECT_EQ(err.message(), c.want_error);
    // Cases that fail expect an empty plan, so this also checks that no partial stages leak out
    // beside the error.
    EXPECT_EQ(IDs(plan), c.want);
  }
}

TEST(PlannerTest, RunNamesAndDefaults) {
  auto planner = MustPlanner(
      "on: push\n"
      "jobs:\n"
      "  build: {runs-on: x}\n"
      "  lint-all: {runs-on: x, needs: build}\n"
      "  t: {name: Tests, runs-on: x, needs: build}\n");
  auto [plan, err] = planner->PlanEvent("push");
  ASSERT_TRUE(err.ok()) << err.message();
  // Run names come from the job's `name` when set and from its ID otherwise. So the candidates are
  // "build" (5), "lint-all" (8) and "Tests" (5), and the maximum is 8.
  EXPECT_EQ(plan.MaxRunNameLen(), 8u);  // "lint-all"; "Tests" and "build" are shorter
  ASSERT_EQ(plan.Stages.size(), 2u);
  const jix::model::Run& run = plan.Stages[0].Runs[0];
  EXPECT_EQ(run.String(), "build");
  EXPECT_EQ(run.Workflow->Name, "wf.yml");  // no `name`: the file name
  EXPECT_EQ(run.Workflow->File, "wf.yml");
  // A run whose job ID is missing from its workflow still prints that ID, but Job() finds nothing
  // and returns nullptr.
  const jix::model::Run gone{run.Workflow, "gone"};
  EXPECT_EQ(gone.String(), "gone");
  EXPECT_EQ(gone.Job(), nullptr);
  EXPECT_EQ(Plan{}.MaxRunNameLen(), 0u);
}

TEST(PlannerTest, SingleWorkflowErrors) {
  // A document holding only a comment counts as empty. The EOF from the reader is wrapped with the
  // file name it was given.
  std::istringstream empty("# only a comment\n");
  auto planner = NewSingleWorkflowPlanner("ci.yml", empty);
  ASSERT_FALSE(planner.has_value());
  EXPECT_EQ(planner.error().message(), "unable to read workflow 'ci.yml': file is empty: EOF");

  planner = NewSingleWorkflowPlanner("ci.yml", std::string_view("jobs: [a\n"));
  ASSERT_FALSE(planner.has_value());
  // A YAML syntax error is reported as an invalid workflow named after the file, since no `name`
  // was read.
  EXPECT_THAT(planner.error().message(), StartsWith("workflow is not valid. 'ci.yml': "));

  // Once the document parses, validation names the workflow by its `name` key ("CI") instead of
  // its file.
  planner = NewSingleWorkflowPlanner("ci.yml", std::string_view("name: CI\njobs:\n  1bad: {}\n"));
  ASSERT_FALSE(planner.has_value());
  EXPECT_THAT(planner.error().message(),
              StartsWith("workflow is not valid. 'CI': Job name '1bad' is invalid."));
}

// A scratch directory of workflow files, removed with the fixture.
class PlannerDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/planner_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  // Runs even when an assertion inside the test failed, so the scratch tree never outlives the
  // test.
  void TearDown() override { fs::remove_all(root_); }

  // ASSERT_TRUE here only returns from this helper, so a failed write lets the test go on and fail
  // later at its own checks.
  void Write(const std::string& rel, std::string_view content) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(base::fs::WriteFile(p.string(), content).ok());
  }
  // A workflow triggered by `event` with one job named after the file.
  void WriteJob(const std::string& rel, const std::string& job, const std::string& event = "push") {
    // The job key must pass job-name validation, or the whole directory load fails.
    Write(rel, "on: " + event + "\njobs:\n  " + job + ": {runs-on: x}\n");
  }
  // The files of the loaded workflows in loading order (each has one job in stage 0).
  static std::vector<std::string> Files(WorkflowPlanner& planner) {
    // Each workflow written by WriteJob has one job with no needs. So each contributes exactly one
    // run to stage 0, and the run order there shows the order in which files were loaded.
    std::vector<std::string> files;
    auto [plan, err] = planner.PlanAll();
    EXPECT_TRUE(err.ok()) << err.message();
    if (!plan.Stages.empty()) {
      for (const jix::model::Run& run : plan.Stages[0].Runs) files.push_back(run.Workflow->File);
    }
    return files;
  }

  std::string root_;
};

// Only lowercase .yml and .yaml are loaded. "c.YML", "d.txt" and a file named just "yml" are
// skipped. Recursive loading orders by relative path: a.yaml, b.yml, sub/deeper/y.yml, sub/z.yml,
// t.yml/inside.yml. So the directory t.yml is entered rather than read as a file.
TEST_F(PlannerDirTest, LoadsByExtensionAndInLexicalOrder) {
  WriteJob("b.yml", "b");
  WriteJob("a.yaml", "a");
  WriteJob("c.YML", "c");
  WriteJob("d.txt", "d");
  WriteJob("yml", "e");
  WriteJob("sub/z.yml", "z");
  WriteJob("sub/deeper/y.yml", "y");
  WriteJob("t.yml/inside.yml", "t");  // a directory that looks like a workflow file

  testing::LogCapture log;
  auto recursive = NewWorkflowPlanner(root_, /*no_recursion=*/false);
  ASSERT_TRUE(recursive.has_value()) << recursive.error().message();
  EXPECT_THAT(log.Text(), HasSubstr("Loading workflows recursively"));
  EXPECT_THAT(log.Text(), HasSubstr("Found workflow 'z.yml' in '" + root_ + "/sub/z.yml'"));
  EXPECT_THAT(log.Text(), HasSubstr("Reading workflow '" + root_ + "/b.yml'"));
  EXPECT_EQ(Files(**recursive),
            (std::vector<std::string>{"a.yaml", "b.yml", "y.yml", "z.yml", "inside.yml"}));

  // Without recursion, a directory with a workflow extension is read as a file and fails (see
  // LoadingErrors), so it is removed before the flat load.
  fs::remove_all(fs::path(root_) / "t.yml");
  // A trailing slash on the root is accepted. Subdirectories are ignored, so only the two
  // top-level workflow files load.
  auto flat = NewWorkflowPlanner(root_ + "/", /*no_recursion=*/true);
  ASSERT_TRUE(flat.has_value()) << flat.error().message();
  EXPECT_EQ(Files(**flat), (std::vector<std::string>{"a.yaml", "b.yml"}));

  // A path naming a file loads just that file, here reached through a ".." step.
  auto single = NewWorkflowPlanner(root_ + "/sub/../b.yml", true);
  ASSERT_TRUE(single.has_value()) << single.error().message();
  EXPECT_EQ(Files(**single), (std::vector<std::string>{"b.yml"}));
}

// Any bad file fails the whole load. "0-good.yml" sorts before "a.yml" and loads first, yet no
// planner comes back, so a partial set of workflows is never returned.
TEST_F(PlannerDirTest, LoadingErrors) {
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"empty file", "a.yml", "", "unable to read workflow 'a.yml': file is empty: EOF"},
      {"not YAML", "a.yml", "jobs: [x\n", "workflow is not valid. 'a.yml': "},
      {"wrong shape", "a.yml", "jobs: 3\n", "workflow is not valid. 'a.yml': "},
      {"bad job name", "a.yml", "jobs:\n  -x: {}\n",
       "workflow is not valid. 'a.yml': Job name '-x' is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the root for each case so that only the current bad file sits beside the good one.
    fs::remove_all(root_);
    fs::create_directories(root_);
    WriteJob("0-good.yml", "good");  // loaded first, then dropped with the rest
    Write(c.file, c.content);
    auto planner = NewWorkflowPlanner(root_, false);
    ASSERT_FALSE(planner.has_value());
    EXPECT_THAT(planner.error().message(), StartsWith(c.want_prefix));
  }

  // A directory named like a workflow file fails to read instead of being skipped silently.
  fs::remove_all(root_);
  // With no_recursion set, a directory named d.yml is read as a file. The read failure is wrapped
  // as an invalid workflow rather than skipped.
  fs::create_directories(fs::path(root_) / "d.yml");
  auto dir_as_file = NewWorkflowPlanner(root_, true);
  ASSERT_FALSE(dir_as_file.has_value());
  EXPECT_THAT(dir_as_file.error().message(), HasSubstr("workflow is not valid. 'd.yml': read "));

  // A missing root yields the bare stat error with the full path and none of the workflow-error
  // prefixes.
  auto missing = NewWorkflowPlanner(root_ + "/missing", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "stat " + root_ + "/missing: no such file or directory");
}

// Stages merge by index across workflows: each workflow's stage 0 joins the plan's stage 0, and so
// on. 2.yml counts as a push workflow although it filters branches, so such filters play no part
// here. 3.yml has no push trigger. 5.yml has no trigger and is never chosen by event.
TEST_F(PlannerDirTest, MergesStagesAcrossWorkflows) {
  Write("1.yml",
        "name: two stages\non: [push, pull_request]\n"
        "jobs:\n  build: {}\n  test: {needs: build}\n");
  Write("2.yml", "on: {push: {branches: [main]}}\njobs:\n  lint: {}\n");
  Write("3.yml", "on: workflow_dispatch\njobs:\n  deploy: {}\n");
  Write("4.yml", "on: push\njobs:\n  loop: {needs: loop}\n");
  Write("5.yml", "jobs:\n  nothing: {}\n");  // no trigger
  auto planner = NewWorkflowPlanner(root_, true);
  ASSERT_TRUE(planner.has_value()) << planner.error().message();

  auto [plan, err] = (*planner)->PlanEvent("push");
  // The cyclic workflow is left out and reported; the others are still planned.
  EXPECT_EQ(err.message(), "unable to build dependency graph for 4.yml (4.yml)");
  ASSERT_EQ(plan.Stages.size(), 2u);
  // Compared unsorted: within the merged stage, runs follow file loading order, so 1.yml's build
  // comes before 2.yml's lint.
  EXPECT_EQ(plan.Stages[0].GetJobIDs(), (std::vector<std::string>{"build", "lint"}));
  EXPECT_EQ(plan.Stages[1].GetJobIDs(), (std::vector<std::string>{"test"}));
  // The workflow's `name` key, when present, replaces the file name as Workflow->Name.
  EXPECT_EQ(plan.Stages[0].Runs[0].Workflow->Name, "two stages");

  auto [pr, pr_err] = (*planner)->PlanEvent("pull_request");
  EXPECT_TRUE(pr_err.ok());
  EXPECT_EQ(IDs(pr), (StageIDs{{"build"}, {"test"}}));

  // Matching no workflow is not an error for PlanEvent: the plan is simply empty.
  auto [none, none_err] = (*planner)->PlanEvent("Push");  // names are case-sensitive
  EXPECT_TRUE(none_err.ok());
  EXPECT_TRUE(none.Stages.empty());

  // A job ID that only one workflow has: planned there, the others report no stages.
  auto [job, job_err] = (*planner)->PlanJob("test");
  EXPECT_EQ(IDs(job), (StageIDs{{"build"}, {"test"}}));
  EXPECT_THAT(job_err.message(), StartsWith("Could not find any stages to run."));

  // The events of all loaded workflows, each once and sorted. push appears in three files but is
  // listed once, and 5.yml adds nothing.
  EXPECT_EQ((*planner)->GetEvents(),
            (std::vector<std::string>{"pull_request", "push", "workflow_dispatch"}));
}

TEST_F(PlannerDirTest, EmptyDirectoryPlansNothing) {
  auto planner = NewWorkflowPlanner(root_, false);
  ASSERT_TRUE(planner.has_value());
  // Unlike a single workflow with no jobs, which reports kNoStages, an empty directory gives an
  // empty plan with no error for every kind of request.
  for (auto [plan, err] : {(*planner)->PlanAll(), (*planner)->PlanEvent("push"),
                           (*planner)->PlanJob("a")}) {
    EXPECT_TRUE(err.ok());
    EXPECT_TRUE(plan.Stages.empty());
  }
  EXPECT_TRUE((*planner)->GetEvents().empty());
}

}  // namespace
}  // namespace jix::model
