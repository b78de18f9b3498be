// `exec` with job and service containers on the real Docker Engine (offline test images, no
// daemon socket in the containers), and an interrupt in the middle of a container job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "e2e/exec_support.h"
#include "support/test_images.h"

namespace tarvo::e2e {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;

namespace fs = std::filesystem;

std::string Docker(std::vector<std::string> args) {
  args.insert(args.begin(), "docker");
  base::process::Options o;
  o.inherit_env = true;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 120s);
  auto out = base::process::Run(ctx, args, o);
  EXPECT_TRUE(out && out->status.ok()) << (out ? out->err : out.error().message());
  return out ? out->out : "";
}

// The containers, networks and volumes whose names hold `prefix`.
std::string DockerObjects(const std::string& prefix) {
  std::string filter = "name=" + prefix;
  return Docker({"ps", "-a", "--filter", filter, "--format", "container {{.Names}}"}) +
         Docker({"network", "ls", "--filter", filter, "--format", "network {{.Name}}"}) +
         Docker({"volume", "ls", "--filter", filter, "--format", "volume {{.Name}}"});
}

// The tool cache volume every job container mounts is kept between jobs on purpose; the
// program removes it at its end once no container uses it (a removal refused because another
// program's container still uses it is left to that program).
class ToolCacheCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    base::process::Options o;
    o.inherit_env = true;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    (void)base::process::Run(ctx, {"docker", "volume", "rm", "jix-toolcache"}, o);
  }
};
::testing::Environment* const kToolCacheCleanup =
    ::testing::AddGlobalTestEnvironment(new ToolCacheCleanup());

std::vector<std::string> Exec(const std::string& repo, const std::string& out) {
  return {"exec",
          "-C",
          repo,
          "-W",
          ".github/workflows",
          "-P",
          std::string("ubuntu-latest=") + test::kDebianImage,
          "-P",
          "host=-self-hosted",
          "--container-daemon-socket",
          "-",
          "--artifact-server-addr",
          "127.0.0.1",
          "--artifact-server-port",
          "0",
          "--env",
          "OUT=" + out};
}

class DockerExec : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Docker({"version", "--format", "{{.Server.Version}}"}), "")
        << "no Docker Engine answers; run scripts/start-dockerd.sh";
    for (const char* image : {test::kDebianImage, test::kBusyboxImage}) {
      ASSERT_NE(Docker({"image", "inspect", "--format", "{{.Id}}", image}), "")
          << image << " is missing; run scripts/build-test-images.sh";
    }
    fs::create_directories(out_);
  }

  TempDir dir_{"tarvo-exec-docker"};
  std::string repo_ = dir_ / "repo";
  std::string out_ = dir_ / "out";
};

TEST_F(DockerExec, ContainerJobWithServiceThenHostJob) {
  MakeRepo(repo_, {{".github/workflows/containers.yml", std::string(R"yaml(name: containers
on: push
jobs:
  build:
    runs-on: ubuntu-latest
    services:
      echo:
        image: )yaml") + test::kBusyboxImage + R"yaml(
        cmd: [nc, -ll, -p, "7000", -e, /bin/cat]
    outputs:
      reply: ${{ steps.talk.outputs.reply }}
    steps:
      - id: talk
        run: |
          for i in $(seq 100); do
            if exec 3<>/dev/tcp/echo/7000; then
              echo "ping-$((20 + 3))" >&3
              read -t 5 line <&3
              echo "reply=$line" >> "$GITHUB_OUTPUT"
              echo "in container: $line debian $(cut -d. -f1 /etc/debian_version)"
              exit 0
            fi
            sleep 0.1
          done
          exit 1
  report:
    needs: build
    runs-on: host
    steps:
      - run: echo "${{ needs.build.outputs.reply }}" > "$OUT/report"
)yaml"}});
  // Two runs of the repository at once: neither may take the other's containers away.
  std::vector<std::string> outs = {out_ + "/a", out_ + "/b"};
  std::vector<std::unique_ptr<RunnerProcess>> runs;
  for (const auto& out : outs) {
    fs::create_directories(out);
    runs.push_back(std::make_unique<RunnerProcess>(Exec(repo_, out), dir_.path()));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    auto st = runs[i]->WaitExit();
    ASSERT_TRUE(st.has_value()) << runs[i]->Output();
    ASSERT_EQ(st->code, 0) << runs[i]->Output();
    EXPECT_THAT(runs[i]->Stdout(), HasSubstr("in container: ping-23 debian 12"));
    EXPECT_EQ(ReadFile(outs[i] + "/report"), "ping-23\n");
    std::string prefix = runs[i]->NamePrefix();
    ASSERT_NE(prefix, "") << runs[i]->Output();
    EXPECT_EQ(DockerObjects(prefix), "");
  }
  EXPECT_NE(runs[0]->NamePrefix(), runs[1]->NamePrefix());
}

TEST_F(DockerExec, InterruptStopsTheContainersAndRunsAlwaysSteps) {
  MakeRepo(repo_, {{".github/workflows/slow.yml", std::string(R"yaml(on: push
jobs:
  slow:
    runs-on: ubuntu-latest
    services:
      idle:
        image: )yaml") + test::kBusyboxImage + R"yaml(
        cmd: [sleep, "600"]
    steps:
      - run: |
          echo "STARTED-$((1 + 1))"
          sleep 120
          echo "FINISHED-$((2 + 2))"
      - if: always()
        run: echo "ALWAYS-$((40 + 2))"
)yaml"}});
  RunnerProcess p(Exec(repo_, out_), dir_.path());
  ASSERT_TRUE(p.WaitForStdout("STARTED-2")) << p.Output();
  std::string prefix = p.NamePrefix();
  ASSERT_NE(prefix, "") << p.Output();
  // The run's objects carry the prefix the check below looks for.
  EXPECT_THAT(DockerObjects(prefix), HasSubstr("container " + prefix));

  p.Signal(SIGINT);
  auto st = p.WaitExit(120s);
  ASSERT_TRUE(st.has_value()) << "the run went on after SIGINT\n" << p.Output();
  EXPECT_NE(st->code, 0) << p.Output();
  EXPECT_THAT(p.Stdout(), HasSubstr("ALWAYS-42"));
  EXPECT_THAT(p.Stdout(), ::testing::Not(HasSubstr("FINISHED-4")));
  EXPECT_EQ(DockerObjects(prefix), "") << p.Output();
}

}  // namespace
}  // namespace tarvo::e2e
