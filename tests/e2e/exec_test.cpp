// `exec` of small repositories on the host: needs and outputs, matrices, env/var/secret
// sources, event and job choice, --list, --dryrun, interruption and the errors that end the
// command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "e2e/exec_support.h"

namespace tarvo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

namespace fs = std::filesystem;

// The flags every run here shares: the repository, its GitHub-style workflow folder, and
// jobs of runs-on ubuntu-latest on the host.
std::vector<std::string> Exec(const std::string& repo, std::vector<std::string> more) {
  std::vector<std::string> args = {"exec", "-C", repo, "-W", ".github/workflows",
                                   "-P", "ubuntu-latest=-self-hosted",
                                   "--artifact-server-addr", "127.0.0.1"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

constexpr char kPipelineWorkflow[] = R"yaml(name: pipeline
on: push
env:
  FROM_WORKFLOW: wf
jobs:
  produce:
    runs-on: ubuntu-latest
    outputs:
      value: ${{ steps.calc.outputs.value }}
    steps:
      - id: calc
        run: echo "value=$((6 * 7))" >> "$GITHUB_OUTPUT"
  consume:
    needs: produce
    runs-on: ubuntu-latest
    strategy:
      matrix:
        n: [1, 2]
    steps:
      - run: |
          echo "got ${{ needs.produce.outputs.value }} event=${{ github.event_name }} env=$FROM_WORKFLOW/$FROM_FLAG/$FROM_FILE var=${{ vars.MYVAR }} exec=$JIX_EXEC" > "$OUT/consume-${{ matrix.n }}"
          echo "secrets ${{ secrets.FROM_ENV }} ${{ secrets.ASKED }}"
          test "${{ secrets.FROM_ENV }}" = env-secret-value
          test "${{ secrets.ASKED }}" = typed-secret-value
)yaml";

TEST(Exec, NeedsOutputsMatrixAndValueSources) {
  TempDir dir("tarvo-exec");
  std::string repo = dir / "repo";
  MakeRepo(repo, {{".github/workflows/pipeline.yml", kPipelineWorkflow},
                  {"custom.env", "FROM_FILE=file\nFROM_FLAG=overridden-by-the-file\n"}});
  for (bool dryrun : {false, true}) {
    std::string out = dir / (dryrun ? "out-dry" : "out");
    fs::create_directories(out);
    std::vector<std::string> more = {"--env", "OUT=" + out, "--env", "FROM_FLAG=flag",
                                     "--env-file", "custom.env", "--var", "MYVAR=v",
                                     "-s", "from_env", "-s", "ASKED"};
    if (dryrun) more.push_back("--dryrun");
    RunResult r = RunToEnd(Exec(repo, more), dir.path(), {"FROM_ENV=env-secret-value"},
                           "typed-secret-value\n");
    ASSERT_EQ(r.code, 0) << r.Output();
    EXPECT_THAT(r.out, HasSubstr("Provide value for 'ASKED': "));
    if (dryrun) {
      EXPECT_TRUE(fs::is_empty(out)) << r.Output();
      continue;
    }
    for (const char* n : {"1", "2"}) {
      EXPECT_EQ(ReadFile(out + "/consume-" + n),
                "got 42 event=push env=wf/overridden-by-the-file/file var=v exec=true\n")
          << r.Output();
    }
    EXPECT_THAT(r.out, HasSubstr("secrets *** ***"));
    EXPECT_THAT(r.out, Not(HasSubstr("env-secret-value")));
    EXPECT_THAT(r.out, Not(HasSubstr("typed-secret-value")));
  }
}

TEST(Exec, EventAndJobChoiceAndList) {
  TempDir dir("tarvo-exec");
  std::string repo = dir / "repo";
  std::string out = dir / "out";
  auto marker = [&](const std::string& name) {
    return "    runs-on: ubuntu-latest\n    steps:\n      - run: touch \"$OUT/" + name + "\"\n";
  };
  MakeRepo(repo, {{".github/workflows/push.yml",
                   "on: push\njobs:\n  build:\n" + marker("push-build")},
                  {".github/workflows/pr.yml",
                   "name: review\non: pull_request\njobs:\n  build:\n" + marker("pr-build") +
                       "  lint:\n    needs: build\n" + marker("pr-lint")}});
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> ran;
  } cases[] = {
      {{}, {"push-build"}},  // push and pull_request: push by default
      {{"-E", "pull_request"}, {"pr-build", "pr-lint"}},
      {{"--detect-event"}, {"pr-build", "pr-lint"}},  // the first event in name order
      // Only one workflow has the job: it runs with what it needs.
      {{"--job", "lint"}, {"pr-build", "pr-lint"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(out);
    fs::create_directories(out);
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--env", "OUT=" + out});
    RunResult r = RunToEnd(Exec(repo, flags), dir.path());
    ASSERT_EQ(r.code, 0) << r.Output();
    std::vector<std::string> ran;
    for (const auto& e : fs::directory_iterator(out)) ran.push_back(e.path().filename());
    EXPECT_THAT(ran, ::testing::UnorderedElementsAreArray(c.ran))
        << ::testing::PrintToString(c.flags);
  }

  fs::remove_all(out);
  fs::create_directories(out);
  RunResult list = RunToEnd(Exec(repo, {"--list", "--env", "OUT=" + out}), dir.path());
  ASSERT_EQ(list.code, 0) << list.Output();
  EXPECT_TRUE(fs::is_empty(out)) << "--list runs nothing";
  EXPECT_THAT(list.out, HasSubstr("Stage  Job ID  Job name  Workflow name  Workflow file  Events"));
  EXPECT_THAT(list.out, HasSubstr("1      lint    lint      review         pr.yml         "
                                  "pull_request"));
  EXPECT_THAT(list.out, HasSubstr("\nDetected multiple jobs with the same job name, use `-W` to "
                                  "specify the path to the specific workflow.\n"));
}

TEST(Exec, ErrorsEndTheCommandWithStatusOne) {
  TempDir dir("tarvo-exec");
  std::string repo = dir / "repo";
  MakeRepo(repo, {{".github/workflows/ok.yml",
                   "on: push\njobs:\n  a:\n    runs-on: x\n    steps:\n      - run: 'true'\n"},
                  {"broken/bad.yml",
                   "on: push\njobs:\n  a:\n    runs-on: x\n    steps:\n      - run: [echo\n"}});
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"exec", "-C", repo}, "no workflows at " + repo + "/.tarvo/workflows"},
      {{"exec", "-C", repo, "-W", "broken"}, "'bad.yml': yaml: line 7: column 1:"},
      {{"exec", "-C", repo, "-W", ".github/workflows", "--job", "nosuch"},
       "Could not find any stages to run."},
  };
  for (const auto& c : cases) {
    RunResult r = RunToEnd(c.args, dir.path());
    EXPECT_EQ(r.code, 1) << r.Output();
    EXPECT_THAT(r.err, HasSubstr("Error: ")) << r.Output();
    EXPECT_THAT(r.err, HasSubstr(c.message)) << r.Output();
  }
}

