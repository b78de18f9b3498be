#include "app/run/workflow.h"

#include <gtest/gtest.h>

#include "runner/v1/messages.pb.h"

namespace tarvo::run {
namespace {

runner::v1::Task TaskOf(std::string payload) {
  runner::v1::Task task;
  task.set_id(7);
  task.set_workflow_payload(std::move(payload));
  return task;
}

constexpr const char* kOneJob = R"(name: ci
on: push
jobs:
  build:
    runs-on: ubuntu-latest
    needs: [stale]
    steps:
      - run: echo hi
)";

TEST(GenerateWorkflowTest, NeedsBecomeFinishedPlaceholders) {
  runner::v1::Task task = TaskOf(kOneJob);
  runner::v1::TaskNeed lint;
  (*lint.mutable_outputs())["version"] = "1.2";
  lint.set_result(runner::v1::RESULT_CANCELLED);
  (*task.mutable_needs())["lint"] = lint;
  runner::v1::TaskNeed a;
  a.set_result(runner::v1::RESULT_SUCCESS);
  (*task.mutable_needs())["a-setup"] = a;

  auto got = generateWorkflow(task);
  ASSERT_TRUE(got) << got.error().message();
  auto& [workflow, job_id] = *got;
  EXPECT_EQ(job_id, "build");
  ASSERT_EQ(workflow->Jobs.size(), 3u);
  // The payload's own needs are replaced by the task's, sorted.
  EXPECT_EQ(workflow->Jobs["build"].Needs(), (std::vector<std::string>{"a-setup", "lint"}));
  EXPECT_EQ(workflow->Jobs["lint"].Result, "cancelled");
  EXPECT_EQ(workflow->Jobs["lint"].NeedsResult(), "cancelled");
  EXPECT_EQ(workflow->Jobs["lint"].Outputs,
            (std::map<std::string, std::string>{{"version", "1.2"}}));
  EXPECT_EQ(workflow->Jobs["a-setup"].Result, "success");
  EXPECT_EQ(workflow->Jobs["build"].Steps.size(), 1u);
}

TEST(GenerateWorkflowTest, NoNeedsGiveAnEmptyList) {
  auto got = generateWorkflow(TaskOf(kOneJob));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->first->Jobs["build"].Needs().empty());
  EXPECT_EQ(got->first->Jobs.size(), 1u);
}

TEST(GenerateWorkflowTest, ResultNames) {
  struct Case {
    runner::v1::Result result;
    const char* name;
  } cases[] = {
      {runner::v1::RESULT_UNSPECIFIED, "unspecified"}, {runner::v1::RESULT_SUCCESS, "success"},
      {runner::v1::RESULT_FAILURE, "failure"},         {runner::v1::RESULT_CANCELLED, "cancelled"},
      {runner::v1::RESULT_SKIPPED, "skipped"},
  };
  for (const Case& c : cases) EXPECT_EQ(needResultName(c.result), c.name);
  EXPECT_EQ(needResultName(99), "unspecified");
}

TEST(GenerateWorkflowTest, PayloadsThatAreNotOneJob) {
  struct Case {
    const char* payload;
    const char* error;
  } cases[] = {
      {"on: push\njobs:\n  b:\n    runs-on: x\n  a:\n    runs-on: x\n",
       "multiple jobs found: [a b]"},
      {"on: push\njobs: {}\n", "multiple jobs found: []"},
      {"on: push\n", "multiple jobs found: []"},
  };
  for (const Case& c : cases) {
    auto got = generateWorkflow(TaskOf(c.payload));
    ASSERT_FALSE(got) << c.payload;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(GenerateWorkflowTest, BadPayloadsFail) {
  for (const char* payload : {"", "jobs: [\n", "jobs: 5\n"}) {
    EXPECT_FALSE(generateWorkflow(TaskOf(payload))) << payload;
  }
}

TEST(GenerateWorkflowTest, ANeedNamedLikeTheJobIsRefused) {
  runner::v1::Task task = TaskOf(kOneJob);
  (*task.mutable_needs())["build"] = runner::v1::TaskNeed();
  auto got = generateWorkflow(task);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "job \"build\" of the task needs itself");
}

}  // namespace
}  // namespace tarvo::run
