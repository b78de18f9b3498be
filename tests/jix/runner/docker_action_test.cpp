// Container actions on the real Docker Engine: an action image built from the action's
// Dockerfile (built once, reused, rebuilt on request or for another platform), its args, env
// and outputs, and docker:// steps with entry points and args.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "action_test_util.h"
#include "jix/container/docker_images.h"
#include "jix/container/docker_test_util.h"
#include "jix/runner/action_docker.h"
#include "jix/runner/step_executor.h"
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

::testing::Environment* const kNoLeftovers =
    ::testing::AddGlobalTestEnvironment(new container::testing::NoLeftoversEnvironment());
::testing::Environment* const kToolCache =
    ::testing::AddGlobalTestEnvironment(new container::testing::SharedToolCacheCleanup());

// Removes the action images of this program (their tags carry TestPrefix()).
void RemoveActionImages() {
  auto cli = container::testing::TestClient();
  if (!cli) return;
  auto list = cli->ImageList(base::Background(), {});
  if (!list) return;
  for (const auto& img : *list) {
    for (const auto& tag : img.RepoTags) {
      if (tag.find(TestPrefix()) != std::string::npos) {
        (void)container::RemoveImage(base::Background(), tag, true, true);
      }
    }
  }
}

class DockerActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireDocker();
    server_ = std::make_unique<GitHttpServer>(repos_.path());
    server_->CreateRepo(
        "acme/actions",
        {{Dir() + "/action.yml",
          "inputs:\n"
          "  greeting:\n"
          "    default: hi\n"
          "runs:\n"
          "  using: docker\n"
          "  image: Dockerfile\n"
          "  args: ['${{ inputs.greeting }}', 'two words']\n"
          "  env:\n"
          "    ACTION_ENV: set-${{ inputs.greeting }}\n"},
         {Dir() + "/Dockerfile",
          std::string("FROM ") + tarvo::test::kBusyboxImage +
              "\nCOPY entry.sh /entry.sh\nENTRYPOINT [\"/bin/sh\", \"/entry.sh\"]\n"},
         {Dir() + "/entry.sh",
          "echo \"args: $# [$1] [$2] [$3]\"\n"
          "echo \"greeting=$INPUT_GREETING env=$ACTION_ENV\"\n"
          "echo \"out=from-docker\" >> \"$GITHUB_OUTPUT\"\n"}},
        {"v1"});
    server_->CreateRepo(
        "acme/node",
        {{"action.yml",
          "inputs:\n  who:\n    default: container\n"
          "runs:\n  using: node20\n  main: main.js\n  post: post.js\n"},
         {".gitignore", "ignored.txt\n"},
         {"main.js",
          "require('fs').appendFileSync(process.env.GITHUB_STATE, 'k=v\\n');\n"
          "console.log('node in ' + __dirname + ' for ' + process.env.INPUT_WHO);\n"},
         {"post.js", "console.log('post state ' + process.env.STATE_k);\n"}},
        {"v1"});
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override { RemoveActionImages(); }

  static std::string Dir() { return TestPrefix() + "docker"; }
  std::string Uses() { return "acme/actions/" + Dir() + "@v1"; }
  std::function<void(Config&)> InContainer(std::function<void(Config&)> more = nullptr) {
    return [this, more](Config& c) {
      c.ContainerNamePrefix = TestPrefix();
      c.ContainerDaemonSocket = "-";
      c.Platforms["linux"] = tarvo::test::kBusyboxImage;
      c.DefaultActionInstance = server_->URL();
      if (more) more(c);
    };
  }
  std::string Tag() {
    model::Step s;
    s.Uses = Uses();
    return dockerActionImageTag("org/repo", s.UsesHash() + "/" + Dir(), false);
  }
  std::string ImageID() {
    auto cli = container::testing::TestClient();
    auto inspect = cli->ImageInspectWithRaw(base::Background(), Tag());
    return inspect ? inspect->Id : "";
  }

  TempDir repos_{"tarvo-gitsrv"};
  TempDir work_{"tarvo-dockeraction"};
  std::unique_ptr<GitHttpServer> server_;
};

