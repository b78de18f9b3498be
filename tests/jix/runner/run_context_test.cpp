/*
 * Tests for RunContext: how a job's run context merges its environment, builds the github context
 * and its variables, picks a platform image, decides whether a job runs, stores matrix outputs
 * under the job lock, records interruptions and grows the extra PATH. Parse and MakeRun build a
 * context the way the plan runner does: a Config with defaults filled in, a Run naming the job,
 * and an expression evaluator made last. LogCapture supplies a context whose logger writes into a
 * string, so tests can look for skip messages. Each test builds its own contexts; only environment
 * variables of the process are shared between tests.
 */
#include "jix/runner/run_context.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "jix/common/context_values.h"
#include "jix/container/host_environment.h"
#include "jix/model/workflow.h"
#include "support/temp_dir.h"

namespace jix::runner {
namespace {

using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// Parses the text under the name "test.yml"; on a parse error it records a non-fatal failure and
// returns an empty workflow, so the test goes on without touching an error value.
std::shared_ptr<model::Workflow> Parse(const std::string& yaml) {
  auto wf = model::ReadWorkflow(yaml, "test.yml");
  if (!wf) {
    ADD_FAILURE() << wf.error().message();
    return std::make_shared<model::Workflow>();
  }
  return std::make_shared<model::Workflow>(std::move(*wf));
}

// A run context for job `job` of `yaml` with a job-level evaluator, as the plan runner makes it.
std::unique_ptr<RunContext> MakeRun(const std::string& yaml, const std::string& job,
                                    std::shared_ptr<Config> config = nullptr) {
  auto rc = std::make_unique<RunContext>();
  // Workdir and EventName are filled only when empty, so a test's own config keeps its values; the
  // shared Config object is changed in place.
  if (!config) config = std::make_shared<Config>();
  if (config->Workdir.empty()) config->Workdir = "/nonexistent-workdir";
  if (config->EventName.empty()) config->EventName = "push";
  rc->Config = config;
  rc->Run = model::Run{Parse(yaml), job};
  rc->JobName = rc->Name = job;
  // The evaluator is made only after Config, Run and the names are set on the context.
  rc->ExprEval = rc->NewExpressionEvaluator(base::Background());
  return rc;
}

// Captures the messages logged through the context's logger.
struct LogCapture {
  std::shared_ptr<base::log::StringWriter> out = std::make_shared<base::log::StringWriter>();
  base::Context ctx;
  LogCapture() {
    auto logger = base::log::Logger::New();
    logger->SetOutput(out);
    // Trace level lets skip messages logged below the default level still reach the captured text.
    logger->SetLevel(base::log::Level::kTrace);
    // Only code that logs through `ctx` writes into `out`; calls given base::Background() log
    // elsewhere.
    ctx = common::WithLogger(base::Background(), base::log::Entry(logger));
  }
  std::string Text() const { return out->Contents(); }
};

// Precedence traced for A: workflow "1", job "2", config "3" gives "3"; B has no config value, so
// the job's "job" beats the workflow's "wf". JIX_SKIP_CHECKOUT is present only while
// NoSkipCheckout is false.
TEST(RunContextEnv, LaterSourcesWinAndMarkersAreSet) {
  struct Case {
    bool no_skip_checkout;
    bool want_skip_var;
  } cases[] = {{false, true}, {true, false}};
  for (const Case& c : cases) {
    auto config = std::make_shared<Config>();
    config->Env = {{"A", "3"}, {"C", "config"}};
    config->NoSkipCheckout = c.no_skip_checkout;
    auto rc = MakeRun(R"(
on: push
env: {A: "1", B: wf, W: "${{ github.sha }}"}
jobs:
  j:
    runs-on: ubuntu-latest
    env: {A: "2", B: job}
    steps: [{run: "true"}]
)",
                      "j", config);
    EnvMap& env = rc->GetEnv();
    EXPECT_EQ(env["A"], "3");
    EXPECT_EQ(env["B"], "job");
    EXPECT_EQ(env["C"], "config");
    // Environment values are stored as written; `${{ }}` in them is not evaluated at this stage.
    EXPECT_EQ(env["W"], "${{ github.sha }}") << "values are taken as written";
    EXPECT_EQ(env["JIX"], "true");
    EXPECT_EQ(env.count("JIX_SKIP_CHECKOUT") == 1, c.want_skip_var);
    env["ADDED"] = "x";
    // GetEnv returns a reference to one stored map, so an entry added through it is seen by later
    // calls.
    EXPECT_EQ(rc->GetEnv()["ADDED"], "x") << "the same map on every call";
  }
}

TEST(RunContextGithub, ForgeURLAndVariables) {
  struct Case {
    std::string instance;
    std::string server_url;
  } cases[] = {
      {"forge.example", "https://forge.example"},
      {"http://forge.local:3000", "http://forge.local:3000"},
      {"https://forge.example/sub", "https://forge.example/sub"},
  };
  for (const Case& c : cases) {
    auto config = std::make_shared<Config>();
    config->GitHubInstance = c.instance;
    config->Env = {{"GITHUB_RUN_ID", "77"}, {"SHA_REF", "abc"}, {"GITHUB_REF", "refs/heads/x"}};
    config->Actor = "someone";
    auto rc =
        MakeRun("on: push\nname: wf\njobs:\n  j:\n    runs-on: ubuntu-latest\n    steps: []\n", "j",
                config);
    base::Context ctx = base::Background();
    model::GithubContext gh = rc->getGithubContext(ctx);
    EXPECT_EQ(gh.ServerURL, c.server_url);
    EXPECT_EQ(gh.APIURL, c.server_url + "/api/v1");
    EXPECT_EQ(gh.GraphQLURL, "");
    EXPECT_EQ(gh.RunID, "77");
    EXPECT_EQ(gh.RunNumber, "1");
    EXPECT_EQ(gh.RetentionDays, "0");
    EXPECT_EQ(gh.RunnerPerflog, "/dev/null");
    // Sha comes from the config's SHA_REF entry, "abc", and RunID from its GITHUB_RUN_ID entry.
    EXPECT_EQ(gh.Sha, "abc");
    EXPECT_EQ(gh.Ref, "refs/heads/x");
    EXPECT_EQ(gh.Job, "j");
    EXPECT_EQ(gh.Workflow, "wf");

    EnvMap env;
    rc->withGithubEnv(ctx, gh, env);
    EXPECT_EQ(env["CI"], "true");
    EXPECT_EQ(env["GITHUB_ACTIONS"], "true");
    EXPECT_EQ(env["GITHUB_SERVER_URL"], c.server_url);
    EXPECT_EQ(env["GITHUB_API_URL"], c.server_url + "/api/v1");
    EXPECT_EQ(env["GITHUB_GRAPHQL_URL"], "");
    EXPECT_EQ(env["GITHUB_ACTOR"], "someone");
    EXPECT_EQ(env["GITHUB_RUN_ID"], "77");
    EXPECT_EQ(env["GITHUB_SHA"], "abc");
    // Without artifact server settings no ACTIONS_RUNTIME_URL is added.
    EXPECT_EQ(env.count("ACTIONS_RUNTIME_URL"), 0u) << "only with an artifact server";
  }
}

// Fields of a preset github context are used as given; the server URL is still derived from
// GitHubInstance.
TEST(RunContextGithub, PresetContextAndArtifactServer) {
  auto preset = std::make_shared<model::GithubContext>();
  preset->Repository = "o/r";
  preset->RunID = "9";
  preset->Token = "tok";
  preset->Ref = "refs/tags/v1";
  auto config = std::make_shared<Config>();
  config->PresetGitHubContext = preset;
  config->GitHubInstance = "forge.example";
  config->ArtifactServerPath = "/tmp/artifacts";
  config->ArtifactServerAddr = "127.0.0.1";
  config->ArtifactServerPort = "34567";
  config->ArtifactRuntimeToken = "run-token";
  auto rc =
      MakeRun("on: push\njobs:\n  j:\n    runs-on: ubuntu-latest\n    steps: []\n", "j", config);
  // Cleared in the process environment before the context is read, so an inherited value cannot
  // decide the runtime URL check.
  unsetenv("ACTIONS_RUNTIME_URL");
  base::Context ctx = base::Background();
  model::GithubContext gh = rc->getGithubContext(ctx);
  EXPECT_EQ(gh.Repository, "o/r");
  EXPECT_EQ(gh.RunID, "9");
  EXPECT_EQ(gh.Token, "tok");
  EXPECT_EQ(gh.Ref, "refs/tags/v1");
  EXPECT_EQ(gh.ServerURL, "https://forge.example");
  EnvMap env;
  rc->withGithubEnv(ctx, gh, env);
  EXPECT_EQ(env["ACTIONS_RUNTIME_URL"], "http://127.0.0.1:34567/");
  EXPECT_EQ(env["ACTIONS_RUNTIME_TOKEN"], "run-token");
}

// ImageOS follows the runs-on labels: ubuntu-latest gives "ubuntu20" and ubuntu-22.04 gives
// "ubuntu22". A label list that includes self-hosted, mapped to "-SELF-HOSTED", runs on the host.
// A lone ubuntu-22.04, mapped to an image, does not.
TEST(RunContextPlatform, ImageOSAndHostSelection) {
  struct Case {
    std::string runs_on;
    std::string container;
    std::string image_os;
    bool host;
  } cases[] = {
      {"ubuntu-latest", "", "ubuntu20", false},
      {"[self-hosted, ubuntu-22.04]", "", "ubuntu22", true},
      {"ubuntu-22.04", "", "ubuntu22", false},
      {"self-hosted", "img:1", "", false},
  };
  for (const Case& c : cases) {
    auto config = std::make_shared<Config>();
    config->Platforms = {
        {"ubuntu-latest", "node:16"}, {"ubuntu-22.04", "node:18"}, {"self-hosted", "-SELF-HOSTED"}};
    std::string yaml = "on: push\njobs:\n  j:\n    runs-on: " + c.runs_on + "\n";
    if (!c.container.empty()) yaml += "    container: " + c.container + "\n";
    yaml += "    steps: []\n";
    auto rc = MakeRun(yaml, "j", config);
    base::Context ctx = base::Background();
    EnvMap env;
    rc->withGithubEnv(ctx, rc->getGithubContext(ctx), env);
    if (c.image_os.empty()) {
      // For self-hosted with a job container only the presence of ImageOS is checked, not its
      // value.
      EXPECT_EQ(env.count("ImageOS"), c.runs_on == "self-hosted" ? 1u : 0u);
    } else {
      EXPECT_EQ(env["ImageOS"], c.image_os) << c.runs_on;
    }
    EXPECT_EQ(rc->IsHostEnv(ctx), c.host) << c.runs_on;
    if (!c.container.empty()) {
      // A job container's image is chosen over the image mapped from runs-on.
      EXPECT_EQ(rc->platformImage(ctx), c.container);
    }
  }
}

// runs-on, the container image and the options are all evaluated before use. The picker receives
// the evaluated label list {"x-linux"}. The options are the config's, a space, then the job's.
TEST(RunContextPlatform, PickerAndOptions) {
  auto config = std::make_shared<Config>();
  config->PlatformPicker = [](const std::vector<std::string>& labels) {
    return labels.size() == 1 && labels[0] == "x-linux" ? std::string("picked:1") : "";
  };
  config->ContainerOptions = "--cpus 1";
  auto rc = MakeRun(R"(
on: push
jobs:
  j:
    runs-on: ${{ 'x-linux' }}
    container: {image: "img:${{ 2 }}", options: "--label ${{ 'a' }}"}
    steps: []
)",
                    "j", config);
  base::Context ctx = base::Background();
  EXPECT_EQ(rc->runsOnImage(ctx), "picked:1");
  EXPECT_EQ(rc->containerImage(ctx), "img:2");
  EXPECT_EQ(rc->options(ctx), "--cpus 1 --label a");
}

