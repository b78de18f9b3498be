#include "app/run/idle_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <limits>
#include <vector>

#include "base/fs.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"

namespace tarvo::run {

namespace {

constexpr size_t kHostScratchDirLength = 16;

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// The names in the open directory `dirfd`, in name order; an errno value on failure.
std::expected<std::vector<std::string>, int> ListNames(int dirfd) {
  int own = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    int e = errno;
    ::close(own);
    return std::unexpected(e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int read_err = errno;
  ::closedir(dir);
  if (read_err != 0) return std::unexpected(read_err);
  std::sort(names.begin(), names.end());
  return names;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The warning names the folder already.
base::Error ChangedError() {
  return base::Error::New("it was replaced while it was being checked; left alone");
}

}  // namespace

base::Error removeCheckedDir(const base::Context& ctx, int parent, const std::string& name,
                             const std::string& path, const struct stat& checked) {
  base::UniqueFd dir(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOTDIR || errno == ELOOP) return ChangedError();
    return base::fs::PathError("open", path, errno);
  }
  struct stat opened {};
  if (::fstat(dir.get(), &opened) != 0) return base::fs::PathError("stat", path, errno);
  if (!SameFile(opened, checked)) return ChangedError();
  if (base::Error err = base::fs::RemoveContentsAt(ctx, dir.get(), path)) return err;
  struct stat now {};
  if (::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::fs::PathError("lstat", path, errno);
  }
  if (!SameFile(now, checked)) return ChangedError();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    return base::fs::PathError("remove", path, errno);
  }
  return {};
}

bool isTaskIDDir(std::string_view name) {
  if (name.empty()) return false;
  uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

bool isHostScratchDir(std::string_view name) {
  return name.size() == kHostScratchDirLength && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool claimIdleCleanup(std::atomic<int64_t>& last_unix_nano, int64_t now_unix_nano,
                      base::Duration interval) {
  int64_t last = last_unix_nano.load();
  for (;;) {
    if (last != 0 && now_unix_nano - last < interval.count()) return false;
    // On failure `last` holds what another caller stored; check its time again.
    if (last_unix_nano.compare_exchange_weak(last, now_unix_nano)) return true;
  }
}

void cleanupStaleDirs(const base::Context& ctx, const std::string& root,
                      const std::function<bool(std::string_view)>& accept,
                      std::chrono::system_clock::time_point cutoff, const base::log::Entry& log) {
  // Everything below goes through this descriptor: neither the parent nor an entry is looked
  // up by path again, so a folder swapped for a link after its check leads nowhere.
  base::UniqueFd parent(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent) {
    if (errno == ENOENT) return;
    log.Warnf("failed to list directory %s for stale cleanup: %v", root,
              base::fs::PathError("open", root, errno));
    return;
  }
  auto names = ListNames(parent.get());
  if (!names) {
    log.Warnf("failed to list directory %s for stale cleanup: %v", root,
              base::fs::PathError("readdir", root, names.error()));
    return;
  }

  for (const std::string& name : *names) {
    if (ctx.Done()) return;
    if (!accept(name)) continue;
    std::string path = (std::filesystem::path(root) / name).string();
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      log.Warnf("failed to stat %s: %v", path, base::fs::PathError("lstat", path, errno));
      continue;
    }
    // A link is skipped even when it points at a folder: neither it nor what it points at
    // belongs to the runner.
    if (!S_ISDIR(st.st_mode)) continue;
    if (ModTime(st) > cutoff) continue;
    if (base::Error err = removeCheckedDir(ctx, parent.get(), name, path, st)) {
      // An ended context stops the cleanup; what is left is taken up next time.
      if (ctx.Done()) return;
      log.Warnf("failed to clean stale directory %s: %v", path, err);
    } else {
      log.Infof("cleaned stale directory %s", path);
    }
  }
}

}  // namespace tarvo::run
