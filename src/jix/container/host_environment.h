// The host backend: a job whose runs-on label selects the runner's own machine runs its steps
// as ordinary processes there. A private scratch tree stands in for the container's file
// system; each command runs in a process group of its own (optionally on a pseudo-terminal),
// so cancelling a step kills everything it started, and what a step leaves running in the
// background (a server for later steps) is killed when the environment is removed; and
// removal deletes the scratch tree under time limits, so that a stuck file system cannot
// hold a job open.
//
// Thread safety: as every environment, one job drives it one operation at a time. Background
// tasks started by Exec and Remove own what they touch.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "jix/container/container.h"

namespace jix::container {

// Time limits of HostEnvironment::Remove.
inline constexpr base::Duration kHostCleanupTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kHostRemoveTimeout = std::chrono::seconds(30);
// How long a command's output is still read after it was cancelled (or has ended) before the
// rest is cut off, so that a descendant holding the output open cannot hold the job.
inline constexpr base::Duration kHostOutputWait = std::chrono::seconds(10);
// How often the runner writes 0x04 to the terminal of a command on a pseudo-terminal.
inline constexpr base::Duration kHostPtyKeepAlive = std::chrono::seconds(1);

// How many finished steps' processes are kept before those whose group has emptied are let go.
inline constexpr size_t kHostGroupPruneThreshold = 64;

// How Remove deletes trees; the defaults are the production behaviour.
struct HostRemoval {
  base::Duration CleanupTimeout = kHostCleanupTimeout;
  base::Duration RemoveTimeout = kHostRemoveTimeout;
  // Deletes a tree; a path that does not exist is a success. Empty: RemoveAll (fs_util.h).
  std::function<base::Error(const std::string& path)> RemoveTree;
};

class HostEnvironment : public ExecutionsEnvironment {
 public:
  std::string Path;               // stands for the job's working directory; commands run here
  std::string TmpDir;             // the runner context's "temp"
  std::string ToolCache;          // the runner context's "tool_cache"
  std::string Workdir;            // the job's working directory as the engine names it
  bool CleanWorkdir = false;      // Remove deletes Workdir too
  std::string JixPath;            // the runner's per-job files
  std::function<void()> CleanUp;  // run first by Remove; may be empty
  WriterPtr StdOut;               // both output streams of every command
  bool AllocatePTY = false;       // run commands on a pseudo-terminal
  HostRemoval Removal;

  // Nothing to create, start, pull, connect or close on the host: these succeed at once.
  common::Executor Create(std::vector<std::string> cap_add,
                          std::vector<std::string> cap_drop) override;
  common::Executor Start(bool attach) override;
  common::Executor Pull(bool force_pull) override;
  common::Executor ConnectToNetwork(std::string network) override;
  common::Executor Close() override;
  common::Executor UpdateFromImageEnv(EnvMap* env) override;

  common::Executor Copy(std::string dest_path, std::vector<FileEntry> files) override;
  // Copies the tree at `src_path` into `dest_path`. "dir" copies the directory itself (as
  // dest_path/dir), "dir/." only its contents.
  common::Executor CopyDir(std::string dest_path, std::string src_path,
                           bool use_gitignore) override;
  // Replaces `dest_path` with the regular files of the stream (links become empty files).
  base::Error CopyTarStream(const base::Context& ctx, const std::string& dest_path,
                            Reader* tar_stream) override;
  // The archive is built in memory: for small files and trees only.
  base::Result<std::unique_ptr<ReadCloser>> GetContainerArchive(
      const base::Context& ctx, const std::string& src_path) override;
  common::Executor UpdateFromEnv(std::string src_path, EnvMap* env) override;

  // Runs the command as the runner's own user (`user` is ignored), found through the PATH of
  // `env`, with `env` as its whole environment. A failure while the context is cancelled is
  // "this step has been cancelled: %w".
  common::Executor Exec(std::vector<std::string> command, EnvMap env, std::string user,
                        std::string workdir) override;
  // Exec; the command-line text matters only on platforms that start programs from one.
  common::Executor ExecWithCmdLine(std::vector<std::string> command, std::string cmdline,
                                   EnvMap env, std::string user, std::string workdir);

  // Deletes the scratch state (and Workdir with CleanWorkdir) within its time limits; a time
  // limit passing is logged, not returned.
  common::Executor Remove() override;
  // Both streams of a host command go to one writer: sets StdOut to `stdout_writer` and
  // returns the previous StdOut twice.
  std::pair<WriterPtr, WriterPtr> ReplaceLogWriter(WriterPtr stdout_writer,
                                                   WriterPtr stderr_writer) override;

  std::string ToContainerPath(const std::string& path) const override;
  std::string GetJixPath() const override { return JixPath; }
  std::string GetPathVariableName() const override { return "PATH"; }
  // The runner's own PATH ("" when unset).
  std::string DefaultPathVariable() const override;
  std::string JoinPathVariable(const std::vector<std::string>& paths) const override;
  RunnerContext GetRunnerContext(const base::Context& ctx) override;
  bool IsEnvironmentCaseInsensitive() const override { return false; }

 private:
  base::Error exec(const base::Context& ctx, const std::vector<std::string>& command,
                   const EnvMap& env, const std::string& workdir);
  base::Error remove(const base::Context& ctx);
  // Keeps a finished step's process so that Remove can kill what it left in its group.
  void keepGroup(base::process::Process proc);
  // Kills the groups of every kept process and reaps them; returns the failures.
  std::vector<base::Error> killGroups(const base::log::Entry& log);

  // The processes of finished steps, unreaped (base::process::Options::defer_reap): a server
  // a step starts in the background keeps running for later steps, and its group's id
  // cannot be handed to anyone else before Remove kills it. Destroying them kills them too.
  std::vector<base::process::Process> groups_;
};

// The runner build's operating system and architecture as the host's runner context shows
// them ("linux"; "amd64", "arm64", "X86", ...).
std::string HostRunnerOS();
std::string HostRunnerArch();

}  // namespace jix::container