TEST_F(DockerActionTest, BuiltActionImageIsReusedAndRebuilt) {
  const std::string yaml =
      "on: push\njobs:\n  j:\n    runs-on: linux\n    steps:\n"
      "      - id: d\n        uses: " +
      Uses() +
      "\n"
      "        with:\n          greeting: hello\n"
      "      - shell: sh\n        run: echo \"output was ${{ steps.d.outputs.out }}\"\n"
      "      - id: own-args\n        uses: " +
      Uses() +
      "\n"
      "        with:\n          args: one 'two three'\n";
  const std::string cache = work_.path() + "/cache";
  ActionJob job(yaml, work_.path() + "/w1", cache, InContainer());
  job.Run();
  ASSERT_EQ(job.Result(), "success") << job.Log();
  EXPECT_TRUE(job.HasRawLine("args: 2 [hello] [two words] []")) << job.Log();
  EXPECT_TRUE(job.HasRawLine("greeting=hello env=set-hello"));
  EXPECT_TRUE(job.HasRawLine("output was from-docker"));
  // The step's own args replace the action's; the action's env is then not applied.
  EXPECT_TRUE(job.HasRawLine("args: 2 [one] [two three] []"));
  EXPECT_TRUE(job.HasRawLine("greeting=hi env="));
  const std::string built = ImageID();
  ASSERT_FALSE(built.empty()) << "the image is tagged " << Tag();

  // A second run reuses the image.
  ActionJob again(yaml, work_.path() + "/w2", cache, InContainer());
  again.Run();
  EXPECT_EQ(again.Result(), "success") << again.Log();
  EXPECT_TRUE(again.Logged("image '" + Tag() + "' for architecture '' already exists"));
  EXPECT_FALSE(again.Logged("will be built"));
  EXPECT_EQ(ImageID(), built);

  // ForceRebuild builds it again.
  ActionJob forced(yaml, work_.path() + "/w3", cache,
                   InContainer([](Config& c) { c.ForceRebuild = true; }));
  forced.Run();
  EXPECT_EQ(forced.Result(), "success") << forced.Log();
  EXPECT_TRUE(forced.Logged("will be built"));

  // In a host job the step container sees the job's files at their host paths.
  std::string host_yaml = yaml;
  host_yaml.replace(host_yaml.find("runs-on: linux"), 14, "runs-on: self-hosted");
  ActionJob host(host_yaml, work_.path() + "/w5", cache, InContainer());
  host.Run();
  EXPECT_EQ(host.Result(), "success") << host.Log();
  EXPECT_TRUE(host.HasRawLine("output was from-docker")) << host.Log();

  // Another platform: the image of this machine's platform is removed and a build for the
  // other one is started. This machine cannot build for arm64 (its base image exists only for
  // amd64), so the build itself fails; the removal is what is shown here. A host job, since a
  // job container of the busybox image cannot start as arm64 either.
  ActionJob other(host_yaml, work_.path() + "/w4", cache,
                  InContainer([](Config& c) { c.ContainerArchitecture = "linux/arm64"; }));
  other.Run();
  EXPECT_TRUE(other.Logged("image '" + Tag() + "' for architecture 'linux/arm64' will be built"))
      << other.Log();
  EXPECT_NE(ImageID(), built) << "the amd64 image was removed";
}

TEST_F(DockerActionTest, NodeActionIsCopiedIntoTheJobContainer) {
  const std::string yaml =
      "on: push\njobs:\n  j:\n    runs-on: linux\n    steps:\n"
      "      - uses: acme/node@v1\n";
  ActionJob job(yaml, work_.path() + "/w", work_.path() + "/cache", [this](Config& c) {
    InContainer()(c);
    c.Platforms["linux"] = tarvo::test::kDebianImage;
  });
  job.Run();
  EXPECT_EQ(job.Result(), "success") << job.Log();
  model::Step s;
  s.Uses = "acme/node@v1";
  // (/var/run is a link to /run in the image, which node resolves.)
  const std::string want = "/jix/actions/" + s.UsesHash() + " for container";
  bool found = false;
  for (const auto& line : job.RawLines()) found |= line.ends_with(want);
  EXPECT_TRUE(found) << job.Log();
  EXPECT_TRUE(job.HasRawLine("post state v"));
}

