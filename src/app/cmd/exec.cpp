// The `exec` command: runs the workflows of a local checkout with the engine the daemon uses,
// without any forge, beside a local cache server and an artifact server of its own.
#include "app/cmd/exec.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "base/hex.h"
#include "base/log.h"
#include "jix/artifactcache/handler.h"
#include "jix/artifacts/server.h"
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
// How long the artifact server may take to finish the requests in flight when the run ends.
constexpr auto kArtifactServerShutdown = std::chrono::seconds(5);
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

base::Duration ContainerMaxLifetime(const base::Context& ctx) {
  if (auto deadline = ctx.Deadline()) {
    return std::chrono::duration_cast<base::Duration>(*deadline - std::chrono::steady_clock::now());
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
    auto fresh = base::RandomHex(kRuntimeTokenBytes);
    if (!fresh) return fresh;
    token = *fresh;
  }
  env[kRuntimeTokenEnv] = token;
  return token;
}

}  // namespace

base::Error runExec(const base::Context& ctx, const executeArgs& args) {
  base::log::Entry log = base::log::StdEntry();
  if (base::Error err = checkPlatforms(args)) return err;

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
  auto artifact_port = jix::artifacts::ParsePort(args.artifactServerPort);
  if (!artifact_port) return artifact_port.error();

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
  auto run_id = base::RandomHex(kRunIDBytes);
  if (!run_id) return run_id.error();
  run.runID = *run_id;

  // The server starts before the engine is made: its directory and port are part of the
  // engine's configuration. It outlives an interrupt, so that the steps that still run after
  // one (always(), clean-up) can use it; the run stops it at its end. Without a path it keeps
  // its uploads in a fresh temporary directory, which it removes when it stops.
  jix::artifacts::ServeOptions serve;
  serve.path = args.artifactServerPath;
  serve.addr = run.artifactServerAddr;
  serve.port = *artifact_port;
  serve.token = run.runtimeToken;
  auto artifacts = jix::artifacts::Serve(base::WithoutCancel(ctx), serve);
  if (!artifacts && args.artifactServerPort == kDefaultArtifactServerPort) {
    // Another run holds the default port: this one takes any free port rather than fail.
    log.Warnf("artifact server: the default port %s is taken (%v); using a free port",
              kDefaultArtifactServerPort, artifacts.error());
    serve.port = 0;
    artifacts = jix::artifacts::Serve(base::WithoutCancel(ctx), serve);
  }
  if (!artifacts) return artifacts.error();
  std::shared_ptr<jix::artifacts::Server> artifact_server = std::move(*artifacts);
  run.artifactServerPath = artifact_server->path();
  run.artifactServerPort = std::to_string(artifact_server->port());
  log.Debugf("artifacts server started at %s:%s", run.artifactServerPath, run.artifactServerPort);
  jix::common::Executor stop_artifacts = [artifact_server](const base::Context& c) {
    auto [stop_ctx, cancel] = base::WithTimeout(base::WithoutCancel(c), kArtifactServerShutdown);
    base::Error err = artifact_server->Stop(stop_ctx);
    cancel();
    return err;
  };

  auto config = std::make_shared<const jix::runner::Config>(newEngineConfig(args, run));
  log.Infof("Names of this run's containers, networks and volumes begin with %s",
            config->ContainerNamePrefix);
  auto engine = jix::runner::New(config);
  if (!engine) {
    stop_artifacts(ctx);
    return engine.error();
  }

  base::Context run_ctx = jix::common::WithDryrun(ctx, args.dryrun);
  return (*engine)->NewPlanExecutor(plan).Finally(stop_artifacts)(run_ctx);
}

}  // namespace tarvo::cmd
