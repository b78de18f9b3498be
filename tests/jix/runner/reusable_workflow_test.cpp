// Jobs that call other workflows, run through the plan runner on the host: called files of the
// working copy and of repositories served by a loopback Git server.
#include "jix/runner/reusable_workflow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/path.h"
#include "jix/common/context_values.h"
#include "jix/container/tar_stream.h"
#include "jix/model/planner.h"
#include "jix/runner/job_logger.h"
#include "jix/runner/mask_list.h"
#include "jix/runner/plan_executor.h"
#include "support/git.h"
#include "support/git_http_server.h"
#include "support/temp_dir.h"

namespace jix::runner {
namespace {

using tarvo::testing::GitHttpServer;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;

// A workflow run on the host by the plan runner, with called files below its working copy's
// .tarvo/workflows and the whole log captured.
struct CallerRun {
  // Everything the run writes lies below this directory: the working copy under repo, fetched
  // workflows under cache, and the files steps write under out.
  TempDir dir{"tarvo-called"};
  // Tests change fields of this shared config before calling Run, which hands the same object to
  // New.
  std::shared_ptr<Config> config = std::make_shared<Config>();
  std::shared_ptr<base::log::StringWriter> log = std::make_shared<base::log::StringWriter>();
  base::Context ctx;
  // Filled by Run before the executor starts, so Job can read results even when the run fails.
  model::Plan plan;

  CallerRun() {
    // The "host" label maps to "-self-hosted", so jobs with runs-on: host run on this machine; OUT
    // gives every step the directory whose files Out and HasOut read back.
    config->Workdir = dir / "repo";
    config->ActionCacheDir = dir / "cache";
    config->EventName = "push";
    config->Platforms = {{"host", "-self-hosted"}};
    config->Env = {{"OUT", dir / "out"}};
    // The workflow directory must exist before Called writes into it, and out must exist before a
    // step redirects into "$OUT/...".
    std::filesystem::create_directories(dir / "repo/.tarvo/workflows");
    std::filesystem::create_directories(dir / "out");
    auto logger = base::log::Logger::New();
    logger->SetOutput(log);
    // Debug level puts everything in the captured log that failed assertions print.
    logger->SetLevel(base::log::Level::kDebug);
    ctx = common::WithLogger(base::Background(), base::log::Entry(logger));
    // Job loggers write into the same StringWriter as the run's logger, so Log also holds every
    // step's output, which the masking test searches.
    ctx = WithJobLoggerFactory(ctx, std::make_shared<Factory>(log));
  }

  // Each job gets a fresh logger that writes into the one shared StringWriter.
  struct Factory : JobLoggerFactory {
    std::shared_ptr<base::log::StringWriter> out;
    explicit Factory(std::shared_ptr<base::log::StringWriter> o) : out(std::move(o)) {}
    std::shared_ptr<base::log::Logger> WithJobLogger() override {
      auto logger = base::log::Logger::New();
      logger->SetOutput(out);
      return logger;
    }
  };

  // A file of the working copy's workflow directory.
  void Called(const std::string& name, const std::string& yaml) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before Run reads it.
    std::ofstream(dir / ("repo/.tarvo/workflows/" + name)) << yaml;
  }

