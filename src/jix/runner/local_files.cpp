/*
 * Opens files below a root directory through a chain of directory descriptors, one path component
 * at a time with O_NOFOLLOW, so that no symbolic link inside the relative path is followed.
 * splitRelative first rejects absolute paths and empty, "." or ".." components. openParent then
 * walks the folders, creating them if asked, and openRegular opens the last component, refusing
 * anything but a regular file. The four public functions build read, write, remove and truncate on
 * these. ENOENT maps to kNotFound, so removal and truncation can treat a missing path as success.
 */
#include "jix/runner/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/unique_fd.h"

namespace jix::runner {

namespace {

// Only ENOENT gets kind kNotFound, and removeBeneath and truncateBeneath rely on that kind to
// ignore missing paths.
base::Error sysError(std::string_view what, std::string_view rel, int err) {
  return base::Error::New(base::Sprintf("%s %s: %s", what, rel, std::strerror(err)),
                          err == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kGeneric);
}

// The components of a relative path; nullopt-like empty result with `ok` false for anything
// that could leave the directory.
bool splitRelative(std::string_view rel, std::vector<std::string>* parts) {
  // "a/b.md" gives ["a", "b.md"]. "a//b", "a/", "./a" and "a/../b" are all refused. For "a/",
  // start reaches rel.size() and the empty final part fails the check.
  if (rel.empty() || rel.front() == '/') return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts->emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return !parts->empty();
}

// Opens the folder holding the last component of `rel`, walking from `root` without following
// links; creates missing folders when `create` is set.
base::Result<base::UniqueFd> openParent(const std::string& root, std::string_view rel,
                                        const std::vector<std::string>& parts, bool create) {
  // Only the root's own last component is checked for a link; earlier components of `root` are
  // resolved normally.
  base::UniqueFd dir(::open(root.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return base::Fail(sysError("open", root, errno));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int fd = ::openat(dir.get(), parts[i].c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is tolerated because another writer may create the folder between the failed openat
      // and mkdirat; the openat after it then picks that folder up.
      if (::mkdirat(dir.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
        return base::Fail(sysError("create folder for", rel, errno));
      }
      fd = ::openat(dir.get(), parts[i].c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // mkdirat's mode is reduced by the umask, so 0777 is set again on the descriptor. This also
      // happens when another writer made the folder.
      if (fd >= 0) ::fchmod(fd, 0777);
    }
    if (fd < 0) return base::Fail(sysError("open folder of", rel, errno));
    // Each step replaces the held descriptor with the child's, so the walk never resolves a name
    // from the root again.
    dir = base::UniqueFd(fd);
  }
  return dir;
}

// Opens the regular file `rel` below `root` with `flags` (O_NOFOLLOW added). A FIFO or device
// is refused before anything waits on it.
base::Result<base::UniqueFd> openRegular(const std::string& root, std::string_view rel, int flags,
                                         mode_t mode, bool create_folders) {
  std::vector<std::string> parts;
  if (!splitRelative(rel, &parts)) {
    return base::Fail(base::Errorf("%s is not a path below the job's folder", rel));
  }
  auto dir = openParent(root, rel, parts, create_folders);
  if (!dir) return base::Fail(dir.error());
  // O_NONBLOCK keeps opening a FIFO from waiting for a peer. ELOOP is what O_NOFOLLOW gives when
  // the last component is a link.
  int fd =
      ::openat(dir->get(), parts.back().c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    return base::Fail(errno == ELOOP ? base::Errorf("%s is a symbolic link; refused", rel)
                                     : sysError("open", rel, errno));
  }
  base::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return base::Fail(sysError("stat", rel, errno));
  // O_NONBLOCK is cleared only after this check, so normal reads and writes block as usual on the
  // regular file.
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("%s is not a regular file", rel));
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

}  // namespace

// Reads until end of file or `limit` bytes, retrying on EINTR. Callers pass limit + 1 to tell an
// over-long file from one of exactly `limit` bytes.
base::Result<std::string> readBeneath(const std::string& root, std::string_view rel, size_t limit) {
  auto file = openRegular(root, rel, O_RDONLY, 0, false);
  if (!file) return base::Fail(file.error());
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    ssize_t n = ::read(file->get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("read", rel, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Error writeBeneath(const std::string& root, std::string_view rel, std::string_view content,
                         mode_t mode) {
  auto file = openRegular(root, rel, O_WRONLY | O_CREAT | O_TRUNC, mode, true);
  if (!file) return file.error();
  // A file that existed keeps its old mode through O_CREAT: set it on the open descriptor.
  if (::fchmod(file->get(), mode) != 0) return sysError("chmod", rel, errno);
  // write may write only part of the content, so the loop continues from `done` until everything
  // is written.
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(file->get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", rel, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// A missing parent folder or file is success. unlinkat with flags 0 removes a link at the last
// component itself, never its target, and refuses a directory.
base::Error removeBeneath(const std::string& root, std::string_view rel) {
  std::vector<std::string> parts;
  if (!splitRelative(rel, &parts)) {
    return base::Errorf("%s is not a path below the job's folder", rel);
  }
  auto dir = openParent(root, rel, parts, false);
  if (!dir)
    return base::IsKind(dir.error(), base::ErrorKind::kNotFound) ? base::Error() : dir.error();
  if (::unlinkat(dir->get(), parts.back().c_str(), 0) != 0 && errno != ENOENT) {
    return sysError("remove", rel, errno);
  }
  return {};
}

// Opens without O_TRUNC and empties the file through the descriptor. A link or a non-regular file
// at that path is an error, while a missing one is not.
base::Error truncateBeneath(const std::string& root, std::string_view rel) {
  auto file = openRegular(root, rel, O_WRONLY, 0, false);
  if (!file)
    return base::IsKind(file.error(), base::ErrorKind::kNotFound) ? base::Error() : file.error();
  if (::ftruncate(file->get(), 0) != 0) return sysError("truncate", rel, errno);
  return {};
}

}  // namespace jix::runner
