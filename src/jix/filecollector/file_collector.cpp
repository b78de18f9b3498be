#include "jix/filecollector/file_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/format.h"
#include "base/path.h"
#include "jix/filecollector/path_util.h"

namespace jix::filecollector {
namespace {

FileInfo InfoFromStat(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.mode = st.st_mode;
  info.size = st.st_size;
  info.mtime = st.st_mtim;
  return info;
}

// A regular file being read. Close only marks the file closed, so that a watcher on another
// thread never races the reader for the descriptor; the descriptor itself is released when the
// reader is destroyed.
class FileReader : public ReadCloser {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  base::Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      if (closed_.load()) {
        return base::Fail(base::Error::New(base::Sprintf("read %s: file already closed", path_)));
      }
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(PathError("read", path_, errno));
    }
  }

  void Close() override { closed_.store(true); }

 private:
  int fd_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

struct DirEntry {
  std::string name;
  struct stat st;
  int err;  // lstat's errno, 0 on success
};

// The sorted entries of a directory with their lstat results, read while the directory is
// open so each lookup is relative to it.
base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return base::Fail(PathError("open", path, errno));
  std::vector<DirEntry> entries;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{std::string(name), {}, 0});
  }
  int read_err = errno;
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  int dfd = ::dirfd(d);
  for (auto& e : entries) {
    if (::fstatat(dfd, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) e.err = errno;
  }
  ::closedir(d);
  if (read_err) return base::Fail(PathError("readdirent", path, read_err));
  return entries;
}

std::string ChildPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Go's filepath.Walk below an already examined path. `clean` is the cleaned form of `path`,
// used to build the children's paths.
base::Error WalkPath(const std::string& path, const std::string& clean, const FileInfo& info,
                     const Fs::WalkFunc& fn) {
  if (!info.IsDir()) return fn(path, &info, {});
  auto entries = ReadDir(clean);
  base::Error visit = fn(path, &info, entries ? base::Error() : entries.error());
  if (!entries || visit) return visit;
  for (const auto& e : *entries) {
    std::string child = ChildPath(clean, e.name);
    if (e.err) {
      base::Error err = fn(child, nullptr, PathError("lstat", child, e.err));
      if (err && !base::Is(err, ErrSkipDir())) return err;
      continue;
    }
    FileInfo child_info = InfoFromStat(e.name, e.st);
    base::Error err = WalkPath(child, child, child_info, fn);
    if (err && (!child_info.IsDir() || !base::Is(err, ErrSkipDir()))) return err;
  }
  return {};
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string JoinElements(const std::vector<std::string>& elems, size_t from) {
  std::string out;
  for (size_t i = from; i < elems.size(); ++i) {
    if (i > from) out += '/';
    out += elems[i];
  }
  return out;
}

// The elements of `path` below `root` (both cleaned); nullopt when `path` is not below it.
std::optional<std::vector<std::string>> ElementsBelow(const std::string& root,
                                                      const std::string& path) {
  if (path == root) return std::vector<std::string>{};
  std::string dir = root == "/" ? root : root + "/";
  if (root == "." && path.front() != '/') return SplitPath(path);
  if (!HasPrefix(path, dir)) return std::nullopt;
  return SplitPath(std::string_view(path).substr(dir.size()));
}

}  // namespace

const base::Error& ErrSkipDir() {
  static const base::Error& err = *new base::Error(base::Error::New("skip this directory"));
  return err;
}

base::Error DefaultFs::Walk(const std::string& root, const WalkFunc& fn) {
  struct stat st;
  base::Error err;
  if (::lstat(root.c_str(), &st) != 0) {
    err = fn(root, nullptr, PathError("lstat", root, errno));
  } else {
    err = WalkPath(root, CleanPath(root), InfoFromStat(base::BaseName(root), st), fn);
  }
  if (base::Is(err, ErrSkipDir())) return {};
  return err;
}

base::Result<std::unique_ptr<ReadCloser>> DefaultFs::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  return std::make_unique<FileReader>(fd, path);
}

base::Result<GitIndex> DefaultFs::OpenGitIndex(const std::string& path) {
  return ReadGitIndex(path);
}

base::Result<std::string> DefaultFs::Readlink(const std::string& path) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Fail(PathError("readlink", path, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Fs::WalkFunc FileCollector::CollectFiles(const base::Context& ctx,
                                         std::vector<std::string> submodule_path) {
  if (!Fs || !Handler) {
    return [](const std::string&, const FileInfo*, const base::Error&) {
      return base::Error::New("file collector needs a file system and a handler");
    };
  }
  std::string repo_dir = CleanPath(JoinPath(SrcPath, JoinElements(submodule_path, 0)));
  std::shared_ptr<const GitIndex> index;
  if (auto idx = Fs->OpenGitIndex(repo_dir)) {
    index = std::make_shared<const GitIndex>(std::move(*idx));
  }
  std::string src_root = CleanPath(SrcPath);

  return [this, ctx, submodule_path = std::move(submodule_path), index, src_root](
             const std::string& path, const FileInfo* info, const base::Error& err) -> base::Error {
    if (err) return err;
    if (ctx.Done()) return base::Error::New("copy cancelled", base::ErrorKind::kCancelled);
    if (!info) return {};

    std::string rel = path;
    if (HasPrefix(rel, SrcPrefix)) rel.erase(0, SrcPrefix.size());
    std::vector<std::string> split = SplitPath(rel);
    if (info->IsDir() && split.back() == ".") return {};

    // Index and ignore rules speak of paths below the source tree's root, whatever prefix the
    // handler's names are stripped of.
    std::vector<std::string> tree = ElementsBelow(src_root, CleanPath(path)).value_or(split);
    if (info->IsDir() && tree == submodule_path) return {};  // the root of this walk

    const GitIndex::Entry* entry = nullptr;
    std::string index_name;
    if (index && tree.size() > submodule_path.size() &&
        std::equal(submodule_path.begin(), submodule_path.end(), tree.begin())) {
      index_name = JoinElements(tree, submodule_path.size());
      entry = index->Find(index_name);
    }

    if (!entry && Ignorer && Ignorer->Match(tree, info->IsDir())) {
      if (!info->IsDir()) return {};
      // Tracked files inside an ignored directory are still collected.
      if (!index || index_name.empty() || !index->HasEntriesBelow(index_name)) {
        return ErrSkipDir();
      }
    }

    if (entry && (entry->mode & 0xF000) == kGitlinkMode && info->IsDir()) {
      if (base::Error e = Fs->Walk(path, CollectFiles(ctx, tree))) return e;
      return ErrSkipDir();
    }

    if (info->IsSymlink()) {
      auto target = Fs->Readlink(path);
      if (!target) return base::Errorf("unable to readlink '%s': %w", path, target.error());
      return Handler->WriteFile(rel, *info, *target, nullptr);
    }

    if (info->IsRegular()) {
      auto file = Fs->Open(path);
      if (!file) return file.error();
      ReadCloser* reader = file->get();
      base::Error result;
      {
        // Closing the file on cancellation makes the handler's next read fail, so a long copy
        // stops promptly.
        base::Subscription watcher = ctx.OnDone([reader] { reader->Close(); });
        result = Handler->WriteFile(rel, *info, "", reader);
      }
      reader->Close();
      return result;
    }
    return {};  // directories are descended into; devices, pipes and sockets are left out
  };
}

base::Error FileCollector::Collect(const base::Context& ctx) {
  if (!Fs) return base::Error::New("file collector needs a file system and a handler");
  return Fs->Walk(SrcPath, CollectFiles(ctx, {}));
}

}  // namespace jix::filecollector
