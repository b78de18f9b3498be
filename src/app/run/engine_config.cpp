/*
 * Turns the runner's facts (configuration, environment, forge address, cache URL, labels) and one
 * task (its context, secrets and vars) into a TaskSetup for the job executor. The setup holds the
 * runtime token, the cache credential, the repository, the workdir root, the default actions URL
 * and a shared jix::runner::Config. The helpers check the repository name, build workdir paths
 * from it and size the container's lifetime from the job deadline. Inside newTaskSetup the runtime
 * token must be settled before the cache credential, because the credential depends on where the
 * token came from.
 */
#include "app/run/engine_config.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/run/task_context.h"
#include "base/hex.h"
#include "jix/model/github_context.h"
#include "jix/runner/job_executor.h"
#include "runner/v1/messages.pb.h"

namespace tarvo::run {

namespace {

using namespace std::chrono_literals;

// The job limit when the job context carries no deadline.
constexpr base::Duration kDefaultJobLifetime = 3h;
// A format string filled with the task id: task 42 gives "TARVO-ACTIONS-TASK-42".
constexpr std::string_view kContainerNamePrefix = "TARVO-ACTIONS-TASK-%d";
// Random bytes of a job's own cache secret.
constexpr size_t kCacheSecretBytes = 32;

std::string TrimOneTrailingSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Every '/'-separated part must be non-empty and must not be "." or "..". A leading slash and a
// NUL byte are also rejected. "owner/repo" passes, and "owner//repo" fails on its empty middle
// part.
bool SafeRepository(std::string_view repository) {
  if (repository.empty()) return true;  // a task without context
  if (repository.front() == '/') return false;
  size_t start = 0;
  // The `<=` lets a trailing slash produce a final empty part, so "owner/" is rejected.
  while (start <= repository.size()) {
    size_t end = repository.find('/', start);
    if (end == std::string_view::npos) end = repository.size();
    std::string_view part = repository.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return repository.find('\0') == std::string_view::npos;
}

}  // namespace

// The mirror replaces the URL only when it equals the default action host exactly. Any other URL,
// including an empty one, is kept.
std::string getDefaultActionsURL(const runner::v1::Task& task, const config::Config& cfg) {
  std::string url = contextString(task, "tarvo_default_actions_url");
  if (url == jix::runner::kDefaultActionHost && !cfg.Runner.GithubMirror.empty()) {
    return cfg.Runner.GithubMirror;
  }
  return url;
}

// Returns the job workdir and the workdir root. With WorkdirParent "work", task 7 and repository
// "o/r", a bound workdir gives ("/work/7/o/r", "/work/7"); otherwise it gives ("/work/o/r", "").
// An empty repository leaves a trailing slash on the path.
base::Result<std::pair<std::string, std::string>> taskWorkdir(const config::Config& cfg,
                                                              int64_t task_id,
                                                              const std::string& repository) {
  if (!SafeRepository(repository)) {
    return base::Fail(
        base::Errorf("repository %q of the task is not a valid repository name", repository));
  }
  std::string parent = containerWorkdirParent(cfg);
  std::string root;
  if (cfg.Container.BindWorkdir) {
    parent += base::Sprintf("/%d", task_id);
    root = parent;
  }
  return std::make_pair(parent + "/" + repository, root);
}

// All leading slashes are stripped and exactly one is put back: "//a" gives "/a", and an empty
// setting gives "/".
std::string containerWorkdirParent(const config::Config& cfg) {
  std::string parent = cfg.Container.WorkdirParent;
  size_t first = parent.find_first_not_of('/');
  parent.erase(0, first == std::string::npos ? parent.size() : first);
  return "/" + parent;
}

base::Duration containerMaxLifetime(std::optional<base::TimePoint> deadline, base::TimePoint now) {
  base::Duration left = kDefaultJobLifetime;
  // A deadline already past counts as zero time left, so the result is never below
  // kAfterDeadlineBudget.
  if (deadline) left = std::max(base::Duration::zero(), *deadline - now);
  // After the job's deadline the remaining main steps, the post steps and the clean-up still
  // use the container, each within its own budget; a container reaped earlier would fail them.
  return left + jix::runner::kAfterDeadlineBudget;
}

base::Result<TaskSetup> newTaskSetup(const RunnerFacts& facts, const runner::v1::Task& task,
                                     std::optional<base::TimePoint> deadline, base::TimePoint now) {
  const config::Config& cfg = *facts.cfg;
  TaskSetup setup;
  auto config = std::make_shared<jix::runner::Config>();

  // A copy, so the variables added for this task stay out of the runner-wide map.
  std::map<std::string, std::string> env = *facts.envs;
  if (!facts.capabilities.empty()) env["GIT_ACTIONS_CAPABILITIES"] = facts.capabilities;
  if (std::string run_id = contextString(task, "run_id"); !run_id.empty()) {
    env["GIT_RUN_ID"] = run_id;
  }
  std::map<std::string, std::string> secrets(task.secrets().begin(), task.secrets().end());

  auto preset = std::make_shared<jix::model::GithubContext>(presetGithubContext(task));

  if (std::string url = contextString(task, "actions_id_token_request_url"); !url.empty()) {
    std::string token = contextString(task, "actions_id_token_request_token");
    env["ACTIONS_ID_TOKEN_REQUEST_URL"] = url;
    env["ACTIONS_ID_TOKEN_REQUEST_TOKEN"] = token;
    secrets["ACTIONS_ID_TOKEN_REQUEST_TOKEN"] = token;
  }

  setup.RuntimeToken = contextString(task, "tarvo_runtime_token");
  // A runtime token in the task context counts as forge-issued; otherwise the preset context's
  // token is used. ACTIONS_RUNTIME_TOKEN is set even when empty, but becomes a secret only when
  // non-empty.
  bool forge_issued = !setup.RuntimeToken.empty();
  if (!forge_issued) setup.RuntimeToken = preset->Token;
  env["ACTIONS_RUNTIME_TOKEN"] = setup.RuntimeToken;
  if (!setup.RuntimeToken.empty()) secrets["ACTIONS_RUNTIME_TOKEN"] = setup.RuntimeToken;

  // The task runner hands this list to the task's reporter, which hides its values in the
  // rows it writes itself.
  auto masks = std::make_shared<jix::runner::MaskList>();
  // A forge-issued token doubles as the cache credential. Otherwise, when there is a token and a
  // cache server, a random per-job secret is put into the cache URL path (for example
  // "<cacheURL>/_job/<secret>/") and added to the masks. With neither, the credential stays empty
  // and no ACTIONS_CACHE_URL is set here.
  if (forge_issued) {
    setup.CacheCredential = setup.RuntimeToken;
  } else if (!setup.RuntimeToken.empty() && !facts.cacheURL.empty()) {
    auto secret = base::RandomHex(kCacheSecretBytes);
    if (!secret) return base::Fail(base::Errorf("make the job's cache secret: %w", secret.error()));
    setup.CacheCredential = *secret;
    env["ACTIONS_CACHE_URL"] = facts.cacheURL + "/_job/" + *secret + "/";
    masks->Append(*secret);
  }

  setup.Repository = preset->Repository;
  // An unsafe repository name fails the whole setup before any executor settings are built.
  auto workdir = taskWorkdir(cfg, task.id(), setup.Repository);
  if (!workdir) return base::Fail(workdir.error());
  setup.TaskWorkdirRoot = workdir->second;

  nlohmann::json event = nlohmann::json::object();
  for (const auto& [k, v] : preset->Event) event[k] = v;
  std::string event_json;
  try {
    // nlohmann's dump throws on strings that are not valid UTF-8; such a payload becomes an error
    // instead.
    event_json = event.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("encode the event payload: %s", e.what()));
  }