  base::Error Run(const std::string& yaml) {
    // Only the caller is planned here; called files are read from the working copy while the plan
    // runs.
    auto planner = model::NewSingleWorkflowPlanner("caller.yml", yaml);
    if (!planner) return planner.error();
    auto [p, err] = (*planner)->PlanEvent("push");
    if (err) return err;
    // The plan is stored before any runner is built, so Job still works after a runner or
    // execution error.
    plan = p;
    auto runner = New(config);
    if (!runner) return runner.error();
    // NewPlanExecutor returns an executor that runs when called with ctx; its error becomes the
    // run's error.
    return (*runner)->NewPlanExecutor(plan)(ctx);
  }
  // Searches every stage for the first run with this job id and returns that run's job, or nullptr
  // if none matches. Tests dereference it unchecked, so the id must name one of the caller's jobs.
  model::Job* Job(const std::string& id) {
    for (auto& stage : plan.Stages) {
      for (auto& run : stage.Runs) {
        if (run.JobID == id) return run.Job();
      }
    }
    return nullptr;
  }
  // Steps write their results to files under out, so whether a file exists shows whether a step
  // ran.
  bool HasOut(const std::string& name) { return std::filesystem::exists(dir / ("out/" + name)); }
  std::string Out(const std::string& name) { return ReadFile(dir / ("out/" + name)); }
  std::string Log() { return log->Contents(); }
  // The names of the fetched workflows' cache directories that end in `suffix`.
  std::vector<std::string> Cached(const std::string& suffix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "cache")) {
      std::string name = entry.path().filename().string();
      // Named <host>-<owner>-<repo>@<ref>-<digest of the clone URL>.
      size_t digest = name.rfind('-');
      if (digest != std::string::npos && name.substr(0, digest).ends_with(suffix)) {
        names.push_back(name);
      }
    }
    // Sorted, so the order of the result does not depend on the order the directory is listed in.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The cache directory name a host:port gives its fetched workflows, up to the owner.
std::string SafeHost(const std::string& url) {
  std::string host = url.substr(url.find("://") + 3);
  std::replace(host.begin(), host.end(), ':', '-');
  return host + "-";
}

// A callable workflow with one input of each type, a secret and an output; its job records
// what it saw.
constexpr char kLibrary[] = R"(
on:
  workflow_call:
    inputs:
      text: {type: string, default: dflt}
      count: {type: number, default: 7}
      flag: {type: boolean, default: false}
    secrets:
      token: {required: false}
    outputs:
      seen:
        value: ${{ jobs.work.outputs.seen }}
jobs:
  work:
    runs-on: host
    outputs:
      seen: ${{ steps.look.outputs.seen }}
    steps:
      - id: look
        run: |
          echo "seen=${{ inputs.text }}/${{ toJSON(inputs.count) }}/${{ toJSON(inputs.flag) }}/${{ inputs.flag && 'on' || 'off' }}" >> "$GITHUB_OUTPUT"
          echo "${{ secrets.token }}:${{ secrets.TOP }}" > "$OUT/secrets-${{ inputs.count }}"
)";

// The three calls to lib.yml differ in count (3, 5 and the default 7). The library names its
// secrets file after count, so each call's secrets land in a file of their own.
TEST(ReusableWorkflow, InputsSecretsAndOutputsOfALocalCall) {
  CallerRun run;
  run.config->Secrets = {{"TOP", "s3cret"}};
  run.Called("lib.yml", kLibrary);
  base::Error err = run.Run(R"(
on: push
jobs:
  given:
    uses: ./.tarvo/workflows/lib.yml
    with:
      text: hello ${{ github.event_name }}
      count: 3
      flag: true
    secrets:
      token: ${{ secrets.TOP }}-passed
  defaulted:
    uses: ./.tarvo/workflows/lib.yml
    with:
      count: ${{ 5 }}
    secrets: inherit
  bare:
    uses: ./.tarvo/workflows/lib.yml
  after:
    needs: [given, defaulted, bare]
    runs-on: host
    steps:
      - run: |
          echo "${{ needs.given.outputs.seen }}|${{ needs.given.result }}" > "$OUT/after"
          echo "${{ needs.defaulted.outputs.seen }}|${{ needs.defaulted.result }}" >> "$OUT/after"
          echo "${{ needs.bare.outputs.seen }}|${{ needs.bare.result }}" >> "$OUT/after"
)");
  ASSERT_FALSE(err) << err.message() << "\n" << run.Log();
  // given passes all three inputs, and its flag true selects 'on'. defaulted passes only count, as
  // an expression that yields the number 5. bare passes nothing and gets dflt, 7, false and off.
  // Each result is success.
  EXPECT_EQ(run.Out("after"),
            "hello push/3/true/on|success\n"
            "dflt/5/false/off|success\n"
            "dflt/7/false/off|success\n");
  // Passed secrets replace the caller's; inherited ones are the caller's own; a call that
  // says nothing about secrets passes none.
  EXPECT_EQ(run.Out("secrets-3"), "s3cret-passed:\n");
  // secrets-3 got token "s3cret-passed" but not TOP. secrets-5 inherited TOP but has no token.
  // secrets-7 has neither, so it holds just the colon.
  EXPECT_EQ(run.Out("secrets-5"), ":s3cret\n");
  EXPECT_EQ(run.Out("secrets-7"), ":\n");
  // Job looks in the caller's plan, so this is the calling job, whose Outputs carry the called
  // workflow's output.
  EXPECT_EQ(run.Job("given")->Result, "success");
  EXPECT_EQ(run.Job("given")->Outputs.at("seen"), "hello push/3/true/on");
}

