// The artifact store: files below one base directory, reached only by paths taken from
// requests.
//
// Two steps keep every access inside the base directory:
//  1. safeResolve turns request text into a clean list of path components: backslashes count
//     as separators, "." and empty components are dropped, and ".." removes the component
//     before it but never climbs above the base (so "a/../../x" is "x"). A NUL byte is
//     refused. The percent-decoding of the request has happened before, exactly once, so an
//     encoded "%2F" or "%2e%2e" arrives here as the separator or dot it stands for and is
//     cleaned like one.
//  2. The Storage operations never hand a joined path to the kernel. They start from a
//     descriptor of the base directory and open one component at a time with openat and
//     O_NOFOLLOW, creating missing directories one at a time with mkdirat. A symbolic link
//     anywhere below the base (planted by someone with access to the directory) is therefore
//     refused rather than followed, whether it points inside or outside, and a rename of a
//     directory half-way through cannot move the walk elsewhere. Only regular files are
//     opened as files, so a planted FIFO or device cannot block or leak a request.
// The base directory itself is the operator's choice and may be reached through links.
//
// Thread safety: a Storage is immutable after Open and may be used from any number of
// threads; concurrent writes to one file are the callers' business.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace jix::artifacts {

// A path below the base directory as its components; no components = the base itself.
struct RelPath {
  std::vector<std::string> parts;

  bool empty() const { return parts.empty(); }
  // The components joined with "/" ("" for the base).
  std::string String() const;
  // This path followed by `more`.
  RelPath Join(const RelPath& more) const;
};

// Cleans request text into a path below the base (see above). Fails only for a NUL byte.
base::Result<RelPath> safeResolve(std::string_view rel);

// The error of a path that runs into a symbolic link or another entry of the wrong kind.
const base::Error& ErrUnsafePath();

class Storage {
 public:
  // Opens (creating it when missing, with its parents) the base directory `dir`.
  static base::Result<Storage> Open(const std::string& dir);

  const std::string& dir() const { return dir_; }

  // Opens a regular file for reading. A missing file fails with kind kNotFound.
  base::Result<base::UniqueFd> OpenRead(const RelPath& path) const;
  // Opens a regular file for reading and writing at position 0, making the directories above
  // it (0777 before the umask) and the file itself (0644) when missing; `truncate` empties
  // an existing file.
  base::Result<base::UniqueFd> OpenWrite(const RelPath& path, bool truncate) const;
  // Removes a regular file; a missing one is no error.
  base::Error Remove(const RelPath& path) const;
  // The names of the entries of a directory, in byte order. A missing directory fails with
  // kind kNotFound.
  base::Result<std::vector<std::string>> ReadDir(const RelPath& path) const;
  // Calls `fn` with the path of every regular file below the directory `root`, relative to
  // it, in lexical order of the paths (a directory's files come right after its name). When
  // `root` is a regular file, `fn` gets it once with an empty path. Symbolic links and other
  // special entries are skipped. A missing root fails with kind kNotFound.
  base::Error Walk(const RelPath& root,
                   const std::function<base::Error(const RelPath& rel)>& fn) const;

 private:
  Storage(std::string dir, base::UniqueFd fd);
  // The directory `parts[0..n)` below the base, opened without following links; with
  // `create`, missing directories are made on the way.
  base::Result<base::UniqueFd> OpenDir(const RelPath& path, size_t n, bool create) const;
  base::Error WalkDir(int dir_fd, RelPath& rel, int depth,
                      const std::function<base::Error(const RelPath& rel)>& fn) const;
  std::string Describe(const RelPath& path) const;

  std::string dir_;
  std::shared_ptr<base::UniqueFd> fd_;
};

}  // namespace jix::artifacts
