// Shared pieces of the Docker backend's tests: unique names for the Docker objects a test
// makes, a client of our own for checks, and a global check that a test program leaves no
// container, network, volume or image of its own behind.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "jix/container/docker_client.h"
#include "jix/container/host_test_util.h"
#include "support/test_images.h"

namespace jix::container::testing {

using namespace std::chrono_literals;

// Every object a test program creates is named with this prefix (unique per process, since
// ctest runs every case in a process of its own).
inline const std::string& TestPrefix() {
  static const std::string prefix = "tarvo-dkt-" + std::to_string(::getpid()) + "-";
  return prefix;
}
inline std::string TestName(const std::string& what) { return TestPrefix() + what; }

inline base::Context TestContext() { return base::Background(); }

// Command output that a test can reset between commands.
using CapturedOutput = StringOutput;

inline std::unique_ptr<docker::Client> TestClient() {
  auto cli = docker::Client::New(docker::ClientOptionsFromEnv());
  if (!cli) {
    ADD_FAILURE() << cli.error().message();
    return nullptr;
  }
  return std::move(*cli);
}

// Skips nothing: a missing engine or test image is a failure with a hint.
inline void RequireDocker() {
  auto cli = TestClient();
  ASSERT_TRUE(cli);
  auto ping = cli->Ping(TestContext());
  ASSERT_TRUE(ping.has_value()) << "no Docker Engine answers; run scripts/start-dockerd.sh: "
                                << ping.error().message();
  for (const char* image : {tarvo::test::kDebianImage, tarvo::test::kBusyboxImage}) {
    ASSERT_TRUE(cli->ImageInspectWithRaw(TestContext(), image).has_value())
        << image << " is missing; run scripts/build-test-images.sh";
  }
}

// The tool cache volume that every job container mounts. The engine keeps it between jobs on
// purpose (tools installed by one job serve the next), so no job removes it; a test program
// that ran container jobs removes it at its end, once no container of any program uses it
// (the engine refuses to remove a volume in use, and the last program to finish succeeds).
inline constexpr char kSharedToolCacheVolume[] = "jix-toolcache";
inline void RemoveSharedToolCache() {
  auto cli = docker::Client::New(docker::ClientOptionsFromEnv());
  if (cli) (void)(*cli)->VolumeRemove(base::Background(), kSharedToolCacheVolume, false);
}

// Removes the shared tool cache volume at the program's end (see RemoveSharedToolCache).
class SharedToolCacheCleanup : public ::testing::Environment {
 public:
  void TearDown() override { RemoveSharedToolCache(); }
};

// Fails the program when containers, networks, volumes or images named with TestPrefix()
// remain at its end, and removes them so that a failing run leaves nothing either.
class NoLeftoversEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    auto cli = TestClient();
    if (!cli) return;
    auto ctx = TestContext();
    std::vector<std::string> left;
    if (auto list = cli->ContainerList(ctx, {.All = true}); list) {
      for (const auto& c : *list) {
        for (const auto& n : c.Names) {
          if (n.rfind("/" + TestPrefix(), 0) == 0) {
            left.push_back("container " + n);
            (void)cli->ContainerRemove(ctx, c.Id, {.RemoveVolumes = true, .Force = true});
          }
        }
      }
    }
    if (auto list = cli->NetworkList(ctx, {}); list) {
      for (const auto& n : *list) {
        if (n.Name.rfind(TestPrefix(), 0) == 0) {
          left.push_back("network " + n.Name);
          (void)cli->NetworkRemove(ctx, n.Id);
        }
      }
    }
    if (auto list = cli->VolumeList(ctx, {}); list) {
      for (const auto& v : *list) {
        if (v.Name.rfind(TestPrefix(), 0) == 0) {
          left.push_back("volume " + v.Name);
          (void)cli->VolumeRemove(ctx, v.Name, true);
        }
      }
    }
    if (auto list = cli->ImageList(ctx, {}); list) {
      for (const auto& img : *list) {
        for (const auto& tag : img.RepoTags) {
          if (tag.find(TestPrefix()) != std::string::npos) {
            left.push_back("image " + tag);
            (void)cli->ImageRemove(ctx, tag, {.Force = true, .PruneChildren = true});
          }
        }
      }
    }
    EXPECT_TRUE(left.empty()) << "Docker objects left behind: " << ::testing::PrintToString(left);
    RemoveSharedToolCache();
  }
};

}  // namespace jix::container::testing
