// The task runner end to end: tasks handed out by the fake forge run on the host and in a
// container on the real Docker Engine, and everything the forge should learn arrives there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/run/runner.h"
#include "base/context.h"
#include "jix/artifactcache/handler.h"
#include "jix/container/docker_test_util.h"
#include "pkg/client/http_client.h"
#include "support/fake_forge.h"
#include "support/temp_dir.h"
#include "support/test_images.h"

namespace tarvo::run {
namespace {

using namespace std::chrono_literals;
using jix::container::testing::RequireDocker;
using jix::container::testing::TestClient;

::testing::Environment* const kToolCacheCleanup =
    ::testing::AddGlobalTestEnvironment(new jix::container::testing::SharedToolCacheCleanup());

// Task ids unique to this process, so that the container names of parallel test programs
// never meet.
int64_t TaskID(int n) { return int64_t{::getpid()} * 100 + n; }

// Sets or replaces a string entry in the task's context struct.
void SetContext(runner::v1::Task& task, const std::string& key, const std::string& value) {
  (*task.mutable_context()->mutable_fields())[key].set_string_value(value);
}

// The Docker objects whose names start with `prefix`.
std::vector<std::string> DockerObjects(const std::string& prefix) {
  // If no Docker client can be made, a one-entry list is returned, so a comparison with an empty
  // list fails and shows why. A listing that fails is skipped without a note.
  std::vector<std::string> found;
  auto cli = TestClient();
  if (!cli) return {"no docker client"};
  auto ctx = base::Background();
  if (auto list = cli->ContainerList(ctx, {.All = true}); list) {
    for (const auto& c : *list) {
      for (const auto& n : c.Names) {
        // Docker lists container names with a leading slash; `rfind(x, 0) == 0` is a prefix test.
        if (n.rfind("/" + prefix, 0) == 0) found.push_back("container " + n);
      }
    }
  }
  if (auto list = cli->NetworkList(ctx, {}); list) {
    for (const auto& n : *list) {
      if (n.Name.rfind(prefix, 0) == 0) found.push_back("network " + n.Name);
    }
  }
  if (auto list = cli->VolumeList(ctx, {}); list) {
    for (const auto& v : *list) {
      if (v.Name.rfind(prefix, 0) == 0) found.push_back("volume " + v.Name);
    }
  }
  return found;
}

// Each test gets a fresh fake forge with one runner registered for the labels linux and debian,
// and a default config whose cache and work paths lie in the test's temporary directory.
class DockerRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto forge = support::FakeForge::Start();
    ASSERT_TRUE(forge) << forge.error().message();
    forge_ = std::move(*forge);
    support::FakeRunner fr = forge_->AddRunner("test-runner", {"linux", "debian"});
    client_ = client::New(forge_->Address(), false, fr.uuid, fr.token);

    auto cfg = config::LoadDefault("");
    ASSERT_TRUE(cfg) << cfg.error().message();
    cfg_ = *cfg;
    cfg_.Cache.Dir = dir_.path() + "/cache";
    cfg_.Cache.Host = "127.0.0.1";
    cfg_.Host.WorkdirParent = dir_.path() + "/host";
    // Short report intervals let state and log updates reach the forge several times during jobs
    // that last only seconds.
    cfg_.Runner.StateReportInterval = 200ms;
    cfg_.Runner.LogReportInterval = 200ms;
    cfg_.Runner.ReportCloseTimeout = 5s;
    reg_.Name = "test-runner";
    // "linux" runs steps directly on the host, "debian" in a container of the test image.
    reg_.Labels = {"linux:host", std::string("debian:docker://") + tarvo::test::kDebianImage};
  }

