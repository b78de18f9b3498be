/*
 * Splits slash-separated paths, turns errno values into lower-case text and path errors, and reads
 * whole files with raw POSIX calls. ReadWholeFile reports both open and read failures through
 * PathError, so ENOENT and ENOTDIR from either step come back as kNotFound.
 */
#include "jix/filecollector/path_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace jix::filecollector {

// Empty elements are kept and every slash adds exactly one element: "/a/" gives {"", "a", ""}, and
// "" gives {""}.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.emplace_back(path.substr(i));
      return out;
    }
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Only the first letter is lowered, so "No such file or directory" becomes "no such file or
  // directory". An empty text is left as it is.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

base::Error PathError(std::string_view op, std::string_view path, int err) {
  // ENOTDIR counts as not found because it means some parent element is a file rather than a
  // directory.
  auto kind =
      (err == ENOENT || err == ENOTDIR) ? base::ErrorKind::kNotFound : base::ErrorKind::kGeneric;
  return base::Error::New(base::Sprintf("%s %s: %s", op, path, ErrnoText(err)), kind);
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried on the same descriptor. Nothing is lost, because `out`
      // keeps what was already read.
      if (errno == EINTR) continue;
      // Save errno before close, which could overwrite it.
      int e = errno;
      ::close(fd);
      return base::Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace jix::filecollector
