// Read-only facts about the working copy a path lies in.

#include <filesystem>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/format.h"
#include "jix/common/context_values.h"
#include "jix/common/git/git.h"
#include "jix/common/git/git_command.h"

namespace jix::common::git {
namespace {

namespace fs = std::filesystem;

constexpr const char* kZeroHash = "0000000000000000000000000000000000000000";
constexpr size_t kShortHashLength = 7;

// The queries run git in the working copy one at a time.
std::timed_mutex& QueryMutex() {
  static auto* mu = new std::timed_mutex();
  return *mu;
}

// The directory to run git in for `path`: the path itself, or its directory when it names a
// file.
std::string SearchStart(const std::string& path) {
  std::error_code ec;
  if (!path.empty() && fs::exists(path, ec) && !fs::is_directory(path, ec)) {
    std::string parent = fs::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
  }
  return path.empty() ? "." : path;
}

// The top directory of the working copy `dir` lies in: the nearest of `dir` and its parents
// that holds a ".git" entry (a directory, or a file pointing at one), as a real path; empty
// when there is none.
std::string WorkingCopyTop(const std::string& dir) {
  std::error_code ec;
  fs::path at = fs::canonical(dir, ec);
  if (ec) return "";
  for (;;) {
    if (fs::exists(at / ".git", ec)) return at.string();
    if (!at.has_parent_path() || at.parent_path() == at) return "";
    at = at.parent_path();
  }
}

// A working copy another user owns (a checkout mounted into a container, a CI workspace made
// by another account) is trusted for the queries below, which only read it.
internal::GitCommand QueryCommand(const std::string& dir) {
  internal::GitCommand command;
  command.dir = dir;
  command.safe_directory = WorkingCopyTop(dir);
  return command;
}

// Checks that `dir` lies inside a working copy (searching parent directories).
base::Error OpenRepository(const base::Context& ctx, const std::string& dir) {
  std::error_code ec;
  bool usable = fs::is_directory(dir, ec);
  if (usable) {
    internal::GitCommand command = QueryCommand(dir);
    auto out = internal::RunGit(ctx, command, {"rev-parse", "--git-dir"});
    if (!out && ctx.Err()) return ctx.Err();
    usable = out.has_value();
  }
  if (!usable) {
    Logger(ctx).Errorf("path %s not located inside a git repository", dir);
    return ErrRepositoryNotExists();
  }
  return {};
}

base::Result<Revision> HeadRevision(const base::Context& ctx, const std::string& dir) {
  if (auto err = OpenRepository(ctx, dir)) return base::Fail(err);
  auto hash = internal::ResolveRevision(ctx, dir, "HEAD", WorkingCopyTop(dir));
  if (!hash) return base::Fail(hash.error());
  if (*hash == kZeroHash) return base::Fail(base::Error::New("HEAD sha1 could not be resolved"));
  Logger(ctx).Debugf("Found revision: %s", *hash);
  return Revision{hash->substr(0, kShortHashLength), *hash};
}

}  // namespace

const base::Error& ErrRepositoryNotExists() {
  static const base::Error& err =
      *new base::Error(base::Error::New("repository does not exist", base::ErrorKind::kNotFound));
  return err;
}

base::Result<Revision> FindGitRevision(const base::Context& ctx, const std::string& path) {
  auto lock = internal::LockContext(ctx, QueryMutex());
  if (!lock) return base::Fail(lock.error());
  return HeadRevision(ctx, SearchStart(path));
}

base::Result<std::string> FindGitRef(const base::Context& ctx, const std::string& path) {
  auto lock = internal::LockContext(ctx, QueryMutex());
  if (!lock) return base::Fail(lock.error());
  base::log::Entry logger = Logger(ctx);
  std::string dir = SearchStart(path);

  logger.Debugf("Loading revision from git directory");
  auto head = HeadRevision(ctx, dir);
  if (!head) return base::Fail(head.error());
  logger.Debugf("HEAD points to '%s'", head->full_hash);

  internal::GitCommand command = QueryCommand(dir);
  // An annotated tag's own hash is that of the tag object; it points at HEAD when the commit
  // it peels to does.
  auto out = internal::RunGit(ctx, command,
                              {"for-each-ref", "--format=%(objectname) %(*objectname) %(refname)",
                               "refs/tags/", "refs/heads/"});
  if (!out) return base::Fail(out.error());

  std::string tag;
  std::string branch;
  std::istringstream lines(*out);
  std::string line;
  while ((tag.empty() || branch.empty()) && std::getline(lines, line)) {
    size_t first = line.find(' ');
    size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    std::string object = line.substr(0, first);
    std::string peeled = line.substr(first + 1, second - first - 1);
    std::string name = line.substr(second + 1);
    if (object != head->full_hash && peeled != head->full_hash) continue;
    if (tag.empty() && name.starts_with("refs/tags/")) tag = name;
    if (branch.empty() && name.starts_with("refs/heads/")) branch = name;
  }
  if (!tag.empty()) return tag;
  if (!branch.empty()) return branch;
  return base::Fail(
      base::Errorf("failed to identify reference (tag/branch) for the checked-out revision '%s'",
                   head->full_hash));
}

base::Result<std::string> FindGithubRepo(const base::Context& ctx, const std::string& path,
                                         const std::string& instance,
                                         const std::string& remote_name) {
  auto lock = internal::LockContext(ctx, QueryMutex());
  if (!lock) return base::Fail(lock.error());
  std::string dir = SearchStart(path);
  if (auto err = OpenRepository(ctx, dir)) return base::Fail(err);
  std::string name = remote_name.empty() ? "origin" : remote_name;
  auto urls = internal::RemoteURLs(ctx, dir, "", name, WorkingCopyTop(dir));
  if (!urls) return base::Fail(urls.error());
  if (urls->empty()) return base::Fail(base::Errorf("remote '%s' exists but has no URL", name));
  return findGitSlug(urls->front(), instance).slug;
}

}  // namespace jix::common::git
