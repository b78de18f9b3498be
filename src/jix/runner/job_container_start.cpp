// Starting a job's environment: the job container with its services, or the host environment,
// and the tear-down stored for the job's end.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "base/hex.h"
#include "jix/common/context_values.h"
#include "jix/container/docker_client.h"
#include "jix/container/docker_container.h"
#include "jix/container/docker_engine.h"
#include "jix/container/docker_images.h"
#include "jix/container/host_environment.h"
#include "jix/container/options_specs.h"
#include "jix/filecollector/path_util.h"
#include "jix/runner/local_files.h"
#include "jix/runner/run_context.h"

extern char** environ;

namespace jix::runner {

namespace {

using namespace std::chrono_literals;

constexpr char kToolCachePath[] = "/opt/hostedtoolcache";
// How long the removal of a job's containers, volumes and network may take.
constexpr base::Duration kVolumeRemovalBudget = std::chrono::seconds(60);
// The job container's lifetime when the configuration gives none.
constexpr base::Duration kDefaultContainerMaxLifetime = 3h;
// A file the start puts into the per-job volume through the engine and then looks for on the
// runner's side, to learn whether the runner reaches the volume directly.
constexpr char kProbeFileName[] = "workflow/.local-probe";

// Fresh random digits, or "" when the random source fails.
std::string randomHex(size_t bytes) { return base::RandomHex(bytes).value_or(""); }

void logRaw(const base::Context& ctx, std::string text) {
  common::Logger(ctx).WithField("raw_output", true).Info(std::move(text));
}

// The files every job environment starts with in its per-job directory.
std::vector<container::FileEntry> startFiles(const RunContext& rc) {
  return {{"workflow/event.json", 0644, rc.EventJSON}, {"workflow/envs.txt", 0666, ""}};
}

// What the tear-down learned of the job's network before removing anything.
struct NetworkState {
  bool absent = false;  // there is no network of that name
  std::string freed;    // its id, when nothing is on it any more
};

// Takes the job's own containers off its network, side by side. The engine removes a network
// only once nothing is attached to it, and a container's removal (stopping it, then its file
// system) takes about as long as the network's own: taken off first, the network can go while
// the containers do. A container that cannot be taken off, or one that is not the job's,
// leaves the network to be removed after the containers, as it would have been anyway.
NetworkState detachFromNetwork(const base::Context& ctx, const std::string& network,
                               const std::vector<std::string>& containers) {
  NetworkState state;
  auto log = common::Logger(ctx);
  auto cli = container::GetDockerClient(ctx);
  if (!cli) return state;
  auto inspected = (*cli)->NetworkInspect(ctx, network);
  (*cli)->Close();
  if (!inspected) {
    state.absent = container::docker::IsErrNotFound(inspected.error());
    return state;
  }
  if (inspected->Name != network) return state;
  std::vector<std::string> ours;
  bool only_ours = true;
  for (const auto& [id, endpoint] : inspected->Containers) {
    if (std::find(containers.begin(), containers.end(), endpoint.Name) != containers.end()) {
      ours.push_back(endpoint.Name);
    } else {
      only_ours = false;
    }
  }
  std::vector<char> detached(ours.size(), 0);
  std::vector<common::Executor> detaches;
  for (size_t i = 0; i < ours.size(); ++i) {
    detaches.push_back([&network, &ours, &detached, i, log](const base::Context& c) {
      auto own = container::GetDockerClient(c);
      if (!own) return base::Error();
      if (base::Error err = (*own)->NetworkDisconnect(c, network, ours[i], true)) {
        log.Debugf("container %s stays on network %s until removed: %v", ours[i], network, err);
      } else {
        detached[i] = 1;
      }
      (*own)->Close();
      return base::Error();
    });
  }
  if (!detaches.empty()) {
    common::NewParallelExecutor(static_cast<int>(detaches.size()), detaches)(ctx);
  }
  if (only_ours && std::all_of(detached.begin(), detached.end(), [](char d) { return d; })) {
    state.freed = inspected->Id;
  }
  return state;
}

// Removes the job container and its volumes (unless reused), its services and its own
// network. Every part runs even when an earlier one fails; the container and volume errors are
// returned together, those of services and network are logged.
common::Executor tearDown(RunContext& rc, std::string name, std::vector<std::string> services,
                          std::string network, bool owns_network) {
  return [&rc, name, services, network, owns_network](const base::Context& ctx) -> base::Error {
    if (!rc.JobContainer) return {};
    auto log = common::Logger(ctx);
    const bool remove_job = !rc.Config->ReuseContainers;
    // What can go side by side does. The job container and the services go first (nothing
    // depends on either), then the job's volumes (free once the containers are gone). The
    // network goes alongside: the containers are taken off it before anything is removed, and
    // it is removed while they are; should one still be on it, it goes once they are gone.
    base::Error container_error;
    std::vector<common::Executor> containers;
    if (remove_job) {
      containers.push_back([&rc, &container_error](const base::Context& c) {
        container_error = rc.JobContainer->Remove()(c);
        return base::Error();
      });
    }
    if (!rc.ServiceContainers.empty()) {
      log.Infof("Cleaning up services for job %s", rc.JobName);
      containers.push_back([&rc, log](const base::Context& c) {
        if (base::Error err = rc.stopServiceContainers()(c)) {
          log.Errorf("Error while cleaning services: %v", err);
        }
        return base::Error();
      });
    }
    std::vector<base::Error> volume_errors(2);
    std::vector<common::Executor> volumes;
    if (remove_job) {
      const std::string names[] = {name, name + "-env"};
      for (int i = 0; i < 2; ++i) {
        volumes.push_back([&volume_errors, i, v = names[i]](const base::Context& c) {
          volume_errors[i] = container::NewDockerVolumeRemoveExecutor(v, false)(c);
          return base::Error();
        });
      }
    }
    auto remove_network = [log, network](const base::Context& c) {
      if (base::Error err = container::NewDockerNetworkRemoveExecutor(network)(c)) {
        log.Errorf("Error while cleaning network: %v", err);
      }
      return base::Error();
    };
    auto all_of = [](std::vector<common::Executor>& round) {
      return common::Executor([&round](const base::Context& c) {
        if (!round.empty()) common::NewParallelExecutor(static_cast<int>(round.size()), round)(c);
        return base::Error();
      });
    };
    if (owns_network) {
      log.Infof("Cleaning up network for job %s, and network name is: %s", rc.JobName, network);
    }
    {
      // Bounded, and not cut short by the job's own end.
      auto [bounded, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kVolumeRemovalBudget);
      NetworkState state;
      if (owns_network && remove_job && !common::Dryrun(ctx)) {
        std::vector<std::string> ours = services;
        ours.push_back(name);
        state = detachFromNetwork(bounded, network, ours);
      }
      bool network_removed = state.absent;
      std::vector<common::Executor> branches = {
          common::NewPipelineExecutor(all_of(containers), all_of(volumes))};
      if (!state.freed.empty()) {
        branches.push_back([&state, &network_removed, log, network](const base::Context& c) {
          auto cli = container::GetDockerClient(c);
          if (!cli) return base::Error();
          if (base::Error err = (*cli)->NetworkRemove(c, state.freed)) {
            log.Debugf("network %s: %v", network, err);
          } else {
            network_removed = true;
          }
          (*cli)->Close();
          return base::Error();
        });
      }
      all_of(branches)(bounded);
      // Still there when something was on it until the containers went.
      if (owns_network && !network_removed) remove_network(bounded);
      cancel();
    }
    std::vector<base::Error> errors = {container_error};
    errors.insert(errors.end(), volume_errors.begin(), volume_errors.end());
    std::vector<std::string> texts;
    base::Error first;
    for (const base::Error& e : errors) {
      if (!e) continue;
      if (!first) first = e;
      texts.push_back(e.message());
    }
    if (texts.size() <= 1) return first;
    return base::Errorf("%s", base::Join(texts, "; "));
  };
}

// Learns whether the runner reaches the per-job volume directly: the engine has just put a
// probe file with a random text into it; when the volume's directory on this machine holds the
// same file, later steps read and write their files there without archive calls.
void probeLocalJixPath(RunContext& rc, const base::Context& ctx, const std::string& volume,
                       const std::string& nonce) {
  auto cli = container::GetDockerClient(ctx);
  if (!cli) return;
  auto volumes = (*cli)->VolumeList(ctx, {{"name", {volume}}});
  (*cli)->Close();
  if (!volumes) return;
  for (const auto& v : *volumes) {
    if (v.Name != volume || v.Mountpoint.empty()) continue;
    auto content = readBeneath(v.Mountpoint, kProbeFileName, 64);
    if (content && *content == nonce) {
      rc.LocalJixPath = v.Mountpoint;
      common::Logger(ctx).Debugf("the job's files are reached directly at %s", v.Mountpoint);
    }
    removeBeneath(v.Mountpoint, kProbeFileName);
  }
}

// A service whose command ended already (a typo in its command, a crash at start) would let
// the job run against nothing; such a job fails instead. A service with a health check is
// waited for until the engine calls it healthy, so steps do not race a database still
// starting; an unhealthy one fails the job. Checked after the job container has started,
// which gives a service that dies at once the time to do so.
base::Error waitForServices(const std::vector<std::string>& names, const base::Context& ctx) {
  if (names.empty()) return {};
  auto cli = container::GetDockerClient(ctx);
  if (!cli) return cli.error();
  base::Error err;
  std::vector<std::string> pending = names;
  bool announced = false;
  while (!pending.empty() && !err) {
    std::vector<std::string> starting;
    for (const std::string& name : pending) {
      auto info = (*cli)->ContainerInspect(ctx, name);
      if (!info) {
        err = base::Errorf("service container %s: %w", name, info.error());
        break;
      }
      if (!info->State.Running) {
        err = base::Errorf("service container %s is not running (status %s, exit code %d)", name,
                           info->State.Status, info->State.ExitCode);
        break;
      }
      if (info->State.HealthStatus == "unhealthy") {
        err = base::Errorf("service container %s is unhealthy", name);
        break;
      }
      if (info->State.HealthStatus == "starting") starting.push_back(name);
    }
    if (err || starting.empty()) break;
    if (!announced) {
      for (const std::string& name : starting) {
        common::Logger(ctx).Infof("Waiting for service container %s to be healthy", name);
      }
      announced = true;
    }
    if (base::Error e = base::SleepContext(ctx, 200ms)) {
      err = base::Errorf("waiting for service containers to be healthy: %w", e);
    }
    pending = std::move(starting);
  }
  (*cli)->Close();
  return err;
}

// Whether the engine runs on this machine (a unix socket), so that a volume's mount point
// may be a directory the runner can reach.
bool engineIsLocal() {
  const char* host = std::getenv("DOCKER_HOST");
  return host == nullptr || *host == '\0' || std::string_view(host).starts_with("unix://");
}

// Puts the start files straight into the per-job volume when the engine is local and the
// volume's directory is here. The volume was made by the job container's creation just now
// under a name unique to this run, so an empty directory of that name is that volume (an
// engine in a virtual machine reports a mount point that does not exist here). False when the
// files have to go through the engine instead.
bool writeLocalJixFiles(RunContext& rc, const base::Context& ctx, const std::string& volume,
                        const std::vector<container::FileEntry>& files) {
  auto cli = container::GetDockerClient(ctx);
  if (!cli) return false;
  auto volumes = (*cli)->VolumeList(ctx, {{"name", {volume}}});
  (*cli)->Close();
  if (!volumes) return false;
  std::string mountpoint;
  for (const auto& v : *volumes) {
    if (v.Name == volume) mountpoint = v.Mountpoint;
  }
  std::error_code ec;
  if (mountpoint.empty() || !std::filesystem::is_directory(mountpoint, ec) ||
      !std::filesystem::is_empty(mountpoint, ec) || ec) {
    return false;
  }
  for (const container::FileEntry& f : files) {
    if (writeBeneath(mountpoint, f.Name, f.Body, static_cast<mode_t>(f.Mode))) {
      std::filesystem::remove_all(std::filesystem::path(mountpoint) / "workflow", ec);
      return false;
    }
  }
  rc.LocalJixPath = mountpoint;
  common::Logger(ctx).Debugf("the job's files are reached directly at %s", mountpoint);
  return true;
}

base::Error startJobContainer(RunContext& rc, const base::Context& ctx) {
  const jix::runner::Config& config = *rc.Config;
  std::string image = rc.platformImage(ctx);
  auto writer = rc.outputWriter(ctx);

  auto credentials = rc.handleCredentials(ctx);
  if (!credentials) return base::Errorf("failed to handle credentials: %s", credentials.error());

  std::string name = rc.jobContainerName();
  rc.GetEnv()["JOB_CONTAINER_NAME"] = name;
  std::vector<std::string> env_list = {base::Sprintf("RUNNER_TOOL_CACHE=%s", kToolCachePath),
                                       "RUNNER_OS=Linux",
                                       base::Sprintf("RUNNER_ARCH=%s", container::RunnerArch(ctx)),
                                       "RUNNER_TEMP=/tmp", "LANG=C.UTF-8"};
  auto [binds, mounts] = rc.GetBindsAndMounts(ctx);
  auto [network, owns_network] = rc.networkNameForTarvo();
  std::string workdir = container::LinuxContainerPath(config.Workdir);

  model::Job* job = rc.Run.Job();
  std::vector<std::string> valid_volumes = rc.validVolumes();
  std::vector<std::string> service_names;
  for (const auto& [id, spec] : job->Services) {
    std::string service_image = rc.ExprEval->Interpolate(ctx, spec.Image);
    if (service_image.empty()) {
      common::Logger(ctx).Infof(
          "The service '%s' will not be started because the container definition has an empty "
          "image.",
          id);
      continue;
    }
    std::vector<std::string> env;
    for (const auto& [k, v] : spec.Env) {
      env.push_back(base::Sprintf("%s=%s", k, rc.ExprEval->Interpolate(ctx, v)));
    }
    std::vector<std::string> cmd, volumes, ports;
    for (const auto& c : spec.Cmd) cmd.push_back(rc.ExprEval->Interpolate(ctx, c));
    for (const auto& v : spec.Volumes) volumes.push_back(rc.ExprEval->Interpolate(ctx, v));
    for (const auto& p : spec.Ports) ports.push_back(rc.ExprEval->Interpolate(ctx, p));
    std::string options = rc.ExprEval->Interpolate(ctx, spec.Options);
    auto service_credentials = rc.handleServiceCredentials(ctx, spec.Credentials);
    if (!service_credentials) {
      return base::Errorf("failed to handle service %s credentials: %w", id,
                          service_credentials.error());
    }
    container::PortSet exposed;
    container::PortMap bindings;
    for (const std::string& p : ports) {
      if (base::Error err = container::ParsePortSpec(p, &exposed, &bindings)) {
        return base::Errorf("failed to parse service %s ports: %w", id, err);
      }
    }
    auto [service_binds, service_mounts] = rc.GetServiceBindsAndMounts(ctx, volumes);
    auto input = std::make_shared<container::NewContainerInput>();
    input->Name = createContainerName({name, id});
    service_names.push_back(input->Name);
    input->WorkingDir = workdir;
    input->Image = service_image;
    input->Username = service_credentials->first;
    input->Password = service_credentials->second;
    input->Cmd = cmd;
    input->Env = env;
    input->Binds = service_binds;
    input->Mounts = service_mounts;
    input->Stdout = writer;
    input->Stderr = writer;
    input->Privileged = config.Privileged;
    input->UsernsMode = config.UsernsMode;
    input->Platform = config.ContainerArchitecture;
    input->AutoRemove = config.AutoRemove;
    input->Options = options;
    input->NetworkMode = network;
    input->NetworkAliases = {id};
    input->ExposedPorts = exposed;
    input->PortBindings = bindings;
    // Services get the same volume policy as the job container, so their own volumes pass
    // exactly when the operator allows them.
    input->ValidVolumes = valid_volumes;
    input->AllocatePTY = config.AllocatePTY;
    rc.ServiceContainers.push_back(
        std::shared_ptr<container::ExecutionsEnvironment>(container::NewContainer(input)));
  }

  rc.cleanUpJobContainer = tearDown(rc, name, service_names, network, owns_network);

  base::Duration lifetime = config.ContainerMaxLifetime > base::Duration::zero()
                                ? config.ContainerMaxLifetime
                                : kDefaultContainerMaxLifetime;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime + 500ms).count();
  auto input = std::make_shared<container::NewContainerInput>();
  input->Entrypoint = {"/bin/sleep", std::to_string(seconds)};
  input->WorkingDir = workdir;
  input->Image = image;
  input->Username = credentials->first;
  input->Password = credentials->second;
  input->Name = name;
  input->Env = env_list;
  input->Binds = binds;
  input->Mounts = mounts;
  input->NetworkMode = network;
  input->NetworkAliases = {rc.Name};
  input->Stdout = writer;
  input->Stderr = writer;
  input->Privileged = config.Privileged;
  input->UsernsMode = config.UsernsMode;
  input->Platform = config.ContainerArchitecture;
  // The operator's options are trusted; the workflow's pass the privilege policy.
  input->ConfigOptions = config.ContainerOptions;
  if (auto spec = job->Container()) input->Options = rc.ExprEval->Interpolate(ctx, spec->Options);
  input->AutoRemove = config.AutoRemove;
  input->ValidVolumes = valid_volumes;
  input->AllocatePTY = config.AllocatePTY;
  rc.JobContainer =
      std::shared_ptr<container::ExecutionsEnvironment>(container::NewContainer(input));
  if (!rc.JobContainer) return base::Errorf("Failed to create job container");

