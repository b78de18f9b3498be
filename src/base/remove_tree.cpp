#include "base/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"

namespace base::fs {

Error RemoveAllAt(const Context& ctx, int dirfd, const std::string& name, const std::string& path) {
  if (Error err = ctx.Err()) return err;
  // unlinkat removes anything but a folder, a link to a folder included, without following it.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  int unlink_err = errno;
  if (unlink_err != EISDIR && unlink_err != EPERM) return PathError("unlinkat", path, unlink_err);
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // Not a folder after all: the unlink's failure is the real one.
    if (errno == ENOTDIR || errno == ELOOP) return PathError("unlinkat", path, unlink_err);
    return PathError("open", path, errno);
  }
  Error first = RemoveContentsAt(ctx, fd, path);
  ::close(fd);
  if (ctx.Err()) return ctx.Err();
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = PathError("unlinkat", path, errno);
  }
  return first;
}

Error RemoveContentsAt(const Context& ctx, int dirfd, const std::string& path) {
  // fdopendir takes the descriptor over; the caller keeps its own.
  int own = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return PathError("open", path, errno);
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    int e = errno;
    ::close(own);
    return PathError("open", path, e);
  }
  ::rewinddir(dir);  // the duplicate shares the caller's position
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  Error first = errno != 0 ? PathError("readdir", path, errno) : Error();
  for (const auto& n : names) {
    if (Error err = ctx.Err()) {
      first = err;
      break;
    }
    Error err = RemoveAllAt(ctx, ::dirfd(dir), n, path + "/" + n);
    if (err && !first) first = err;
  }
  ::closedir(dir);
  return first;
}

}  // namespace base::fs