TEST(ReusableWorkflow, CalledWorkflowsCallingOthersAndFailing) {
  CallerRun run;
  // leaf's job b plays no part in the output, but it is expected to run too, writing leaf-b.
  run.Called("leaf.yml", R"(
on:
  workflow_call:
    inputs:
      v: {type: string}
    outputs:
      got: {value: "${{ jobs.a.outputs.got }}"}
jobs:
  a:
    runs-on: host
    outputs:
      got: ${{ steps.s.outputs.got }}
    steps:
      - id: s
        run: echo "got=leaf saw ${{ inputs.v }}" >> "$GITHUB_OUTPUT"
  b:
    runs-on: host
    steps:
      - run: echo b >> "$OUT/leaf-b"
)");
  // middle has no jobs of its own that run steps: it forwards v with "-middle" appended and passes
  // leaf's output on as its own.
  run.Called("middle.yml", R"(
on:
  workflow_call:
    inputs:
      v: {type: string}
    outputs:
      got: {value: "${{ jobs.inner.outputs.got }}"}
jobs:
  inner:
    uses: ./.tarvo/workflows/leaf.yml
    with:
      v: ${{ inputs.v }}-middle
)");
  // boom's two jobs have no needs, so fine succeeding does not stop broken's exit 3 from failing
  // the call.
  run.Called("boom.yml", R"(
on: workflow_call
jobs:
  fine:
    runs-on: host
    steps:
      - run: "true"
  broken:
    runs-on: host
    steps:
      - run: exit 3
)");
  base::Error err = run.Run(R"(
on: push
jobs:
  nested:
    uses: ./.tarvo/workflows/middle.yml
    with:
      v: top
  report:
    needs: nested
    runs-on: host
    steps:
      - run: echo "${{ needs.nested.outputs.got }}" > "$OUT/report"
  failing:
    needs: report
    uses: ./.tarvo/workflows/boom.yml
  never:
    needs: failing
    runs-on: host
    if: always()
    steps:
      - run: echo ran > "$OUT/never"
)");
  // "top" reaches leaf as "top-middle", and leaf's output comes back through middle's outputs
  // mapping to report.
  EXPECT_EQ(run.Out("report"), "leaf saw top-middle\n") << run.Log();
  EXPECT_EQ(run.Out("leaf-b"), "b\n");
  EXPECT_EQ(run.Job("nested")->Result, "success");
  // A failing called job fails the calling job, and with it the caller's run.
  ASSERT_TRUE(err);
  // The error names the called job that failed ('broken'), not the caller's job 'failing'.
  EXPECT_EQ(err.message(), "Job 'broken' failed");
  EXPECT_EQ(run.Job("failing")->Result, "failure");
  // never is guarded by if: always(), yet the test asserts it wrote nothing after the failed call.
  EXPECT_FALSE(run.HasOut("never"));
}

TEST(ReusableWorkflow, InheritedSecretsAreOnlyWhatTheCallerWasGiven) {
  CallerRun run;
  run.config->Secrets = {{"TOP", "s3cret"}, {"OTHER", "hidden"}};
  run.Called("leaf.yml", R"(
on:
  workflow_call:
    inputs:
      tag: {type: string}
jobs:
  see:
    runs-on: host
    steps:
      - run: echo "${{ secrets.named }}:${{ secrets.TOP }}:${{ secrets.OTHER }}" > "$OUT/leaf-${{ inputs.tag }}"
)");
  run.Called("middle.yml", R"(
on:
  workflow_call:
    inputs:
      tag: {type: string}
jobs:
  pass:
    uses: ./.tarvo/workflows/leaf.yml
    with:
      tag: ${{ inputs.tag }}
    secrets: inherit
)");
  // named hands middle one secret, so leaf sees named=s3cret and no TOP or OTHER, giving
  // "s3cret::". none hands nothing, giving "::". all inherits the run's TOP and OTHER, which
  // middle passes on, giving ":s3cret:hidden".
  base::Error err = run.Run(R"(
on: push
jobs:
  named:
    uses: ./.tarvo/workflows/middle.yml
    with:
      tag: named
    secrets:
      named: ${{ secrets.TOP }}
  none:
    uses: ./.tarvo/workflows/middle.yml
    with:
      tag: none
  all:
    uses: ./.tarvo/workflows/middle.yml
    with:
      tag: all
    secrets: inherit
)");
  ASSERT_FALSE(err) << err.message() << "\n" << run.Log();
  // The middle workflow hands on what it got, never the rest of the run's secrets.
  EXPECT_EQ(run.Out("leaf-named"), "s3cret::\n");
  EXPECT_EQ(run.Out("leaf-none"), "::\n");
  EXPECT_EQ(run.Out("leaf-all"), ":s3cret:hidden\n");
}