TEST_F(DockerActionTest, LocalDockerActionBuildsFromTheJobsCopyOfTheWorkingCopy) {
  const std::string workdir = work_.path() + "/repo";
  const std::string action = workdir + "/" + Dir() + "-local";
  std::filesystem::create_directories(action);
  std::ofstream(action + "/Dockerfile") << "FROM " << tarvo::test::kBusyboxImage
                                        << "\nCOPY msg.txt /msg.txt\n"
                                           "ENTRYPOINT [\"/bin/cat\", \"/msg.txt\"]\n";
  std::ofstream(action + "/msg.txt") << "built from the job's copy\n";
  std::ofstream(workdir + "/hello.txt") << "hello\n";
  const std::string yaml =
      "on: push\njobs:\n  j:\n    runs-on: linux\n    steps:\n"
      "      - uses: actions/checkout@v4\n"
      "      - uses: actions/checkout@v4\n"
      "        with:\n          path: copied\n"
      "      - shell: sh\n        run: cat copied/hello.txt\n"
      "      - uses: ./" +
      Dir() + "-local\n";
  ActionJob job(yaml, workdir, work_.path() + "/cache", InContainer());
  job.Run();
  EXPECT_EQ(job.Result(), "success") << job.Log();
  EXPECT_TRUE(job.HasRawLine("hello")) << job.Log();
  EXPECT_TRUE(job.HasRawLine("built from the job's copy")) << job.Log();
  // Worked out here, not by the code under test: the name with every other character made "-",
  // then 12 digits of the SHA-256 of repository, a zero byte and the action name.
  const std::string name = "./" + Dir() + "-local";
  std::string tag = "org/repo/" + Dir() + "-local";
  for (char& c : tag) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  tag = "jix-" + tag + "-" + testing::Sha256Sum("org/repo" + std::string(1, '\0') + name).substr(0, 12) +
        "-dockeraction:latest";
  for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(tag, dockerActionImageTag("org/repo", name, true));
  auto cli = container::testing::TestClient();
  EXPECT_TRUE(cli->ImageInspectWithRaw(base::Background(), tag).has_value()) << tag;
}

TEST_F(DockerActionTest, DockerURLStepsWithEntrypointAndArgs) {
  const std::string image = tarvo::test::kBusyboxImage;
  const std::string yaml =
      "on: push\njobs:\n  j:\n    runs-on: linux\n    steps:\n"
      "      - uses: docker://" +
      image +
      "\n"
      "        with:\n"
      "          entrypoint: /bin/echo\n"
      "          args: hello 'docker url' \"${{ github.repository }}\"\n"
      "      - uses: actions/checkout@v4\n"
      "      - id: spaced\n"
      "        uses: docker://" +
      image +
      "\n"
      "        with:\n"
      "          entrypoint: ${{ github.workspace }}/my tool\n"
      "          args: a 'b c'\n"
      "      - id: unterminated\n"
      "        uses: docker://" +
      image +
      "\n"
      "        with:\n"
      "          args: echo 'oops\n";
  // The entry point is one word, blank included: the program "my tool" of the working copy
  // (split in two, it would name a program "my" that does not exist).
  const std::string workdir = work_.path() + "/w";
  std::filesystem::create_directories(workdir);
  std::ofstream(workdir + "/my tool") << "#!/bin/sh\necho \"my tool got $# [$1] [$2]\"\n";
  std::filesystem::permissions(workdir + "/my tool", std::filesystem::perms::owner_all |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::group_exec |
                                                         std::filesystem::perms::others_read |
                                                         std::filesystem::perms::others_exec);
  ActionJob job(yaml, workdir, work_.path() + "/cache", InContainer());
  job.Run();
  EXPECT_TRUE(job.HasRawLine("hello docker url org/repo")) << job.Log();
  EXPECT_EQ(job.rc().StepResults["spaced"].Outcome, model::StepStatusSuccess) << job.Log();
  EXPECT_TRUE(job.HasRawLine("my tool got 2 [a] [b c]")) << job.Log();
  EXPECT_EQ(job.rc().StepResults["unterminated"].Outcome, model::StepStatusFailure);
  EXPECT_EQ(job.Result(), "failure");
}

// A container step ended by its timeout while its program still runs: the container is removed
// all the same (its clean-up does not run on the step's ended context).
TEST_F(DockerActionTest, TimedOutStepContainerIsRemoved) {
  setStepTimeoutUnitForTesting(std::chrono::seconds(1));
  const std::string yaml =
      "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n"
      "      - id: sleeper\n        timeout-minutes: 3\n        uses: docker://" +
      std::string(tarvo::test::kBusyboxImage) + "\n        with:\n          args: sleep 600\n";
  ActionJob job(yaml, work_.path() + "/w", work_.path() + "/cache", InContainer());
  job.Run();
  setStepTimeoutUnitForTesting(std::chrono::minutes(1));
  EXPECT_EQ(job.rc().StepResults["sleeper"].Outcome, model::StepStatusFailure) << job.Log();
  EXPECT_FALSE(job.Logged("Error occurred running finally")) << job.Log();
  auto cli = container::testing::TestClient();
  ASSERT_TRUE(cli);
  auto list = cli->ContainerList(base::Background(), {.All = true});
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> left;
  for (const auto& c : *list) {
    for (const auto& name : c.Names) {
      if (name.starts_with("/" + TestPrefix())) left.push_back(name + " " + c.State);
    }
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace jix::runner
