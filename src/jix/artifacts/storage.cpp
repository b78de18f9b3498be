/*
 * Confines every file operation to one base directory held as an open descriptor. OpenDir
 * duplicates that descriptor and descends component by component with openat and O_NOFOLLOW.
 * OpenEntry opens the last component and checks its kind. OpenRead, OpenWrite, Remove, ReadDir and
 * Walk are built from these two. Links and entries of the wrong kind are reported through Unsafe,
 * which wraps the single ErrUnsafePath value. WalkDir recurses over sorted names from ListNames
 * with a depth limit, reusing one RelPath as the current path.
 */
#include "jix/artifacts/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/fs.h"

namespace jix::artifacts {

namespace {

// Deeper trees are refused while walking, so that a planted tree cannot exhaust the
// descriptors or the stack of a request.
constexpr int kMaxWalkDepth = 256;
constexpr mode_t kDirMode = 0777;   // before the umask
constexpr mode_t kFileMode = 0644;  // before the umask

// Every refusal wraps the same ErrUnsafePath object under a message naming the path.
base::Error Unsafe(const std::string& what) {
  return base::Error::Wrap(
      base::Sprintf("%s: a symbolic link or an entry of the wrong kind is in the way", what),
      ErrUnsafePath());
}

// The error for a failed open of a path component without following links.
base::Error OpenError(std::string_view op, const std::string& what, int err) {
  // With O_NOFOLLOW a link gives ELOOP, and O_DIRECTORY on a file gives ENOTDIR. Opening a
  // directory for writing gives EISDIR. These are all treated as an entry in the way, not as a
  // plain I/O failure.
  if (err == ELOOP || err == ENOTDIR || err == EISDIR) return Unsafe(what);
  return base::fs::PathError(op, what, err);
}

}  // namespace

// The error is allocated once and never freed, so the returned reference stays valid even during
// static destruction; every call returns the same object.
const base::Error& ErrUnsafePath() {
  static const base::Error& kErr =
      *new base::Error(base::Error::New("path leaves the artifact directory"));
  return kErr;
}

std::string RelPath::String() const {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

RelPath RelPath::Join(const RelPath& more) const {
  RelPath out = *this;
  out.parts.insert(out.parts.end(), more.parts.begin(), more.parts.end());
  return out;
}

// The loop runs while i <= size, so the text after the last separator is handled too. Tracing
// "a/../../x": "a" is pushed, the first ".." pops it, and the second ".." finds the list empty and
// is ignored. "x" is then pushed, giving {"x"}. With "a\\b/", the trailing empty part is dropped,
// giving {"a","b"}.
base::Result<RelPath> safeResolve(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error::New("path contains a NUL byte"));
  }
  RelPath out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    if (part == "..") {
      if (!out.parts.empty()) out.parts.pop_back();
    } else if (!part.empty() && part != ".") {
      out.parts.emplace_back(part);
    }
    i = j + 1;
  }
  return out;
}

// The descriptor is shared, so copies of a Storage use one base descriptor, which is closed when
// the last copy goes.
Storage::Storage(std::string dir, base::UniqueFd fd)
    : dir_(std::move(dir)), fd_(std::make_shared<base::UniqueFd>(std::move(fd))) {}

base::Result<Storage> Storage::Open(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::fs::PathError("mkdir", dir, ec.value()));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::fs::PathError("open", dir, errno));
  return Storage(dir, base::UniqueFd(fd));
}

std::string Storage::Describe(const RelPath& path) const {
  return path.empty() ? dir_ : dir_ + "/" + path.String();
}

// Duplicating the base descriptor gives the caller one it can close, even for n == 0. When a
// component is missing and create is set, mkdirat makes it and it is opened again. EEXIST is
// accepted when another request made it first; if a link appeared there instead, the reopen fails
// with ELOOP and becomes Unsafe. n must not exceed parts.size().
base::Result<base::UniqueFd> Storage::OpenDir(const RelPath& path, size_t n, bool create) const {
  base::UniqueFd cur(::fcntl(fd_->get(), F_DUPFD_CLOEXEC, 0));
  if (!cur) return base::Fail(base::fs::PathError("open", dir_, errno));
  RelPath so_far;
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = path.parts[i];
    so_far.parts.push_back(name);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(cur.get(), name.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name.c_str(), kDirMode) != 0 && errno != EEXIST) {
        return base::Fail(base::fs::PathError("mkdir", Describe(so_far), errno));
      }
      fd = ::openat(cur.get(), name.c_str(), kFlags);
    }
    if (fd < 0) return base::Fail(OpenError("open", Describe(so_far), errno));
    // Assigning closes the parent descriptor, so at most two are open at a time.
    cur = base::UniqueFd(fd);
  }
  return cur;
}

namespace {

// Opens `name` in `dir` without following a link and checks that it is a regular file (or,
// with `allow_dir`, a directory). O_NONBLOCK keeps a planted FIFO from blocking the open.
base::Result<base::UniqueFd> OpenEntry(int dir, const std::string& name, int flags,
                                       const std::string& what, bool allow_dir = false,
                                       bool* is_dir = nullptr) {
  // A link as the last component fails with ELOOP even when O_CREAT would make a file. fstat on
  // the opened descriptor checks the entry actually opened, not a name that could be swapped.
  // O_NONBLOCK is cleared afterwards so reads and writes block as usual.
  int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
  if (fd < 0) return base::Fail(OpenError("open", what, errno));
  base::UniqueFd out(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::fs::PathError("stat", what, errno));
  bool dir_ok = allow_dir && S_ISDIR(st.st_mode);
  // A directory opened read-only succeeds at open, so it is caught here unless allow_dir is set.
  if (!S_ISREG(st.st_mode) && !dir_ok) return base::Fail(Unsafe(what));
  if (is_dir) *is_dir = S_ISDIR(st.st_mode);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return out;
}

}  // namespace

