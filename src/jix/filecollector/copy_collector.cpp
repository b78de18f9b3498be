/*
 * Writes each collected entry below DstDir on the local file system. WriteFile joins the entry's
 * path onto DstDir, creates the missing parent directories with MkdirAll and removes whatever
 * already exists at the destination. With content, it streams the bytes through a heap buffer into
 * a new file that carries the entry's permission bits; without content, it creates a symbolic link
 * to link_name.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/format.h"
#include "jix/filecollector/file_collector.h"
#include "jix/filecollector/path_util.h"

namespace jix::filecollector {
namespace {

constexpr size_t kCopyBufferSize = 64 * 1024;
constexpr mode_t kDirMode = 0777;  // before the process umask

// Recurses on the part before the last slash first, so parents are made before children. A slash
// at index 0 stops the recursion, so "/a/b" recurses down to "/a" but never to an empty path.
base::Error MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = MkdirAll(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, e);
  }
  return {};
}

// The loop is needed because write may accept fewer bytes than asked. EINTR retries the same
// remaining chunk.
base::Error WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

base::Error CopyContent(int fd, Reader* content, const std::string& dest) {
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  while (true) {
    auto n = content->Read(buf.get(), kCopyBufferSize);
    if (!n) return n.error();
    // A zero-byte read means the end of the stream. A Read error returns at once, and the caller
    // still closes fd.
    if (*n == 0) return {};
    if (base::Error err = WriteAll(fd, buf.get(), *n, dest)) return err;
  }
}

}  // namespace

base::Error CopyCollector::WriteFile(const std::string& path, const FileInfo& info,
                                     const std::string& link_name, Reader* content) {
  std::string dest = JoinPath(DstDir, path);
  size_t slash = dest.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = MkdirAll(dest.substr(0, slash))) return err;
  }
  ::remove(dest.c_str());  // whatever was there; a failure shows up when creating below

  if (content) {
    // The mask keeps only the permission, setuid, setgid and sticky bits of st_mode and drops the
    // file type bits. The process umask still applies to the new file.
    int fd = ::open(dest.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, info.mode & 07777);
    if (fd < 0) return PathError("open", dest, errno);
    base::Error err = CopyContent(fd, content, dest);
    // A close failure is reported only when the copy itself succeeded, so the first error is the
    // one returned.
    if (::close(fd) != 0 && !err) err = PathError("close", dest, errno);
    return err;
  }
  int rc;
  do {
    rc = ::symlink(link_name.c_str(), dest.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return base::Error::New(base::Sprintf("symlink %s %s: %s", link_name, dest, ErrnoText(errno)));
  }
  return {};
}

}  // namespace jix::filecollector