  logRaw(ctx, "::group::Starting job container");
  logRaw(ctx, base::Sprintf("image: %s", image));
  logRaw(ctx, base::Sprintf("name: %s", name));
  logRaw(ctx, base::Sprintf("network: %s", network));

  auto job_container = rc.JobContainer;
  rc.LocalJixPath.clear();
  const bool archives_only = config.ArchiveJobFiles;
  common::Executor place_files = [&rc, job_container, name,
                                  archives_only](const base::Context& c) -> base::Error {
    std::vector<container::FileEntry> files = startFiles(rc);
    if (!archives_only && engineIsLocal() && writeLocalJixFiles(rc, c, name + "-env", files)) {
      return {};
    }
    std::string nonce = archives_only ? "" : randomHex(16);
    if (!nonce.empty()) files.push_back({kProbeFileName, 0600, nonce});
    if (base::Error err = job_container->Copy(job_container->GetJixPath() + "/", files)(c)) {
      return err;
    }
    if (!nonce.empty()) probeLocalJixPath(rc, c, name + "-env", nonce);
    return {};
  };
  common::Executor job_side = common::NewPipelineExecutor(
      job_container->Create(config.ContainerCapAdd, config.ContainerCapDrop),
      job_container->Start(false), place_files);
  common::Executor network_create;
  if (owns_network) {
    network_create = container::NewDockerNetworkCreateExecutor(
        network, {.EnableIPv4 = config.ContainerNetworkCreateOptions.EnableIPv4,
                  .EnableIPv6 = config.ContainerNetworkCreateOptions.EnableIPv6});
  }
  // Pulls of the services and of the job image are independent, and so is the network: its
  // creation, one of the slowest calls of a job's start, runs while the images are checked
  // (after the removal of what a run before left under the same names). The services' starts
  // and the job container's own start go side by side once all of that is done.
  base::Error err = common::NewPipelineExecutor(
      common::NewParallelExecutor(
          3, rc.pullServicesImages(config.ForcePull), job_container->Pull(config.ForcePull),
          common::NewPipelineExecutor(rc.cleanUpJobContainer, network_create)),
      common::NewParallelExecutor(2, rc.startServiceContainers(network), job_side),
      common::Executor([service_names](const base::Context& c) {
        return waitForServices(service_names, c);
      }))(ctx);
  logRaw(ctx, "::endgroup::");
  return err;
}

base::Error startHostEnvironment(RunContext& rc, const base::Context& ctx) {
  const jix::runner::Config& config = *rc.Config;
  auto writer = rc.outputWriter(ctx);
  std::string base_dir = rc.ActionCacheDir();
  std::string random = randomHex(8);
  if (random.empty()) return base::Errorf("no random bytes available for a scratch name");
  std::string root = filecollector::JoinPath(base_dir, random);
  std::string jix = root + "/jix", exec_dir = root + "/hostexecutor", tmp = root + "/tmp";
  auto remove_root = [root] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  };
  {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return base::Errorf("mkdir %s: %s", root, ec.message());
    // Steps run as the runner's own user: nobody else may reach their command files.
    ::chmod(root.c_str(), 0700);
  }
  for (const std::string& dir : {jix, exec_dir, tmp}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      remove_root();
      return base::Errorf("mkdir %s: %s", dir, ec.message());
    }
    ::chmod(dir.c_str(), 0777);
  }
  auto host = std::make_shared<container::HostEnvironment>();
  host->Path = exec_dir;
  host->TmpDir = tmp;
  host->ToolCache = filecollector::JoinPath(base_dir, "tool_cache");
  host->Workdir = config.Workdir;
  host->CleanWorkdir = config.CleanWorkdir;
  host->JixPath = jix;
  host->CleanUp = remove_root;
  host->StdOut = writer;
  host->AllocatePTY = config.AllocatePTY;
  rc.JobContainer = host;
  rc.LocalJixPath = jix;
  rc.cleanUpJobContainer = host->Remove();

  EnvMap& env = rc.GetEnv();
  for (const auto& [key, value] : host->GetRunnerContext(ctx)) {
    if (!value.is_string()) continue;
    std::string upper = key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    env["RUNNER_" + upper] = value.get<std::string>();
  }
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.try_emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return host->Copy(jix + "/", startFiles(rc))(ctx);
}

}  // namespace

common::Executor RunContext::startContainer() {
  return [this](const base::Context& ctx) -> base::Error {
    base::Error err =
        IsHostEnv(ctx) ? startHostEnvironment(*this, ctx) : startJobContainer(*this, ctx);
    if (err) cleanupFailedStart(ctx);
    return err;
  };
}

}  // namespace jix::runner
