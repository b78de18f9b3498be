/*
 * Drives one Docker container through its life for the runner: pull, create, start with optional
 * output attachment, network joins, environment reads, removal and client close. Each public
 * method returns an executor that captures `this`, so the object must outlive every executor it
 * hands out. The executors share the client `cli_`, the container id `id_`, the user and ids read
 * after start, and the attached-output state. `connect` and `find` run first in each pipeline so
 * that later steps have a client and, where one exists, the id of a container with the input's
 * name. An attached start keeps a copier thread that reads the hijacked connection until
 * `stopAttached`, `wait`, `Remove` or `Close` ends it.
 */
#include "jix/container/docker_container.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/dotenv.h"
#include "base/format.h"
#include "jix/common/context_values.h"
#include "jix/container/docker_engine.h"
#include "jix/container/docker_images.h"
#include "jix/container/docker_stdcopy.h"
#include "jix/container/env_file.h"
#include "jix/container/merge_config.h"

namespace jix::container {

// An attached start's output copy and the connection it reads.
struct containerReference::Attached {
  // The hijacked attach stream; the copier thread reads it through a raw pointer, so it must stay
  // alive until that thread is joined.
  std::unique_ptr<docker::Conn> conn;
  // Shared with the copier thread, which notifies once the copy and its flushes have finished;
  // `wait` blocks on it with a timeout.
  std::shared_ptr<DoneSignal> done;
  // Copies the attached stream into the input's writers until the connection ends or fails.
  std::jthread copier;
  // Members are destroyed in reverse order, so the jthread would be joined while the connection is
  // still open and the copier could block in Read. Closing first makes a blocked Read return
  // within one poll step, and the join then completes.
  ~Attached() {
    if (conn) conn->Close();
    if (copier.joinable()) copier.join();
  }
};

namespace {

// Only networks outside the built-in modes take endpoint aliases: "mynet" gives true, while "",
// "bridge", "host" and "container:abc" give false.
bool IsUserDefinedNetwork(const std::string& mode) {
  return !mode.empty() && mode != "default" && mode != "bridge" && mode != "host" &&
         mode != "none" && mode.rfind("container:", 0) != 0;
}

bool ValidIP(const std::string& ip) {
  // Sixteen bytes is large enough for an IPv6 address; inet_pton returns 1 only when the whole
  // string parses in that family.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, ip.c_str(), buf) == 1 || ::inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

// "8080", "8080/tcp", "7000-7010/udp" → "8080/tcp" ...; the protocol defaults to tcp.
base::Result<Port> NormalizePort(const std::string& key) {
  // "7000-7010/udp" splits into number "7000-7010" and proto "udp". "8080/" keeps the default
  // "tcp", and a key with no slash also keeps "tcp".
  std::string number = key, proto = "tcp";
  if (size_t slash = key.find('/'); slash != std::string::npos) {
    number = key.substr(0, slash);
    proto = key.substr(slash + 1);
    if (proto.empty()) proto = "tcp";
  }
  auto valid = [](const std::string& n) {
    // The five-digit cap runs before stoul, so that call can never overflow. "70000" passes the
    // cap but fails the 65535 check.
    if (n.empty() || n.size() > 5) return false;
    for (char c : n) {
      if (c < '0' || c > '9') return false;
    }
    return std::stoul(n) <= 65535;
  };
  // A range is split at its first dash and both ends must be valid. "7000-" fails because its
  // second part is empty.
  size_t dash = number.find('-');
  bool ok = dash == std::string::npos
                ? valid(number)
                : valid(number.substr(0, dash)) && valid(number.substr(dash + 1));
  if (!ok) return base::Fail(base::Errorf("invalid port %q", key));
  return number + "/" + proto;
}

// Whether the container runs with a terminal whose output must not be demultiplexed.
bool RawOutput(bool tty) {
  // A non-empty NORAW turns a TTY container's output back to demultiplexed copying. Without a TTY
  // the output is always demultiplexed.
  const char* noraw = std::getenv("NORAW");
  return tty && !(noraw && *noraw);
}

}  // namespace

void DoneSignal::Notify() {
  // Setting the flag under the lock means a notify that arrives before the wait is still seen.
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

bool DoneSignal::WaitFor(base::Duration timeout) {
  std::unique_lock lock(mu_);
  // The predicate form returns true as soon as `done_` is set, even if it was set before the call,
  // and returns false only when the timeout passes with `done_` still unset.
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

containerReference::containerReference(std::shared_ptr<NewContainerInput> input)
    : input_(std::move(input)) {
  // A null input is replaced with default settings, so every later `*input_` dereference has an
  // object behind it.
  if (!input_) input_ = std::make_shared<NewContainerInput>();
}

containerReference::~containerReference() { stopAttached(); }

std::unique_ptr<ExecutionsEnvironment> NewContainer(std::shared_ptr<NewContainerInput> input) {
  return std::make_unique<containerReference>(std::move(input));
}

std::string containerReference::RunnerArchitecture(const base::Context& ctx) {
  return RunnerArch(ctx);
}

// Resetting runs the `Attached` destructor, which closes the connection and then joins the copier.
// Calling it with nothing attached does nothing.
void containerReference::stopAttached() { attached_.reset(); }

// --- Common steps ---------------------------------------------------------------------------

base::Error containerReference::connect(const base::Context& ctx) {
  // Returns at once when a client is already held, so every pipeline can begin with this step.
  if (cli_) return {};
  auto cli = GetDockerClient(ctx);
  if (!cli) return cli.error();
  cli_ = std::move(*cli);
  return {};
}

base::Error containerReference::find(const base::Context& ctx) {
  if (!id_.empty()) {
    // Only a not-found answer clears the id, which lets `create` make a new container. Any other
    // inspect error is ignored and still returns success.
    auto inspected = cli_->ContainerInspect(ctx, id_);
    if (!inspected && docker::IsErrNotFound(inspected.error())) id_.clear();
    if (inspected) config_user_ = inspected->Config.User;
    return {};
  }
  // All containers are listed, stopped ones included. The engine reports names with a leading "/",
  // so "/build" matches the input name "build".
  auto list = cli_->ContainerList(ctx, {.All = true});
  if (!list) return base::Errorf("failed to list containers: %w", list.error());
  for (const auto& c : *list) {
    for (const auto& name : c.Names) {
      if (name.size() > 1 && name.substr(1) == input_->Name) {
        id_ = c.Id;
        return {};
      }
    }
  }
  return {};
}

bool IsRootUser(std::string_view user) {
  // An empty user means the image default, which runs as root, as do the root name and uid/gid 0
  // written in either form.
  return user.empty() || user == "root" || user == "0" || user == "root:root" || user == "0:0";
}

base::Error containerReference::missing(const std::string& what) const {
  return base::Error::New(base::Sprintf("container %q does not exist; cannot ", input_->Name) +
                          what);
}

void containerReference::fixOwnership(const base::Context& ctx, const std::string& path) {
  // Skipped when both ids are 0. The chown runs as user "0", and its error is dropped.
  if (uid_ == 0 && gid_ == 0) return;
  (void)Exec({"chown", "-R", base::Sprintf("%d:%d", uid_, gid_), path}, {}, "0", "")(ctx);
}

// --- Pull, Create, Start --------------------------------------------------------------------

common::Executor containerReference::Pull(bool force_pull) {
  return [this, force_pull](const base::Context& ctx) -> base::Error {
    const NewContainerInput& in = *input_;
    common::Logger(ctx).Infof("docker pull image=%s platform=%s username=%s forcePull=%t", in.Image,
                              in.Platform, in.Username, force_pull);
    return NewDockerPullExecutor({.Image = in.Image,
                                  .ForcePull = force_pull,
                                  .Platform = in.Platform,
                                  .Username = in.Username,
                                  .Password = in.Password})(ctx);
  };
}

common::Executor containerReference::Create(std::vector<std::string> cap_add,
                                            std::vector<std::string> cap_drop) {
  // The capability vectors are moved into the executor. The pipeline's steps capture them by
  // reference, which holds because that pipeline runs and finishes inside this call.
  return [this, cap_add = std::move(cap_add),
          cap_drop = std::move(cap_drop)](const base::Context& ctx) -> base::Error {
    const NewContainerInput& in = *input_;
    common::Logger(ctx).Infof(
        "docker create image=%s platform=%s entrypoint=%+q cmd=%+q network=%+q", in.Image,
        in.Platform, in.Entrypoint, in.Cmd, in.NetworkMode);
    if (common::Dryrun(ctx)) return {};
    return common::NewPipelineExecutor([this](const base::Context& c) { return connect(c); },
                                       [this](const base::Context& c) { return find(c); },
                                       [this, &cap_add, &cap_drop](const base::Context& c) {
                                         return create(c, cap_add, cap_drop);
                                       })(ctx);
  };
}

// The input's docker-run options are merged in (the runner keeps privilege, networking and
// mounts), then every bind and mount must pass the operator's valid-volume list.
base::Error containerReference::applyContainerOptions(const base::Context& ctx,
                                                      docker::Config* config,
                                                      docker::HostConfig* host) {
  // The merge runs first and sanitizing second, so options taken from the input cannot skip the
  // volume and privilege checks.
  auto merged = mergeContainerConfigs(*input_, ctx, std::move(*config), std::move(*host));
  if (!merged) return merged.error();
  std::tie(*config, *host) =
      sanitizeConfig(*input_, ctx, std::move(merged->first), std::move(merged->second));
  return {};
}

base::Error containerReference::create(const base::Context& ctx,
                                       const std::vector<std::string>& cap_add,
                                       const std::vector<std::string>& cap_drop) {
  // A container that `find` already located is reused as it is: ports, mounts and options are not
  // applied again.
  if (!id_.empty()) return {};
  const NewContainerInput& in = *input_;
  auto log = common::Logger(ctx);

  PortSet exposed;
  for (const auto& p : in.ExposedPorts) {
    auto port = NormalizePort(p);
    if (!port) return port.error();
    exposed.insert(*port);
  }
  PortMap bindings;
  // Every binding key is normalised the same way as the exposed ports, so "80" and "80/tcp" fill
  // one entry. An empty HostIP is allowed; any other value must parse as IPv4 or IPv6.
  for (const auto& [p, list] : in.PortBindings) {
    auto port = NormalizePort(p);
    if (!port) return port.error();
    auto& out = bindings[*port];
    for (const auto& b : list) {
      if (!b.HostIP.empty() && !ValidIP(b.HostIP)) {
        return base::Errorf("invalid IP address: %s", b.HostIP);
      }
      out.push_back(b);
    }
  }

  docker::Config config;
  config.Image = in.Image;
  config.WorkingDir = in.WorkingDir;
  config.Env = in.Env;
  config.ExposedPorts = exposed;
  config.Tty = in.AllocatePTY;
  if (!in.Cmd.empty()) config.Cmd = in.Cmd;
  if (!in.Entrypoint.empty()) config.Entrypoint = in.Entrypoint;

  std::vector<docker::Mount> mounts;
  for (const auto& [volume, target] : in.Mounts) {
    mounts.push_back({.Type = "volume", .Source = volume, .Target = target});
  }

  std::optional<docker::Platform> platform;
  // A platform is sent only when the engine supports the field, so on older engines an unparsable
  // platform is never rejected.
  if (!in.Platform.empty() && SupportsPlatform(ctx, *cli_)) {
    auto parsed = parsePlatform(in.Platform);
    if (!parsed) return parsed.error();
    platform = *parsed;
  }

  docker::HostConfig host;
  host.CapAdd = cap_add;
  host.CapDrop = cap_drop;
  host.Binds = in.Binds;
  host.Mounts = mounts;
  host.NetworkMode = in.NetworkMode;
  host.Privileged = in.Privileged;
  host.UsernsMode = in.UsernsMode;
  host.PortBindings = bindings;
  host.AutoRemove = in.AutoRemove;

  // The options are applied after the defaults are filled in, so anything they merge in replaces
  // the values built from the input.
  if (base::Error err = applyContainerOptions(ctx, &config, &host)) return err;

  std::optional<docker::NetworkingConfig> networking;
  if (IsUserDefinedNetwork(host.NetworkMode) && !in.NetworkAliases.empty()) {
    networking.emplace();
    networking->EndpointsConfig[in.NetworkMode].Aliases = in.NetworkAliases;
  }

  // A null pointer tells the engine there is no networking config or platform.
  auto created = cli_->ContainerCreate(ctx, config, host, networking ? &*networking : nullptr,
                                       platform ? &*platform : nullptr, in.Name);
  if (!created) return base::Errorf("failed to create container: '%w'", created.error());
  log.Debugf("Created container name=%s id=%v from image %v (platform: %s)", in.Name, created->Id,
             in.Image, in.Platform);
  log.Debugf("ENV ==> %v", in.Env);
  id_ = created->Id;
  return {};
}

common::Executor containerReference::Start(bool attach_output) {
  return [this, attach_output](const base::Context& ctx) -> base::Error {
    const NewContainerInput& in = *input_;
    common::Logger(ctx).Infof("docker run image=%s platform=%s entrypoint=%+q cmd=%+q network=%+q",
                              in.Image, in.Platform, in.Entrypoint, in.Cmd, in.NetworkMode);
    if (common::Dryrun(ctx)) return {};
    std::vector<common::Executor> steps{
        [this](const base::Context& c) { return connect(c); },
        [this](const base::Context& c) { return find(c); },
    };
    // Attaching comes before starting so no early output is lost. Waiting is added only for an
    // attached start, which then blocks until the container stops.
    if (attach_output) steps.push_back([this](const base::Context& c) { return attach(c); });
    steps.push_back([this](const base::Context& c) { return start(c); });
    if (attach_output) steps.push_back([this](const base::Context& c) { return wait(c); });
    steps.push_back([this](const base::Context& c) -> base::Error {
      // A container that runs as root needs no command to say so: two execs less per start.
      if (config_user_ && IsRootUser(*config_user_)) {
        uid_ = gid_ = 0;
        return {};
      }
      // A failed read leaves the previous id unchanged and the start still succeeds.
      if (auto uid = readId(c, "-u")) uid_ = *uid;
      if (auto gid = readId(c, "-g")) gid_ = *gid;
      return {};
    });
    steps.push_back([this](const base::Context& c) -> base::Error {
      fixOwnership(c, input_->WorkingDir);
      return {};
    });
    return common::NewPipelineExecutor(std::move(steps))(ctx);
  };
}

base::Error containerReference::attach(const base::Context& ctx) {
  // Any earlier copy is stopped first, so at most one copier runs.
  stopAttached();
  auto conn = cli_->ContainerAttach(ctx, id_, {.Stream = true, .Stdout = true, .Stderr = true});
  if (!conn) return base::Errorf("failed to attach to container: %w", conn.error());
  (*conn)->DetachContext();
  auto a = std::make_unique<Attached>();
  a->conn = std::move(*conn);
  a->done = std::make_shared<DoneSignal>();
  bool raw = RawOutput(input_->AllocatePTY);
  WriterPtr out = input_->Stdout ? input_->Stdout : docker::NewFdWriter(1);
  WriterPtr err = input_->Stderr ? input_->Stderr : docker::NewFdWriter(2);
  auto log = common::Logger(ctx);
  // The thread gets its own copies of the writers, the logger and the shared signal. Only the
  // connection is borrowed, through its raw pointer.
  a->copier = std::jthread([conn = a->conn.get(), done = a->done, raw, out, err, log] {
    base::Error copy_err =
        raw ? docker::RawCopy(conn, out.get()) : docker::StdCopy(conn, out.get(), err.get());
    common::FlushWriter(out);
    common::FlushWriter(err);
    if (copy_err) log.Error(copy_err.message());
    // Notifying after the flushes means that once `wait` sees the signal, all of the output has
    // reached the writers.
    done->Notify();
  });
  attached_ = std::move(a);
  return {};
}

base::Error containerReference::start(const base::Context& ctx) {
  auto log = common::Logger(ctx);
  log.Debugf("Starting container: %v", id_);
  if (base::Error err = cli_->ContainerStart(ctx, id_)) {
    return base::Errorf("failed to start container: %w", err);
  }
  log.Debugf("Started container: %v", id_);
  return {};
}

base::Error containerReference::wait(const base::Context& ctx) {
  auto log = common::Logger(ctx);
  // With "not-running", the engine answers once the container has stopped, even if it had already
  // stopped before the call.
  auto status = cli_->ContainerWait(ctx, id_, "not-running");
  if (!status) return base::Errorf("failed to wait for container: %w", status.error());
  log.Debugf("Return status: %v", status->StatusCode);
  if (attached_) {
    // Output may still be in flight after the exit, so the copy gets up to kDockerDrainTimeout to
    // finish.
    if (attached_->done->WaitFor(kDockerDrainTimeout)) {
      attached_.reset();  // the copy has ended: joins at once
    } else {
      log.Warnf("Timed out draining container output");
      // The copy keeps its connection until the next attach, Remove or Close ends it.
    }
  }
  // Any non-zero exit code, such as 1 or 137, becomes an ExitCodeError carrying that code, after
  // the output has been drained or the drain has timed out.
  if (status->StatusCode != 0) return ExitCodeError(static_cast<int>(status->StatusCode));
  return {};
}

// Runs `id -u` or `id -g` through an exec and reads its standard output; the standard error output
// is captured separately and ignored.
std::optional<int> containerReference::readId(const base::Context& ctx, const char* flag) {
  docker::ExecConfig config;
  config.Cmd = {"id", flag};
  config.AttachStdout = true;
  config.AttachStderr = true;
  auto exec_id = cli_->ContainerExecCreate(ctx, id_, config);
  if (!exec_id) return std::nullopt;
  auto conn = cli_->ContainerExecAttach(ctx, *exec_id, /*tty=*/false);
  if (!conn) return std::nullopt;
  // The first line of the command's standard output: a small capture, cut off at 4 KiB.
  struct Capture : common::Writer {
    std::string text;
    base::Result<size_t> Write(std::string_view b) override {
      // Going past 4 KiB makes the writer fail, and the copy's result is ignored, so parsing runs
      // on whatever text came before the limit.
      if (text.size() + b.size() > 4096) return base::Fail(base::Error::New("too much output"));
      text.append(b);
      return b.size();
    }
  } out, discard;
  (void)docker::StdCopy(conn->get(), &out, &discard);
  size_t i = 0;
  while (i < out.text.size() && !std::isdigit(static_cast<unsigned char>(out.text[i]))) ++i;
  size_t j = i;
  while (j < out.text.size() && std::isdigit(static_cast<unsigned char>(out.text[j]))) ++j;
  // The first run of digits must be followed by a newline and be at most ten digits long. "1001\n"
  // gives 1001, "1001" without a newline gives nullopt, and "x 42\n" gives 42.
  if (i == j || j >= out.text.size() || out.text[j] != '\n' || j - i > 10) return std::nullopt;
  long long v = std::stoll(out.text.substr(i, j - i));
  // Ten digits can exceed an int, so values such as "4294967295" are rejected rather than wrapped.
  if (v > INT32_MAX) return std::nullopt;
  return static_cast<int>(v);
}

// --- Networks, environment, removal ---------------------------------------------------------

common::Executor containerReference::ConnectToNetwork(std::string network) {
  return [this, network = std::move(network)](const base::Context& ctx) -> base::Error {
    common::Logger(ctx).Debugf("docker network connect %s %s", network, input_->Name);
    if (common::Dryrun(ctx)) return {};
    if (base::Error err = connect(ctx)) return err;
    docker::EndpointSettings endpoint;
    endpoint.Aliases = input_->NetworkAliases;
    // The container is joined by its input name, not by its id, so the executor does not need
    // `find` to have run.
    return cli_->NetworkConnect(ctx, network, input_->Name, &endpoint);
  };
}

common::Executor containerReference::UpdateFromEnv(std::string src_path, EnvMap* env) {
  // The parse executor is built at once, while the dry-run check is made only when the returned
  // executor runs.
  common::Executor parse = ParseEnvFile(this, std::move(src_path), env);
  return [parse](const base::Context& ctx) -> base::Error {
    if (common::Dryrun(ctx)) return {};
    return parse(ctx);
  };
}

common::Executor containerReference::UpdateFromImageEnv(EnvMap* env) {
  return [this, env](const base::Context& ctx) -> base::Error {
    if (common::Dryrun(ctx)) return {};
    auto log = common::Logger(ctx);
    // Normally an earlier Create or Start has connected; connecting here instead of failing
    // keeps a misordered call from dereferencing nothing.
    if (base::Error err = connect(ctx)) return err;
    auto inspect = cli_->ImageInspectWithRaw(ctx, input_->Image);
    if (!inspect) {
      log.Error(inspect.error().message());
      return base::Errorf("inspect image: %w", inspect.error());
    }
    // An image without a config adds nothing to `env`.
    if (!inspect->Config) return {};
    auto image_env = base::dotenv::Parse(base::Join(inspect->Config->Env, "\n"));
    if (!image_env) {
      log.Error(image_env.error().message());
      return base::Errorf("unmarshal image env: %w", image_env.error());
    }
    for (const auto& [name, value] : *image_env) {
      std::string& current = (*env)[name];
      // The image's PATH goes after the existing value: "/a" plus "/usr/bin" gives "/a:/usr/bin".
      // Other variables only fill names that are unset or empty, so values already in `env` win.
      if (name == "PATH") {
        current = current.empty() ? value : current + ":" + value;
      } else if (current.empty()) {
        current = value;
      }
    }
    return {};
  };
}

std::pair<WriterPtr, WriterPtr> containerReference::ReplaceLogWriter(WriterPtr stdout_writer,
                                                                     WriterPtr stderr_writer) {
  // The writers are read only by a later `attach`, so a stream that is already attached keeps
  // writing to the old ones.
  std::pair<WriterPtr, WriterPtr> previous{input_->Stdout, input_->Stderr};
  input_->Stdout = std::move(stdout_writer);
  input_->Stderr = std::move(stderr_writer);
  return previous;
}

common::Executor containerReference::Remove() {
  return [this](const base::Context& ctx) -> base::Error {
    if (common::Dryrun(ctx)) return {};
    base::Error err = connect(ctx);
    // The first error is kept, whether from connecting, from a cancelled context or from `find`.
    // The removal still runs after any of them.
    if (!err) err = ctx.Err();
    if (!err) err = find(ctx);
    if (base::Error rm = remove(ctx); rm && !err) err = rm;
    return err;
  };
}

base::Error containerReference::remove(const base::Context& ctx) {
  stopAttached();
  // Without an id or a client there is nothing to remove, but the attached copy has already been
  // stopped.
  if (id_.empty() || !cli_) return {};
  auto log = common::Logger(ctx);
  base::Error err =
      cli_->ContainerRemove(ctx, id_, {.RemoveVolumes = true, .RemoveLinks = false, .Force = true});
  if (err) log.Error(base::Errorf("failed to remove container: %w", err).message());
  log.Debugf("Removed container: %v", id_);
  // The id is cleared even when removal failed, which is only logged, so a later `create` makes a
  // new container.
  id_.clear();
  return {};
}

common::Executor containerReference::Close() {
  return [this](const base::Context&) -> base::Error {
    // The copy is stopped before the client closes, so its connection ends first.
    stopAttached();
    if (!cli_) return {};
    base::Error err = cli_->Close();
    // Dropping the client lets a later `connect` open a new one.
    cli_.reset();
    if (err) return base::Errorf("failed to close client: %w", err);
    return {};
  };
}

}  // namespace jix::container
