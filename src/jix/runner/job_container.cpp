// The place a job's steps run in: a Docker container made from the job's image with its
// service containers beside it on a shared network, or scratch directories on the host for
// jobs whose platform is the runner's own machine. Also the names of everything a job makes,
// and the tear-down that removes it all again.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"
#include "jix/common/context_values.h"
#include "jix/container/docker_container.h"
#include "jix/container/docker_engine.h"
#include "jix/container/docker_images.h"
#include "jix/container/host_environment.h"
#include "jix/container/options_specs.h"
#include "jix/filecollector/path_util.h"
#include "jix/runner/run_context.h"

namespace jix::runner {

namespace {

using namespace std::chrono_literals;

constexpr char kToolCacheVolume[] = "jix-toolcache";
constexpr char kToolCachePath[] = "/opt/hostedtoolcache";
constexpr char kDockerSocketInContainer[] = "/var/run/docker.sock";
constexpr char kDefaultDockerSocket[] = "/var/run/docker.sock";
// How long clean-up after a failed start may take when the job's own context has ended.
constexpr base::Duration kFailedStartCleanupTimeout = 60s;

bool selinuxEnabled() { return ::access("/sys/fs/selinux/enforce", F_OK) == 0; }

// Binds for entries of a `volumes` list that are host paths or anonymous volumes; mounts for
// "name:path" entries.
void addVolumes(const std::vector<std::string>& volumes, std::vector<std::string>* binds,
                std::map<std::string, std::string>* mounts) {
  for (const std::string& v : volumes) {
    auto colon = v.find(':');
    if (colon == std::string::npos || v.starts_with('/')) {
      binds->push_back(v);
    } else {
      (*mounts)[v.substr(0, colon)] = v.substr(colon + 1);
    }
  }
}

}  // namespace

// Builds a name the engine accepts from free-form parts. Example: parts {"p", "lint (js)"} join to
// "p-lint (js)", clean to "p-lint--js-", merge to "p-lint-js-", trim to "p-lint-js", and get "-"
// plus the hash appended. Equal parts always give the same name, so a later run finds and removes
// what an earlier one left.
std::string createContainerName(const std::vector<std::string>& parts) {
  std::string joined = base::Join(parts, "-");
  std::string cleaned;
  cleaned.reserve(joined.size());
  for (size_t i = 0; i < joined.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(joined[i]);
    if (c >= 0x80) {
      // One dash per character: continuation bytes of a UTF-8 sequence add nothing.
      if ((c & 0xC0) != 0x80) cleaned.push_back('-');
      continue;
    }
    // Only ASCII letters and digits survive; '_', '.', spaces and brackets all become dashes.
    cleaned.push_back(std::isalnum(c) ? static_cast<char>(c) : '-');
  }
  std::string once;
  once.reserve(cleaned.size());
  // Each pair of adjacent dashes becomes one. A lone dash is copied unchanged.
  for (size_t i = 0; i < cleaned.size(); ++i) {
    if (cleaned[i] == '-' && i + 1 < cleaned.size() && cleaned[i + 1] == '-') {
      once.push_back('-');
      ++i;
      continue;
    }
    once.push_back(cleaned[i]);
  }
  // The hash is taken of the parts as given, so that names that clean up alike ("lint (js)",
  // "lint [js]") still differ.
  std::string hash = base::Sha256Hex(joined);
  // The head is cut to 63 characters before the dashes are trimmed, so a cut that ends on a dash
  // leaves no dash at the join. A head made only of dashes becomes empty, and the name then starts
  // with "-".
  std::string head = once.substr(0, 63);
  size_t b = head.find_first_not_of('-');
  size_t e = head.find_last_not_of('-');
  head = b == std::string::npos ? "" : head.substr(b, e - b + 1);
  return head + "-" + hash;
}

std::string getDockerDaemonSocketMountPath(const std::string& daemon_path) {
  auto sep = daemon_path.find("://");
  if (sep == std::string::npos) return daemon_path;
  std::string scheme = daemon_path.substr(0, sep);
  std::string lowered = base::AsciiLower(scheme);
  if (lowered == "npipe") return kDefaultDockerSocket;
  if (lowered == "unix") return daemon_path.substr(sep + 3);
  bool letters = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  return letters ? std::string(kDefaultDockerSocket) : daemon_path;
}

namespace {

// An empty setting means the default socket. The value "-" makes both bind builders skip the
// socket bind.
std::string daemonPath(const jix::runner::Config& config) {
  return config.ContainerDaemonSocket.empty() ? std::string(kDefaultDockerSocket)
                                              : config.ContainerDaemonSocket;
}

}  // namespace

std::string RunContext::jobContainerName() {
  // A job without a workflow gives the bare part "WORKFLOW-".
  std::vector<std::string> parts = {Config->ContainerNamePrefix,
                                    "WORKFLOW-" + (Run.Workflow ? Run.Workflow->Name : ""),
                                    "JOB-" + Name};
  // The caller's run name carries its matrix suffix, so parallel matrix callers of one
  // workflow never share (and remove) each other's containers.
  if (caller && caller->runContext) parts.push_back("CALLED-BY-" + caller->runContext->Name);
  // Two jobs of one workflow may share a display name; their IDs differ.
  parts.push_back("ID-" + Run.JobID);
  return createContainerName(parts);
}

// The flag says whether the job owns the network. A configured network mode is used as it is and
// is never created or removed by the job. Otherwise the name is derived from the job container's
// name, which already differs for each job ID.
std::pair<std::string, bool> RunContext::networkNameForTarvo() {
  if (!Config->ContainerNetworkMode.empty()) return {Config->ContainerNetworkMode, false};
  return {base::Sprintf("%s-%s-network", jobContainerName(), Run.JobID), true};
}

// The operator's allowed volumes, extended by the volumes the job itself mounts, so that its own
// tool cache, per-job volumes and daemon socket pass the volume policy.
std::vector<std::string> RunContext::validVolumes() {
  std::vector<std::string> volumes = Config->ValidVolumes;
  std::string name = jobContainerName();
  volumes.push_back(kToolCacheVolume);
  volumes.push_back(name);
  volumes.push_back(name + "-env");
  volumes.push_back(getDockerDaemonSocketMountPath(daemonPath(*Config)));
  return volumes;
}

// The job container's mounts: the daemon socket, the shared tool cache, the per-job "-env" volume,
// the container spec's volumes and the workdir.
std::pair<std::vector<std::string>, std::map<std::string, std::string>>
RunContext::GetBindsAndMounts(const base::Context& ctx) {
  std::vector<std::string> binds;
  std::string daemon = daemonPath(*Config);
  if (daemon != "-") {
    binds.push_back(
        base::Sprintf("%s:%s", getDockerDaemonSocketMountPath(daemon), kDockerSocketInContainer));
  }
  std::string name = jobContainerName();
  std::map<std::string, std::string> mounts = {{kToolCacheVolume, kToolCachePath},
                                               {name + "-env", container::kLinuxJixPath}};
  model::Job* job = Run.Job();
  // Spec volumes are interpolated first and added before the workdir. A spec mount keyed by the
  // job's own name is therefore replaced by the workdir volume when the workdir is not bound.
  if (auto spec = job ? job->Container() : std::nullopt) {
    std::vector<std::string> volumes;
    for (const std::string& v : spec->Volumes) volumes.push_back(ExprEval->Interpolate(ctx, v));
    addVolumes(volumes, &binds, &mounts);
  }
  std::string workdir = container::LinuxContainerPath(Config->Workdir);
  // Binding shares the host workdir itself. The ":z" suffix is added whenever the SELinux enforce
  // file exists. Without binding, the workdir lives in a named volume that carries the job
  // container's name, which the tear-down removes.
  if (Config->BindWorkdir) {
    binds.push_back(
        base::Sprintf("%s:%s%s", Config->Workdir, workdir, selinuxEnabled() ? ":z" : ""));
  } else {
    mounts[name] = workdir;
  }
  return {binds, mounts};
}

// Services get the socket bind and their own volumes only: no tool cache, no per-job volume and no
// workdir.
std::pair<std::vector<std::string>, std::map<std::string, std::string>>
RunContext::GetServiceBindsAndMounts(const base::Context& ctx,
                                     const std::vector<std::string>& volumes) {
  std::vector<std::string> binds;
  std::map<std::string, std::string> mounts;
  std::string daemon = daemonPath(*Config);
  if (daemon != "-") {
    binds.push_back(
        base::Sprintf("%s:%s", getDockerDaemonSocketMountPath(daemon), kDockerSocketInContainer));
  }
  addVolumes(volumes, &binds, &mounts);
  return {binds, mounts};
}

namespace {

// No credentials means an empty pair. The map must then hold exactly two entries, but only their
// count is checked: {"username", "token"} passes the count and then fails as a missing password. A
// value that interpolates to empty fails too, and the error names the key after the given prefix.
base::Result<std::pair<std::string, std::string>> credentialsOf(
    const base::Context& ctx, ExpressionEvaluator& ee,
    const std::map<std::string, std::string>& credentials, std::string_view what) {
  if (credentials.empty()) return std::pair<std::string, std::string>{};
  if (credentials.size() != 2) {
    return base::Fail(base::Errorf("invalid property count for key 'credentials:'"));
  }
  auto get = [&](const char* key) {
    auto it = credentials.find(key);
    return it == credentials.end() ? std::string() : ee.Interpolate(ctx, it->second);
  };
  std::string user = get("username");
  if (user.empty()) return base::Fail(base::Errorf("failed to interpolate %susername", what));
  std::string password = get("password");
  if (password.empty()) {
    return base::Fail(base::Errorf("failed to interpolate %spassword", what));
  }
  return std::pair{user, password};
}

}  // namespace

base::Result<std::pair<std::string, std::string>> RunContext::handleCredentials(
    const base::Context& ctx) {
  model::Job* job = Run.Job();
  auto spec = job ? job->Container() : std::nullopt;
  // A job without a container spec or without credentials pulls without a login.
  if (!spec || spec->Credentials.empty()) return std::pair<std::string, std::string>{};
  auto ee = NewExpressionEvaluator(ctx);
  return credentialsOf(ctx, *ee, spec->Credentials, "container.credentials.");
}

base::Result<std::pair<std::string, std::string>> RunContext::handleServiceCredentials(
    const base::Context& ctx, const std::map<std::string, std::string>& credentials) {
  if (credentials.empty()) return std::pair<std::string, std::string>{};
  auto ee = NewExpressionEvaluator(ctx);
  return credentialsOf(ctx, *ee, credentials, "credentials.");
}

common::Executor RunContext::pullServicesImages(bool force) {
  // ServiceContainers is read when the executor runs, not when it is built, so the list filled in
  // by the start is seen here.
  return [this, force](const base::Context& ctx) -> base::Error {
    std::vector<common::Executor> pulls;
    for (auto& service : ServiceContainers) pulls.push_back(service->Pull(force));
    // Every service is pulled at once, with no cap on parallelism.
    return common::NewParallelExecutor(static_cast<int>(pulls.size()), pulls)(ctx);
  };
}

common::Executor RunContext::startServiceContainers(const std::string& /*network*/) {
  return [this](const base::Context& ctx) -> base::Error {
    std::vector<common::Executor> starts;
    for (auto& service : ServiceContainers) {
      // Each service pulls (unforced), is created and is started in order. The services themselves
      // run side by side.
      starts.push_back(common::NewPipelineExecutor(
          service->Pull(false), service->Create(Config->ContainerCapAdd, Config->ContainerCapDrop),
          service->Start(false)));
    }
    return common::NewParallelExecutor(static_cast<int>(starts.size()), starts)(ctx);
  };
}

common::Executor RunContext::stopServiceContainers() {
  return [this](const base::Context& ctx) -> base::Error {
    std::vector<common::Executor> stops;
    for (auto& service : ServiceContainers) {
      stops.push_back(service->Remove().Finally(service->Close()));
    }
    return common::NewParallelExecutor(static_cast<int>(stops.size()), stops)(ctx);
  };
}

// The job container is looked up at run time, so an executor built before the start works once the
// start has set it.
common::Executor RunContext::execJobContainer(std::vector<std::string> command, EnvMap env,
                                              std::string user, std::string workdir) {
  return [this, command = std::move(command), env = std::move(env), user = std::move(user),
          workdir = std::move(workdir)](const base::Context& ctx) -> base::Error {
    if (!JobContainer) return base::Errorf("the job has no environment to run commands in");
    return JobContainer->Exec(command, env, user, workdir)(ctx);
  };
}

void RunContext::cleanupFailedStart(const base::Context& ctx) {
  // Nothing is stored when the start failed before the tear-down was assigned.
  if (!cleanUpJobContainer) return;
  // On a context that keeps the job's values (the logger) but not its end: a cancellation
  // that arrives during the clean-up must not cut it short.
  auto [bounded, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kFailedStartCleanupTimeout);
  base::Error err = cleanUpJobContainer(bounded);
  cancel();
  // The clean-up error is only logged; the caller still sees the start's own error.
  if (err) {
    common::Logger(ctx).Errorf(
        "Error while cleaning up after failed container start for job %s: %v", JobName, err);
  }
}

common::Executor RunContext::stopContainer() {
  return [this](const base::Context& ctx) -> base::Error {
    // A job whose environment never started ends without any tear-down.
    return cleanUpJobContainer ? cleanUpJobContainer(ctx) : base::Error();
  };
}

common::Executor RunContext::closeContainer() {
  return [this](const base::Context& ctx) -> base::Error {
    return JobContainer ? JobContainer->Close()(ctx) : base::Error();
  };
}

}  // namespace jix::runner