TEST(ReusableWorkflow, PassedSecretsAreMaskedInTheCalledJobsLogs) {
  CallerRun run;
  run.config->Secrets = {{"TOP", "s3cret"}};
  // The run's shared list, as the daemon's reporter masks with.
  run.config->Masks = std::make_shared<MaskList>();
  run.Called("echo.yml", R"(
on: workflow_call
jobs:
  show:
    runs-on: host
    steps:
      - run: |
          echo "literal=${{ secrets.literal }}"
          echo "built=${{ secrets.built }}"
)");
  // literal is a plain value that is not among the configured secrets. built evaluates to
  // "s3cret-xs3cret".
  base::Error err = run.Run(R"(
on: push
jobs:
  call:
    uses: ./.tarvo/workflows/echo.yml
    secrets:
      literal: plain-l1teral
      built: ${{ format('{0}-x{0}', secrets.TOP) }}
)");
  ASSERT_FALSE(err) << err.message() << "\n" << run.Log();
  std::string log = run.Log();
  // Both values show as *** in the job's log. Masking only the configured TOP inside built would
  // have left "***-x***" instead.
  EXPECT_NE(log.find("literal=***"), std::string::npos) << log;
  EXPECT_NE(log.find("built=***"), std::string::npos) << log;
  // The literal secret must appear nowhere in the captured log, even though the run was never
  // configured with it.
  EXPECT_EQ(log.find("plain-l1teral"), std::string::npos) << log;
  // Only the whole built value hides its configured pieces' joint.
  EXPECT_EQ(log.find("built=***-x"), std::string::npos) << log;
  std::vector<std::string> masks = run.config->Masks->Values();
  // A passed literal secret is registered on the run's shared mask list, not just hidden in this
  // job's output.
  EXPECT_NE(std::find(masks.begin(), masks.end(), "plain-l1teral"), masks.end());
}

TEST(ReusableWorkflow, AFailedMatrixCallStaysFailed) {
  CallerRun run;
  // Each combination appends its n to the file named by level, then the step fails when n is bad.
  run.Called("check.yml", R"(
on:
  workflow_call:
    inputs:
      n: {type: string}
      level: {type: string}
jobs:
  check:
    runs-on: host
    steps:
      - run: echo "${{ inputs.n }}" >> "$OUT/${{ inputs.level }}"; test "${{ inputs.n }}" != bad
)");
  // The failing combination runs first, the succeeding one after it.
  auto matrix_call = [](const std::string& level) {
    // The text continues a "  name:" job line, so its keys are indented four spaces. max-parallel
    // 1 runs bad before good, and fail-fast false lets good run after bad has failed.
    return R"(
    strategy:
      fail-fast: false
      max-parallel: 1
      matrix:
        n: [bad, good]
    uses: ./.tarvo/workflows/check.yml
    with:
      n: ${{ matrix.n }}
      level: )" +
           level + "\n";
  };
  // middle holds the same matrix call, so the matrix runs inside a called workflow and hands its
  // result back to the caller's nested job.
  run.Called("middle.yml", "on: workflow_call\njobs:\n  inner:" + matrix_call("nested"));
  base::Error err = run.Run("on: push\njobs:\n  top:" + matrix_call("top") +
                            "  nested:\n    uses: ./.tarvo/workflows/middle.yml\n");
  // Both combinations ran, in order, at both levels.
  EXPECT_EQ(run.Out("top"), "bad\ngood\n") << run.Log();
  EXPECT_EQ(run.Out("nested"), "bad\ngood\n");
  ASSERT_TRUE(err);
  // The later success of good must not overwrite the failure that bad recorded.
  EXPECT_EQ(run.Job("top")->Result, "failure");
  // Inside a called workflow the combinations share one entry of the caller's record.
  EXPECT_EQ(run.Job("nested")->Result, "failure");
}

