// `exec` of small repositories on the host: needs and outputs, matrices, env/var/secret
// sources, event and job choice, --list, --dryrun, interruption and the errors that end the
// command.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
  // Every run here maps ubuntu-latest to the host and puts the artifact server on loopback with
  // port 0, which leaves the choice of a free port to the system, so two runs started at once, as
  // in ArtifactServerPerRun, do not fight over one port.
  std::vector<std::string> args = {"exec",
                                   "-C",
                                   repo,
                                   "-W",
                                   ".github/workflows",
                                   "-P",
                                   "ubuntu-latest=-self-hosted",
                                   "--artifact-server-addr",
                                   "127.0.0.1",
                                   "--artifact-server-port",
                                   "0"};
  // The caller's flags come after the shared ones, so a repeated single-value flag such as
  // --artifact-server-port overrides the default above; ArtifactPortInUseEndsTheCommand relies on
  // this.
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Job produce computes 6 * 7 = 42 and publishes it as an output. Consume needs it and runs once
// for each matrix value, n = 1 and n = 2, and each run writes its own file, consume-1 and
// consume-2. The test steps fail the job unless both secrets hold the expected values, so a wrong
// secret source shows as a non-zero exit.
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

// The same run is made twice: first for real, then with --dryrun. The dry run must still prompt
// for secrets and exit 0, but it must write nothing.
TEST(Exec, NeedsOutputsMatrixAndValueSources) {
  TempDir dir("tarvo-exec");
  std::string repo = dir / "repo";
  MakeRepo(repo, {{".github/workflows/pipeline.yml", kPipelineWorkflow},
                  {"custom.env", "FROM_FILE=file\nFROM_FLAG=overridden-by-the-file\n"}});
  for (bool dryrun : {false, true}) {
    std::string out = dir / (dryrun ? "out-dry" : "out");
    fs::create_directories(out);
    // FROM_FLAG is set both by --env and in custom.env; the expected output shows the file's value
    // winning. "-s from_env" has no value, and the step only passes when secrets.FROM_ENV equals
    // the FROM_ENV environment variable given below. ASKED has neither, so it is prompted for and
    // read from the stdin text.
    std::vector<std::string> more = {"--env",      "OUT=" + out, "--env", "FROM_FLAG=flag",
                                     "--env-file", "custom.env", "--var", "MYVAR=v",
                                     "-s",         "from_env",   "-s",    "ASKED"};
    if (dryrun) more.push_back("--dryrun");
    RunResult r = RunToEnd(Exec(repo, more), dir.path(), {"FROM_ENV=env-secret-value"},
                           "typed-secret-value\n");
    ASSERT_EQ(r.code, 0) << r.Output();
    // The prompt goes to standard output even in the dry run.
    EXPECT_THAT(r.out, HasSubstr("Provide value for 'ASKED': "));
    if (dryrun) {
      // A dry run that wrote even one consume file would fail here, before the content checks that
      // follow.
      EXPECT_TRUE(fs::is_empty(out)) << r.Output();
      continue;
    }
    for (const char* n : {"1", "2"}) {
      // Both matrix files carry the same line: 42 from produce, push as the default event,
      // workflow/file/file-over-flag env values, the --var value, and JIX_EXEC=true set by exec
      // itself.
      EXPECT_EQ(ReadFile(out + "/consume-" + n),
                "got 42 event=push env=wf/overridden-by-the-file/file var=v exec=true\n")
          << r.Output();
    }
    // Secret values echoed by a step are masked as ***, and neither raw value may appear anywhere
    // in the output.
    EXPECT_THAT(r.out, HasSubstr("secrets *** ***"));
    EXPECT_THAT(r.out, Not(HasSubstr("env-secret-value")));
    EXPECT_THAT(r.out, Not(HasSubstr("typed-secret-value")));
  }
}

