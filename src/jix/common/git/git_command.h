// Running the git command-line client for this folder's operations. Not for use elsewhere.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace jix::common::git::internal {

// How one git command runs.
struct GitCommand {
  // Working directory; empty keeps the runner's.
  std::string dir;
  // Sent to HTTP(S) remotes as basic auth with the user "token"; never placed in arguments.
  std::string token;
  bool insecure_skip_tls = false;
  // A working copy git is told to trust although another user owns it ("-c safe.directory"):
  // set only for read-only queries, never for commands that fetch or check out.
  std::string safe_directory;
  // Receives each line (split at "\n" and "\r") of the command's standard error as it comes,
  // for clone progress.
  std::function<void(std::string_view line)> on_stderr_line;
};

// Detail of the error of a git command that ran and failed: its exit status.
struct GitExit : base::ErrorDetail {
  explicit GitExit(int status) : code(status) {}
  int code;
};

// Runs `git <args>` to its end. Fails when git cannot be started, when `ctx` ends (the command's
// whole process group is killed; the error wraps the context's error) or when git exits with a
// non-zero status: "git <subcommand>: <git's error lines>" with a GitExit detail. The token never
// appears in an error. Returns the standard output.
base::Result<std::string> RunGit(const base::Context& ctx, const GitCommand& command,
                                 std::vector<std::string> args);

// The environment every git command gets (without the token's entries).
std::vector<std::string> BaseEnvironment();

// The environment entries that make git send `token` as HTTP basic auth.
std::vector<std::string> TokenEnvironment(const std::string& token);

// `text` with every occurrence of the token and of its encoded form replaced by "***".
std::string Redact(std::string text, const std::string& token);

// Locks `mu`, giving up with the context's error when `ctx` ends first.
base::Result<std::unique_lock<std::timed_mutex>> LockContext(const base::Context& ctx,
                                                             std::timed_mutex& mu);

// Runs `fn` with a context of its own that survives the end of `ctx` for a grace period, so a
// fetch that is nearly done when the job is cancelled completes and leaves the cache directory
// consistent, while a stuck one still ends soon after.
base::Error RunDetached(const base::Context& ctx,
                        const std::function<base::Error(const base::Context&)>& fn);

// The URLs of remote `name` in the repository whose git directory is found from `dir`
// (`git_dir` when set, else by searching `dir` and its parents). A missing remote is the error
// "remote not found"; a remote without URLs gives an empty list.
base::Result<std::vector<std::string>> RemoteURLs(const base::Context& ctx, const std::string& dir,
                                                  const std::string& git_dir,
                                                  const std::string& name,
                                                  const std::string& safe_directory = {});

// Resolves `revision` to a full commit hash (annotated tags are peeled); the error
// "reference not found" when it names nothing.
base::Result<std::string> ResolveRevision(const base::Context& ctx, const std::string& dir,
                                          const std::string& revision,
                                          const std::string& safe_directory = {});

// True when the full reference name `ref` (e.g. "refs/tags/v1") exists.
base::Result<bool> ReferenceExists(const base::Context& ctx, const std::string& dir,
                                   const std::string& ref);

}  // namespace jix::common::git::internal
