#include "jix/runner/reusable_workflow.h"

#include <filesystem>
#include <memory>
#include <regex>
#include <utility>

#include "base/format.h"
#include "base/hex.h"
#include "base/path.h"
#include "jix/common/context_values.h"
#include "jix/common/git/git.h"
#include "jix/filecollector/file_collector.h"
#include "jix/model/planner.h"
#include "jix/runner/job_executor.h"
#include "jix/runner/plan_executor.h"
#include "jix/runner/remote_action.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_action.h"
#include "jix/runner/step_path.h"

namespace jix::runner {

namespace {

// The event a called workflow is planned for.
constexpr std::string_view kWorkflowCallEvent = "workflow_call";
// How deep workflows may call each other, the calling workflow at the top counted as the first
// level. Without a bound, a workflow that calls itself would nest runners until the process
// runs out of stack or threads.
constexpr int kMaxCallLevels = 10;
// Hexadecimal digits of the clone URL's digest in a fetched workflow's cache directory name.
constexpr size_t kURLDigestDigits = 12;

// The level of the workflow that `rc`'s job belongs to (1 for the workflow the run started
// with).
int callLevel(const RunContext* rc) {
  int level = 1;
  for (const RunContext* up = rc; up->caller && up->caller->runContext;
       up = up->caller->runContext) {
    ++level;
  }
  return level;
}

bool hasHTTPScheme(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

base::Error ownerFormError(std::string_view uses) {
  return base::Errorf(
      "expected format {owner}/{repo}/.{git_platform}/workflows/{filename}@{ref}. Actual '%s' "
      "Input string was not in a correct format",
      uses);
}

base::Error absoluteFormError(std::string_view uses) {
  return base::Errorf(
      "expected format http(s)://{domain}/{owner}/{repo}/.{git_platform}/workflows/"
      "{filename}@{ref}. Actual '%s' Input string was not in a correct format",
      uses);
}

model::Job* callingJob(RunContext* rc) { return rc->Run.Workflow ? rc->Run.Job() : nullptr; }

// A called workflow that could not be run leaves the calling job failed: its own record at the
// top, or the result one level up when the calling job itself belongs to a called workflow.
void recordCallFailure(RunContext* rc) {
  if (rc->caller) {
    rc->caller->setReusedWorkflowJobResult(rc->JobName, "failure");
    return;
  }
  if (model::Job* job = callingJob(rc)) {
    auto unlock = lockJob(job);
    job->Result = "failure";
    unlock();
  }
}

// Plans the loaded workflow for "workflow_call" and runs it for the calling job `rc`.
// `shown` names the called workflow in errors.
base::Error runCalledWorkflow(const base::Context& ctx, RunContext* rc,
                              model::WorkflowPlanner& planner, const std::string& shown) {
  if (callLevel(rc) >= kMaxCallLevels) {
    return base::Errorf(
        "the workflow %q cannot be called: workflows may call each other at most "
        "%d levels deep",
        shown, static_cast<int64_t>(kMaxCallLevels));
  }
  auto [plan, plan_err] = planner.PlanEvent(kWorkflowCallEvent);
  if (plan_err) return plan_err;
  // A file that other workflows cannot call plans to nothing; running nothing and calling that
  // a success would hide a wrong `uses`.
  if (plan.Stages.empty()) {
    return base::Errorf("the workflow %q has no workflow_call trigger, so it cannot be called",
                        shown);
  }
  auto runner = NewReusableWorkflowRunner(rc);
  if (!runner) return runner.error();
  if (base::Error err = (*runner)->NewPlanExecutor(plan)(ctx)) return err;
  if (base::Error err = setReusedWorkflowCallerResult(rc, *runner)(ctx)) return err;
  // A calling job inside a called workflow has no steps that would hand its workflow's outputs
  // one level up at their end; it does so itself once its own outputs have come back.
  setJobOutputs(ctx, rc);
  return {};
}

// Runs the workflow file `file` below `dir`. With `confined` the file must stay inside `dir`
// after following links (a fetched repository must not name files of the runner's host).
common::Executor newReusableWorkflowExecutor(RunContext* rc, std::string dir, std::string file,
                                             bool confined, std::string shown) {
  return [rc, dir = std::move(dir), file = std::move(file), confined,
          shown = std::move(shown)](const base::Context& ctx) -> base::Error {
    base::Error err = [&]() -> base::Error {
      std::unique_ptr<model::WorkflowPlanner> planner;
      {
        auto lock = common::git::AcquireCloneLock(ctx, dir);
        if (!lock) return lock.error();
        std::string path = base::JoinPath(dir, file);
        if (confined) {
          auto below = joinBelow(dir, file);
          if (!below) return base::Errorf("the called workflow %q: %w", file, below.error());
          std::error_code real_ec, root_ec;
          auto real = std::filesystem::weakly_canonical(*below, real_ec);
          auto root = std::filesystem::weakly_canonical(dir, root_ec);
          auto rel = real.lexically_relative(root);
          if (real_ec || root_ec || rel.empty() || *rel.begin() == "..") {
            return base::Errorf("the called workflow %q leads out of its repository", file);
          }
          path = *below;
        }
        auto loaded = model::NewWorkflowPlanner(path, true);
        if (!loaded) return loaded.error();
        planner = std::move(*loaded);
      }
      return runCalledWorkflow(ctx, rc, *planner, shown);
    }();
    if (err) recordCallFailure(rc);
    return err;
  };
}

// The host (with its port) of a clone URL: what follows the scheme up to the first "/",
// without any user name or password in front of it (never part of a file name).
std::string_view urlHost(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find('/'));
  if (size_t user = url.rfind('@'); user != std::string_view::npos) url.remove_prefix(user + 1);
  return url;
}

// The cache directory of a workflow fetched from `url`, named `key` there. The host is part of
// the name and the whole URL is too, as a short digest: the same owner/repo@ref on two servers
// (or behind two URLs that only differ once their expressions are evaluated) must never share
// one working copy, or one job could re-clone the other's repository between its fetch and its
// read.
std::string fetchedWorkflowDir(RunContext* rc, std::string_view key, const std::string& url) {
  return rc->ActionCacheDir() + "/" + safeFilename(base::Sprintf("%s/%s", urlHost(url), key)) +
         "-" + base::Sha256Hex(url).substr(0, kURLDigestDigits);
}

// Fetches the repository at `url` (the clone URL of `workflow`, expressions evaluated) into
// `dir` with Git, with `token` or, when it is nullopt, the token the clone URL may carry.
base::Error cloneRemoteReusableWorkflow(const base::Context& ctx, RunContext* rc,
                                        const remoteReusableWorkflow& workflow,
                                        const std::string& url, const std::string& dir,
                                        const std::optional<std::string>& token) {
  common::git::NewGitCloneExecutorInput input;
  input.URL = url;
  input.Ref = workflow.Ref;
  input.Dir = dir;
  // Decided on the URL that is cloned, after its expressions have been evaluated.
  input.Token = token ? *token : getGitCloneToken(*rc->Config, input.URL);
  input.OfflineMode = rc->Config->ActionOfflineMode;
  input.Depth = rc->Config->ActionCloneDepth;
  input.InsecureSkipTLS = false;
  return common::git::NewGitCloneExecutor(std::move(input))(ctx);
}

// Fetches `workflow` into its cache directory (named after `key`), then runs its file from
// there.
common::Executor fetchAndRun(RunContext* rc, remoteReusableWorkflow workflow, std::string key,
                             std::optional<std::string> token, std::string shown) {
  return [rc, workflow = std::move(workflow), key = std::move(key), token = std::move(token),
          shown = std::move(shown)](const base::Context& ctx) -> base::Error {
    std::string url = workflow.CloneURL();
    if (rc->ExprEval) url = rc->ExprEval->Interpolate(ctx, url);
    std::string dir = fetchedWorkflowDir(rc, key, url);
    if (base::Error err = cloneRemoteReusableWorkflow(ctx, rc, workflow, url, dir, token)) {
      recordCallFailure(rc);
      return err;
    }
    return newReusableWorkflowExecutor(rc, dir, workflow.FilePath(), true, shown)(ctx);
  };
}

// Fetches `workflow` through the engine's action cache and runs its file from the archive the
// cache hands out.
common::Executor fetchFromActionCacheAndRun(RunContext* rc, remoteReusableWorkflow workflow,
                                            std::string token, std::string shown) {
  auto called = std::make_shared<const remoteReusableWorkflow>(std::move(workflow));
  return [rc, called, token = std::move(token),
          shown = std::move(shown)](const base::Context& ctx) -> base::Error {
    base::Error err = [&]() -> base::Error {
      std::shared_ptr<jix::runner::ActionCache> cache = rc->Config->ActionCache;
      // The cache knows repositories by the address the github context gives the forge.
      remoteReusableWorkflow workflow = *called;
      workflow.URL = rc->getGithubContext(ctx).ServerURL;
      const std::string key = workflow.Org + "/" + workflow.Repo;
      const std::string url = workflow.URL + "/" + key;
      auto sha = cache->Fetch(ctx, key, url, workflow.Ref, token);
      if (!sha) {
        return base::Errorf("failed to fetch \"%s\" version \"%s\": %w", url, workflow.Ref,
                            sha.error());
      }
      tarOpener open = actionCacheOpener(ctx, cache, key, *sha, "");
      // The file lives in the workflow directory the reference names, as with a clone.
      auto text = readFileFromTar(open, workflow.FilePath().substr(2));
      if (!text) return text.error();
      auto planner = model::NewSingleWorkflowPlanner(workflow.Filename, *text);
      if (!planner) return planner.error();
      return runCalledWorkflow(ctx, rc, **planner, shown);
    }();
    if (err) recordCallFailure(rc);
    return err;
  };
}

common::Executor failingCall(RunContext* rc, base::Error err) {
  return [rc, err](const base::Context&) -> base::Error {
    recordCallFailure(rc);
    return err;
  };
}

}  // namespace

std::string remoteReusableWorkflow::CloneURL() const {
  if (hasHTTPScheme(URL)) return base::Sprintf("%s/%s/%s", URL, Org, Repo);
  return base::Sprintf("https://%s/%s/%s", URL, Org, Repo);
}

std::string remoteReusableWorkflow::FilePath() const {
  return base::Sprintf("./.%s/workflows/%s", GitPlatform, Filename);
}

std::optional<remoteReusableWorkflow> newRemoteReusableWorkflowWithPlat(std::string_view uses,
                                                                        std::string_view instance) {
  static const std::regex kOwnerForm(R"(^([^/]+)/([^/]+)/\.([^/]+)/workflows/([^@]+)@(.*)$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(uses.begin(), uses.end(), m, kOwnerForm)) return std::nullopt;
  return remoteReusableWorkflow{.URL = std::string(instance),
                                .Org = m[1].str(),
                                .Repo = m[2].str(),
                                .Filename = m[4].str(),
                                .Ref = m[5].str(),
                                .GitPlatform = m[3].str()};
}

std::optional<remoteReusableWorkflow> newRemoteReusableWorkflowFromAbsoluteURL(
    std::string_view uses) {
  static const std::regex kAbsoluteForm(
      R"(^(https?://.*)/([^/]+)/([^/]+)/\.([^/]+)/workflows/([^@]+)@(.*)$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(uses.begin(), uses.end(), m, kAbsoluteForm)) return std::nullopt;
  return remoteReusableWorkflow{.URL = m[1].str(),
                                .Org = m[2].str(),
                                .Repo = m[3].str(),
                                .Filename = m[5].str(),
                                .Ref = m[6].str(),
                                .GitPlatform = m[4].str()};
}

common::Executor newLocalReusableWorkflowExecutor(RunContext* rc) {
  model::Job* job = callingJob(rc);
  if (!job) return failingCall(rc, base::Errorf("job %q is not in the workflow", rc->Run.JobID));
  std::string uses = job->Uses;
  if (uses.starts_with("./")) uses.erase(0, 2);
  const Config& config = *rc->Config;

  // In daemon mode the working copy is not on the runner: the file comes from the forge, at
  // the commit that triggered the run.
  if (config.NoSkipCheckout && config.PresetGitHubContext) {
    const model::GithubContext& preset = *config.PresetGitHubContext;
    std::string reference = base::Sprintf("%s/%s@%s", preset.Repository, uses, preset.Sha);
    auto workflow = newRemoteReusableWorkflowWithPlat(reference, config.GitHubInstance);
    if (!workflow) return failingCall(rc, ownerFormError(reference));
    return fetchAndRun(rc, std::move(*workflow), std::move(reference), config.GetToken(),
                       job->Uses);
  }

  return newReusableWorkflowExecutor(rc, base::JoinPath(config.Workdir, base::DirName(uses)),
                                     base::BaseName(uses), false, job->Uses);
}

common::Executor newRemoteReusableWorkflowExecutor(RunContext* rc) {
  model::Job* job = callingJob(rc);
  if (!job) return failingCall(rc, base::Errorf("job %q is not in the workflow", rc->Run.JobID));
  const std::string& uses = job->Uses;
  const Config& config = *rc->Config;

  std::optional<remoteReusableWorkflow> workflow;
  if (hasHTTPScheme(uses)) {
    workflow = newRemoteReusableWorkflowFromAbsoluteURL(uses);
    if (!workflow) return failingCall(rc, absoluteFormError(uses));
  } else {
    workflow = newRemoteReusableWorkflowWithPlat(uses, config.GitHubInstance);
    if (!workflow) return failingCall(rc, ownerFormError(uses));
  }
  if (config.ActionCache) {
    std::string token = getGitCloneToken(config, workflow->CloneURL());
    return fetchFromActionCacheAndRun(rc, std::move(*workflow), std::move(token), uses);
  }
  std::string key = base::Sprintf("%s/%s@%s", workflow->Org, workflow->Repo, workflow->Ref);
  return fetchAndRun(rc, std::move(*workflow), std::move(key), std::nullopt, uses);
}

}  // namespace jix::runner
