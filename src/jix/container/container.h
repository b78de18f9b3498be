// Execution environments: where the commands of a job run. The job engine reaches a Docker
// container and the runner's own machine through the same two interfaces, so no step, action
// or workflow command knows which one it talks to.
//
// Most operations return an Executor that does nothing until it is run; CopyTarStream and
// GetContainerArchive work at once, and ReplaceLogWriter is a plain swap. The usual order for
// a job environment is Pull, Create, Start, then any number of copies, Exec, UpdateFromEnv,
// UpdateFromImageEnv, GetContainerArchive and ReplaceLogWriter, and finally Remove and Close.
//
// Thread safety: an environment belongs to one job and is driven by one executor chain, one
// operation at a time; implementations do not lock their own fields. An environment must
// outlive the executors it returns, and an environment map handed to UpdateFromEnv or
// UpdateFromImageEnv must outlive the executor as well.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jix/common/executor.h"
#include "jix/common/line_writer.h"
#include "jix/filecollector/file_collector.h"

namespace jix::container {

// Environment variables of a command or of a job: name → value.
using EnvMap = std::map<std::string, std::string>;

// The entries of the `runner` expression context ("os", "arch", "temp", "tool_cache").
using RunnerContext = std::map<std::string, nlohmann::json>;

// Where the output of commands goes; nullptr means the runner process's own stream.
using WriterPtr = std::shared_ptr<common::Writer>;

// Tar streams moved in and out of an environment.
using Reader = filecollector::Reader;
using ReadCloser = filecollector::ReadCloser;

// One file for Copy.
struct FileEntry {
  std::string Name;  // relative to the destination directory; may hold "/"
  int64_t Mode = 0;  // permission bits, such as 0644
  std::string Body;  // the whole content
};

// The exit status of a finished process or container that did not succeed: an error of kind
// kExitCode whose status() is `code` and whose message is
// "Process completed with exit code <code>." The job engine shows that message as the step's
// failure. A process ended by a signal has the code -1.
base::Error ExitCodeError(int code);
// The code of the first ExitCodeError in err's chain, or nullopt.
std::optional<int> ExitCodeOf(const base::Error& err);

// The life and the commands of an environment.
class Container {
 public:
  virtual ~Container() = default;

