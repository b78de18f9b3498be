// Job networks and volumes against the real engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jix/common/context_values.h"
#include "jix/container/docker_container.h"
#include "jix/container/docker_images.h"
#include "jix/container/docker_test_util.h"

namespace jix::container {
namespace {

using ::testing::HasSubstr;
using namespace testing;

// Registers the global environment that, at the end of the program, fails the run if any
// container, network, volume or image named with TestPrefix() is left, and removes it.
[[maybe_unused]] auto* const kNoLeftovers =
    ::testing::AddGlobalTestEnvironment(new NoLeftoversEnvironment);

// SetUp asserts that an engine answers and the test images exist, so each test fails at once
// rather than skipping when they are missing.
class DockerNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { RequireDocker(); }

  // The networks named exactly `name`.
  size_t CountNetworks(const std::string& name) {
    // The loop below counts only names equal to `name`, so any other network the name filter also
    // returns is not counted.
    auto list = TestClient()->NetworkList(TestContext(), {{"name", {name}}});
    EXPECT_TRUE(list) << list.error().message();
    size_t n = 0;
    // After a failed list has been recorded by the EXPECT above, the empty fallback makes the
    // count 0 instead of throwing.
    for (const auto& net : list.value_or(std::vector<docker::NetworkResource>{})) {
      // The comparison adds 1 for a match and 0 otherwise.
      n += net.Name == name;
    }
    return n;
  }
};

// A busybox container that sleeps, removed by name at the end whatever happens.
struct Sleeper {
  // Tests edit `input` after construction and before Create (mounts, valid volumes, privilege,
  // options), so these settings are still open when the constructor returns.
  std::shared_ptr<NewContainerInput> input = std::make_shared<NewContainerInput>();
  std::shared_ptr<CapturedOutput> out = std::make_shared<CapturedOutput>();
  std::unique_ptr<ExecutionsEnvironment> env;
  Sleeper(std::string name, std::string network, std::vector<std::string> aliases) {
    input->Image = tarvo::test::kBusyboxImage;
    input->Name = std::move(name);
    input->Cmd = {"sleep", "600"};
    input->NetworkMode = std::move(network);
    input->NetworkAliases = std::move(aliases);
    input->Stdout = out;
    input->Stderr = out;
    env = NewContainer(input);
  }
  // Removal and Close errors are discarded, because a container that was never created, or is
  // already gone, must not fail the destructor.
  ~Sleeper() {
    (void)env->Remove()(TestContext());
    (void)env->Close()(TestContext());
  }
};

TEST_F(DockerNetworkTest, NetworkLifeWithAliases) {
  std::string network = TestName("net");
  LogCapture log;
  // Creating a network that already exists succeeds; the second call only logs "exists", and the
  // count below shows that no duplicate was made.
  ASSERT_FALSE(NewDockerNetworkCreateExecutor(network, {})(log.ctx()));
  ASSERT_FALSE(NewDockerNetworkCreateExecutor(network, {})(log.ctx()));
  EXPECT_THAT(log.Contents(), HasSubstr("Network " + network + " exists"));
  EXPECT_EQ(CountNetworks(network), 1u);
  {
    Sleeper server(TestName("svc"), network, {"svc-alias"});
    ASSERT_FALSE(server.env->Create({}, {})(TestContext()));
    ASSERT_FALSE(server.env->Start(false)(TestContext()));
    // The client starts on the default bridge and joins the job network afterwards.
    Sleeper client(TestName("client"), "bridge", {"client-alias"});
    ASSERT_FALSE(client.env->Create({}, {})(TestContext()));
    ASSERT_FALSE(client.env->Start(false)(TestContext()));
    // The reverse ping checks that the client's alias, given while the client was on the default
    // bridge, also answers on the job network it joined later.
    ASSERT_FALSE(client.env->ConnectToNetwork(network)(TestContext()));
    base::Error ping =
        client.env->Exec({"ping", "-c", "1", "-W", "5", "svc-alias"}, {}, "", "")(TestContext());
    EXPECT_FALSE(ping) << ping.message() << "\n" << client.out->Contents();
    base::Error back =
        server.env->Exec({"ping", "-c", "1", "-W", "5", "client-alias"}, {}, "", "")(TestContext());
    EXPECT_FALSE(back) << back.message() << "\n" << server.out->Contents();

    LogCapture refused;
    // Removal while both containers are attached returns no error: it only logs a refusal and
    // leaves the network in place.
    ASSERT_FALSE(NewDockerNetworkRemoveExecutor(network)(refused.ctx()));
    EXPECT_THAT(refused.Contents(), HasSubstr("Refusing to remove network " + network +
                                              " because it still has active endpoints"));
    EXPECT_EQ(CountNetworks(network), 1u);
  }
  // The Sleepers' destructors at the end of the block removed both containers, so the network now
  // has no endpoints and can be removed.
  ASSERT_FALSE(NewDockerNetworkRemoveExecutor(network)(TestContext()));
  EXPECT_EQ(CountNetworks(network), 0u);
  // Removing what is gone is fine.
  EXPECT_FALSE(NewDockerNetworkRemoveExecutor(network)(TestContext()));
}

TEST_F(DockerNetworkTest, VolumesOfAContainerAreRemoved) {
  std::string volume = TestName("vol");
  {
    Sleeper c(TestName("volc"), "", {});
    // A named volume as the mount source; ValidVolumes lists the same name so that the mount is
    // allowed.
    c.input->Mounts = {{volume, "/data"}};
    c.input->ValidVolumes = {volume};
    ASSERT_FALSE(c.env->Create({}, {})(TestContext()));
    ASSERT_FALSE(c.env->Start(false)(TestContext()));
    ASSERT_FALSE(c.env->Exec({"sh", "-c", "echo kept > /data/f"}, {}, "0", "")(TestContext()));
  }
  // A named volume outlives its container until the job removes it.
  auto cli = TestClient();
  auto before = cli->VolumeList(TestContext(), {{"name", {volume}}});
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  LogCapture log;
  // Removal logs the equivalent docker command, which the next check matches.
  ASSERT_FALSE(NewDockerVolumeRemoveExecutor(volume, false)(log.ctx()));
  EXPECT_THAT(log.Contents(), HasSubstr("docker volume rm " + volume));
  auto after = cli->VolumeList(TestContext(), {{"name", {volume}}});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  // Removing a volume that no longer exists returns no error.
  EXPECT_FALSE(NewDockerVolumeRemoveExecutor(volume, true)(TestContext()));
  // In dry run nothing is removed.
  ASSERT_TRUE(cli->VolumeCreate(TestContext(), volume, {}));
  // With dry run set in the context, the executor returns success but leaves the volume, as the
  // count of 1 below shows.
  EXPECT_FALSE(
      NewDockerVolumeRemoveExecutor(volume, true)(common::WithDryrun(TestContext(), true)));
  EXPECT_EQ(cli->VolumeList(TestContext(), {{"name", {volume}}})->size(), 1u);
  // The volume was recreated above, so it is removed here to keep NoLeftoversEnvironment from
  // reporting it.
  EXPECT_FALSE(NewDockerVolumeRemoveExecutor(volume, true)(TestContext()));
}


// Options from a workflow never grant privilege, and binds they ask for obey the volume list.
TEST_F(DockerNetworkTest, OptionsAreMergedButNeverGrantPrivilege) {
  std::string name = TestName("opts");
  Sleeper c(name, "", {});
  c.input->Privileged = false;
  c.input->Options = "--privileged -e FROM_OPTIONS=1 -v /tmp:/host-tmp --label tarvo.test=1";
  ASSERT_FALSE(c.env->Create({}, {})(TestContext()));
  auto info = TestClient()->ContainerInspect(TestContext(), name);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_FALSE(info->HostConfig.Privileged);
  EXPECT_THAT(info->Config.Env, ::testing::Contains("FROM_OPTIONS=1"));
  EXPECT_TRUE(info->HostConfig.Binds.empty());  // no valid volumes configured
  EXPECT_EQ(info->Config.Labels["tarvo.test"], "1");
}

}  // namespace
}  // namespace jix::container
