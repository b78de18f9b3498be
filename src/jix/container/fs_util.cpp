#include "jix/container/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"

namespace jix::container {
namespace {

constexpr mode_t kDirMode = 0777;

// Deletes the entry `name` of the open directory `dirfd`; `path` names it in errors.
base::Error RemoveAt(int dirfd, const std::string& name, const std::string& path) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  int unlink_err = errno;
  if (unlink_err != EISDIR && unlink_err != EPERM) {
    return base::fs::PathError("unlinkat", path, unlink_err);
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // Not a directory after all: the unlink's failure is the real one.
    if (errno == ENOTDIR || errno == ELOOP)
      return base::fs::PathError("unlinkat", path, unlink_err);
    return base::fs::PathError("open", path, errno);
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return base::fs::PathError("fdopendir", path, e);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  base::Error first;
  for (const auto& n : names) {
    base::Error err = RemoveAt(::dirfd(dir), n, path + "/" + n);
    if (err && !first) first = err;
  }
  ::closedir(dir);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = base::fs::PathError("unlinkat", path, errno);
  }
  return first;
}

}  // namespace

base::Error MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fs::PathError("mkdir", dir, ENOTDIR);
  }
  size_t end = dir.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = MkdirAll(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::fs::PathError("mkdir", dir, e);
  }
  return {};
}

base::Error RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  return RemoveAt(AT_FDCWD, path, path);
}

}  // namespace jix::container