  // Releases the connection to the engine; the environment itself stays.
  virtual common::Executor Close() = 0;
  // Attaches the environment to one more network under its aliases.
  virtual common::Executor ConnectToNetwork(std::string network) = 0;
  // Writes each entry's body as a file at `dest_path` joined with the entry's name.
  virtual common::Executor Copy(std::string dest_path, std::vector<FileEntry> files) = 0;
  // Copies the tree at `src_path` on the runner's machine into `dest_path`, skipping what the
  // source's ignore files exclude when `use_gitignore` is set.
  virtual common::Executor CopyDir(std::string dest_path, std::string src_path,
                                   bool use_gitignore) = 0;
  // Unpacks `tar_stream` into `dest_path`, at once.
  virtual base::Error CopyTarStream(const base::Context& ctx, const std::string& dest_path,
                                    Reader* tar_stream) = 0;
  // Creates the environment with the given capabilities added and dropped.
  virtual common::Executor Create(std::vector<std::string> cap_add,
                                  std::vector<std::string> cap_drop) = 0;
  // Runs one command (`command[0]` is the program) to its end; a non-zero exit status is an
  // ExitCodeError. An empty user means the environment's default user; an empty or relative
  // working directory is taken from the environment's working directory.
  virtual common::Executor Exec(std::vector<std::string> command, EnvMap env, std::string user,
                                std::string workdir) = 0;
  // Reads a file or a directory out of the environment as a tar stream, at once. The caller
  // closes the stream.
  virtual base::Result<std::unique_ptr<ReadCloser>> GetContainerArchive(
      const base::Context& ctx, const std::string& src_path) = 0;
  // Makes the environment's image present (again, when `force_pull`).
  virtual common::Executor Pull(bool force_pull) = 0;
  // Deletes the environment and its scratch state.
  virtual common::Executor Remove() = 0;
  // Makes later commands write to the given streams; returns the previous pair. Output copies
  // already running keep the streams they started with.
  virtual std::pair<WriterPtr, WriterPtr> ReplaceLogWriter(WriterPtr stdout_writer,
                                                           WriterPtr stderr_writer) = 0;
  // Starts the environment; with `attach` follows its output and waits for it to end.
  virtual common::Executor Start(bool attach) = 0;
  // Reads the environment file at `src_path` inside the environment into `*env`.
  virtual common::Executor UpdateFromEnv(std::string src_path, EnvMap* env) = 0;
  // Puts the variables the image declares into `*env`.
  virtual common::Executor UpdateFromImageEnv(EnvMap* env) = 0;
};

// A Container with the path and variable conventions of the place it runs commands in.
class ExecutionsEnvironment : public Container {
 public:
  // The same place as `path` on the runner's machine, as seen inside the environment.
  virtual std::string ToContainerPath(const std::string& path) const = 0;
  // The directory inside the environment holding the runner's per-job files (event payload,
  // environment files, scripts).
  virtual std::string GetJixPath() const = 0;
  // The name of the program search-path variable.
  virtual std::string GetPathVariableName() const = 0;
  // The search path to assume when the job sets none.
  virtual std::string DefaultPathVariable() const = 0;
  // One search-path value of the given directories, in order.
  virtual std::string JoinPathVariable(const std::vector<std::string>& paths) const = 0;
  // The entries of the `runner` expression context.
  virtual RunnerContext GetRunnerContext(const base::Context& ctx) = 0;
  // Whether variable names compare without regard to case.
  virtual bool IsEnvironmentCaseInsensitive() const = 0;
};

// A container port as the engine names it: number "/" protocol ("8080/tcp").
using Port = std::string;
// Publication of a container port on the Docker host.
struct PortBinding {
  std::string HostIP;    // empty: every address
  std::string HostPort;  // empty: a port the engine picks
};
using PortSet = std::set<Port>;
using PortMap = std::map<Port, std::vector<PortBinding>>;

// How to create a Docker environment. Filled by the run context and the action runner and
// shared with the environment for its whole life: ReplaceLogWriter changes Stdout and Stderr
// here.
struct NewContainerInput {
  std::string Image;     // reference to pull and to create the container from
  std::string Username;  // registry user for the pull; empty: the Docker client's credentials
  std::string Password;  // registry password or token for the pull
  std::vector<std::string> Entrypoint;  // empty keeps the image's
  std::vector<std::string> Cmd;         // empty keeps the image's
  // The container's working directory; also the base of relative Exec directories and the
  // target of ownership fixes.
  std::string WorkingDir;
  std::vector<std::string> Env;               // "NAME=value" at creation
  std::vector<std::string> Binds;             // "source:target" with optional ":options"
  std::map<std::string, std::string> Mounts;  // named volume → mount target
  std::string Name;                           // an existing container of this name is reused
  WriterPtr Stdout;                           // nullptr: the runner's standard output
  WriterPtr Stderr;                           // nullptr: the runner's standard error
  // "host", "bridge", "none", "container:" + id, or a network name.
  std::string NetworkMode;
  // Run privileged. Only then may Options ask for privilege or host access (see
  // options_policy.h).
  bool Privileged = false;
  std::string UsernsMode;
  std::string Platform;  // "os/arch" or "os/arch/variant"; empty: the engine's default
  // The operator's own further options in docker-run syntax (the configuration's container
  // options): trusted, and merged first.
  std::string ConfigOptions;
  // The workflow's further options in docker-run syntax (a job container's or a service's
  // `options`): untrusted, merged after ConfigOptions.
  std::string Options;
  std::vector<std::string> NetworkAliases;
  PortSet ExposedPorts;
  PortMap PortBindings;
  bool AutoRemove = false;
  // Glob patterns of host paths and volume names that may be mounted; empty: none may.
  std::vector<std::string> ValidVolumes;
  bool AllocatePTY = false;
};

// The conventions of Linux containers, for backends whose commands run in one.
class LinuxContainerEnvironmentExtensions : public ExecutionsEnvironment {
 public:
  // The path made absolute (from the runner's current directory) and cleaned; the empty
  // string, with an error in the process log, when the current directory cannot be had.
  std::string ToContainerPath(const std::string& path) const override;
  std::string GetJixPath() const override;           // "/var/run/jix"
  std::string GetPathVariableName() const override;  // "PATH"
  std::string DefaultPathVariable() const override;  // the usual Linux search path
  std::string JoinPathVariable(const std::vector<std::string>& paths) const override;
  // "os" = "Linux", "arch" = RunnerArchitecture(ctx), "temp" = "/tmp",
  // "tool_cache" = "/opt/hostedtoolcache".
  RunnerContext GetRunnerContext(const base::Context& ctx) override;
  bool IsEnvironmentCaseInsensitive() const override { return false; }

 protected:
  // The architecture of the machine the containers run on as the runner context shows it
  // ("X64", "X86", "ARM64" or the engine's own word); empty when it cannot be learned.
  virtual std::string RunnerArchitecture(const base::Context& ctx) = 0;
};

// `path` as a Linux container names the same place: made absolute from the runner's current
// directory and cleaned; "" (with an error in the process log) when the current directory
// cannot be had.
std::string LinuxContainerPath(const std::string& path);

// Paths and values the Linux conventions fix.
inline constexpr char kLinuxJixPath[] = "/var/run/jix";
inline constexpr char kLinuxDefaultPath[] =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr char kLinuxTempDir[] = "/tmp";
inline constexpr char kLinuxToolCache[] = "/opt/hostedtoolcache";

}  // namespace jix::container
