// The clone executor: make a cache directory a working copy of a remote at an exact ref.
//
// Reference layout of a cache directory. A full clone is an ordinary clone (remote-tracking
// branches under refs/remotes/origin/). A shallow clone holds one ref: a branch under
// refs/remotes/origin/<ref> (with a local branch of the same name checked out, as a clone has)
// or a tag under refs/tags/<ref>. Every fetch of a full clone also mirrors the remote's refs
// one to one ("+refs/*:refs/*"), so tags and branches resolve by their plain names.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/format.h"
#include "jix/common/context_values.h"
#include "jix/common/git/git.h"
#include "jix/common/git/git_command.h"

namespace jix::common::git {
namespace {

namespace fs = std::filesystem;
using internal::GitCommand;
using internal::RunGit;

constexpr const char* kMirrorRefSpec = "+refs/*:refs/*";
constexpr mode_t kCloneDirMode = 0755;

enum class RefKind { kTag, kBranch, kSha };

// A git command against the remote of `input` (token and TLS settings), run in `dir`.
GitCommand RemoteCommand(const NewGitCloneExecutorInput& input, std::string dir = {}) {
  GitCommand command;
  command.dir = std::move(dir);
  command.token = input.Token;
  command.insecure_skip_tls = input.InsecureSkipTLS;
  return command;
}

GitCommand LocalCommand(const std::string& dir) {
  GitCommand command;
  command.dir = dir;
  return command;
}

// Marks the name a tree gets while it is being removed: "." + its name + this + a number.
constexpr std::string_view kRemovingInfix = ".removing-";

// `dir` as an absolute path without a trailing separator.
fs::path CleanPath(const std::string& dir) {
  std::error_code ec;
  fs::path path = fs::absolute(dir, ec).lexically_normal();
  if (path.filename().empty() && path.has_parent_path()) path = path.parent_path();
  return path;
}

std::string RemovingPrefix(const fs::path& path) {
  return "." + path.filename().string() + std::string(kRemovingInfix);
}

// Removes a tree by renaming it aside first and deleting it under that name, so a process
// killed half-way leaves no half-deleted clone at `dir` for the next run to trip over.
base::Error RemoveTree(const std::string& dir) {
  static std::atomic<uint64_t> counter{0};
  std::error_code ec;
  fs::path path = CleanPath(dir);
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  fs::path aside = path.parent_path() / (RemovingPrefix(path) + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter.fetch_add(1)));
  fs::rename(path, aside, ec);
  if (ec) aside = path;  // a tree that cannot be moved is removed where it is
  fs::remove_all(aside, ec);
  if (ec) return base::Error::New(ec.message());
  return {};
}

// Deletes what a killed process left behind while removing a clone of `dir` (see RemoveTree).
// Nothing else uses those names; a failure only leaves the leftovers for a later run.
void RemoveLeftovers(const std::string& dir) {
  fs::path path = CleanPath(dir);
  std::string prefix = RemovingPrefix(path);
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.empty() || rest.find_first_not_of("0123456789-") != std::string_view::npos) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// The commit checked out in the clone at `dir`, read from its own git directory only.
base::Result<std::string> CheckedOutCommit(const base::Context& ctx, const std::string& dir) {
  auto out = RunGit(ctx, LocalCommand(dir),
                    {"--git-dir=" + (fs::path(dir) / ".git").string(), "rev-parse", "--verify",
                     "--quiet", "HEAD^{commit}"});
  if (!out) return base::Fail(out.error());
  return *out;
}

bool IsShallow(const std::string& dir) {
  std::error_code ec;
  auto size = fs::file_size(fs::path(dir) / ".git" / "shallow", ec);
  return !ec && size > 0;
}

// Outside input (workflow files) names the URL and the ref; neither may pass for an option of
// the git command line.
base::Error ValidateInput(const NewGitCloneExecutorInput& input) {
  if (input.URL.empty() || input.URL.starts_with("-")) {
    return base::Errorf("invalid repository URL %q", input.URL);
  }
  if (input.Ref.empty() || input.Ref.starts_with("-")) {
    return base::Errorf("invalid git ref %q", input.Ref);
  }
  if (input.Dir.empty()) return base::Error::New("no directory to clone into");
  return {};
}

// A clone of one ref at a depth, set up as `git clone --single-branch --no-tags --depth` would
// set it up: the fetch ref spec names only that ref.
base::Error ShallowClone(const base::Context& ctx, const NewGitCloneExecutorInput& input,
                         const std::string& source, const std::string& destination,
                         const std::function<void(std::string_view)>& progress) {
  std::error_code ec;
  std::string dir = fs::absolute(input.Dir, ec).string();
  if (ec) return base::Error::New(ec.message());
  if (auto out = RunGit(ctx, {}, {"init", "--quiet", "--", dir}); !out) return out.error();
  for (std::vector<std::string> setting : {
           std::vector<std::string>{"config", "remote.origin.url", input.URL},
           std::vector<std::string>{"config", "remote.origin.fetch",
                                    "+" + source + ":" + destination},
           std::vector<std::string>{"config", "remote.origin.tagOpt", "--no-tags"},
       }) {
    if (auto out = RunGit(ctx, LocalCommand(dir), setting); !out) return out.error();
  }
  GitCommand fetch = RemoteCommand(input, dir);
  fetch.on_stderr_line = progress;
  std::vector<std::string> args = {"fetch", "--depth=" + std::to_string(input.Depth), "--no-tags",
                                   progress ? "--progress" : "--quiet", "origin"};
  if (auto out = RunGit(ctx, fetch, std::move(args)); !out) return out.error();

  std::vector<std::string> checkout = {"checkout", "--quiet", "--force"};
  if (destination.starts_with("refs/remotes/origin/")) {
    checkout.insert(checkout.end(), {"-B", input.Ref, destination, "--"});
  } else {
    checkout.insert(checkout.end(), {"--detach", destination, "--"});
  }
  if (auto out = RunGit(ctx, LocalCommand(dir), std::move(checkout)); !out) return out.error();
  return {};
}

base::Error FullClone(const base::Context& ctx, const NewGitCloneExecutorInput& input,
                      const std::function<void(std::string_view)>& progress) {
  GitCommand clone = RemoteCommand(input);
  clone.on_stderr_line = progress;
  auto out = RunGit(ctx, clone,
                    {"clone", progress ? "--progress" : "--quiet", "--", input.URL, input.Dir});
  if (!out) return out.error();
  return {};
}

// Clones `input.URL` into `input.Dir`: with a depth, as a shallow clone of the ref's branch,
// else of its tag, else (or without a depth) as a full clone.
base::Error cloneAtDepth(const base::Context& ctx, const base::log::Entry& logger,
                         const NewGitCloneExecutorInput& input,
                         const std::function<void(std::string_view)>& progress) {
  if (input.Depth > 0) {
    const std::pair<std::string, std::string> attempts[] = {
        {"refs/heads/" + input.Ref, "refs/remotes/origin/" + input.Ref},
        {"refs/tags/" + input.Ref, "refs/tags/" + input.Ref},
    };
    for (const auto& [source, destination] : attempts) {
      base::Error err = ShallowClone(ctx, input, source, destination, progress);
      if (!err) return {};
      logger.Debugf("Shallow clone of %s as %s failed: %v", input.URL, source, err);
      if (auto rm = RemoveTree(input.Dir)) {
        return base::Errorf("remove partial clone %s: %w", input.Dir, rm);
      }
      if (ctx.Err()) return err;
    }
    logger.Debugf("Falling back to a full clone of %s for ref %q", input.URL, input.Ref);
  }
  base::Error err = FullClone(ctx, input, progress);
  // A clone killed by cancellation leaves a directory behind that would pass for a clone.
  if (err) RemoveTree(input.Dir);
  return err;
}

// The single ref spec a shallow clone is refreshed with, or none.
base::Result<std::optional<std::string>> shallowFetchRefSpec(const base::Context& ctx,
                                                             const std::string& dir,
                                                             const std::string& ref) {
  auto spec = [](const std::string& source, const std::string& destination) {
    return base::Sprintf("+%s:%s", source, destination);
  };
  std::string tag = "refs/tags/" + ref;
  auto has_tag = internal::ReferenceExists(ctx, dir, tag);
  if (!has_tag) return base::Fail(has_tag.error());
  if (*has_tag) return spec(tag, tag);
  std::string remote_branch = "refs/remotes/origin/" + ref;
  auto has_branch = internal::ReferenceExists(ctx, dir, remote_branch);
  if (!has_branch) return base::Fail(has_branch.error());
  if (*has_branch) return spec("refs/heads/" + ref, remote_branch);
  return std::nullopt;
}

// Brings the remote's refs in: every ref for a full clone, the one ref (at depth 1) for a
// shallow one.
base::Error Fetch(const base::Context& ctx, const NewGitCloneExecutorInput& input, bool shallow) {
  std::vector<std::string> args = {"fetch", "--quiet", "--force", "--update-head-ok"};
  std::vector<std::string> specs = {kMirrorRefSpec};
  if (shallow) {
    args.push_back("--depth=1");
    auto single = shallowFetchRefSpec(ctx, input.Dir, input.Ref);
    if (!single) return single.error();
    if (*single) specs = {**single};
  }
  args.push_back("origin");
  args.insert(args.end(), specs.begin(), specs.end());
  return internal::RunDetached(ctx, [&](const base::Context& own) -> base::Error {
    auto out = RunGit(own, RemoteCommand(input, input.Dir), args);
    return out ? base::Error() : out.error();
  });
}

// Updates the remote-tracking branches from the remote's configured ref spec. The merge half of
// a pull is left out on purpose: the working copy is forced to an exact commit right after.
base::Error Pull(const base::Context& ctx, const NewGitCloneExecutorInput& input) {
  return internal::RunDetached(ctx, [&](const base::Context& own) -> base::Error {
    auto out = RunGit(own, RemoteCommand(input, input.Dir),
                      {"fetch", "--quiet", "--force", "--update-head-ok", "origin"});
    return out ? base::Error() : out.error();
  });
}

base::Error Checkout(const base::Context& ctx, const std::string& dir,
                     const std::string& revision) {
  auto out = RunGit(ctx, LocalCommand(dir),
                    {"checkout", "--quiet", "--force", "--detach", revision, "--"});
  return out ? base::Error() : out.error();
}

base::Error RunClone(const base::Context& ctx, const NewGitCloneExecutorInput& input) {
  base::log::Entry logger = Logger(ctx);
  logger.Infof("git clone '%s' # ref=%s", input.URL, input.Ref);
  logger.Debugf("  cloning %s to %s", input.URL, input.Dir);
  if (auto err = ValidateInput(input)) return err;

  auto lock = AcquireCloneLock(ctx, input.Dir);
  if (!lock) return lock.error();

  auto repo = CloneIfRequired(ctx, "refs/heads/" + input.Ref, logger, input);
  if (!repo) return repo.error();
  const std::string& dir = input.Dir;
  const std::string& ref = input.Ref;

  bool shallow = IsShallow(dir);
  if (!input.OfflineMode) {
    if (auto err = Fetch(ctx, input, shallow)) return err;
  }

  if (auto rev = internal::ResolveRevision(ctx, dir, ref); !rev) {
    if (ctx.Err()) return ctx.Err();
    logger.Errorf("Unable to resolve %s: %v", ref, rev.error());
  } else if (*rev != ref && rev->starts_with(ref)) {
    return NewError(ErrShortRef(), *rev);
  }

  std::string name = ref;
  RefKind kind = RefKind::kSha;
  auto is_tag = internal::ReferenceExists(ctx, dir, "refs/tags/" + ref);
  if (!is_tag) return is_tag.error();
  if (*is_tag) {
    name = "refs/tags/" + ref;
    kind = RefKind::kTag;
  } else {
    auto is_branch = internal::ReferenceExists(ctx, dir, "refs/remotes/origin/" + ref);
    if (!is_branch) return is_branch.error();
    if (*is_branch) {
      name = "refs/remotes/origin/" + ref;
      kind = RefKind::kBranch;
    }
  }
  auto hash = internal::ResolveRevision(ctx, dir, name);
  if (!hash) {
    logger.Errorf("Unable to resolve %s: %v", name, hash.error());
    return hash.error();
  }

  bool follow_branch = kind == RefKind::kBranch && ref != *hash;
  if (follow_branch) {
    logger.Debugf("Provided ref is not a sha. Checking out branch before pulling changes");
    if (auto err = Checkout(ctx, dir, name)) {
      logger.Errorf("Unable to checkout %s: %v", name, err);
      return err;
    }
  }

  std::string suffix;
  if (input.OfflineMode) {
    if (repo->Reused) suffix = " (reused in offline mode)";
  } else if (!shallow) {
    if (auto err = Pull(ctx, input)) {
      if (ctx.Err()) return ctx.Err();
      logger.Debugf("Unable to pull %s: %v", name, err);
    }
  }
  logger.Debugf("Cloned %s to %s%s", input.URL, dir, suffix);

  if (follow_branch) {
    logger.Debugf("Provided ref is not a sha. Updating branch ref after pull");
    hash = internal::ResolveRevision(ctx, dir, name);
    if (!hash) {
      logger.Errorf("Unable to resolve %s: %v", name, hash.error());
      return hash.error();
    }
  }

  if (auto err = Checkout(ctx, dir, *hash)) {
    logger.Errorf("Unable to checkout %s: %v", *hash, err);
    return err;
  }
  if (auto out = RunGit(ctx, LocalCommand(dir), {"reset", "--quiet", "--hard", *hash}); !out) {
    logger.Errorf("Unable to reset to %s: %v", *hash, out.error());
    return out.error();
  }
  logger.Debugf("Checked out %s", ref);
  return {};
}

}  // namespace