// The hand-back of a called workflow's job results to the calling job, at the top and from
// inside a called workflow, with what another matrix combination already recorded.
TEST(ReusableWorkflow, HandBackOfCalledJobResults) {
  struct Case {
    std::map<std::string, std::string> called;
    std::string recorded;  // by another combination of the calling job
    std::string want;
  };
  // Skipped does not lower success. Cancelled wins over success, and failure wins over cancelled.
  // A result recorded earlier by another combination is only replaced by a worse one, so a later
  // success never clears it.
  const Case cases[] = {
      {{{"a", "success"}, {"b", "skipped"}}, "", "success"},
      {{{"a", "success"}, {"b", "cancelled"}}, "", "cancelled"},
      {{{"a", "failure"}, {"b", "cancelled"}}, "", "failure"},
      {{{"a", "success"}}, "failure", "failure"},
      {{{"a", "success"}}, "cancelled", "cancelled"},
      {{{"a", "failure"}}, "cancelled", "failure"},
  };
  // A one-job plan whose call is never executed, so x.yml need not exist; Stages[0].Runs[0] is
  // that call job.
  auto config = std::make_shared<Config>();
  auto planner = model::NewSingleWorkflowPlanner(
      "w.yml", "on: push\njobs:\n  call:\n    uses: ./.tarvo/workflows/x.yml\n");
  ASSERT_TRUE(planner);
  // At the top level, the result is recorded on the plan's job itself. When nested, it goes into
  // the upper caller's per-job map under "call".
  for (bool nested : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << (nested ? "nested " : "top ") << c.want << " after '" << c.recorded << "'");
      // Planning again for each case means no result from an earlier case carries over.
      auto [plan, err] = (*planner)->PlanEvent("push");
      ASSERT_FALSE(err);
      RunContext rc;
      rc.Config = config;
      rc.Run = plan.Stages.at(0).Runs.at(0);
      rc.JobName = "call";
      // upper stands for the caller of the workflow that holds the calling job. It is used only in
      // the nested form.
      auto upper = std::make_shared<caller>();
      if (nested) {
        rc.caller = upper;
        if (!c.recorded.empty()) upper->setReusedWorkflowJobResult("call", c.recorded);
      } else {
        rc.Run.Job()->Result = c.recorded;
      }
      // called_by is the caller record of the called workflow's runner. It points back at the
      // calling job's context and collects its jobs' results.
      auto called_by = std::make_shared<caller>();
      called_by->runContext = &rc;
      auto runner = New(config, called_by);
      ASSERT_TRUE(runner);
      for (const auto& [name, result] : c.called)
        called_by->setReusedWorkflowJobResult(name, result);
      // The hand-back reports no error even when the handed-back result is failure; the outcome
      // shows only in the recorded result.
      EXPECT_FALSE(setReusedWorkflowCallerResult(&rc, *runner)(base::Background()));
      if (nested) {
        EXPECT_EQ(upper->getReusedWorkflowJobResults()["call"], c.want);
      } else {
        EXPECT_EQ(rc.Run.Job()->Result, c.want);
      }
    }
  }
}

TEST(ReusableWorkflow, ParallelCalledJobsShareTheCallersValues) {
  CallerRun run;
  run.config->Secrets = {{"TOP", "s3cret"}};
  // Up to eight combinations run at once. Each writes the input, the secret and the input again,
  // so a value lost or mixed up between parallel jobs would show in one of the files.
  run.Called("wide.yml", R"(
on:
  workflow_call:
    inputs:
      text: {type: string}
jobs:
  wide:
    runs-on: host
    strategy:
      max-parallel: 8
      matrix:
        n: [1, 2, 3, 4, 5, 6, 7, 8]
    steps:
      - run: echo "${{ inputs.text }}" > "$OUT/wide-${{ matrix.n }}"
      - run: echo "${{ secrets.token }}" >> "$OUT/wide-${{ matrix.n }}"
      - run: echo "${{ inputs.text }}-${{ matrix.n }}" >> "$OUT/wide-${{ matrix.n }}"
)");
  base::Error err = run.Run(R"(
on: push
jobs:
  call:
    uses: ./.tarvo/workflows/wide.yml
    with:
      text: from ${{ github.job }}
    secrets:
      token: ${{ secrets.TOP }}
)");
  ASSERT_FALSE(err) << err.message() << "\n" << run.Log();
  for (int n = 1; n <= 8; ++n) {
    // Every combination saw the same caller-side input, "from call", and the same passed secret.
    EXPECT_EQ(run.Out("wide-" + std::to_string(n)),
              "from call\ns3cret\nfrom call-" + std::to_string(n) + "\n");
  }
}