// isEnabled yields false for a false `if` and for a platform with no mapping, logging why. It
// yields an error whose message starts with the `if` text when the expression cannot be evaluated,
// and true otherwise.
TEST(RunContextEnabled, ConditionsAndSkips) {
  const std::string yaml = R"(
on: push
jobs:
  off:
    runs-on: ubuntu-latest
    if: false
    steps: []
  bad:
    runs-on: ubuntu-latest
    if: ${{ nosuchfunc() }}
    steps: []
  noplatform:
    runs-on: windows-2022
    steps: []
  fine:
    runs-on: ubuntu-latest
    steps: []
)";
  auto config = std::make_shared<Config>();
  config->Platforms = {{"ubuntu-latest", "img"}};
  {
    LogCapture log;
    auto rc = MakeRun(yaml, "off", config);
    auto enabled = rc->isEnabled(log.ctx);
    ASSERT_TRUE(enabled.has_value());
    EXPECT_FALSE(*enabled);
    EXPECT_NE(log.Text().find("Skipping job 'off' due to 'false'"), std::string::npos);
  }
  {
    auto rc = MakeRun(yaml, "bad", config);
    auto enabled = rc->isEnabled(base::Background());
    ASSERT_FALSE(enabled.has_value());
    EXPECT_TRUE(
        enabled.error().message().starts_with("if-expression \"${{ nosuchfunc() }}\" "
                                              "evaluation failed: "))
        << enabled.error().message();
  }
  {
    LogCapture log;
    auto rc = MakeRun(yaml, "noplatform", config);
    auto enabled = rc->isEnabled(log.ctx);
    ASSERT_TRUE(enabled.has_value());
    EXPECT_FALSE(*enabled);
    EXPECT_NE(log.Text().find("Skipping unsupported platform -- Try running with `-P "
                              "windows-2022=...`"),
              std::string::npos);
  }
  {
    auto rc = MakeRun(yaml, "fine", config);
    auto enabled = rc->isEnabled(base::Background());
    ASSERT_TRUE(enabled.has_value());
    EXPECT_TRUE(*enabled);
  }
  // Inside a called workflow a job that does not run records "skipped" with its caller, also
  // when it is skipped for its platform.
  for (std::string job : {"off", "noplatform"}) {
    auto rc = MakeRun(yaml, job, config);
    rc->caller = std::make_shared<jix::runner::caller>();
    auto enabled = rc->isEnabled(base::Background());
    ASSERT_TRUE(enabled.has_value());
    EXPECT_FALSE(*enabled);
    EXPECT_EQ(rc->caller->getReusedWorkflowJobResults()[job], "skipped") << job;
  }
}

