// Composite actions in host jobs: local actions from a temporary working copy (nested two
// levels, with node actions that save state and have post stages), and a remote composite
// action fetched from a Git server on loopback.
#include "jix/runner/action_composite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "action_test_util.h"
#include "composite_test_util.h"
#include "support/git_http_server.h"
#include "support/temp_dir.h"

namespace jix::runner {
namespace {

using tarvo::testing::GitHttpServer;
using tarvo::testing::TempDir;
using testing::ActionJob;
using testing::NodePostAction;
using testing::WriteFiles;
namespace fs = std::filesystem;

// The value of the TOKEN secret in InputsSecretsAndFailures; the caller's own step must print it,
// while the composite's steps see an empty secrets context.
constexpr char kSecret[] = "top-secret-value";
// Must equal the literal string the inner action passes to ::add-mask::, since the probe looks for
// this exact value in the mask list.
constexpr char kInnerMask[] = "inner-secret-value";

// Notes whether the job's own mask list holds a value when a line containing `probe` is logged.
class MaskProbe : public base::log::Hook {
 public:
  // Keeps the same shared mask list the job writes to, so Fire reads the live list rather than a
  // snapshot taken at construction.
  MaskProbe(MaskListPtr masks, std::string value, std::string probe)
      : masks_(std::move(masks)), value_(std::move(value)), probe_(std::move(probe)) {}
  // Runs for each log record before it is written; only records whose message contains the probe
  // text take a snapshot. A later matching record overwrites the earlier answer.
  base::Error Fire(base::log::Record& record) override {
    if (record.message.find(probe_) == std::string::npos) return {};
    const auto values = masks_->Values();
    seen_ = true;
    known_ = std::find(values.begin(), values.end(), value_) != values.end();
    return {};
  }
  bool seen() const { return seen_; }
  bool known() const { return known_; }