// An empty path would name the base directory itself, so it is refused as unsafe.
base::Result<base::UniqueFd> Storage::OpenRead(const RelPath& path) const {
  if (path.empty()) return base::Fail(Unsafe(dir_));
  auto dir = OpenDir(path, path.parts.size() - 1, false);
  if (!dir) return base::Fail(dir.error());
  return OpenEntry(dir->get(), path.parts.back(), O_RDONLY, Describe(path));
}

base::Result<base::UniqueFd> Storage::OpenWrite(const RelPath& path, bool truncate) const {
  if (path.empty()) return base::Fail(Unsafe(dir_));
  auto dir = OpenDir(path, path.parts.size() - 1, true);
  if (!dir) return base::Fail(dir.error());
  auto fd = OpenEntry(dir->get(), path.parts.back(), O_RDWR | O_CREAT, Describe(path));
  if (!fd) return fd;
  // Truncated only once it is known to be a regular file of ours.
  if (truncate && ::ftruncate(fd->get(), 0) != 0) {
    return base::Fail(base::fs::PathError("truncate", Describe(path), errno));
  }
  return fd;
}

// A missing parent directory or file counts as success. unlinkat with flags 0 does not remove a
// directory, so a directory at that path returns its error.
base::Error Storage::Remove(const RelPath& path) const {
  if (path.empty()) return Unsafe(dir_);
  auto dir = OpenDir(path, path.parts.size() - 1, false);
  if (!dir)
    return base::IsKind(dir.error(), base::ErrorKind::kNotFound) ? base::Error() : dir.error();
  // unlinkat removes a link itself, never what it points to.
  if (::unlinkat(dir->get(), path.parts.back().c_str(), 0) != 0 && errno != ENOENT) {
    return base::fs::PathError("remove", Describe(path), errno);
  }
  return {};
}

namespace {

// The names in the open directory `fd` (which stays open), sorted.
base::Result<std::vector<std::string>> ListNames(int fd, const std::string& what) {
  // fdopendir takes ownership of the descriptor it is given, so a duplicate is handed over and the
  // caller's stays open. The duplicate shares its file offset with the original, which rewinddir
  // resets. errno is cleared before each readdir to tell the end of the listing from a failure.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Fail(base::fs::PathError("open", what, errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int e = errno;
    ::close(dup);
    return base::Fail(base::fs::PathError("open", what, e));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::fs::PathError("read directory", what, err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// n is the full size, so an empty path lists the base directory.
base::Result<std::vector<std::string>> Storage::ReadDir(const RelPath& path) const {
  auto dir = OpenDir(path, path.parts.size(), false);
  if (!dir) return base::Fail(dir.error());
  return ListNames(dir->get(), Describe(path));
}

// A root that is a directory is opened through its parent with allow_dir. A regular file at the
// root gets a single call with an empty path.
base::Error Storage::Walk(const RelPath& root,
                          const std::function<base::Error(const RelPath& rel)>& fn) const {
  base::UniqueFd dir;
  if (root.empty()) {
    auto fd = OpenDir(root, 0, false);
    if (!fd) return fd.error();
    dir = std::move(*fd);
  } else {
    auto parent = OpenDir(root, root.parts.size() - 1, false);
    if (!parent) return parent.error();
    bool is_dir = false;
    auto fd = OpenEntry(parent->get(), root.parts.back(), O_RDONLY, Describe(root), true, &is_dir);
    if (!fd) return fd.error();
    if (!is_dir) return fn(RelPath{});
    dir = std::move(*fd);
  }
  RelPath rel;
  return WalkDir(dir.get(), rel, 0, fn);
}

// rel is one buffer shared down the recursion: each name is pushed before use and popped after, so
// fn sees the path from the root. Depth 0 is the root, and a directory 257 levels down fails.
// Names are sorted per directory, which gives the lexical order. Entries other than regular files
// and directories are skipped. The first error from fn or the filesystem ends the walk.
base::Error Storage::WalkDir(int dir_fd, RelPath& rel, int depth,
                             const std::function<base::Error(const RelPath& rel)>& fn) const {
  if (depth > kMaxWalkDepth) {
    return base::Errorf("walk %s: the tree is deeper than %d levels", Describe(rel), kMaxWalkDepth);
  }
  auto names = ListNames(dir_fd, Describe(rel));
  if (!names) return names.error();
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we walk
      rel.parts.push_back(name);
      base::Error err = base::fs::PathError("stat", Describe(rel), errno);
      rel.parts.pop_back();
      return err;
    }
    rel.parts.push_back(name);
    base::Error err;
    if (S_ISREG(st.st_mode)) {
      err = fn(rel);
    } else if (S_ISDIR(st.st_mode)) {
      // A subdirectory that vanished or was replaced by a link or a file since fstatat is skipped,
      // not reported.
      int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        base::UniqueFd sub(fd);
        err = WalkDir(sub.get(), rel, depth + 1, fn);
      } else if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
        err = base::fs::PathError("open", Describe(rel), errno);
      }
    }
    rel.parts.pop_back();
    if (err) return err;
  }
  return {};
}

}  // namespace jix::artifacts