// Two matrix runs of one job, built by hand with their own Matrix and a copy of the job's outputs
// as template, write into the same Job object of the shared workflow.
TEST(RunContextOutputs, MatrixRunsWriteUnderTheJobLock) {
  auto wf = Parse(R"(
on: push
jobs:
  j:
    runs-on: ubuntu-latest
    outputs: {x: "${{ matrix.n }}", fixed: "v"}
    strategy: {matrix: {n: [1, 2]}}
    steps: []
)");
  auto config = std::make_shared<Config>();
  std::vector<std::unique_ptr<RunContext>> runs;
  for (int n : {1, 2}) {
    auto rc = std::make_unique<RunContext>();
    rc->Config = config;
    rc->Run = model::Run{wf, "j"};
    rc->Matrix = {{"n", n}};
    rc->outputTemplate = rc->Run.Job()->Outputs;
    rc->ExprEval = rc->NewExpressionEvaluator(base::Background());
    runs.push_back(std::move(rc));
  }
  // While one run holds the job's lock the other cannot store its outputs.
  auto unlock = lockJob(wf->GetJob("j"));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_FALSE(runs[0]->interpolateOutputs()(base::Background()));
    done = true;
  });
  // Gives the writer thread up to 20 chances to run before checking that it has not finished.
  for (int i = 0; i < 20 && !done; ++i) std::this_thread::yield();
  EXPECT_FALSE(done.load());
  EXPECT_EQ(wf->GetJob("j")->Outputs["x"], "${{ matrix.n }}");
  unlock();
  writer.join();
  // Interpolation replaces the template in the workflow's job with the evaluated value: matrix n=1
  // gives "1".
  EXPECT_EQ(wf->GetJob("j")->Outputs["x"], "1");
  EXPECT_FALSE(runs[1]->interpolateOutputs()(base::Background()));
  EXPECT_EQ(wf->GetJob("j")->Outputs["x"], "2") << "the last writer wins";
  EXPECT_EQ(wf->GetJob("j")->Outputs["fixed"], "v");
  // Drops the lock kept for this job.
  forgetJobLock(wf->GetJob("j"));
}

