/*
 * Wraps POSIX directory calls for the container code. MkdirAll creates a directory and its missing
 * parents, parents first, and also succeeds if the directory already exists. RemoveAll hands a
 * path to base::fs::RemoveAllAt relative to the working directory.
 */
#include "jix/container/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/remove_tree.h"

namespace jix::container {
namespace {

// Like any mkdir mode, this is further limited by the process umask.
constexpr mode_t kDirMode = 0777;

}  // namespace

base::Error MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fs::PathError("mkdir", dir, ENOTDIR);
  }
  // Skips trailing slashes before finding the parent: "/a/b/" gives "/a". Stopping at slash 0
  // keeps the root from being made.
  size_t end = dir.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = MkdirAll(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    int e = errno;
    // Another creator may win the race between stat and mkdir; an existing directory still counts
    // as success.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::fs::PathError("mkdir", dir, e);
  }
  return {};
}

base::Error RemoveAll(const std::string& path) {
  // An empty path removes nothing and succeeds.
  if (path.empty()) return {};
  return base::fs::RemoveAllAt(base::Background(), AT_FDCWD, path, path);
}

}  // namespace jix::container
