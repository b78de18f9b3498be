// The file collector: one walker for every copy of a directory tree into a job environment.
// It visits a source tree depth-first in lexical order, skips what the ignore rules exclude
// unless Git tracks it, descends into submodules with their own index, keeps symbolic links
// as links and hands every regular file and link to a Handler, which appends it to a tar
// stream (TarCollector) or writes it below a directory (CopyCollector). Empty directories are
// not handed over.
//
// Thread safety: a FileCollector is used by one thread at a time. The context's cancellation
// may come from any thread; it stops a file being copied within one read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jix/filecollector/git_index.h"
#include "jix/filecollector/gitignore.h"

struct archive;

namespace jix::filecollector {

// What the walk knows about one path (from lstat: links are not followed).
struct FileInfo {
  std::string name;  // base name
  mode_t mode = 0;   // type and permission bits, as in st_mode
  int64_t size = 0;
  timespec mtime{};

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
};

// A readable stream. Read returns 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A stream that can be closed. Close may be called from another thread while a Read is in
// progress and more than once; reads after it fail ("file already closed").
class ReadCloser : public Reader {
 public:
  virtual void Close() = 0;
};

// The error a Walk visitor returns to skip the directory it was called for (or, for a file,
// the rest of that file's directory).
const base::Error& ErrSkipDir();

// File-system access of the collector; DefaultFs uses the real file system.
class Fs {
 public:
  // Called for every path of a walk. `info` is nullptr when `err` says why the path could not
  // be examined. Returning ErrSkipDir() skips a directory; any other error ends the walk.
  using WalkFunc = std::function<base::Error(const std::string& path, const FileInfo* info,
                                             const base::Error& err)>;

  virtual ~Fs() = default;
  // Visits `root` and everything below it depth-first in lexical order. Child paths are
  // `root` joined with the names below it (cleaned); the root is reported as given.
  virtual base::Error Walk(const std::string& root, const WalkFunc& fn) = 0;
  virtual base::Result<std::unique_ptr<ReadCloser>> Open(const std::string& path) = 0;
  // The index of the Git repository whose working tree is exactly `path`.
  virtual base::Result<GitIndex> OpenGitIndex(const std::string& path) = 0;
  virtual base::Result<std::string> Readlink(const std::string& path) = 0;
};

class DefaultFs : public Fs {
 public:
  base::Error Walk(const std::string& root, const WalkFunc& fn) override;
  base::Result<std::unique_ptr<ReadCloser>> Open(const std::string& path) override;
  base::Result<GitIndex> OpenGitIndex(const std::string& path) override;
  base::Result<std::string> Readlink(const std::string& path) override;
};

// Receives each collected entry: a regular file with its content, or a symbolic link with its
// target and no content (`content` is nullptr).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual base::Error WriteFile(const std::string& path, const FileInfo& info,
                                const std::string& link_name, Reader* content) = 0;
};

// Appends entries to an open libarchive write handle (a tar format chosen by the caller).
class TarCollector : public Handler {
 public:
  struct archive* TarWriter = nullptr;
  int UID = 0;
  int GID = 0;
  std::string DstDir;  // prefix of every entry name

  base::Error WriteFile(const std::string& path, const FileInfo& info, const std::string& link_name,
                        Reader* content) override;
};

// Writes entries below a directory of the local file system.
class CopyCollector : public Handler {
 public:
  std::string DstDir;

  base::Error WriteFile(const std::string& path, const FileInfo& info, const std::string& link_name,
                        Reader* content) override;
};

struct FileCollector {
  std::shared_ptr<const Matcher> Ignorer;  // may be nullptr
  std::string SrcPath;
  std::string SrcPrefix;  // removed from the front of each path to form the handler's path
  std::shared_ptr<filecollector::Fs> Fs;
  std::shared_ptr<filecollector::Handler> Handler;

  // The visitor for Fs::Walk over `SrcPath` joined with `submodule_path` (empty for the top
  // level); it uses the Git index of that directory when there is one. The returned function
  // refers to this collector, which must outlive it.
  Fs::WalkFunc CollectFiles(const base::Context& ctx, std::vector<std::string> submodule_path);

  // Walks SrcPath with the top-level visitor.
  base::Error Collect(const base::Context& ctx);
};

}  // namespace jix::filecollector
