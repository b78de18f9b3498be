// Composite actions in a job container on the real Docker Engine: a local one read from the
// job's copy of the working copy and a remote one copied into the container's tool directory,
// with the per-job files reached directly and through the engine's archives.
#include <gtest/gtest.h>

#include "action_test_util.h"
#include "composite_test_util.h"
#include "jix/container/docker_test_util.h"
#include "support/git_http_server.h"
#include "support/temp_dir.h"
#include "support/test_images.h"

namespace jix::runner {
namespace {

using container::testing::RequireDocker;
using container::testing::TestPrefix;
using tarvo::testing::GitHttpServer;
using tarvo::testing::TempDir;
using testing::ActionJob;
using testing::NodePostAction;
using testing::WriteFiles;

::testing::Environment* const kNoLeftovers =
    ::testing::AddGlobalTestEnvironment(new container::testing::NoLeftoversEnvironment());
::testing::Environment* const kToolCache =
    ::testing::AddGlobalTestEnvironment(new container::testing::SharedToolCacheCleanup());

TEST(DockerCompositeActionTest, LocalAndRemoteCompositesInAJobContainer) {
  RequireDocker();
  TempDir repos("tarvo-gitsrv");
  GitHttpServer server(repos.path());
  // The remote action sits in the sub folder of the acme/comp repository at tag v1. Its where
  // output is the base name of GITHUB_ACTION_PATH, so the value "sub" shows the path names that
  // folder.
  server.CreateRepo("acme/comp",
                    {{"sub/action.yml", R"(outputs:
  where:
    value: ${{ steps.say.outputs.where }}
runs:
  using: composite
  steps:
    - id: say
      shell: bash
      run: bash "$GITHUB_ACTION_PATH/hello.sh"
)"},
                     {"sub/hello.sh",
                      "echo \"where=$(basename \"$GITHUB_ACTION_PATH\")\" >> "
                      "\"$GITHUB_OUTPUT\"\n"}},
                    {"v1"});
  ASSERT_FALSE(server.Start());

  TempDir work("tarvo-dockercomposite");
  const std::string repo = work.path() + "/repo";
  // The local composite's second step uses ./node-post, so the node action's main and post steps
  // run inside the composite with tag c.
  WriteFiles(repo + "/node-post", NodePostAction());
  // The composite turns input x into its output o through step s. It also exports COMP_ENV through
  // GITHUB_ENV, and later job steps see that variable.
  WriteFiles(repo + "/comp", {{"action.yml", R"(inputs:
  x: {}
outputs:
  o:
    value: ${{ steps.s.outputs.v }}
runs:
  using: composite
  steps:
    - id: s
      shell: bash
      run: |
        echo "v=out-$INPUT_X" >> "$GITHUB_OUTPUT"
        echo "COMP_ENV=e1" >> "$GITHUB_ENV"
        echo "action path $GITHUB_ACTION_PATH"
    - uses: ./node-post
      with:
        tag: c
)"}});
  const std::string yaml = R"(on: push
jobs:
  j:
    runs-on: linux
    steps:
      - uses: actions/checkout@v4
      - id: c
        uses: ./comp
        with:
          x: '1'
      - id: r
        uses: acme/comp/sub@v1
      - shell: bash
        run: echo "got ${{ steps.c.outputs.o }} $COMP_ENV ${{ steps.r.outputs.where }}"
)";
  // The job runs twice, first reaching the per-job files directly and then through archives. Each
  // pass gets its own cache folder, cache0 or cache1.
  for (bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "archive" : "direct");
    ActionJob job(yaml, repo, work.path() + "/cache" + std::to_string(archive), [&](Config& c) {
      c.ContainerNamePrefix = TestPrefix();
      c.ContainerDaemonSocket = "-";
      c.Platforms["linux"] = tarvo::test::kDebianImage;
      // Points acme/comp/sub@v1 at the test Git server.
      c.DefaultActionInstance = server.URL();
      c.ArchiveJobFiles = archive;
    });
    job.Run();
    EXPECT_EQ(job.Result(), "success") << job.Log();
    // With x '1' this line reads out-1, COMP_ENV reads e1, and where reads sub.
    EXPECT_TRUE(job.HasRawLine("got out-1 e1 sub")) << job.Log();
    EXPECT_TRUE(job.HasRawLine("main c"));
    // The post step prints the state that main saved under the key saved.
    EXPECT_TRUE(job.HasRawLine("post c sees state-c"));
    // The job container holds the working copy at the same path.
    EXPECT_TRUE(job.HasRawLine("action path " + repo + "/comp"));
  }
}

}  // namespace
}  // namespace jix::runner
