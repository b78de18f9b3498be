/*
 * Thin wrappers over POSIX open, read, write and close that retry calls interrupted by signals and
 * report every failure through PathError. PathError words each error as op, path and the strerror
 * text, and gives ENOENT a not-found kind so callers can test for a missing file.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace base::fs {

Error PathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // Only the first letter is lower-cased, so the reason reads as the tail of a sentence after the
  // colon.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::New(std::string(op) + " " + path + ": " + reason,
                    err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st {};
  // The size only reserves capacity; the loop still reads until end of file, so a file that
  // changes size meanwhile is read as it is found.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error WriteFile(const std::string& path, std::string_view content, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("write", path, e);
    }
    // A short write leaves the rest of the view for the next pass of the loop.
    content.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a failure of buffered writes, so its result is checked too.
  if (::close(fd) != 0) return PathError("close", path, errno);
  return {};
}

}  // namespace base::fs