TEST(RunContextInterrupt, CancelAndDeadline) {
  RunContext rc;
  // A cancellation wrapped with %w inside another error still marks the job cancelled, not failed.
  rc.markInterrupted(base::Errorf("step: %w", base::ErrCancelled()));
  EXPECT_TRUE(rc.jobCancelled);
  EXPECT_FALSE(rc.jobFailed);
  RunContext rc2;
  rc2.markInterrupted(base::ErrDeadlineExceeded());
  EXPECT_TRUE(rc2.jobFailed);
  RunContext rc3;
  // Errors other than cancellation and deadline mark neither flag.
  rc3.markInterrupted(base::Errorf("other"));
  EXPECT_FALSE(rc3.jobCancelled || rc3.jobFailed);
}

TEST(RunContextPath, UpdateAndApplyExtraPath) {
  TempDir dir;
  auto env = std::make_shared<container::HostEnvironment>();
  env->Path = dir / "work";
  env->Workdir = dir / "work";
  env->JixPath = dir / "jix";
  env->TmpDir = dir / "tmp";
  env->ToolCache = dir / "tools";
  // Blank lines in the file are skipped.
  WriteFile(dir / "jix/workflow/pathcmd.txt", "/a\n\n/b\n");
  RunContext rc;
  rc.JobContainer = env;
  rc.ExtraPath = {"/b", "/old", "/a"};
  base::Context ctx = base::Background();
  // Each file line is put in front and removed from any later place: "/a" gives /a,/b,/old, then
  // "/b" gives /b,/a,/old. A falsy result means success.
  ASSERT_FALSE(rc.UpdateExtraPath(ctx, env->JixPath + "/workflow/pathcmd.txt"));
  EXPECT_EQ(rc.ExtraPath, (std::vector<std::string>{"/b", "/a", "/old"}));

  EnvMap step_env = {{"PATH", "/usr/bin"}};
  rc.ApplyExtraPath(ctx, step_env);
  // ApplyExtraPath joins the entries with ':' and puts them before the step's existing PATH.
  EXPECT_EQ(step_env["PATH"], "/b:/a:/old:/usr/bin");

  // A missing file is an error for the step that asked.
  EXPECT_TRUE(rc.UpdateExtraPath(ctx, env->JixPath + "/workflow/missing.txt"));
  // In dry-run mode nothing is read.
  EXPECT_FALSE(rc.UpdateExtraPath(common::WithDryrun(ctx, true), "/nonexistent"));
}

