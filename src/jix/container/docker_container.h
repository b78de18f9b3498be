// The Docker backend of the execution environment: a job container, service container or
// container action driven through the runner's own Docker Engine API client. Commands run as
// exec instances whose output streams into the job log as it arrives; files move in and out
// as tar archives owned by the container's default user; removal deletes the container with
// its anonymous volumes.
//
// A cancelled command is stopped in the container (SIGTERM, then SIGKILL, to its session),
// so it never runs on beside later steps (docker_exec_stop.cpp).
//
// Most operations look the container up by name first, so an environment made for a
// container that already exists works without Create, and one whose container vanished
// reports "container "NAME" does not exist; cannot ...".
//
// Thread safety: one job drives an environment, one operation at a time (see container.h).
// The output copies of an attached start and of each exec run on threads the environment
// starts and joins itself.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "jix/container/container.h"
#include "jix/container/docker_client.h"
#include "jix/container/docker_types.h"

namespace jix::container {

// How long the output of an attached start, or of an exec after its cancellation, is still
// drained before the operation goes on without it.
inline constexpr base::Duration kDockerDrainTimeout = std::chrono::seconds(2);

// A one-shot signal that a background task has finished.
class DoneSignal {
 public:
  void Notify();
  // True when notified within `timeout`.
  bool WaitFor(base::Duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

class containerReference : public LinuxContainerEnvironmentExtensions {
 public:
  explicit containerReference(std::shared_ptr<NewContainerInput> input);
  ~containerReference() override;
  containerReference(const containerReference&) = delete;
  containerReference& operator=(const containerReference&) = delete;

  common::Executor Close() override;
  common::Executor ConnectToNetwork(std::string network) override;
  common::Executor Copy(std::string dest_path, std::vector<FileEntry> files) override;
  common::Executor CopyDir(std::string dest_path, std::string src_path,
                           bool use_gitignore) override;
  base::Error CopyTarStream(const base::Context& ctx, const std::string& dest_path,
                            Reader* tar_stream) override;
  common::Executor Create(std::vector<std::string> cap_add,
                          std::vector<std::string> cap_drop) override;
  common::Executor Exec(std::vector<std::string> command, EnvMap env, std::string user,
                        std::string workdir) override;
  // The stream reads as it arrives from the engine; the caller closes it.
  base::Result<std::unique_ptr<ReadCloser>> GetContainerArchive(
      const base::Context& ctx, const std::string& src_path) override;
  common::Executor Pull(bool force_pull) override;
  common::Executor Remove() override;
  std::pair<WriterPtr, WriterPtr> ReplaceLogWriter(WriterPtr stdout_writer,
                                                   WriterPtr stderr_writer) override;
  common::Executor Start(bool attach) override;
  common::Executor UpdateFromEnv(std::string src_path, EnvMap* env) override;
  common::Executor UpdateFromImageEnv(EnvMap* env) override;

  // What the environment knows of its container; for the run context and tests.
  const std::string& id() const { return id_; }
  int UID() const { return uid_; }
  int GID() const { return gid_; }
  const NewContainerInput& input() const { return *input_; }

 protected:
  std::string RunnerArchitecture(const base::Context& ctx) override;

 private:
  struct Attached;

  // Common steps.
  base::Error connect(const base::Context& ctx);
  base::Error find(const base::Context& ctx);
  void fixOwnership(const base::Context& ctx, const std::string& path);
  base::Error missing(const std::string& what) const;

  base::Error create(const base::Context& ctx, const std::vector<std::string>& cap_add,
                     const std::vector<std::string>& cap_drop);
  // The place where the docker-run options of the input are merged into the configurations
  // and the allowed-volume policy strips binds and mounts. Until the options parser is wired
  // in, the configurations pass unchanged.
  base::Error applyContainerOptions(const base::Context& ctx, docker::Config* config,
                                    docker::HostConfig* host_config);
  base::Error attach(const base::Context& ctx);
  base::Error start(const base::Context& ctx);
  base::Error wait(const base::Context& ctx);
  // Reads the numeric id that `id <flag>` prints; nullopt on any failure.
  std::optional<int> readId(const base::Context& ctx, const char* flag);
  base::Error exec(const base::Context& ctx, const std::vector<std::string>& command,
                   const EnvMap& env, const std::string& user, const std::string& workdir);
  base::Error waitForCommand(const base::Context& ctx, docker::Conn* conn,
                             const std::string& exec_id);
  // Signals the session of a running exec's command and everything in it: SIGTERM, then
  // SIGKILL after a short grace. Failures are logged; the command may then still run.
  void stopExec(const base::Context& ctx, const std::string& exec_id);
  // One run of the stopping script in the container (docker_exec_stop.cpp).
  struct StopRound {
    int exit_code = 0;
    std::vector<std::string> sids;  // the sessions it signalled
    std::string output;
  };
  base::Result<StopRound> signalSessions(const base::Context& ctx, const char* sig,
                                         const std::vector<std::string>& sids);
  base::Error copyEntries(const base::Context& ctx, const std::string& dest,
                          const std::vector<FileEntry>& files);
  base::Error copyDir(const base::Context& ctx, const std::string& dest, const std::string& src,
                      bool use_gitignore);
  base::Error remove(const base::Context& ctx);
  // Ends an earlier attached output copy that is still running.
  void stopAttached();

  std::unique_ptr<docker::Client> cli_;
  std::string id_;
  std::shared_ptr<NewContainerInput> input_;
  int uid_ = 0;
  int gid_ = 0;
  // The container's configured user, once an inspection told it.
  std::optional<std::string> config_user_;
  std::unique_ptr<Attached> attached_;
};

// The id that container `container_id` knows the exec'd process `host_pid` (an exec
// inspection's Pid) by, when the runner sees the engine's processes in /proc and that process
// belongs to the container and leads its session; nullopt otherwise.
std::optional<int> ExecProcessInContainer(int host_pid, const std::string& container_id);

// The command that signals sessions of a container from inside it: `sig` is a signal name
// ("TERM", "KILL"), `sids` the session ids; with none it signals the sessions of the commands
// that the engine started directly, other than the container's first process. It prints the
// ids it signalled and exits 3 when there were none. Needs a POSIX shell in the image.
std::vector<std::string> StopSessionsCommand(const std::string& sig,
                                             const std::vector<std::string>& sids);

// Whether a container's configured user ("" is the image's default, root) is root with group
// root.
bool IsRootUser(std::string_view user);

// The Docker environment for `input`, which it keeps for its whole life.
std::unique_ptr<ExecutionsEnvironment> NewContainer(std::shared_ptr<NewContainerInput> input);

}  // namespace jix::container