const base::Error& ErrShortRef() {
  static const base::Error& err =
      *new base::Error(base::Error::New("short SHA references are not supported"));
  return err;
}

base::Error NewError(base::Error cause, std::string commit) {
  // Read before the call: its arguments may be evaluated in any order, and `cause` moved first.
  std::string message = cause.message();
  base::ErrorKind kind = cause.kind();
  return base::Error::WithDetail(std::move(message), std::make_shared<Error>(std::move(commit)),
                                 kind, std::move(cause));
}

base::Result<ClonedRepository> CloneIfRequired(const base::Context& ctx,
                                               const std::string& ref_name,
                                               const base::log::Entry& logger,
                                               const NewGitCloneExecutorInput& input) {
  const std::string& dir = input.Dir;
  RemoveLeftovers(dir);
  std::error_code ec;
  if (fs::exists(fs::path(dir) / ".git", ec)) {
    auto urls = internal::RemoteURLs(ctx, dir, (fs::path(dir) / ".git").string(), "origin");
    if (!urls && ctx.Err()) return base::Fail(ctx.Err());
    if (!urls) {
      logger.Debugf("Removing cached clone at %s because origin cannot be read: %v", dir,
                    urls.error());
    } else if (urls->empty()) {
      logger.Debugf("Removing cached clone at %s because origin has no URL", dir);
    } else if (urls->front() == input.URL) {
      // A clone killed before its first checkout has its origin but no commit.
      auto head = CheckedOutCommit(ctx, dir);
      if (head) return ClonedRepository{dir, true};
      if (ctx.Err()) return base::Fail(ctx.Err());
      logger.Debugf("Removing cached clone at %s because it has no commit checked out: %v", dir,
                    head.error());
    } else {
      logger.Debugf("Removing cached clone at %s because origin URL changed from %s to %s", dir,
                    urls->front(), input.URL);
    }
    if (auto err = RemoveTree(dir)) {
      return base::Fail(base::Errorf("remove cached clone %s: %w", dir, err));
    }
  }

  // A directory that holds something other than a clone is not ours to replace.
  if (fs::is_directory(dir, ec) && !fs::is_empty(dir, ec)) {
    auto err =
        base::Errorf("destination path %q already exists and is not an empty directory", dir);
    logger.Errorf("Unable to clone %v %s: %v", input.URL, ref_name, err);
    return base::Fail(err);
  }

  // Progress meters are only worth their noise when somebody watches a terminal.
  std::function<void(std::string_view)> progress;
  if (base::log::IsTerminal(STDOUT_FILENO)) {
    progress = [logger](std::string_view line) { logger.Debug(std::string(line)); };
  }
  if (auto err = cloneAtDepth(ctx, logger, input, progress)) {
    logger.Errorf("Unable to clone %v %s: %v", input.URL, ref_name, err);
    return base::Fail(err);
  }
  if (::chmod(dir.c_str(), kCloneDirMode) != 0) {
    return base::Fail(base::Errorf("chmod %s: %s", dir, std::generic_category().message(errno)));
  }
  return ClonedRepository{dir, false};
}

Executor NewGitCloneExecutor(NewGitCloneExecutorInput input) {
  return Executor([input = std::move(input)](const base::Context& ctx) -> base::Error {
    return RunClone(ctx, input);
  });
}

}  // namespace jix::common::git