  // The raw context value is kept apart from the mirrored URL, so swapping in the mirror does not
  // mark the instance as self-hosted.
  std::string default_url = contextString(task, "tarvo_default_actions_url");
  setup.DefaultActionsURL = getDefaultActionsURL(task, cfg);

  config->Workdir = workdir->first;
  config->BindWorkdir = cfg.Container.BindWorkdir;
  config->ActionCacheDir = cfg.Host.WorkdirParent;
  config->AllocatePTY = cfg.Runner.AllocatePTY;
  config->ActionOfflineMode = cfg.Cache.OfflineMode;
  // An unset option means a shallow clone of depth 1; false clones the full history, given as
  // depth 0.
  config->ActionCloneDepth = cfg.Runner.ActionShallowClone.value_or(true) ? 1 : 0;
  config->ReuseContainers = false;
  config->ForcePull = cfg.Container.ForcePull;
  config->ForceRebuild = cfg.Container.ForceRebuild;
  config->LogOutput = true;
  config->JSONLogger = false;
  config->Env = std::move(env);
  config->Secrets = std::move(secrets);
  config->Masks = std::move(masks);
  config->Vars = {task.vars().begin(), task.vars().end()};
  config->GitHubInstance = TrimOneTrailingSlash(facts.address);
  config->AutoRemove = true;
  config->NoSkipCheckout = true;
  config->PresetGitHubContext = preset;
  config->EventJSON = std::move(event_json);
  config->ContainerNamePrefix = base::Sprintf(kContainerNamePrefix, task.id());
  config->ContainerMaxLifetime = containerMaxLifetime(deadline, now);
  config->CleanWorkdir = true;
  config->ContainerNetworkMode = cfg.Container.Network;
  // Without create options in the configuration, the executor's own defaults for IPv4 and IPv6
  // stay.
  if (cfg.Container.NetworkCreateOptions) {
    config->ContainerNetworkCreateOptions.EnableIPv4 =
        cfg.Container.NetworkCreateOptions->EnableIPv4;
    config->ContainerNetworkCreateOptions.EnableIPv6 =
        cfg.Container.NetworkCreateOptions->EnableIPv6;
  }
  config->ContainerOptions = cfg.Container.Options;
  config->ContainerDaemonSocket = cfg.Container.DockerHost;
  config->Privileged = cfg.Container.Privileged;
  config->DefaultActionInstance = setup.DefaultActionsURL;
  config->DefaultActionInstanceIsSelfHosted =
      !default_url.empty() && default_url != jix::runner::kDefaultActionHost;
  if (facts.labels) {
    // The labels are captured into the picker itself, so the picker does not refer back to
    // `facts`.
    config->PlatformPicker = [labels = facts.labels](const std::vector<std::string>& runs_on) {
      return labels->PickPlatform(runs_on);
    };
  }
  config->ValidVolumes = cfg.Container.ValidVolumes;
  config->InsecureSkipTLS = cfg.Runner.Insecure;

  setup.Config = std::move(config);
  return setup;
}

}  // namespace tarvo::run