// The caller uses a reusable workflow from its own working copy. It passes an input with `with`
// and its secrets with `secrets: inherit`. The output travels from step to job, from job to the
// called workflow, and on to the caller's next job.
TEST(Exec, CalledWorkflowOfTheWorkingCopy) {
  TempDir dir("tarvo-exec");
  std::string repo = dir / "repo";
  MakeRepo(repo, {{".github/workflows/main.yml", R"yaml(on: push
jobs:
  call:
    uses: ./.github/workflows/lib.yml
    with:
      who: exec
    secrets: inherit
  after:
    needs: call
    runs-on: ubuntu-latest
    steps:
      - run: echo "${{ needs.call.outputs.said }}" > "$OUT/after"
)yaml"},
                  {".github/workflows/lib.yml", R"yaml(on:
  workflow_call:
    inputs:
      who: {type: string}
    outputs:
      said: {value: "${{ jobs.say.outputs.said }}"}
jobs:
  say:
    runs-on: ubuntu-latest
    outputs:
      said: ${{ steps.s.outputs.said }}
    steps:
      - id: s
        run: |
          test "${{ secrets.MINE }}" = inherited-value
          echo "said=lib greets ${{ inputs.who }}" >> "$GITHUB_OUTPUT"
)yaml"}});
  std::string out = dir / "out";
  fs::create_directories(out);
  // MINE reaches the called workflow only through `secrets: inherit`; without it the test step in
  // lib.yml fails the run.
  RunResult r =
      RunToEnd(Exec(repo, {"--env", "OUT=" + out, "-s", "MINE=inherited-value"}), dir.path());
  ASSERT_EQ(r.code, 0) << r.Output();
  EXPECT_EQ(ReadFile(out + "/after"), "lib greets exec\n") << r.Output();
  // Masking also covers a secret that was inherited into a called workflow.
  EXPECT_THAT(r.out, Not(HasSubstr("inherited-value")));
}

TEST(Exec, EventAndJobChoiceAndList) {
  TempDir dir("tarvo-exec");
  std::string repo = dir / "repo";
  std::string out = dir / "out";
  // Each job only touches a file named after itself in OUT, so the directory listing afterwards is
  // the set of jobs that ran.
  auto marker = [&](const std::string& name) {
    return "    runs-on: ubuntu-latest\n    steps:\n      - run: touch \"$OUT/" + name + "\"\n";
  };
  MakeRepo(repo,
           {{".github/workflows/push.yml", "on: push\njobs:\n  build:\n" + marker("push-build")},
            {".github/workflows/pr.yml", "name: review\non: pull_request\njobs:\n  build:\n" +
                                             marker("pr-build") + "  lint:\n    needs: build\n" +
                                             marker("pr-lint")}});
  // Each case pairs the flags with the marker files it must produce. pr.yml's lint needs build, so
  // choosing lint also runs pr-build.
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
    // The folder is emptied before each case so that its listing holds only that case's jobs.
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
  // --list must print the stages and jobs without running any of them.
  RunResult list = RunToEnd(Exec(repo, {"--list", "--env", "OUT=" + out}), dir.path());
  ASSERT_EQ(list.code, 0) << list.Output();
  EXPECT_TRUE(fs::is_empty(out)) << "--list runs nothing";
  EXPECT_THAT(list.out, HasSubstr("Stage  Job ID  Job name  Workflow name  Workflow file  Events"));
  // lint is in stage 1 because it needs build, which is in stage 0. The columns are padded to
  // fixed widths, so the spaces are part of the match.
  EXPECT_THAT(list.out, HasSubstr("1      lint    lint      review         pr.yml         "
                                  "pull_request"));
  // Both workflows have a job called build, which triggers this warning.
  EXPECT_THAT(list.out, HasSubstr("\nDetected multiple jobs with the same job name, use `-W` to "
                                  "specify the path to the specific workflow.\n"));
}

// Each case must exit 1 with an "Error: " line. Without -W the default folder is .tarvo/workflows,
// which does not exist. In broken/, bad.yml has an unclosed flow sequence. --job nosuch selects
// nothing. ok.yml's runs-on x is never reached.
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
  // -C is given twice and the folder twice, as -W and then --workflows. The listing only finds job
  // "only", in stage 0, if the last value of each is used.
  RunResult list = RunToEnd({"exec", "--list", "-C", "/nonexistent", "-C", repo, "-W", "nowhere",
                             "--workflows", ".github/workflows"},
                            dir.path());
  EXPECT_EQ(list.code, 0) << list.Output();
  EXPECT_THAT(list.out, HasSubstr("0      only"));

  // Another command, and the persistent flag of the root.
  WriteFile(dir / "config.yaml", "cache:\n  external_secret: \"\"\n");
  // If the first -c had won, the missing file would have caused a different error; the
  // external_secret message proves config.yaml, the last value, was loaded.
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
  // A private TMPDIR lets the test check at the end that the run left no temporary files.
  std::string tmp = dir / "tmp";
  fs::create_directories(tmp);
  RunnerProcess p(Exec(repo, {"--env", "OUT=" + out}), dir.path(), {"TMPDIR=" + tmp});
  // Polls every 100 ms for up to 1200 tries, about 120 s. It stops early if the process has
  // already exited, which WaitExit(0s) reports without waiting.
  for (int i = 0; i < 1200 && !fs::exists(out + "/started") && !p.WaitExit(0s); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(fs::exists(out + "/started")) << p.Output();
  // SIGINT arrives while the first step sleeps. The run must end with a non-zero code, run the
  // always() step, and never reach the touch after the sleep.
  p.Signal(SIGINT);
  auto st = p.WaitExit(60s);
  ASSERT_TRUE(st.has_value()) << "the run went on after SIGINT\n" << p.Output();
  EXPECT_NE(st->code, 0) << p.Output();
  EXPECT_TRUE(fs::exists(out + "/always")) << p.Output();
  EXPECT_FALSE(fs::exists(out + "/finished"));
  // Nothing is left: neither the artifact server's directory nor the job's scratch files (the
  // cache server's store, .cache/jixcache, is kept on purpose).
  EXPECT_TRUE(fs::is_empty(tmp));
  std::vector<std::string> left;
  // RunnerProcess sets XDG_CACHE_HOME to dir/.cache, so the job's scratch files live under
  // .cache/jix. Only files count as leftovers; empty directories are allowed to remain.
  if (fs::exists(dir / ".cache/jix")) {
    for (const auto& e : fs::recursive_directory_iterator(dir / ".cache/jix")) {
      if (!e.is_directory()) left.push_back(e.path());
    }
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
}

// Uploads a file to the run's artifact server, is refused without the run's token, and reads
// the file back.
constexpr char kArtifactClient[] = R"js(
const http = require('http');
function call(method, path, body, token) {
  return new Promise((resolve, reject) => {
    const headers = token ? {Authorization: 'Bearer ' + token} : {};
    const req = http.request(new URL(path, process.env.ACTIONS_RUNTIME_URL), {method, headers}, res => {
      let data = '';
      res.on('data', c => data += c);
      res.on('end', () => resolve(res.statusCode + ':' + data));
    });
    req.on('error', reject);
    req.end(body);
  });
}
(async () => {
  const token = process.env.ACTIONS_RUNTIME_TOKEN;
  const refused = await call('POST', '_apis/pipelines/workflows/7/artifacts', '{}', 'wrong');
  const created = await call('POST', '_apis/pipelines/workflows/7/artifacts', '{}', token);
  const uploaded = await call('PUT', 'upload/7?itemPath=my-art/hello.txt', 'hello artifact', token);
  const read = await call('GET', 'artifact/7/my-art/hello.txt', null, token);
  console.log('refused=' + refused.slice(0, 3) + ' created=' + created.slice(0, 3) +
              ' uploaded=' + uploaded.slice(0, 3) + ' read=' + read);
})().catch(e => { console.error(e); process.exit(1); });
)js";

// Each job's node client talks to the URL and token the run puts in ACTIONS_RUNTIME_URL and
// ACTIONS_RUNTIME_TOKEN. A request with a wrong token must get 401, and the rest must succeed.
TEST(Exec, ArtifactServerPerRun) {
  TempDir dir("tarvo-exec");
  std::string repo = dir / "repo";
  std::string tmp = dir / "tmp";
  fs::create_directories(tmp);
  MakeRepo(repo, {{"artifact.js", kArtifactClient}, {".github/workflows/artifacts.yml", R"(on: push
jobs:
  upload:
    runs-on: ubuntu-latest
    steps:
      - run: |
          node "$REPO/artifact.js" > "$OUT/client"
          echo -n "$ACTIONS_RUNTIME_TOKEN" > "$OUT/token"
          find "$PROBE_TMP" -name hello.txt > "$OUT/stored"
)"}});

  // Two runs of the same repository at once, each with its own server, token and directory.
  std::vector<std::string> outs = {dir / "out-a", dir / "out-b"};
  std::vector<std::unique_ptr<RunnerProcess>> runs;
  for (const auto& out : outs) {
    fs::create_directories(out);
    // PROBE_TMP hands the job the same path as the run's TMPDIR, so find can see where the
    // artifact server stored the upload.
    runs.push_back(std::make_unique<RunnerProcess>(
        Exec(repo, {"--env", "OUT=" + out, "--env", "PROBE_TMP=" + tmp, "--env", "REPO=" + repo}),
        dir.path(), std::vector<std::string>{"TMPDIR=" + tmp}));
  }
  for (auto& r : runs) {
    auto st = r->WaitExit();
    ASSERT_TRUE(st.has_value());
    ASSERT_EQ(st->code, 0) << r->Output();
  }
  for (const auto& out : outs) {
    EXPECT_EQ(ReadFile(out + "/client"),
              "refused=401 created=200 uploaded=200 read=200:hello artifact\n");
    // Each run's token is 24 lowercase hex characters.
    EXPECT_THAT(ReadFile(out + "/token"), ::testing::MatchesRegex("[0-9a-f]{24}"));
    // The upload must land in a tarvo-artifacts- directory under TMPDIR, which is later checked to
    // be empty again.
    EXPECT_THAT(ReadFile(out + "/stored"), ::testing::StartsWith(tmp + "/tarvo-artifacts-"));
  }
  // The two runs must get different tokens and different Docker name prefixes.
  EXPECT_NE(ReadFile(outs[0] + "/token"), ReadFile(outs[1] + "/token"));
  EXPECT_NE(runs[0]->NamePrefix(), runs[1]->NamePrefix());
  // Nothing is left in the temporary directory, and nothing was stored in the checkout.
  EXPECT_TRUE(fs::is_empty(tmp));
  // An empty porcelain status means the run left no files in the repository.
  EXPECT_EQ(testing::RunGit(repo, {"status", "--porcelain"}), "");
}

TEST(Exec, ArtifactPortInUseEndsTheCommand) {
  TempDir dir("tarvo-exec");
  std::string repo = dir / "repo";
  std::string out = dir / "out";
  fs::create_directories(out);
  MakeRepo(repo, {{".github/workflows/any.yml",
                   "on: push\njobs:\n  a:\n    runs-on: ubuntu-latest\n    steps:\n"
                   "      - run: touch \"$OUT/ran\"\n"}});
  // Binds and listens on a loopback port chosen by the system, and holds it so the run's artifact
  // server cannot take it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  std::vector<std::string> args = Exec(repo, {"--env", "OUT=" + out});
  // Added after the shared flags, so this port replaces the default port 0.
  args.insert(args.end(), {"--artifact-server-port", port});
  RunResult r = RunToEnd(args, dir.path());
  ::close(fd);
  EXPECT_EQ(r.code, 1) << r.Output();
  EXPECT_THAT(r.err, HasSubstr("Error: artifact server"));
  EXPECT_THAT(r.err, HasSubstr(port));
  // The bind error must end the command before any job runs.
  EXPECT_FALSE(fs::exists(out + "/ran"));
}

// What `make run` does, in a network namespace of its own that has no address but loopback:
// the example runs on the host with its servers offered on loopback.
TEST(Exec, HelloExampleRunsWithoutAnyNetwork) {
  TempDir dir("tarvo-exec");
  auto probe = base::process::Run(base::Background(), {"unshare", "-n", "true"});
  // Skips on machines where unshare -n is not allowed, such as containers without the right
  // privileges.
  if (!probe || !probe->status.ok()) GTEST_SKIP() << "no network namespaces here (unshare -n)";
  const char* bin = std::getenv("TARVO_RUNNER_BIN");
  ASSERT_NE(bin, nullptr);
  base::process::Options o;
  o.inherit_env = true;
  // HOME, the cache and TMPDIR all point into the test's own directory, as RunnerProcess does for
  // the other tests.
  o.env = {"HOME=" + dir.path(), "XDG_CACHE_HOME=" + dir / ".cache", "TMPDIR=" + dir.path()};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 240s);
  // base::process::Run is used instead of RunnerProcess because the binary has to run under the
  // unshare -n prefix. The 240 s timeout stops a hung run from blocking the suite.
  auto r = base::process::Run(
      ctx,
      {"unshare", "-n", bin, "exec", "-C", std::string(TARVO_SOURCE_DIR) + "/examples/hello", "-W",
       ".github/workflows", "-P", "ubuntu-latest=-self-hosted"},
      o);
  ASSERT_TRUE(r) << r.error().message();
  std::string output = "--- stdout\n" + r->out + "--- stderr\n" + r->err;
  ASSERT_EQ(r->status.code, 0) << output;
  EXPECT_THAT(r->out, HasSubstr("| Hello from tarvo-runner"));
  EXPECT_THAT(r->out, HasSubstr("| The first job said: hello world (reply in en)"));
  EXPECT_THAT(r->out, HasSubstr("| The first job said: hello world (reply in fi)"));
  // In a namespace with only loopback, the run must notice the missing outbound address and still
  // finish with status 0.
  EXPECT_THAT(r->err, HasSubstr("this machine has no outbound IP address")) << output;
}

}  // namespace
}  // namespace tarvo::e2e