 private:
  MaskListPtr masks_;
  std::string value_;
  std::string probe_;
  // Atomic so the flags can be read by the test after the run without a lock, whatever thread
  // logged the probe line.
  std::atomic<bool> seen_{false};
  std::atomic<bool> known_{false};
};

class CompositeActionTest : public ::testing::Test {
 protected:
  // ActionJob creates this directory when it is missing; Cache() is only handed over as the action
  // cache path.
  std::string Workdir() { return work_.path() + "/repo"; }
  std::string Cache() { return work_.path() + "/cache"; }
  // Exact matches only; RawLines has already stripped trailing CR and LF, so "main outer" matches
  // a logged "main outer\n".
  static int Count(const ActionJob& job, const std::string& line) {
    const auto lines = job.RawLines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  // Returns lines.size() when the line is absent, so callers must compare against
  // RawLines().size() before comparing two positions. Two missing lines would both equal size and
  // give a misleading order check.
  static size_t Position(const ActionJob& job, const std::string& line) {
    const auto lines = job.RawLines();
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }

  // One temporary directory per test instance, so every test starts with an empty working copy and
  // cache.
  TempDir work_{"tarvo-composite"};
};

// Worked trace: the caller passes greeting hi, so step '0' writes first=hi, the inner action gets
// value hi and sets v=deep-hi, and the outer output becomes "deep-hi/hi". The inner action also
// adds an env variable, a PATH entry and a mask. Its node-post step is told to fail, so only its
// post stage should fail.
TEST_F(CompositeActionTest, NestedActionsHandBackOutputsEnvPathMasksAndRunTheirPosts) {
  const std::string repo = Workdir();
  WriteFiles(repo + "/node-post", NodePostAction());
  WriteFiles(repo + "/tools", {{"comp-tool", "#!/bin/sh\necho \"comp-tool ran\"\n"}});
  // The tool must be executable, because the caller's step runs it by bare name through the PATH
  // entry the inner action added.
  fs::permissions(repo + "/tools/comp-tool", fs::perms::owner_all);
  WriteFiles(repo + "/outer", {{"action.yml", R"(name: outer
inputs:
  greeting:
    default: hello
outputs:
  result:
    value: ${{ steps.inner.outputs.deep }}/${{ steps['0'].outputs.first }}
runs:
  using: composite
  steps:
    - run: echo "first=$INPUT_GREETING" >> "$GITHUB_OUTPUT"
      shell: bash
    - uses: ./node-post
      with:
        tag: outer
    - id: inner
      uses: ./inner
      with:
        value: ${{ steps['0'].outputs.first }}
    - run: echo "outer sees $INNER_VAR"
      shell: bash
)"}});
  WriteFiles(repo + "/inner", {{"action.yml", R"(inputs:
  value:
    required: true
outputs:
  deep:
    value: ${{ steps.set.outputs.v }}
runs:
  using: composite
  steps:
    - id: set
      shell: bash
      run: |
        echo "v=deep-$INPUT_VALUE" >> "$GITHUB_OUTPUT"
        echo "INNER_VAR=from-inner" >> "$GITHUB_ENV"
        echo "$GITHUB_WORKSPACE/tools" >> "$GITHUB_PATH"
        echo "::add-mask::inner-secret-value"
        echo "probe after the mask"
    - uses: ./node-post
      with:
        tag: inner
        fail: 'true'
)"}});
  const std::string yaml = R"(on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - uses: actions/checkout@v4
      - id: outer
        uses: ./outer
        with:
          greeting: hi
      - run: |
          echo "caller got ${{ steps.outer.outputs.result }}"
          echo "caller env $INNER_VAR"
          comp-tool
)";
  // One list shared by the configuration and the run context, so the probe watches the same object
  // the mask command fills.
  auto masks = std::make_shared<MaskList>();
  ActionJob job(yaml, repo, Cache(), [&](Config& c) { c.Masks = masks; });
  job.rc().Masks = masks;  // as the plan runner does with a shared list
  // The inner step echoes this probe text right after its add-mask, so the snapshot shows whether
  // the mask was registered mid-action.
  auto probe = std::make_shared<MaskProbe>(masks, kInnerMask, "probe after the mask");
  job.AddHook(probe);
  job.Run();

  // The inner post failed, so the job did; everything else went through.
  EXPECT_EQ(job.Result(), "failure") << job.Log();
  // "deep-hi" comes from the inner output v and "hi" from step '0', joined by the outer output's
  // "/" template.
  EXPECT_EQ(job.Outputs("outer")["result"], "deep-hi/hi") << job.Log();
  EXPECT_TRUE(job.HasRawLine("caller got deep-hi/hi")) << job.Log();
  EXPECT_TRUE(job.HasRawLine("outer sees from-inner")) << "env from the inner action";
  EXPECT_TRUE(job.HasRawLine("caller env from-inner"));
  EXPECT_TRUE(job.HasRawLine("comp-tool ran")) << "PATH additions reach the caller";
  EXPECT_EQ(job.rc().Env["INNER_VAR"], "from-inner");

  // The mask reached the job's list while the inner action was still running.
  ASSERT_TRUE(probe->seen());
  EXPECT_TRUE(probe->known());
  const auto values = masks->Values();
  // Exactly one copy, so passing the mask back through two nesting levels must not add it again.
  EXPECT_EQ(std::count(values.begin(), values.end(), kInnerMask), 1);

  // Posts: the inner action's node step first (it fails), then the outer one's; each sees the
  // state its own main stage saved.
  EXPECT_EQ(Count(job, "main outer"), 1);
  EXPECT_EQ(Count(job, "main inner"), 1);
  // Each post line carries the state its own main stage saved ("state-inner" or "state-outer"), so
  // a mixed-up state would leave the line absent.
  const size_t inner_post = Position(job, "post inner sees state-inner");
  const size_t outer_post = Position(job, "post outer sees state-outer");
  ASSERT_LT(inner_post, job.RawLines().size()) << job.Log();
  ASSERT_LT(outer_post, job.RawLines().size()) << job.Log();
  EXPECT_LT(inner_post, outer_post);
  // The inner post failure is reported under the outer action's post stage, which is the caller's
  // step.
  EXPECT_TRUE(job.Logged("Failure - Post ./outer")) << job.Log();
}

// The check action runs twice. The "ok" call passes given=g1, an undeclared input named extra, and
// env CALLER_VAR=c1, so dflt expands to d-push-c1. The "bad" call has no env, so dflt is d-push-,
// and it sets code 4, which makes `exit 4` fail.
TEST_F(CompositeActionTest, InputsSecretsAndFailures) {
  const std::string repo = Workdir();
  WriteFiles(repo + "/check", {{"action.yml", R"(inputs:
  given: {}
  dflt:
    default: d-${{ github.event_name }}-${{ env.CALLER_VAR }}
  Mixed Name:
    default: mixed
  code:
    default: '0'
outputs:
  seen:
    value: seen-${{ inputs.given }}
runs:
  using: composite
  steps:
    - shell: bash
      run: |
        echo "vars given=$INPUT_GIVEN dflt=$INPUT_DFLT mixed=$INPUT_MIXED_NAME extra=${INPUT_EXTRA-unset} caller=$CALLER_VAR"
        echo "ctx ${{ inputs.given }} ${{ inputs.dflt }} secrets=[${{ secrets.TOKEN }}] ${{ toJSON(secrets) }}"
    - run: exit 3
      shell: bash
      continue-on-error: true
    - run: echo "after a tolerated failure"
      shell: bash
    - run: exit ${{ inputs.code }}
      shell: bash
    - run: echo "ran after a failure"
      shell: bash
    - if: failure()
      run: echo "failure() inside sees it"
      shell: bash
)"}});
  const std::string yaml = R"(on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - uses: actions/checkout@v4
      - id: ok
        uses: ./check
        env:
          CALLER_VAR: c1
        with:
          given: g1
          extra: x
      - id: bad
        uses: ./check
        with:
          given: g2
          code: '4'
      - if: always()
        run: echo "outcomes ${{ steps.ok.outcome }} ${{ steps.bad.outcome }} [${{ secrets.TOKEN }}]"
)";
  // The caller's last step prints the secret, which shows it is present at job level even though
  // the composite sees none.
  ActionJob job(yaml, repo, Cache(), [](Config& c) { c.Secrets["TOKEN"] = kSecret; });
  job.Run();
  EXPECT_EQ(job.Result(), "failure") << job.Log();
  // The undeclared input extra gets no INPUT_EXTRA variable, and "Mixed Name" becomes
  // INPUT_MIXED_NAME.
  EXPECT_TRUE(job.HasRawLine("vars given=g1 dflt=d-push-c1 mixed=mixed extra=unset caller=c1"))
      << job.Log();
  // Inside the composite, secrets.TOKEN expands to nothing and toJSON(secrets) to {}.
  EXPECT_TRUE(job.HasRawLine("ctx g1 d-push-c1 secrets=[] {}"));
  EXPECT_TRUE(job.HasRawLine("vars given=g2 dflt=d-push- mixed=mixed extra=unset caller="));
  // The `exit 3` step has continue-on-error, so the next step runs in both calls.
  EXPECT_EQ(Count(job, "after a tolerated failure"), 2) << "continue-on-error inside goes on";
  // It runs only in the "ok" call, where the default code '0' makes `exit` succeed.
  EXPECT_EQ(Count(job, "ran after a failure"), 1) << "only where `exit 0` succeeded";
  EXPECT_EQ(Count(job, "failure() inside sees it"), 1);
  EXPECT_EQ(job.Outputs("ok")["seen"], "seen-g1");
  // The "bad" call failed, yet its declared output is still evaluated and returned to the caller.
  EXPECT_EQ(job.Outputs("bad")["seen"], "seen-g2") << "outputs are handed back after a failure";
  EXPECT_TRUE(job.HasRawLine(std::string("outcomes success failure [") + kSecret + "]"))
      << job.Log();
}

// The second step has both uses and run. The test expects the job to fail with that syntax error
// before the valid first step prints "never", and not to report missing steps instead.
TEST_F(CompositeActionTest, StepThatCannotBeMadeFailsTheMainStage) {
  const std::string repo = Workdir();
  WriteFiles(repo + "/broken", {{"action.yml",
                                 "runs:\n  using: composite\n  steps:\n"
                                 "    - run: echo never\n      shell: bash\n"
                                 "    - uses: ./x\n      run: echo both\n"}});
  const std::string yaml = R"(on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - uses: actions/checkout@v4
      - uses: ./broken
)";
  ActionJob job(yaml, repo, Cache());
  job.Run();
  EXPECT_EQ(job.Result(), "failure");
  EXPECT_TRUE(job.Logged("Invalid run/uses syntax")) << job.Log();
  EXPECT_FALSE(job.HasRawLine("never"));
  EXPECT_FALSE(job.Logged("missing steps in composite action"));
}

// The action's only step uses itself, so the expansion must stop with an error at the nesting
// limit instead of recursing forever.
TEST_F(CompositeActionTest, ActionUsingItselfStopsAtTheNestingLimit) {
  const std::string repo = Workdir();
  WriteFiles(repo + "/loop", {{"action.yml",
                               "runs:\n  using: composite\n  steps:\n"
                               "    - uses: ./loop\n"}});
  const std::string yaml = R"(on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - uses: actions/checkout@v4
      - uses: ./loop
)";
  ActionJob job(yaml, repo, Cache());
  job.Run();
  EXPECT_EQ(job.Result(), "failure");
  EXPECT_TRUE(job.Logged("composite actions are nested more than 10 levels deep at ./loop"))
      << job.Log();
}

// Actions are served from a loopback Git server. acme/comp/sub is a composite that runs a script
// from its own copy and then uses a node action with pre, main and post stages. acme/failpre wraps
// a node action whose pre script exits with code 2.
TEST_F(CompositeActionTest, RemoteCompositeRunsFromItsCopyWithInnerPreAndPost) {
  TempDir repos("tarvo-gitsrv");
  GitHttpServer server(repos.path());
  server.CreateRepo("acme/comp",
                    {{"sub/action.yml", R"(outputs:
  said:
    value: ${{ steps.say.outputs.said }}
runs:
  using: composite
  steps:
    - id: say
      shell: bash
      run: bash "$GITHUB_ACTION_PATH/hello.sh"
    - uses: acme/node@v1
)"},
                     {"sub/hello.sh",
                      "echo \"hello from $GITHUB_ACTION_REPOSITORY@$GITHUB_ACTION_REF in "
                      "$(basename \"$GITHUB_ACTION_PATH\")\"\n"
                      "echo said=yes >> \"$GITHUB_OUTPUT\"\n"}},
                    {"v1"});
  server.CreateRepo(
      "acme/node",
      {{"action.yml", "runs:\n  using: node20\n  pre: pre.js\n  main: main.js\n  post: post.js\n"},
       {"pre.js", "console.log('node pre');\n"},
       {"main.js", "console.log('node main');\n"},
       {"post.js", "console.log('node post');\n"},
       {"badpre/action.yml", "runs:\n  using: node20\n  pre: bad.js\n  main: main.js\n"},
       {"badpre/bad.js", "process.exit(2);\n"},
       {"badpre/main.js", "console.log('badpre main');\n"}},
      {"v1"});
  server.CreateRepo("acme/failpre",
                    {{"action.yml",
                      "runs:\n  using: composite\n  steps:\n"
                      "    - uses: acme/node/badpre@v1\n"}},
                    {"v1"});
  // Start returns an error value; a falsy result means the server is listening.
  ASSERT_FALSE(server.Start());
  const std::string yaml = R"(on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: c
        uses: acme/comp/sub@v1
      - run: echo "said ${{ steps.c.outputs.said }}"
)";
  ActionJob job(yaml, Workdir(), Cache(), [&](Config& c) {
    // Unqualified names such as acme/comp resolve against the loopback server, which is marked as
    // self-hosted.
    c.DefaultActionInstance = server.URL();
    c.DefaultActionInstanceIsSelfHosted = true;
    // A name under the reserved .invalid domain, which cannot resolve, so no action can be fetched
    // from there.
    c.GitHubInstance = "forge.invalid";
  });
  ASSERT_FALSE(job.Run()) << job.Log();
  EXPECT_EQ(job.Result(), "success") << job.Log();
  // The script prints the repository, the ref and the last path component of its action path, so
  // "sub" confirms it ran from the subdirectory copy.
  EXPECT_TRUE(job.HasRawLine("hello from acme/comp@v1 in sub")) << job.Log();
  EXPECT_TRUE(job.HasRawLine("said yes"));
  const size_t pre = Position(job, "node pre");
  const size_t main = Position(job, "node main");
  const size_t post = Position(job, "node post");
  EXPECT_LT(pre, main) << job.Log();
  EXPECT_LT(main, post);
  // Shows that "node post" was actually logged; without this check the two order comparisons could
  // pass on absent lines.
  EXPECT_LT(post, job.RawLines().size());

  // A failing inner pre stage fails the composite's pre stage, and so the job (whose main
  // stages then see a failed job and skip themselves).
  ActionJob failing(
      "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n"
      "      - uses: acme/failpre@v1\n",
      Workdir(), Cache(), [&](Config& c) {
        // GitHubInstance is left at its default here.
        c.DefaultActionInstance = server.URL();
        c.DefaultActionInstanceIsSelfHosted = true;
      });
  failing.Run();
  EXPECT_EQ(failing.Result(), "failure") << failing.Log();
  // The failure is reported on the composite's pre stage, and the main script never prints its
  // line.
  EXPECT_TRUE(failing.Logged("Failure - Pre acme/failpre@v1")) << failing.Log();
  EXPECT_FALSE(failing.HasRawLine("badpre main"));
}

}  // namespace
}  // namespace jix::runner
