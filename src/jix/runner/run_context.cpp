/*
 * Builds what a job's run context hands to its steps and expressions: the composed environment,
 * the github context and the GITHUB_* variables made from it, the job container's runner context,
 * the platform image, and the job's enabled check. The run-wide github facts are computed once and
 * cached in the run context, and each call lays the per-step fields over a copy of them. A
 * process-wide table holds one mutex per job, which lockJob takes around writes to that job's
 * outputs.
 */
#include "jix/runner/run_context.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/format.h"
#include "base/http_header.h"
#include "base/strings.h"
#include "jix/common/context_values.h"
#include "jix/runner/remote_action.h"

namespace jix::runner {

namespace {

// The actor a local run shows when none is configured.
constexpr char kPlaceholderActor[] = "tarvo-runner";
// The runtime token a local run hands to steps when neither the configuration nor the
// runner's own environment has one.
constexpr char kPlaceholderRuntimeToken[] = "tarvo-local-runtime";

// A missing name and a name set to empty both give empty text, which callers treat as unset.
std::string lookupEnv(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The text of a scalar node (the `if` of a job), empty for anything else.
std::string scalarText(const base::yaml::Node& node) {
  const base::yaml::Node* content = node.Content();
  if (!content || content->kind != base::yaml::Kind::kScalar) return "";
  return content->value;
}

// Each job's mutex is held through a shared_ptr, so a holder keeps it alive after forgetJobLock
// drops the entry.
struct JobLockTable {
  std::mutex mu;
  std::unordered_map<const model::Job*, std::shared_ptr<std::mutex>> locks;
};

JobLockTable& jobLocks() {
  // Never deleted, so no destructor runs on the table at process exit.
  static auto* table = new JobLockTable();  // lives for the whole process
  return *table;
}

}  // namespace

// Composition happens once, on the first call where the workflow, the job and the configuration
// are all present. Workflow env, then job env, then configuration env, each overriding the one
// before: workflow A=1, job A=2 and configuration A=3 give A=3.
EnvMap& RunContext::GetEnv() {
  if (!envComposed && Run.Workflow && Config) {
    if (model::Job* job = Run.Job()) {
      EnvMap env = Run.Workflow->Env;
      if (auto job_env = job->Environment()) {
        for (auto& [k, v] : *job_env) env[k] = v;
      }
      for (auto& [k, v] : Config->Env) env[k] = v;
      // Variables added before the first composition (by other parts) stay.
      for (auto& [k, v] : Env) env.try_emplace(k, v);
      Env = std::move(env);
      envComposed = true;
    }
  }
  // These are set on every call, after composition, so they override same-named values from the
  // workflow, job or configuration; a missing configuration also sets JIX_SKIP_CHECKOUT.
  Env["JIX"] = "true";
  if (!Config || !Config->NoSkipCheckout) Env["JIX_SKIP_CHECKOUT"] = "true";
  return Env;
}

namespace {

std::string forgeURL(const jix::runner::Config& config) {
  const std::string& instance = config.GitHubInstance;
  if (instance.starts_with("http://") || instance.starts_with("https://")) return instance;
  return "https://" + instance;
}

}  // namespace

namespace {

// The github context's fields that do not change while the run goes on: the configuration's
// values, the preset context or what the event payload and the working copy give.
model::GithubContext githubFacts(const base::Context& ctx, const RunContext& rc) {
  static const jix::runner::Config kEmptyConfig;
  const jix::runner::Config& config = rc.Config ? *rc.Config : kEmptyConfig;
  const EnvMap& cenv = config.Env;
  model::GithubContext gh;
  gh.Workflow = rc.Run.Workflow ? rc.Run.Workflow->Name : "";
  gh.RunID = lookupEnv(cenv, "GITHUB_RUN_ID");
  gh.RunNumber = lookupEnv(cenv, "GITHUB_RUN_NUMBER");
  gh.Actor = config.Actor;
  gh.EventName = config.EventName;
  gh.Token = config.Token;
  gh.Job = rc.Run.JobID;
  gh.RepositoryOwner = lookupEnv(cenv, "GITHUB_REPOSITORY_OWNER");
  gh.RetentionDays = lookupEnv(cenv, "GITHUB_RETENTION_DAYS");
  gh.RunnerPerflog = lookupEnv(cenv, "RUNNER_PERFLOG");
  gh.RunnerTrackingID = lookupEnv(cenv, "RUNNER_TRACKING_ID");
  gh.Repository = lookupEnv(cenv, "GITHUB_REPOSITORY");
  gh.Ref = lookupEnv(cenv, "GITHUB_REF");
  gh.Sha = lookupEnv(cenv, "SHA_REF");
  gh.RefName = lookupEnv(cenv, "GITHUB_REF_NAME");
  gh.RefType = lookupEnv(cenv, "GITHUB_REF_TYPE");
  gh.BaseRef = lookupEnv(cenv, "GITHUB_BASE_REF");
  gh.HeadRef = lookupEnv(cenv, "GITHUB_HEAD_REF");
  gh.Workspace = lookupEnv(cenv, "GITHUB_WORKSPACE");
  // Defaults fill only what the configuration's env and Actor left empty: run id and number "1",
  // retention "0".
  if (gh.RunID.empty()) gh.RunID = "1";
  if (gh.RunNumber.empty()) gh.RunNumber = "1";
  if (gh.RetentionDays.empty()) gh.RetentionDays = "0";
  if (gh.RunnerPerflog.empty()) gh.RunnerPerflog = "/dev/null";
  if (gh.Actor.empty()) gh.Actor = kPlaceholderActor;

  const std::string url = forgeURL(config);
  // The preset's fields replace the listed ones and the function returns early, so neither the
  // event payload nor the working copy is read, and the configuration env's URL overrides below do
  // not apply.
  if (config.PresetGitHubContext) {
    const model::GithubContext& p = *config.PresetGitHubContext;
    gh.Event = p.Event;
    gh.RunID = p.RunID;
    gh.RunNumber = p.RunNumber;
    gh.RunAttempt = p.RunAttempt;
    gh.Actor = p.Actor;
    gh.Repository = p.Repository;
    gh.EventName = p.EventName;
    gh.Sha = p.Sha;
    gh.Ref = p.Ref;
    gh.RefName = p.RefName;
    gh.RefType = p.RefType;
    gh.HeadRef = p.HeadRef;
    gh.BaseRef = p.BaseRef;
    gh.Token = p.Token;
    gh.RepositoryOwner = p.RepositoryOwner;
    gh.RetentionDays = p.RetentionDays;
    gh.ServerURL = url;
    gh.APIURL = url + "/api/v1";
    gh.GraphQLURL = "";
    return gh;
  }

  // The payload is merged key by key into Event; text that is not JSON or not an object is only
  // logged and leaves Event as it was.
  if (!rc.EventJSON.empty()) {
    nlohmann::json parsed =
        nlohmann::json::parse(rc.EventJSON, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      for (auto& [k, v] : parsed.items()) gh.Event[k] = v;
    } else {
      common::Logger(ctx).Errorf("Unable to Unmarshal event '%s': %v", rc.EventJSON,
                                 parsed.is_discarded()
                                     ? std::string("the payload is not valid JSON")
                                     : std::string("the payload is not a JSON object"));
    }
  }
  // The working copy is asked for ref and sha only when the configuration env left them empty, and
  // SetRefTypeAndName runs after both have their final values.
  gh.SetBaseAndHeadRef();
  gh.SetRepositoryAndOwner(ctx, config.GitHubInstance, config.RemoteName, config.Workdir);
  if (gh.Ref.empty()) gh.SetRef(ctx, config.DefaultBranch, config.Workdir);
  if (gh.Sha.empty()) gh.SetSha(ctx, config.Workdir);
  gh.SetRefTypeAndName();
  gh.ServerURL = url;
  gh.APIURL = url + "/api/v1";
  gh.GraphQLURL = "";
  if (auto v = lookupEnv(cenv, "GITHUB_SERVER_URL"); !v.empty()) gh.ServerURL = v;
  if (auto v = lookupEnv(cenv, "GITHUB_API_URL"); !v.empty()) gh.APIURL = v;
  if (auto v = lookupEnv(cenv, "GITHUB_GRAPHQL_URL"); !v.empty()) gh.GraphQLURL = v;
  return gh;
}

}  // namespace

model::GithubContext RunContext::getGithubContext(const base::Context& ctx) {
  // The facts are worked out on the first call (Git queries of the working copy are not
  // cheap, and a step that commits must not change the run's sha); the rest follows the
  // running step and the job's environment.
  if (!githubBase)
    githubBase = std::make_shared<const model::GithubContext>(githubFacts(ctx, *this));
  // The cached facts are copied, so the per-step fields set below never reach the cache shared by
  // later calls.
  model::GithubContext gh = *githubBase;
  gh.Action = CurrentStep;
  gh.ActionPath = ActionPath;
  gh.ActionRepository = lookupEnv(Env, "GITHUB_ACTION_REPOSITORY");
  gh.ActionRef = lookupEnv(Env, "GITHUB_ACTION_REF");
  if (JobContainer) {
    gh.EventPath = JobContainer->GetJixPath() + "/workflow/event.json";
    gh.Workspace = JobContainer->ToContainerPath(Config ? Config->Workdir : "");
  }
  return gh;
}

std::shared_ptr<const std::map<std::string, nlohmann::json>> RunContext::runnerContext(
    const base::Context& ctx) {
  if (!JobContainer) return nullptr;
  // The map is rebuilt when the job container is a different object, compared by address, so a
  // replaced container is asked anew.
  if (!runnerContextCache || runnerContextOf != JobContainer.get()) {
    runnerContextCache = std::make_shared<const std::map<std::string, nlohmann::json>>(
        JobContainer->GetRunnerContext(ctx));
    runnerContextOf = JobContainer.get();
  }
  return runnerContextCache;
}

EnvMap& RunContext::withGithubEnv(const base::Context& ctx, const model::GithubContext& gh,
                                  EnvMap& env) {
  static const jix::runner::Config kEmptyConfig;
  const jix::runner::Config& config = Config ? *Config : kEmptyConfig;
  env["CI"] = "true";
  env["GITHUB_WORKFLOW"] = gh.Workflow;
  env["GITHUB_RUN_ID"] = gh.RunID;
  env["GITHUB_RUN_NUMBER"] = gh.RunNumber;
  env["GITHUB_ACTION"] = gh.Action;
  env["GITHUB_ACTION_PATH"] = gh.ActionPath;
  env["GITHUB_ACTION_REPOSITORY"] = gh.ActionRepository;
  env["GITHUB_ACTION_REF"] = gh.ActionRef;
  env["GITHUB_ACTIONS"] = "true";
  env["GITHUB_ACTOR"] = gh.Actor;
  env["GITHUB_REPOSITORY"] = gh.Repository;
  env["GITHUB_EVENT_NAME"] = gh.EventName;
  env["GITHUB_EVENT_PATH"] = gh.EventPath;
  env["GITHUB_WORKSPACE"] = gh.Workspace;
  env["GITHUB_SHA"] = gh.Sha;
  env["GITHUB_REF"] = gh.Ref;
  env["GITHUB_REF_NAME"] = gh.RefName;
  env["GITHUB_REF_TYPE"] = gh.RefType;
  env["GITHUB_JOB"] = gh.Job;
  env["GITHUB_REPOSITORY_OWNER"] = gh.RepositoryOwner;
  env["GITHUB_RETENTION_DAYS"] = gh.RetentionDays;
  env["RUNNER_PERFLOG"] = gh.RunnerPerflog;
  env["RUNNER_TRACKING_ID"] = gh.RunnerTrackingID;
  env["GITHUB_BASE_REF"] = gh.BaseRef;
  env["GITHUB_HEAD_REF"] = gh.HeadRef;
  const std::string url = forgeURL(config);
  env["GITHUB_SERVER_URL"] = url;
  env["GITHUB_API_URL"] = url + "/api/v1";
  env["GITHUB_GRAPHQL_URL"] = "";
  env["GITHUB_RUN_ATTEMPT"] = gh.RunAttempt;
  if (!config.ArtifactServerPath.empty()) {
    std::string runtime_url = processEnv("ACTIONS_RUNTIME_URL");
    if (runtime_url.empty()) {
      runtime_url =
          base::Sprintf("http://%s:%s/", config.ArtifactServerAddr, config.ArtifactServerPort);
    }
    std::string token = config.ArtifactRuntimeToken;
    if (token.empty()) token = processEnv("ACTIONS_RUNTIME_TOKEN");
    if (token.empty()) token = kPlaceholderRuntimeToken;
    env["ACTIONS_RUNTIME_URL"] = runtime_url;
    env["ACTIONS_RUNTIME_TOKEN"] = token;
  }
  // The last non-empty label wins: its first dash is removed and everything from the first dot on
  // is dropped, so "ubuntu-22.04" gives "ubuntu22" and "macos-12" gives "macos12".
  for (const std::string& name : runsOnPlatformNames(ctx)) {
    if (name.empty()) continue;
    if (name == "ubuntu-latest") {
      env["ImageOS"] = "ubuntu20";
      continue;
    }
    std::string os = name;
    if (auto dash = os.find('-'); dash != std::string::npos) os.erase(dash, 1);
    if (auto dot = os.find('.'); dot != std::string::npos) os.resize(dot);
    env["ImageOS"] = os;
  }
  return env;
}

std::string RunContext::containerImage(const base::Context& ctx) {
  model::Job* job = Run.Job();
  if (!job) return "";
  auto spec = job->Container();
  if (!spec) return "";
  return ExprEval ? ExprEval->Interpolate(ctx, spec->Image) : spec->Image;
}

std::vector<std::string> RunContext::runsOnPlatformNames(const base::Context& ctx) {
  model::Job* job = Run.Job();
  if (!job || job->RunsOn().empty()) return {};
  // The raw node is copied before evaluation, so the job's stored runs-on stays unevaluated for
  // later calls; an evaluation error is logged and treated as having no labels.
  base::yaml::Node node = job->RawRunsOn;
  if (ExprEval) {
    if (base::Error err = ExprEval->EvaluateYamlNode(ctx, node)) {
      common::Logger(ctx).Errorf("Error while evaluating runs-on: %v", err);
      return {};
    }
  }
  return model::RunsOnFromNode(node);
}

// The image is taken in this order: the configured picker, given the labels interpolated one by
// one; then the first evaluated label whose lower-cased name, e.g. "Ubuntu-Latest" becoming
// "ubuntu-latest", maps to a non-empty image in Platforms. Empty means no platform was found.
std::string RunContext::runsOnImage(const base::Context& ctx) {
  model::Job* job = Run.Job();
  std::vector<std::string> labels = job ? job->RunsOn() : std::vector<std::string>{};
  if (labels.empty()) common::Logger(ctx).Errorf("'runs-on' key not defined in %s", String());
  for (std::string& label : labels) {
    if (ExprEval) label = ExprEval->Interpolate(ctx, label);
  }
  if (Config && Config->PlatformPicker) {
    if (std::string image = Config->PlatformPicker(labels); !image.empty()) return image;
  }
  if (!Config) return "";
  for (const std::string& name : runsOnPlatformNames(ctx)) {
    auto it = Config->Platforms.find(base::AsciiLower(name));
    if (it != Config->Platforms.end() && !it->second.empty()) return it->second;
  }
  return "";
}

std::string RunContext::platformImage(const base::Context& ctx) {
  std::string image = containerImage(ctx);
  return image.empty() ? runsOnImage(ctx) : image;
}

// Host execution needs both no container image and a runs-on that maps to "-self-hosted", compared
// case-insensitively.
bool RunContext::IsHostEnv(const base::Context& ctx) {
  return containerImage(ctx).empty() && base::http::EqualFold(runsOnImage(ctx), "-self-hosted");
}

// Configuration options come first, and the job container's interpolated options follow after a
// space.
std::string RunContext::options(const base::Context& ctx) {
  std::string base_options = Config ? Config->ContainerOptions : "";
  model::Job* job = Run.Job();
  auto spec = job ? job->Container() : std::nullopt;
  if (!spec) return base_options;
  std::string job_options = ExprEval ? ExprEval->Interpolate(ctx, spec->Options) : spec->Options;
  return base_options + " " + job_options;
}

// An evaluation error is reported before a type error. A false `if` reports the job as skipped to
// a calling workflow, or only logs it at the top level. Jobs that call a workflow need no
// platform; other jobs need a container image or a mapped runs-on, otherwise each label is logged
// and the job is skipped.
base::Result<bool> RunContext::isEnabled(const base::Context& ctx) {
  model::Job* job = Run.Job();
  if (!job) return base::Fail(base::Errorf("job %q is not in the workflow", Run.JobID));
  const std::string if_text = scalarText(job->If);
  base::Result<bool> run_job =
      ExprEval ? EvalBool(ctx, *ExprEval, if_text, exprparser::DefaultStatusCheckSuccess)
               : base::Result<bool>(
                     base::Fail(base::Errorf("no expression evaluator for job %q", JobName)));
  auto [job_type, type_err] = job->Type();
  if (!run_job) {
    return base::Fail(
        base::Errorf("if-expression %q evaluation failed: %s", if_text, run_job.error()));
  }
  if (type_err) return base::Fail(type_err);

  if (!*run_job) {
    if (caller) {
      caller->setReusedWorkflowJobResult(JobName, "skipped");
    } else {
      common::Logger(ctx)
          .WithField("jobResult", "skipped")
          .Debugf("Skipping job '%s' due to '%s'", job->Name, if_text);
    }
    return false;
  }
  if (job_type == model::JobTypeReusableWorkflowLocal ||
      job_type == model::JobTypeReusableWorkflowRemote || !platformImage(ctx).empty()) {
    return true;
  }
  for (const std::string& name : runsOnPlatformNames(ctx)) {
    common::Logger(ctx).Infof("Skipping unsupported platform -- Try running with `-P %+v=...`",
                              name);
  }
  // A called workflow's job that does not run still has a result for its caller.
  if (caller) caller->setReusedWorkflowJobResult(JobName, "skipped");
  return false;
}

// A called workflow's job is prefixed with the calling job's name: calling job "build", workflow
// "ci" and job "test" give "build/ci/test".
std::string RunContext::String() const {
  std::string workflow = Run.Workflow ? Run.Workflow->Name : "";
  std::string name = base::Sprintf("%s/%s", workflow, Name);
  if (caller && caller->runContext) name = base::Sprintf("%s/%s", caller->runContext->Name, name);
  return name;
}

RunContext* RunContext::topLevelRunContext() {
  RunContext* rc = this;
  while (rc->Parent) rc = rc->Parent;
  return rc;
}

// Cancellation and an exceeded deadline set different flags; any other kind of error changes
// neither.
void RunContext::markInterrupted(const base::Error& err) {
  if (base::IsKind(err, base::ErrorKind::kCancelled)) {
    jobCancelled = true;
  } else if (base::IsKind(err, base::ErrorKind::kDeadlineExceeded)) {
    jobFailed = true;
  }
}

// The configured directory is used as it is. Otherwise the base is tried in this order:
// XDG_CACHE_HOME, HOME/.cache, the password entry's home/.cache, the current directory, then
// TMPDIR or /tmp, with "jix" appended. HOME=/home/u and no XDG_CACHE_HOME give
// "/home/u/.cache/jix".
std::string RunContext::ActionCacheDir() const {
  if (Config && !Config->ActionCacheDir.empty()) return Config->ActionCacheDir;
  std::string base_dir = processEnv("XDG_CACHE_HOME");
  if (base_dir.empty()) {
    std::string home = processEnv("HOME");
    if (home.empty()) {
      if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
    if (!home.empty()) {
      base_dir = home + "/.cache";
    } else {
      std::error_code ec;
      auto abs = std::filesystem::absolute(".", ec);
      if (!ec) {
        base_dir = abs.lexically_normal().string();
      } else {
        base_dir = processEnv("TMPDIR");
        if (base_dir.empty()) base_dir = "/tmp";
      }
    }
  }
  return (std::filesystem::path(base_dir) / "jix").string();
}

// A checkout step counts as local only when its `with` names no repository or ref other than the
// github context's; a key that is absent matches.
bool RunContext::isLocalCheckout(const model::GithubContext& github,
                                 const model::Step& step) const {
  if (step.Type() != model::StepTypeUsesActionRemote) return false;
  // Every form `uses` may take (with a host, with a path) names the checkout action alike.
  std::optional<remoteAction> action = newRemoteAction(step.Uses);
  if (!action || !action->IsCheckout()) return false;
  auto repository = step.With.find("repository");
  if (repository != step.With.end() && repository->second != github.Repository) return false;
  auto ref = step.With.find("ref");
  if (ref != step.With.end() && ref->second != github.Ref) return false;
  return true;
}

std::vector<model::Step> RunContext::steps() {
  std::vector<model::Step> out;
  if (model::Job* job = Run.Job()) {
    out.reserve(job->Steps.size());
    for (const model::Step& s : job->Steps) out.push_back(s.Clone());
  }
  return out;
}

void RunContext::result(const std::string& text) {
  if (model::Job* job = Run.Job()) job->Result = text;
}

// The executor captures this, so the run context must outlive it.
common::Executor RunContext::interpolateOutputs() {
  return common::Executor([this](const base::Context& ctx) -> base::Error {
    model::Job* job = Run.Job();
    if (!job) return {};
    ExpressionEvaluatorPtr ee = NewExpressionEvaluator(ctx);
    // Evaluated before the lock is taken: evaluating may read other jobs' outputs under
    // their own locks.
    std::map<std::string, std::string> values;
    for (const auto& [name, expr] : outputTemplate) values[name] = ee->Interpolate(ctx, expr);
    auto unlock = lockJob(job);
    for (auto& [name, value] : values) job->Outputs[name] = std::move(value);
    unlock();
    return {};
  });
}

// The table lock is held only while the job's mutex is found or created, so waiting on one job
// never blocks locking another. The returned function must be called exactly once to release the
// mutex.
std::function<void()> lockJob(const model::Job* job) {
  std::shared_ptr<std::mutex> mu;
  {
    JobLockTable& table = jobLocks();
    std::lock_guard lock(table.mu);
    auto& slot = table.locks[job];
    if (!slot) slot = std::make_shared<std::mutex>();
    mu = slot;
  }
  mu->lock();
  return [mu] { mu->unlock(); };
}

// A holder that already has the mutex keeps it through its shared_ptr, while a later lockJob for
// the same pointer creates a fresh mutex.
void forgetJobLock(const model::Job* job) {
  JobLockTable& table = jobLocks();
  std::lock_guard lock(table.mu);
  table.locks.erase(job);
}

}  // namespace jix::runner
