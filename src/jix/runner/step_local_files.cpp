#include "jix/runner/step_local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/unique_fd.h"
#include "jix/filecollector/path_util.h"

namespace jix::runner {

namespace {

// Directories the runner makes are open to the job's processes, as the per-job directory is.
constexpr mode_t kDirMode = 0777;

std::string display(const std::string& root, std::string_view relative) {
  return filecollector::JoinPath(root, relative);
}

// Opens the directory holding `relative`'s last component, walking every component without
// following links; returns it and the last component's name.
base::Result<std::pair<base::UniqueFd, std::string>> openParent(const std::string& root,
                                                                std::string_view relative,
                                                                bool create) {
  std::vector<std::string> parts = filecollector::SplitPath(relative);
  if (parts.empty() || parts.back().empty()) {
    return base::Fail(base::Errorf("invalid file name %q", relative));
  }
  base::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::Fail(base::fs::PathError("open", root, errno));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == "." || part == "..") {
      return base::Fail(base::Errorf("invalid file name %q", relative));
    }
    int fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), part.c_str(), kDirMode) != 0 && errno != EEXIST) {
        return base::Fail(base::fs::PathError("mkdir", display(root, relative), errno));
      }
      fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) ::fchmod(fd, kDirMode);
    }
    if (fd < 0) return base::Fail(base::fs::PathError("open", display(root, relative), errno));
    dir = base::UniqueFd(fd);
  }
  const std::string& last = parts.back();
  if (last == "." || last == "..") {
    return base::Fail(base::Errorf("invalid file name %q", relative));
  }
  return std::make_pair(std::move(dir), last);
}

// Opens a regular file below `dir` without following a link and without blocking on a pipe.
base::Result<base::UniqueFd> openRegular(int dir, const std::string& name, int flags, int mode,
                                         const std::string& shown, bool* created) {
  const int common = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dir, name.c_str(), flags | common);
  if (fd < 0 && errno == ENOENT && created) {
    fd = ::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL | common, mode);
    if (fd >= 0) *created = true;
  }
  if (fd < 0) return base::Fail(base::fs::PathError("open", shown, errno));
  base::UniqueFd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::fs::PathError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("%s is not a regular file", shown));
  return file;
}

base::Error writeAll(int fd, std::string_view body, const std::string& shown) {
  while (!body.empty()) {
    ssize_t n = ::write(fd, body.data(), body.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fs::PathError("write", shown, errno);
    }
    body.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Error writeLocalFile(const std::string& root, std::string_view relative,
                           std::string_view body, int mode) {
  const std::string shown = display(root, relative);
  auto parent = openParent(root, relative, /*create=*/true);
  if (!parent) return parent.error();
  bool created = false;
  auto file = openRegular(parent->first.get(), parent->second, O_WRONLY, mode, shown, &created);
  if (!file) return file.error();
  // A created file gets exactly `mode`, whatever the runner's umask: a container user writes
  // these files too.
  if (created && ::fchmod(file->get(), static_cast<mode_t>(mode)) != 0) {
    return base::fs::PathError("chmod", shown, errno);
  }
  if (!created && ::ftruncate(file->get(), 0) != 0) {
    return base::fs::PathError("truncate", shown, errno);
  }
  return writeAll(file->get(), body, shown);
}

base::Result<std::optional<std::string>> takeLocalFile(const std::string& root,
                                                       std::string_view relative) {
  const std::string shown = display(root, relative);
  auto parent = openParent(root, relative, /*create=*/false);
  if (!parent) {
    if (base::IsKind(parent.error(), base::ErrorKind::kNotFound)) return std::nullopt;
    return base::Fail(parent.error());
  }
  auto file = openRegular(parent->first.get(), parent->second, O_RDWR, 0, shown, nullptr);
  if (!file) {
    if (base::IsKind(file.error(), base::ErrorKind::kNotFound)) return std::nullopt;
    return base::Fail(file.error());
  }
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file->get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::fs::PathError("read", shown, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  if (!content.empty() && ::ftruncate(file->get(), 0) != 0) {
    return base::Fail(base::fs::PathError("truncate", shown, errno));
  }
  return content;
}

}  // namespace jix::runner
