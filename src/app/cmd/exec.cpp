// The `exec` command: runs the workflows of a local checkout with the engine the daemon uses,
// without any forge, beside a local cache server and an artifact server of its own.
#include "app/cmd/exec.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "base/log.h"
#include "jix/artifactcache/handler.h"
#include "jix/common/context_values.h"
#include "jix/common/outbound_ip.h"
#include "jix/runner/plan_executor.h"

namespace tarvo::cmd {

namespace {

namespace fs = std::filesystem;

// Containers of a run whose context has no deadline live at most this long.
constexpr auto kDefaultContainerMaxLifetime = std::chrono::hours(3);
// Random bytes of a generated runtime token (24 hexadecimal characters).
constexpr size_t kRuntimeTokenBytes = 12;
// Random bytes of the per-run part of container names.
constexpr size_t kRunIDBytes = 4;
// Where jobs on this machine reach our servers when it has no outbound address at all.
constexpr const char* kLoopbackAddress = "127.0.0.1";

// The address jobs reach the servers of this run at. Without any usable network address the
// servers are still reachable from this machine, so jobs on the host keep working.
std::string OutboundAddress() {
  if (auto ip = jix::common::GetOutboundIP()) return *ip;
  base::log::StdEntry().Warnf(
      "this machine has no outbound IP address; the cache and artifact servers are offered at "
      "%s, which only jobs on the host can reach",
      kLoopbackAddress);
  return kLoopbackAddress;
}

// A temporary directory removed with its contents when the run ends.
class TempDirGuard {
 public:
  TempDirGuard() = default;
  ~TempDirGuard() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;

  base::Error Create(const std::string& prefix) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return base::Errorf("find the temporary directory: %s", ec.message());
    std::string tmpl = (dir / (prefix + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return base::Errorf("create temporary directory in %s: %s", dir.string(),
                          std::strerror(errno));
    }
    path_ = tmpl;
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::Duration ContainerMaxLifetime(const base::Context& ctx) {
  if (auto deadline = ctx.Deadline()) {
    return std::chrono::duration_cast<base::Duration>(*deadline -
                                                      std::chrono::steady_clock::now());
  }
  return kDefaultContainerMaxLifetime;
}

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The token jobs show the cache and artifact servers: one the operator gave, else a fresh one.
base::Result<std::string> RuntimeToken(std::map<std::string, std::string>& env) {
  std::string token;
  if (auto it = env.find(kRuntimeTokenEnv); it != env.end()) token = it->second;
  if (token.empty()) token = LookupEnv(kRuntimeTokenEnv).value_or("");
  if (token.empty()) {
    auto fresh = randomHex(kRuntimeTokenBytes);
    if (!fresh) return fresh;
    token = *fresh;
  }
  env[kRuntimeTokenEnv] = token;
  return token;
}

}  // namespace

base::Error runExec(const base::Context& ctx, const executeArgs& args) {
  base::log::Entry log = base::log::StdEntry();

  auto workflows = args.WorkflowsPath();
  if (!workflows) return workflows.error();
  auto planner = jix::model::NewWorkflowPlanner(*workflows, args.noWorkflowRecurse);
  if (!planner) {
    std::error_code ec;
    if (!fs::exists(*workflows, ec)) {
      return base::Errorf(
          "no workflows at %s: %w (choose the workflow folder or file with -W, e.g. -W "
          ".github/workflows)",
          *workflows, planner.error());
    }
    return planner.error();
  }

  if (args.runList) return listPlan(**planner, args, std::cout);

  std::string event = chooseEvent(args, (*planner)->GetEvents());
  jix::model::PlanResult planned;
  if (!args.job.empty()) {
    log.Infof("Planning job: %s", args.job);
    planned = planJob(**planner, args.job);
  } else {
    log.Infof("Planning jobs for event: %s", event);
    planned = (*planner)->PlanEvent(event);
  }
  if (planned.second) return planned.second;
  const jix::model::Plan& plan = planned.first;

  execRunValues run;
  run.eventName = event;
  run.containerMaxLifetime = ContainerMaxLifetime(ctx);

  std::string outbound = OutboundAddress();
  auto cache = jix::artifactcache::StartHandler("", outbound, 0, "",
                                                log.WithField("module", "cache_request"));
  if (!cache) return cache.error();
  std::shared_ptr<jix::artifactcache::Handler> cache_handler = *cache;
  log.Infof("cache handler listens on: %v", cache_handler->ExternalURL());
  struct CacheCloser {
    std::shared_ptr<jix::artifactcache::Handler> h;
    ~CacheCloser() { jix::artifactcache::Close(h); }
  } cache_closer{cache_handler};

  run.artifactServerAddr = args.artifactServerAddr.empty() ? outbound : args.artifactServerAddr;
  TempDirGuard artifact_dir;
  run.artifactServerPath = args.artifactServerPath;
  if (run.artifactServerPath.empty()) {
    if (base::Error err = artifact_dir.Create(kArtifactDirPrefix)) {
      std::cout << err.message() << std::endl;
    }
    run.artifactServerPath = artifact_dir.path();
  }

  auto env = LoadEnvs(args, cache_handler->ExternalURL());
  if (!env) return env.error();
  run.env = std::move(*env);
  auto token = RuntimeToken(run.env);
  if (!token) return token.error();
  run.runtimeToken = *token;
  cache_handler->RegisterJob(run.runtimeToken, kExecCacheRepo);

  auto workdir = args.Workdir();
  if (!workdir) return workdir.error();
  run.workdir = *workdir;
  run.vars = LoadVars(args);
  auto secrets = LoadSecrets(args, {LookupEnv, NewSecretPrompt(ctx, STDIN_FILENO)});
  if (!secrets) return secrets.error();
  run.secrets = std::move(*secrets);
  auto run_id = randomHex(kRunIDBytes);
  if (!run_id) return run_id.error();
  run.runID = *run_id;

  auto config = std::make_shared<const jix::runner::Config>(newEngineConfig(args, run));
  log.Infof("Names of this run's containers, networks and volumes begin with %s",
            config->ContainerNamePrefix);
  auto engine = jix::runner::New(config);
  if (!engine) return engine.error();

  std::unique_ptr<ArtifactServer> artifacts;
  if (!run.artifactServerPath.empty()) {
    auto started = startArtifactServer(ctx, run.artifactServerPath, run.artifactServerAddr,
                                       args.artifactServerPort, run.runtimeToken);
    if (!started) return started.error();
    artifacts = std::move(*started);
    log.Debugf("artifacts server started at %s:%s", run.artifactServerPath,
               args.artifactServerPort);
  }

  base::Context run_ctx = jix::common::WithDryrun(ctx, args.dryrun);
  jix::common::Executor stop_artifacts = [&artifacts](const base::Context&) -> base::Error {
    if (artifacts) artifacts->Stop();
    return {};
  };
  return (*engine)->NewPlanExecutor(plan).Finally(stop_artifacts)(run_ctx);
}

}  // namespace tarvo::cmd