TEST(ReusableWorkflow, CallsThatCannotRun) {
  struct Case {
    std::string uses;
    std::string error;
  } cases[] = {
      {"./.tarvo/workflows/self.yml",
       "the workflow \"./.tarvo/workflows/self.yml\" cannot be called: workflows may call each "
       "other at most 10 levels deep"},
      {"./.tarvo/workflows/plain.yml",
       "the workflow \"./.tarvo/workflows/plain.yml\" has no workflow_call trigger, so it cannot "
       "be called"},
      {"owner/repo/workflows/x.yml@v1",
       "expected format {owner}/{repo}/.{git_platform}/workflows/{filename}@{ref}. Actual "
       "'owner/repo/workflows/x.yml@v1' Input string was not in a correct format"},
      {"https://forge.invalid/owner/x.yml@v1",
       "expected format http(s)://{domain}/{owner}/{repo}/.{git_platform}/workflows/"
       "{filename}@{ref}. Actual 'https://forge.invalid/owner/x.yml@v1' Input string was not in "
       "a correct format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uses);
    // Each case uses a fresh run, so the working copy and out directory start empty.
    CallerRun run;
    run.Called("plain.yml",
               "on: push\njobs:\n  x:\n    runs-on: host\n    steps:\n"
               "      - run: echo ran > \"$OUT/plain\"\n");
    run.Called("self.yml",
               "on: workflow_call\njobs:\n  again:\n"
               "    uses: ./.tarvo/workflows/self.yml\n");
    base::Error err = run.Run("on: push\njobs:\n  call:\n    uses: " + c.uses + "\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(run.Job("call")->Result, "failure");
    // Even the call refused for its trigger never runs plain.yml's step.
    EXPECT_FALSE(run.HasOut("plain"));
  }
}

TEST(ReusableWorkflow, ReferenceForms) {
  // A host given without a scheme gets https in the clone URL. The platform is the workflow
  // directory's name without its dot.
  auto owner = newRemoteReusableWorkflowWithPlat("owner/repo/.tarvo/workflows/build.yml@v1",
                                                 "forge.example:3000");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->Org, "owner");
  EXPECT_EQ(owner->Repo, "repo");
  EXPECT_EQ(owner->GitPlatform, "tarvo");
  EXPECT_EQ(owner->Filename, "build.yml");
  EXPECT_EQ(owner->Ref, "v1");
  EXPECT_EQ(owner->FilePath(), "./.tarvo/workflows/build.yml");
  EXPECT_EQ(owner->CloneURL(), "https://forge.example:3000/owner/repo");

  auto github = newRemoteReusableWorkflowWithPlat("owner/repo/.github/workflows/ci.yaml@main",
                                                  "http://forge.example");
  ASSERT_TRUE(github);
  EXPECT_EQ(github->GitPlatform, "github");
  EXPECT_EQ(github->Ref, "main");
  EXPECT_EQ(github->CloneURL(), "http://forge.example/owner/repo");

  auto absolute = newRemoteReusableWorkflowFromAbsoluteURL(
      "https://git.example/sub/owner/repo/.tarvo/workflows/x.yml@v2");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->URL, "https://git.example/sub");
  EXPECT_EQ(absolute->Org, "owner");
  EXPECT_EQ(absolute->CloneURL(), "https://git.example/sub/owner/repo");
  EXPECT_EQ(absolute->Ref, "v2");

  EXPECT_FALSE(newRemoteReusableWorkflowWithPlat("owner/repo/workflows/x.yml@v1", "h"));
  EXPECT_FALSE(newRemoteReusableWorkflowFromAbsoluteURL("owner/repo/.tarvo/workflows/x.yml@v1"));
}

