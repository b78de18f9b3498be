// Git operations of the engine: the clone executor that keeps per-reference cache directories
// of action and workflow repositories up to date, the lock that serialises everything touching
// one such directory, and read-only queries on a working copy (its commit, its ref, the
// owner/name slug of its remote).
//
// Everything runs the git command-line client as a child process with an argument vector and a
// clean environment: no shell, no user or system git configuration, no terminal prompts. A
// token is handed to git through environment-only configuration as an HTTP basic-auth header,
// so it never shows in a process's arguments, a URL, a log line or an error message.
//
// Thread safety: all functions may be called from any thread. Operations on one cache
// directory are serialised by its clone lock; the working-copy queries share one process-wide
// lock, so at most one of them runs at a time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "jix/common/executor.h"

namespace jix::common::git {

// What the clone executor fetches and where it puts it.
struct NewGitCloneExecutorInput {
  std::string URL;
  std::string Ref;           // a branch, a tag or a full commit hash
  std::string Dir;           // the cache directory the working copy lives in
  std::string Token;         // may be empty; sent as HTTP basic auth with the user name "token"
  bool OfflineMode = false;  // reuse an existing clone without contacting the remote
  int Depth = 0;             // > 0 asks for a shallow clone of that depth
  bool InsecureSkipTLS = false;
};

// The error of a ref that is an abbreviated commit hash: "short SHA references are not
// supported". Compare with base::Is.
const base::Error& ErrShortRef();
// The error returned when a path is not inside a working copy.
const base::Error& ErrRepositoryNotExists();

// Detail carried by a clone error that names a commit (see NewError): for ErrShortRef it is the
// full hash the abbreviated ref stands for. Find it with base::As<git::Error>(err).
class Error : public base::ErrorDetail {
 public:
  explicit Error(std::string commit) : commit_(std::move(commit)) {}
  const std::string& Commit() const { return commit_; }

 private:
  std::string commit_;
};

// An error with `cause`'s message that wraps `cause` and carries `commit`.
base::Error NewError(base::Error cause, std::string commit);

// Holds one cache directory's clone lock; unlocks when destroyed (or by unlock()).
using CloneLock = std::unique_lock<std::timed_mutex>;

// Locks the clone lock of `dir` (created on first use, kept for the life of the process).
// Paths that differ only lexically ("a/b/", "a/./b") share one lock. Waiting ends with the
// context's error when `ctx` ends first.
base::Result<CloneLock> AcquireCloneLock(const base::Context& ctx, const std::string& dir);

// An executor that makes `input.Dir` a working copy of `input.URL` checked out exactly at
// `input.Ref`: it clones when there is no usable clone, otherwise fetches (unless offline), then
// checks out and hard-resets to the ref's commit. It holds the directory's clone lock
// throughout. An abbreviated commit hash as ref fails with an error wrapping ErrShortRef whose
// git::Error detail carries the full hash.
Executor NewGitCloneExecutor(NewGitCloneExecutorInput input);

// The outcome of CloneIfRequired.
struct ClonedRepository {
  std::string Dir;
  bool Reused = false;  // an existing clone with the requested origin was kept
};

// Keeps the clone in `input.Dir` when its origin is `input.URL`; otherwise removes it and
// clones afresh (shallow when input.Depth > 0, trying `ref_name`'s branch, then the tag, then a
// full clone). REQUIRES: the caller holds the directory's clone lock.
base::Result<ClonedRepository> CloneIfRequired(const base::Context& ctx,
                                               const std::string& ref_name,
                                               const base::log::Entry& logger,
                                               const NewGitCloneExecutorInput& input);

// The commit checked out in a working copy.
struct Revision {
  std::string short_hash;  // the first 7 hexadecimal digits
  std::string full_hash;   // 40 lower-case hexadecimal digits
};

// The HEAD commit of the working copy containing `path` (parent directories are searched).
base::Result<Revision> FindGitRevision(const base::Context& ctx, const std::string& path);

// The full name of a tag (preferred) or branch that points at HEAD of the working copy
// containing `path`, e.g. "refs/tags/v1" or "refs/heads/main".
base::Result<std::string> FindGitRef(const base::Context& ctx, const std::string& path);

// The owner/name slug of the first URL of remote `remote_name` ("origin" when empty) of the
// working copy containing `path`, read as described by findGitSlug.
base::Result<std::string> FindGithubRepo(const base::Context& ctx, const std::string& path,
                                         const std::string& instance,
                                         const std::string& remote_name);

// The host of the public action repositories.
inline constexpr std::string_view kPublicActionHost = "github.com";

// What findGitSlug read from a remote URL.
struct GitSlug {
  std::string provider;  // "CodeCommit", "GitHub", "GitHubEnterprise" or empty
  std::string slug;      // owner/name, a repository name, or the URL itself when unknown
};

// Reads the provider and owner/name slug from a remote URL in HTTPS or SSH form, for the
// public action host, AWS CodeCommit or the forge instance `instance` (a host, optionally with
// a port or path). A URL of none of them comes back unchanged as the slug.
GitSlug findGitSlug(std::string_view url, std::string_view instance);

}  // namespace jix::common::git