  runner::v1::Task NewTask(int n, const std::string& payload) {
    runner::v1::Task task;
    task.set_id(TaskID(n));
    task.set_workflow_payload(payload);
    SetContext(task, "repository", "owner/repo");
    SetContext(task, "repository_owner", "owner");
    SetContext(task, "job", "build");
    SetContext(task, "event_name", "push");
    SetContext(task, "run_id", "5");
    // Each task carries a secret and a finished need `prev` whose result is cancelled and whose
    // output `v` is "42"; `Payload` and `ExpectFinishedJob` check that both reach the job.
    SetContext(task, "tarvo_runtime_token", "runtime-token-value");
    (*task.mutable_secrets())["MY_SECRET"] = "hush-hush";
    runner::v1::TaskNeed prev;
    (*prev.mutable_outputs())["v"] = "42";
    prev.set_result(runner::v1::RESULT_CANCELLED);
    (*task.mutable_needs())["prev"] = prev;
    return task;
  }

  // Queues `task` and has the runner fetch it, so that the forge takes its reports.
  runner::v1::Task Assign(const runner::v1::Task& task) {
    int64_t id = forge_->AddTask(task);
    // An empty request has the runner take the next queued task, which must be the one just added.
    auto resp = client_->FetchTask(base::Background(), runner::v1::FetchTaskRequest{});
    EXPECT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->msg.task().id(), id);
    return resp->msg.task();
  }

  static std::string Payload(const std::string& runs_on) {
    // `always()` lets `build` run although its need was cancelled. The first step prints the
    // need's result and the secret, and writes an output; the second proves that later steps run.
    return "name: ci\non: push\njobs:\n  build:\n    runs-on: " + runs_on + R"yaml(
    if: ${{ always() }}
    outputs:
      greeting: ${{ steps.say.outputs.greeting }}
      fromneed: ${{ needs.prev.outputs.v }}
    steps:
      - id: say
        run: |
          echo "needed job was ${{ needs.prev.result }}"
          echo "secret is ${{ secrets.MY_SECRET }}"
          echo "greeting=hi-from-$(uname -s)" >> "$GITHUB_OUTPUT"
      - name: second
        run: echo "second step ran in $PWD"
)yaml";
  }

  void ExpectFinishedJob(int64_t id) {
    EXPECT_TRUE(forge_->LogFinished(id));
    runner::v1::TaskState state = forge_->LastTaskState(id);
    std::string lines;
    for (const std::string& line : forge_->LogLines(id)) lines += line + "\n";
    EXPECT_EQ(state.result(), runner::v1::RESULT_SUCCESS) << lines;
    ASSERT_EQ(state.steps_size(), 2) << lines;
    for (const auto& step : state.steps()) {
      EXPECT_EQ(step.result(), runner::v1::RESULT_SUCCESS);
      EXPECT_GT(step.log_length(), 0);
    }
    EXPECT_NE(lines.find("test-runner(version:"), std::string::npos) << lines;
    EXPECT_NE(lines.find("received task " + std::to_string(id) + " of job build"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("workflow prepared"), std::string::npos) << lines;
    EXPECT_NE(lines.find("needed job was cancelled"), std::string::npos) << lines;
    // The secret shows masked as `***`, and its value appears nowhere in the log.
    EXPECT_NE(lines.find("secret is ***"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("hush-hush"), std::string::npos) << lines;
    EXPECT_NE(lines.find("second step ran in"), std::string::npos) << lines;
    // `fromneed` comes from the need, `greeting` from `uname -s`, which is "Linux" both on the
    // host and in the container.
    EXPECT_EQ(forge_->TaskOutputs(id), (std::map<std::string, std::string>{
                                           {"fromneed", "42"}, {"greeting", "hi-from-Linux"}}));
    // Everything the job created in Docker under its task name prefix has been removed.
    EXPECT_EQ(DockerObjects("TARVO-ACTIONS-TASK-" + std::to_string(id)),
              std::vector<std::string>{});
  }

  tarvo::testing::TempDir dir_;
  std::unique_ptr<support::FakeForge> forge_;
  std::unique_ptr<client::HTTPClient> client_;
  config::Config cfg_;
  config::Registration reg_;
};

TEST_F(DockerRunnerTest, HostAndContainerJobsReachTheForge) {
  RequireDocker();
  Runner runner(cfg_, reg_, *client_);
  ASSERT_TRUE(runner.cacheHandler());
  // The cache URL handed to jobs is the handler's external URL plus a trailing slash.
  EXPECT_EQ(runner.envs().at("ACTIONS_CACHE_URL"), runner.cacheHandler()->ExternalURL() + "/");

  // One runner instance runs the host job and then the container job; after each one, no task is
  // counted as running.
  for (auto [n, runs_on] : {std::pair{1, "linux"}, std::pair{2, "debian"}}) {
    SCOPED_TRACE(runs_on);
    runner::v1::Task task = Assign(NewTask(n, Payload(runs_on)));
    EXPECT_FALSE(runner.Run(base::Background(), task));
    ExpectFinishedJob(task.id());
    EXPECT_EQ(runner.RunningCount(), 0);
  }
}

TEST_F(DockerRunnerTest, APayloadOfTwoJobsFailsTheTask) {
  cfg_.Cache.Enabled = false;
  Runner runner(cfg_, reg_, *client_);
  EXPECT_FALSE(runner.cacheHandler());
  runner::v1::Task task =
      Assign(NewTask(3, "on: push\njobs:\n  b:\n    runs-on: linux\n  a:\n    runs-on: linux\n"));
  EXPECT_FALSE(runner.Run(base::Background(), task));
  EXPECT_EQ(forge_->LastTaskState(task.id()).result(), runner::v1::RESULT_FAILURE);
  std::vector<std::string> lines = forge_->LogLines(task.id());
  ASSERT_FALSE(lines.empty());
  // The job names are listed sorted, "[a b]", not in payload order.
  EXPECT_NE(lines.back().find("multiple jobs found: [a b]"), std::string::npos) << lines.back();
}

TEST_F(DockerRunnerTest, ASkippedJobSendsNoUnevaluatedOutputs) {
  cfg_.Cache.Enabled = false;
  Runner runner(cfg_, reg_, *client_);
  runner::v1::Task task = Assign(NewTask(4, R"(on: push
jobs:
  build:
    runs-on: linux
    if: ${{ false }}
    outputs:
      greeting: ${{ steps.say.outputs.greeting }}
      plain: fixed
    steps:
      - id: say
        run: echo "greeting=hi" >> "$GITHUB_OUTPUT"
)"));
  EXPECT_FALSE(runner.Run(base::Background(), task));
  // `if: false` skips the job, and that skip is what the forge gets as the task's result.
  EXPECT_EQ(forge_->LastTaskState(task.id()).result(), runner::v1::RESULT_SKIPPED);
  // The expression was never evaluated: its text is no value; a literal output still is.
  EXPECT_EQ(forge_->TaskOutputs(task.id()),
            (std::map<std::string, std::string>{{"plain", "fixed"}}));
}

TEST_F(DockerRunnerTest, ATaskDeliveredTwiceIsRefusedWhileItRuns) {
  cfg_.Cache.Enabled = false;
  Runner runner(cfg_, reg_, *client_);
  std::string gate = dir_.path() + "/gate";
  // The only step polls every 0.05 s until the gate file exists, so the task stays running until
  // the test writes it.
  runner::v1::Task task = Assign(NewTask(5, R"(on: push
jobs:
  build:
    runs-on: linux
    if: ${{ always() }}
    steps:
      - run: while [ ! -f ')" + gate + R"(' ]; do sleep 0.05; done
)"));
  std::jthread first([&] { EXPECT_FALSE(runner.Run(base::Background(), task)); });
  // Waits up to 30 s for the first run to be counted before delivering the same task again.
  ASSERT_TRUE(forge_->WaitFor([&] { return runner.RunningCount() == 1; }, 30s));
  base::Error err = runner.Run(base::Background(), task);
  EXPECT_EQ(err.message(), "task " + std::to_string(task.id()) + " is already running");
  // Opening the gate lets the first run finish with success.
  std::ofstream(gate) << "open";
  first.join();
  EXPECT_EQ(forge_->LastTaskState(task.id()).result(), runner::v1::RESULT_SUCCESS);
  EXPECT_EQ(runner.RunningCount(), 0);
}

}  // namespace
}  // namespace tarvo::run
