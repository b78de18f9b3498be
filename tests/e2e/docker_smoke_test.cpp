// Proves that the test environment works: a Docker Engine answers, both offline test images
// run, and containers on a user-defined network reach each other by alias. It drives the docker
// command line on purpose, so a failure here points at the machine, not at our Docker client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "support/test_images.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// Bounds each docker command so that a stuck engine fails the test instead of hanging it.
constexpr auto kCommandTimeout = 120s;

base::process::Output Docker(std::vector<std::string> args) {
  args.insert(args.begin(), "docker");
  base::process::Options o;
  o.inherit_env = true;  // DOCKER_HOST, HOME for the client configuration
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kCommandTimeout);
  auto out = base::process::Run(ctx, args, o);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or(base::process::Output{});
}

std::string UniqueName(const std::string& what) {
  return "tarvo-smoke-" + what + "-" + std::to_string(::getpid());
}

class DockerSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = Docker({"version", "--format", "{{.Server.Version}}"});
    ASSERT_TRUE(v.status.ok()) << "no Docker Engine answers; run scripts/start-dockerd.sh\n"
                               << v.err;
    for (const char* image : {tarvo::test::kDebianImage, tarvo::test::kBusyboxImage}) {
      ASSERT_TRUE(Docker({"image", "inspect", "--format", "{{.Id}}", image}).status.ok())
          << image << " is missing; run scripts/build-test-images.sh";
    }
  }
};

TEST_F(DockerSmokeTest, DebianImageHasBashNodeAndGit) {
  auto out = Docker({"run", "--rm", tarvo::test::kDebianImage, "bash", "-c",
                     "echo hi; node --version; git --version; "
                     "test -s /etc/ssl/certs/ca-certificates.crt && echo certs"});
  ASSERT_TRUE(out.status.ok()) << out.status.String() << "\n" << out.err;
  EXPECT_THAT(out.out, MatchesRegex("hi\nv[0-9]+\\.[0-9]+\\.[0-9]+\ngit version [0-9.]+\ncerts\n"));
}

TEST_F(DockerSmokeTest, BusyboxImageRunsWithPath) {
  auto out = Docker(
      {"run", "--rm", tarvo::test::kBusyboxImage, "sh", "-c", "echo busybox; echo $PATH; exit 7"});
  EXPECT_EQ(out.status.code, 7);
  EXPECT_EQ(out.out, "busybox\n/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n");
}

// Removes what the network test creates, whichever way the test ends.
struct NetworkCleanup {
  std::string network;
  std::string container;
  ~NetworkCleanup() {
    base::process::Options o;
    o.inherit_env = true;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kCommandTimeout);
    (void)base::process::Run(ctx, {"docker", "rm", "-f", container}, o);
    (void)base::process::Run(ctx, {"docker", "network", "rm", network}, o);
  }
};

TEST_F(DockerSmokeTest, ContainersReachEachOtherByAliasOnAUserNetwork) {
  NetworkCleanup cleanup{UniqueName("net"), UniqueName("server")};
  ASSERT_TRUE(Docker({"network", "create", cleanup.network}).status.ok());
  auto server = Docker({"run", "-d", "--rm", "--name", cleanup.container, "--network",
                        cleanup.network, "--network-alias", "svc", tarvo::test::kBusyboxImage, "sh",
                        "-c", "echo pong | nc -l -p 8080"});
  ASSERT_TRUE(server.status.ok()) << server.err;
  // The server may still be starting; the client retries for a bounded time.
  auto client =
      Docker({"run", "--rm", "--network", cleanup.network, tarvo::test::kBusyboxImage, "sh", "-c",
              "for i in $(seq 100); do nc svc 8080 </dev/null && exit 0; "
              "sleep 0.1; done; exit 1"});
  EXPECT_TRUE(client.status.ok()) << client.err;
  EXPECT_THAT(client.out, HasSubstr("pong"));
}

}  // namespace