// The cache directory is $XDG_CACHE_HOME/jix when that variable is set, otherwise
// $HOME/.cache/jix, and a configured ActionCacheDir overrides both.
TEST(RunContextMisc, ActionCacheDirAndLocalCheckout) {
  RunContext rc;
  rc.Config = std::make_shared<Config>();
  setenv("XDG_CACHE_HOME", "/xdg", 1);
  EXPECT_EQ(rc.ActionCacheDir(), "/xdg/jix");
  unsetenv("XDG_CACHE_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(rc.ActionCacheDir(), "/home/u/.cache/jix");
  auto configured = std::make_shared<Config>();
  configured->ActionCacheDir = "/cfg";
  rc.Config = configured;
  EXPECT_EQ(rc.ActionCacheDir(), "/cfg");

  model::GithubContext gh;
  gh.Repository = "o/r";
  gh.Ref = "refs/heads/main";
  struct Case {
    std::string uses;
    std::map<std::string, std::string> with;
    bool local;
  } cases[] = {
      {"actions/checkout@v4", {}, true},
      {"actions/checkout@v4", {{"repository", "o/r"}, {"ref", "refs/heads/main"}}, true},
      {"actions/checkout@v4", {{"repository", "other/r"}}, false},
      {"actions/checkout@v4", {{"ref", "refs/heads/dev"}}, false},
      {"actions/setup-node@v4", {}, false},
      {"./actions/checkout", {}, false},
  };
  // Only actions/checkout counts as local, and only when its repository and ref are absent or
  // equal to the github context's; other actions and ./ paths never count.
  for (const Case& c : cases) {
    model::Step s;
    s.Uses = c.uses;
    s.With = c.with;
    EXPECT_EQ(rc.isLocalCheckout(gh, s), c.local) << c.uses;
  }
}

TEST(RunContextMisc, NamesAndSteps) {
  auto rc = MakeRun(
      "name: wf\non: push\njobs:\n  j:\n    runs-on: x\n    steps: [{run: a}, {run: b}]\n", "j");
  rc->Name = "j-1";
  // String joins the workflow name and the run's Name, prefixed by the caller's run context name
  // when there is one.
  EXPECT_EQ(rc->String(), "wf/j-1");
  RunContext outer;
  outer.Name = "call";
  rc->caller = std::make_shared<jix::runner::caller>();
  rc->caller->runContext = &outer;
  EXPECT_EQ(rc->String(), "call/wf/j-1");
  auto steps = rc->steps();
  ASSERT_EQ(steps.size(), 2u);
  steps[0].Run = "changed";
  EXPECT_EQ(rc->Run.Job()->Steps[0].Run, "a") << "steps() hands out copies";
  RunContext child;
  child.Parent = rc.get();
  // topLevelRunContext follows Parent up to the context that has none.
  EXPECT_EQ(child.topLevelRunContext(), rc.get());
}

}  // namespace
}  // namespace jix::runner
