// The engine configuration of one task: the job's environment, secrets and tokens, its
// `github` context, where its working copy lives and how its containers are made.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "jix/runner/config.h"
#include "pkg/config/config.h"
#include "pkg/labels/labels.h"

namespace runner::v1 {
class Task;
}  // namespace runner::v1

namespace tarvo::run {

// What the task runner knows besides the task when it configures the engine.
struct RunnerFacts {
  const config::Config* cfg = nullptr;
  std::shared_ptr<const labels::Labels> labels;
  // The runner-wide job environment.
  const std::map<std::string, std::string>* envs = nullptr;
  // The forge's capability list from the last Declare.
  std::string capabilities;
  // The forge client's address.
  std::string address;
  // The base URL (without a trailing "/") of the cache server the runner registers its jobs'
  // credentials with; empty when it registers none.
  std::string cacheURL;
};

// One task, ready to run.
struct TaskSetup {
  std::shared_ptr<const jix::runner::Config> Config;
  // The token the job's steps use for the runtime services; may be empty.
  std::string RuntimeToken;
  // What the runner registers with the cache server for the task's repository while the job
  // runs; empty: nothing. A runtime token the forge issued for the task is registered as it
  // is (the job sends it as bearer token). A fall-back token (a GIT_TOKEN or GITHUB_TOKEN
  // secret, or the context's token) may be shared by several repositories, so it is never
  // registered: the job gets a secret of its own instead, which its ACTIONS_CACHE_URL carries
  // in the path ("<cache URL>/_job/<secret>/") and its log masks.
  std::string CacheCredential;
  std::string Repository;
  // The default actions URL after the mirror rule.
  std::string DefaultActionsURL;
  // The per-task folder a bound working copy lives in ("/<parent>/<task id>"); removed after
  // the job. Empty when working copies are not bound.
  std::string TaskWorkdirRoot;
};

// The default actions URL of the task: its `tarvo_default_actions_url`, replaced by the
// configured mirror when it is the default action host.
std::string getDefaultActionsURL(const runner::v1::Task& task, const config::Config& cfg);

// The working copy of `repository` ("/<parent>[/<task id>]/<repository>") and, when the
// working copy is bound, the per-task folder. A repository that could lead out of the parent
// folder ("..", "." or empty parts, a leading "/") is refused.
base::Result<std::pair<std::string, std::string>> taskWorkdir(const config::Config& cfg,
                                                              int64_t task_id,
                                                              const std::string& repository);

// The parent of the jobs' working copies: "/" and the configured parent without its leading
// "/"s. Bound working copies live in per-task folders below it, named by the task id.
std::string containerWorkdirParent(const config::Config& cfg);

// The container lifetime for a job that must end by `deadline` (3h without one), with room for
// the post steps and the clean-up that may run past it.
base::Duration containerMaxLifetime(std::optional<base::TimePoint> deadline, base::TimePoint now);

// The engine configuration of `task`.
base::Result<TaskSetup> newTaskSetup(const RunnerFacts& facts, const runner::v1::Task& task,
                                     std::optional<base::TimePoint> deadline, base::TimePoint now);

}  // namespace tarvo::run
