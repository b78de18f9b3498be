// The engine configuration: every setting the workflow engine reads while it runs a plan, and
// the two small records a run context refers to before any plan runner exists (an optional
// action source and the caller of a reusable workflow).
//
// Thread safety: a Config is filled before the engine is created and only read afterwards, so
// job workers share it without locking. A caller's result map is guarded by its mutex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "jix/runner/mask_list.h"

namespace jix::model {
struct GithubContext;
}  // namespace jix::model
namespace jix::filecollector {
class Reader;
}  // namespace jix::filecollector

namespace jix::runner {

struct RunContext;

// Where actions without a host come from when neither instance setting names one.
inline constexpr std::string_view kDefaultActionHost = "https://github.com";

// Address families of the networks the engine creates; unset means the Docker default.
struct NetworkCreateOptions {
  std::optional<bool> EnableIPv4;
  std::optional<bool> EnableIPv6;
};

// Another source for actions and called workflows than cloning them with Git.
class ActionCache {
 public:
  virtual ~ActionCache() = default;

  // Makes `ref` of the repository at `url` available below `cache_dir`; returns the commit it
  // resolved to.
  virtual base::Result<std::string> Fetch(const base::Context& ctx, const std::string& cache_dir,
                                          const std::string& url, const std::string& ref,
                                          const std::string& token) = 0;
  // The files of `commit` below `include_prefix` as a tar stream.
  virtual base::Result<std::unique_ptr<filecollector::Reader>> GetTarArchive(
      const base::Context& ctx, const std::string& cache_dir, const std::string& commit,
      const std::string& include_prefix) = 0;
};

// Picks the image for a job's runs-on labels; empty when it knows none.
using PlatformPickerFunc = std::function<std::string(const std::vector<std::string>& labels)>;

// The engine configuration, filled by the daemon's task runner per task or by local execution
// from its flags.
struct Config {
  std::string Actor;           // github.actor
  std::string Workdir;         // the repository working copy
  std::string ActionCacheDir;  // where fetched actions and called workflows are kept
  bool ActionOfflineMode = false;
  int ActionCloneDepth = 0;  // 1 = shallow, 0 = full history
  bool BindWorkdir = false;  // mount the working copy instead of copying it
  std::string EventName;
  std::string EventPath;      // payload file, used when EventJSON is empty
  std::string DefaultBranch;  // assumed when deriving the ref
  bool ReuseContainers = false;
  bool ForcePull = false;
  bool ForceRebuild = false;
  bool LogOutput = false;  // copy step output into the job log
  bool JSONLogger = false;
  bool LogPrefixJobID = false;
  std::map<std::string, std::string> Env;  // given to every job; also carries run facts
  std::map<std::string, std::string> Inputs;
  std::map<std::string, std::string> Secrets;
  std::map<std::string, std::string> Vars;
  std::string Token;
  bool InsecureSecrets = false;  // leave secrets unmasked in logs
  // When set, every job of the run registers its add-mask values here instead of in a list of
  // its own, so that whoever started the run can mask them in what it writes itself (the
  // daemon's reporter). The list only grows; a value one job registers is then hidden in every
  // job of the run.
  MaskListPtr Masks;
  std::map<std::string, std::string> Platforms;  // runs-on label → image
  bool Privileged = false;
  std::string UsernsMode;
  std::string ContainerArchitecture;  // e.g. linux/amd64
  std::string ContainerDaemonSocket;
  std::string ContainerOptions;  // command-line form
  bool UseGitIgnore = false;
  std::string GitHubInstance;  // host[:port] or full URL of the forge
  std::vector<std::string> ContainerCapAdd;
  std::vector<std::string> ContainerCapDrop;
  bool AutoRemove = false;
  std::string ArtifactServerPath;
  std::string ArtifactServerAddr;
  std::string ArtifactServerPort;
  std::string ArtifactRuntimeToken;  // the token steps show the artifact server
  bool NoSkipCheckout = false;
  std::string RemoteName;
  std::vector<std::string> ReplaceGheActionWithGithubCom;
  std::string ReplaceGheActionTokenWithGithubCom;
  std::map<std::string, std::set<std::string>> Matrix;  // selected values per matrix key
  std::string ContainerNetworkMode;
  NetworkCreateOptions ContainerNetworkCreateOptions;
  std::shared_ptr<jix::runner::ActionCache> ActionCache;              // may be absent
  std::shared_ptr<const model::GithubContext> PresetGitHubContext;   // may be absent
  std::string EventJSON;
  std::string ContainerNamePrefix;
  base::Duration ContainerMaxLifetime{};
  bool CleanWorkdir = false;
  std::string DefaultActionInstance;
  bool DefaultActionInstanceIsSelfHosted = false;
  PlatformPickerFunc PlatformPicker;                // may be empty
  std::optional<base::log::Level> JobLoggerLevel;   // absent: every entry passes
  std::vector<std::string> ValidVolumes;
  bool InsecureSkipTLS = false;
  int MaxParallel = 0;  // jobs of one stage at once; below 1: the number of processors
  bool AllocatePTY = false;
  // Move the per-job files of container jobs through the engine's archive calls even when the
  // runner could reach the per-job volume directly (a remote engine always uses archives).
  bool ArchiveJobFiles = false;

  // The secret GIT_TOKEN when set, else GITHUB_TOKEN (empty when neither is).
  std::string GetToken() const;
  // Where actions without a host are fetched from.
  std::string DefaultActionURL() const;
  // The instance whose clone URLs may carry the job token: the default action instance when it
  // is the forge itself, else empty.
  std::string trustedActionInstance() const;
};

// The job that called a reusable workflow, and the results of the called workflow's jobs as
// they finish ("pending", "success", "failure", "skipped").
struct caller {
  RunContext* runContext = nullptr;  // not owned; outlives the called workflow's run
  std::mutex mu;
  std::map<std::string, std::string> reusedWorkflowJobResults;  // REQUIRES: mu held
  // The calling job's evaluator serves every job of the called workflow, and those run side by
  // side: each use of it holds this lock (see callerInterpolate).
  std::mutex evalMu;

  void setReusedWorkflowJobResult(const std::string& job_name, const std::string& result);
  // A copy of the results, taken under the mutex.
  std::map<std::string, std::string> getReusedWorkflowJobResults();
};

}  // namespace jix::runner