TEST(Exec, RepeatedSingleValueFlagsTakeTheLast) {
  TempDir dir("tarvo-exec");
  std::string repo = dir / "repo";
  MakeRepo(repo, {{".github/workflows/ok.yml",
                   "on: push\njobs:\n  only:\n    runs-on: x\n    steps:\n      - run: 'true'\n"}});
  RunResult list = RunToEnd({"exec", "--list", "-C", "/nonexistent", "-C", repo, "-W", "nowhere",
                             "--workflows", ".github/workflows"},
                            dir.path());
  EXPECT_EQ(list.code, 0) << list.Output();
  EXPECT_THAT(list.out, HasSubstr("0      only"));

  // Another command, and the persistent flag of the root.
  WriteFile(dir / "config.yaml", "cache:\n  external_secret: \"\"\n");
  RunResult cache = RunToEnd({"cache-server", "-c", dir / "missing.yaml", "--config",
                              dir / "config.yaml", "--port", "1", "--port", "0"},
                             dir.path());
  EXPECT_EQ(cache.code, 1) << cache.Output();
  EXPECT_THAT(cache.err, HasSubstr("cache.external_secret must be set for cache-server"));
  EXPECT_THAT(cache.err, Not(HasSubstr("At Most")));
}

TEST(Exec, InterruptCancelsTheRunAndRunsAlwaysSteps) {
  TempDir dir("tarvo-exec");
  std::string repo = dir / "repo";
  std::string out = dir / "out";
  fs::create_directories(out);
  MakeRepo(repo, {{".github/workflows/slow.yml", R"(on: push
jobs:
  slow:
    runs-on: ubuntu-latest
    steps:
      - run: |
          touch "$OUT/started"
          sleep 120
          touch "$OUT/finished"
      - if: always()
        run: touch "$OUT/always"
)"}});
  RunnerProcess p(Exec(repo, {"--env", "OUT=" + out}), dir.path());
  for (int i = 0; i < 1200 && !fs::exists(out + "/started") && !p.WaitExit(0s); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(fs::exists(out + "/started")) << p.Output();
  p.Signal(SIGINT);
  auto st = p.WaitExit(60s);
  ASSERT_TRUE(st.has_value()) << "the run went on after SIGINT\n" << p.Output();
  EXPECT_NE(st->code, 0) << p.Output();
  EXPECT_TRUE(fs::exists(out + "/always")) << p.Output();
  EXPECT_FALSE(fs::exists(out + "/finished"));
}

}  // namespace
}  // namespace tarvo::e2e