TEST(ReusableWorkflow, RemoteCallsFromAGitServer) {
  CallerRun run;
  // The server's repositories live under the run's directory; Start returns an error when it
  // cannot serve.
  GitHttpServer git(run.dir / "git");
  ASSERT_FALSE(git.Start());
  git.CreateRepo("owner/private", {{".tarvo/workflows/w.yml", R"(
on:
  workflow_call:
    inputs:
      who: {type: string}
    outputs:
      said: {value: "${{ jobs.say.outputs.said }}"}
jobs:
  say:
    runs-on: host
    outputs:
      said: ${{ steps.s.outputs.said }}
    steps:
      - id: s
        run: echo "said=private greets ${{ inputs.who }}" >> "$GITHUB_OUTPUT"
)"}},
                 {"v1"});
  // From here on, the server refuses owner/private unless the request carries this token.
  git.RequireToken("owner/private", "forge-token");
  git.CreateRepo("other/public", {{".github/workflows/p.yml", R"(
on: workflow_call
jobs:
  p:
    runs-on: host
    steps:
      - run: echo public > "$OUT/public"
)"}});
  // Owner-form references resolve against this server, and GIT_TOKEN is the token sent to it.
  run.config->GitHubInstance = git.URL();
  run.config->Secrets = {{"GIT_TOKEN", "forge-token"}};
  // The same server under another name is another host: it never gets the forge's token.
  std::string elsewhere = "http://localhost:" + git.URL().substr(git.URL().rfind(':') + 1);

  base::Error err = run.Run(R"(
on: push
jobs:
  private:
    uses: owner/private/.tarvo/workflows/w.yml@v1
    with:
      who: caller
  public:
    uses: )" + elsewhere + R"(/other/public/.github/workflows/p.yml@main
  after:
    needs: [private, public]
    runs-on: host
    steps:
      - run: echo "${{ needs.private.outputs.said }}" > "$OUT/after"
)");
  ASSERT_FALSE(err) << err.message() << "\n" << run.Log();
  EXPECT_EQ(run.Out("after"), "private greets caller\n");
  EXPECT_EQ(run.Out("public"), "public\n");
  // One cache directory per repository and ref, holding the workflow file at its path in the
  // repository.
  auto private_dirs = run.Cached("owner-private@v1");
  ASSERT_EQ(private_dirs.size(), 1u);
  EXPECT_TRUE(private_dirs[0].starts_with(SafeHost(git.URL()) + "owner-private@v1-"));
  EXPECT_TRUE(
      std::filesystem::exists(run.dir / ("cache/" + private_dirs[0] + "/.tarvo/workflows/w.yml")));
  auto public_dirs = run.Cached("other-public@main");
  ASSERT_EQ(public_dirs.size(), 1u);
  EXPECT_TRUE(public_dirs[0].starts_with(SafeHost(elsewhere) + "other-public@main-"));
  EXPECT_TRUE(
      std::filesystem::exists(run.dir / ("cache/" + public_dirs[0] + "/.github/workflows/p.yml")));
  // Zero refusals means every request to the forge host carried the token.
  EXPECT_EQ(git.Refused("owner/private"), 0);

  // Named through another host, the private repository is asked for without the token.
  CallerRun foreign;
  foreign.config->GitHubInstance = git.URL();
  foreign.config->Secrets = {{"GIT_TOKEN", "forge-token"}};
  err = foreign.Run("on: push\njobs:\n  call:\n    uses: " + elsewhere +
                    "/owner/private/.tarvo/workflows/w.yml@v1\n");
  ASSERT_TRUE(err);
  EXPECT_GT(git.Refused("owner/private"), 0);
  EXPECT_EQ(foreign.Job("call")->Result, "failure");
}

TEST(ReusableWorkflow, SameRepositoryOnTwoServersGetsTwoCacheDirectories) {
  CallerRun run;
  GitHttpServer first(run.dir / "git-first");
  GitHttpServer second(run.dir / "git-second");
  ASSERT_FALSE(first.Start());
  ASSERT_FALSE(second.Start());
  const std::string called = R"(
on: workflow_call
jobs:
  w:
    runs-on: host
    steps:
      - run: echo WHO >> "$OUT/WHO"
)";
  auto file = [&](const std::string& who) {
    std::string text = called;
    // Replaces every WHO, so each file's step appends its server's name to a file of that name.
    for (size_t at; (at = text.find("WHO")) != std::string::npos;) text.replace(at, 3, who);
    return text;
  };
  first.CreateRepo("owner/repo", {{".tarvo/workflows/w.yml", file("first")}});
  second.CreateRepo("owner/repo", {{".tarvo/workflows/w.yml", file("second")}});
  // The owner form names the forge (the first server); the absolute form the second.
  run.config->GitHubInstance = first.URL();
  base::Error err = run.Run(R"(
on: push
jobs:
  a:
    uses: owner/repo/.tarvo/workflows/w.yml@main
  b:
    uses: )" + second.URL() +
                            R"(/owner/repo/.tarvo/workflows/w.yml@main
  again:
    needs: [a, b]
    uses: owner/repo/.tarvo/workflows/w.yml@main
)");
  ASSERT_FALSE(err) << err.message() << "\n" << run.Log();
  EXPECT_EQ(run.Out("first"), "first\nfirst\n");
  EXPECT_EQ(run.Out("second"), "second\n");
  auto dirs = run.Cached("owner-repo@main");
  // again reuses a's directory. The two servers give two directories even though owner, repository
  // and ref are the same.
  ASSERT_EQ(dirs.size(), 2u);
  for (const auto& [server, who] : {std::pair{&first, "first"}, std::pair{&second, "second"}}) {
    auto it = std::find_if(dirs.begin(), dirs.end(), [&](const std::string& name) {
      return name.starts_with(SafeHost(server->URL()));
    });
    ASSERT_NE(it, dirs.end()) << who;
    // Each directory holds its own server's copy of the file, not the other server's.
    EXPECT_EQ(ReadFile(run.dir / ("cache/" + *it + "/.tarvo/workflows/w.yml")), file(who));
  }
}

TEST(ReusableWorkflow, FetchedWorkflowsStayInsideTheirRepository) {
  CallerRun run;
  GitHttpServer git(run.dir / "git");
  ASSERT_FALSE(git.Start());
  git.CreateRepo("owner/escape", {{"README", "x"}}, {"v1"});
  // A link in the repository to a file beside the cache directory.
  const std::string work = run.dir / "git/.work/owner/escape";
  std::filesystem::create_directories(work + "/.tarvo/workflows");
  // Seen from a cache directory, .tarvo/workflows/../../.. is the cache directory itself, so the
  // link points at the outside.yml written below.
  std::filesystem::create_symlink("../../../outside.yml", work + "/.tarvo/workflows/link.yml");
  tarvo::testing::RunGit(work, {"add", "-A"});
  tarvo::testing::RunGit(work, {"commit", "-q", "-m", "link"});
  tarvo::testing::RunGit(work, {"tag", "v2"});
  tarvo::testing::RunGit(work, {"push", "-q", "--tags", run.dir / "git/owner/escape", "main"});
  std::filesystem::create_directories(run.dir / "cache");
  // A callable workflow placed where both cases would reach if they escaped; it would write
  // out/outside if run.
  std::ofstream(run.dir / "cache/outside.yml")
      << "on: workflow_call\njobs:\n  x:\n    runs-on: host\n    steps:\n"
         "      - run: echo ran > \"$OUT/outside\"\n";
  run.config->GitHubInstance = git.URL();

  struct Case {
    std::string uses;
    std::string error;
  } cases[] = {
      {"owner/escape/.tarvo/workflows/../../../outside.yml@v1",
       "the called workflow \"./.tarvo/workflows/../../../outside.yml\": "},
      {"owner/escape/.tarvo/workflows/link.yml@v2",
       "the called workflow \"./.tarvo/workflows/link.yml\" leads out of its repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uses);
    // Run replaces plan on each pass, so Job reads this case's call.
    base::Error err = run.Run("on: push\njobs:\n  call:\n    uses: " + c.uses + "\n");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
    EXPECT_EQ(run.Job("call")->Result, "failure");
  }
  // Neither case ran the workflow outside the repository.
  EXPECT_FALSE(run.HasOut("outside"));
}

// An action cache that serves one repository's files from memory and records what it was
// asked for.
struct MemoryActionCache : ActionCache {
  // Files served by GetTarArchive, keyed by their path in the repository.
  std::map<std::string, std::string> files;
  std::string fetched;  // "dir url ref token"
  std::vector<std::string> archives;

  base::Result<std::string> Fetch(const base::Context&, const std::string& dir,
                                  const std::string& url, const std::string& ref,
                                  const std::string& token) override {
    // Records the last call's arguments and always returns the same commit, which GetTarArchive
    // then receives.
    fetched = dir + " " + url + " " + ref + " " + token;
    return std::string("c0ffee");
  }
  base::Result<std::unique_ptr<filecollector::Reader>> GetTarArchive(
      const base::Context&, const std::string&, const std::string& commit,
      const std::string& prefix) override {
    // Every archive request is recorded, including those for files that are missing.
    archives.push_back(commit + ":" + prefix);
    auto it = files.find(prefix);
    if (it == files.end()) return base::Fail(base::Errorf("no %s in the cache", prefix));
    container::MemoryTarWriter tar;
    // The archive holds a single entry named by the file's base name, so a prefix
    // ".tarvo/workflows/w.yml" becomes the entry "w.yml".
    if (base::Error err = tar.AddFile(base::BaseName(prefix), 0644, it->second)) {
      return base::Fail(err);
    }
    auto data = tar.Finish();
    if (!data) return base::Fail(data.error());
    return std::unique_ptr<filecollector::Reader>(container::NewStringReadCloser(*data));
  }
};

TEST(ReusableWorkflow, RemoteCallsThroughAnActionCache) {
  CallerRun run;
  auto cache = std::make_shared<MemoryActionCache>();
  cache->files[".tarvo/workflows/w.yml"] = R"(
on: workflow_call
jobs:
  cached:
    runs-on: host
    steps:
      - run: echo cached > "$OUT/cached"
)";
  // With an action cache configured, the remote workflow is fetched through it rather than cloned
  // into the cache directory.
  run.config->ActionCache = cache;
  // The instance has no scheme, so the clone URL gets https, as the expected Fetch arguments show.
  run.config->GitHubInstance = "forge.example";
  run.config->Secrets = {{"GIT_TOKEN", "forge-token"}};
  base::Error err = run.Run(R"(
on: push
jobs:
  call:
    uses: owner/lib/.tarvo/workflows/w.yml@v3
  after:
    needs: call
    runs-on: host
    steps:
      - run: echo "${{ needs.call.result }}" > "$OUT/after"
)");
  ASSERT_FALSE(err) << err.message() << "\n" << run.Log();
  // Fetch receives owner/repo as its directory, the clone URL, the ref and GIT_TOKEN's value.
  EXPECT_EQ(cache->fetched, "owner/lib https://forge.example/owner/lib v3 forge-token");
  // Exactly one archive was read, for the commit Fetch returned and the called file's path.
  EXPECT_EQ(cache->archives, std::vector<std::string>{"c0ffee:.tarvo/workflows/w.yml"});
  EXPECT_EQ(run.Out("cached"), "cached\n");
  EXPECT_EQ(run.Out("after"), "success\n");
  // No clone directory named after the repository and ref was made in the run's cache directory.
  EXPECT_FALSE(std::filesystem::exists(run.dir / "cache/owner-lib@v3"));
}

}  // namespace
}  // namespace jix::runner
