// The built binary registered with the fake forge and run as a daemon, with a container label
// on the real Docker Engine beside a host label: whole tasks in a container and on the host,
// and SIGTERM in the middle of a container job.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/daemon_support.h"
#include "jix/container/docker_test_util.h"
#include "support/test_images.h"

namespace tarvo::e2e {
namespace {

namespace v1 = runner::v1;
using jix::container::testing::RequireDocker;
using jix::container::testing::TestClient;

::testing::Environment* const kToolCacheCleanup =
    ::testing::AddGlobalTestEnvironment(new jix::container::testing::SharedToolCacheCleanup());

const std::string kLabels = std::string("linux:host,debian:docker://") + test::kDebianImage;

// The containers, networks and volumes of one task (their names begin with the task's
// container name prefix).
std::vector<std::string> DockerObjectsOf(int64_t task_id) {
  std::string prefix = "TARVO-ACTIONS-TASK-" + std::to_string(task_id);
  auto owned = [&](const std::string& name) {
    return name.rfind(prefix, 0) == 0 &&
           (name.size() == prefix.size() ||
            !std::isdigit(static_cast<unsigned char>(name[prefix.size()])));
  };
  std::vector<std::string> found;
  auto cli = TestClient();
  if (!cli) return {"no docker client"};
  auto ctx = base::Background();
  if (auto list = cli->ContainerList(ctx, {.All = true}); list) {
    for (const auto& c : *list) {
      for (const auto& n : c.Names) {
        if (owned(n.substr(1))) found.push_back("container " + n);
      }
    }
  }
  if (auto list = cli->NetworkList(ctx, {}); list) {
    for (const auto& n : *list) {
      if (owned(n.Name)) found.push_back("network " + n.Name);
    }
  }
  if (auto list = cli->VolumeList(ctx, {}); list) {
    for (const auto& v : *list) {
      if (owned(v.Name)) found.push_back("volume " + v.Name);
    }
  }
  return found;
}

TEST(DockerDaemon, RegistersThenRunsContainerAndHostTasksToTheirEnd) {
  RequireDocker();
  DaemonHarness h;
  h.WriteConfig({.capacity = 2});
  h.Register(kLabels);
  auto d = h.StartDaemon();

  int64_t in_container = h.Queue(1, RoadPayload("debian"), true);
  int64_t on_host = h.Queue(2, RoadPayload("linux"), true);
  int64_t two = h.Queue(3, kTwoJobsPayload);
  for (int64_t id : {in_container, on_host, two}) ASSERT_TRUE(h.WaitForEnd(id)) << d->Log();
  {
    SCOPED_TRACE("container");
    ExpectRoadJob(h, in_container);
  }
  {
    SCOPED_TRACE("host");
    ExpectRoadJob(h, on_host);
  }
  ExpectTwoJobsRefused(h, two);
  auto declared = h.forge().Requests("Declare").at(0).Decode<v1::DeclareRequest>();
  EXPECT_EQ(std::vector<std::string>(declared.labels().begin(), declared.labels().end()),
            (std::vector<std::string>{"linux", "debian"}));

  d->Signal(SIGTERM);
  ExpectCleanExit(*d);
  EXPECT_EQ(DockerObjectsOf(in_container), std::vector<std::string>{});
  EXPECT_EQ(h.LeftoverWorkDirs(), std::vector<std::string>{});
}

// SIGTERM with the default shutdown_timeout of 0 while a container job holds: the job is
// cancelled and reported so, the daemon exits 0 and the job's container, network and volumes
// are gone.
TEST(DockerDaemon, SigtermCancelsARunningContainerJob) {
  RequireDocker();
  DaemonHarness h;
  h.WriteConfig({});
  h.Register(kLabels);
  auto d = h.StartDaemon();
  int64_t id = h.Queue(1, HoldingPayload("debian", "/tmp", 1, "never"));
  ASSERT_TRUE(h.WaitForRow(id, "\njob 1 holds in ")) << d->Log();
  EXPECT_NE(DockerObjectsOf(id), std::vector<std::string>{}) << "the job runs in a container";

  d->Signal(SIGTERM);
  ExpectCleanExit(*d);
  EXPECT_NE(d->Log().find("runner: e2e-runner cancelled in progress jobs during shutdown"),
            std::string::npos)
      << d->Log();
  ASSERT_TRUE(h.WaitForEnd(id)) << "the final report was not sent before the exit";
  v1::TaskState state = h.forge().LastTaskState(id);
  EXPECT_EQ(state.result(), v1::RESULT_CANCELLED) << h.LogText(id);
  ASSERT_EQ(state.steps_size(), 1);
  EXPECT_NE(state.steps(0).result(), v1::RESULT_UNSPECIFIED) << h.LogText(id);
  EXPECT_NE(state.steps(0).result(), v1::RESULT_SUCCESS) << h.LogText(id);
  EXPECT_EQ(DockerObjectsOf(id), std::vector<std::string>{});
  EXPECT_EQ(h.LeftoverWorkDirs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvo::e2e
