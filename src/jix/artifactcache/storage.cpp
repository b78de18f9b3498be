#include "jix/artifactcache/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/format.h"

namespace jix::artifactcache {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0666;
// Writes to disk are batched to this size; reads for joining chunks use the same.
constexpr size_t kIOBuffer = 1 << 20;
constexpr size_t kChunkNameLength = 16;
constexpr size_t kDirectWrite = 64 << 10;

base::Error Errno(std::string_view op, const std::string& path, int err) {
  return base::Errorf("%s %s: %s", op, path, std::strerror(err));
}

// A name no other writer in this or another process uses at the same time.
std::string TempName(std::string_view prefix) {
  static std::atomic<uint64_t> counter{0};
  return base::Sprintf(".%s-%d-%d", prefix, static_cast<int64_t>(getpid()), ++counter);
}

bool IsChunkName(std::string_view name) {
  return name.size() == kChunkNameLength && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

base::Error WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Appends all of `src` to `dst` at its current offset; returns the bytes copied.
base::Result<int64_t> AppendFile(int dst, const std::string& dst_path, const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(Errno("open", src, errno));
  int64_t total = 0;
  bool kernel_copy = true;
  std::vector<char> buf;
  base::Error err;
  for (;;) {
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(in, nullptr, dst, nullptr, kIOBuffer * 64, 0);
      if (n > 0) {
        total += n;
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
        kernel_copy = false;  // fall back to plain reads and writes
        continue;
      }
      err = Errno("copy", src, errno);
      break;
    }
    if (buf.empty()) buf.resize(kIOBuffer);
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Errno("read", src, errno);
      break;
    }
    if (n == 0) break;
    if ((err = WriteAll(dst, buf.data(), static_cast<size_t>(n), dst_path))) break;
    total += n;
  }
  ::close(in);
  if (err) return base::Fail(err);
  return total;
}

// Makes the names in directory `path` durable (after a rename into it).
base::Error SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path, errno);
  base::Error err;
  if (::fsync(fd) != 0) err = Errno("sync", path, errno);
  ::close(fd);
  return err;
}

}  // namespace

base::Error MkdirAll(const std::string& path) {
  if (path.empty()) return base::Error::New("mkdir: empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errorf("mkdir %s: not a directory", path);
  }
  std::string parent = fs::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (base::Error err = MkdirAll(parent)) return err;
  }
  if (::mkdir(path.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return Errno("mkdir", path, errno);
  }
  return {};
}

ChunkWriter::ChunkWriter(int fd, std::string temp_path, std::string final_path)
    : fd_(fd), temp_path_(std::move(temp_path)), final_path_(std::move(final_path)) {
  buf_.reserve(kIOBuffer);
}

ChunkWriter::~ChunkWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlink(temp_path_.c_str());
}

base::Error ChunkWriter::Flush() {
  base::Error err = WriteAll(fd_, buf_.data(), buf_.size(), temp_path_);
  buf_.clear();
  return err;
}

base::Error ChunkWriter::Append(std::string_view data) {
  size_ += static_cast<int64_t>(data.size());
  // Large pieces go to the file as they are; small ones are gathered first.
  if (buf_.empty() && data.size() >= kDirectWrite) {
    return WriteAll(fd_, data.data(), data.size(), temp_path_);
  }
  if (buf_.size() + data.size() < kIOBuffer) {
    buf_.append(data);
    return {};
  }
  if (base::Error err = Flush()) return err;
  if (data.size() >= kIOBuffer) return WriteAll(fd_, data.data(), data.size(), temp_path_);
  buf_.append(data);
  return {};
}

base::Error ChunkWriter::AppendFrom(const std::function<base::Result<uint64_t>(int fd)>& fill) {
  if (base::Error err = Flush()) return err;
  auto n = fill(fd_);
  if (!n) return n.error();
  size_ += static_cast<int64_t>(*n);
  return {};
}

base::Error ChunkWriter::Finish() {
  if (base::Error err = Flush()) return err;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Errno("close", temp_path_, errno);
  if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    return Errno("rename", temp_path_, errno);
  }
  done_ = true;
  return {};
}

Storage::Storage(std::string root_dir) : root_dir_(std::move(root_dir)) {}

std::string Storage::Filename(uint64_t id) const {
  return base::Sprintf("%s/%02x/%d", root_dir_, id % 255, id);
}

std::string Storage::TempDir(uint64_t id) const {
  return base::Sprintf("%s/tmp/%d", root_dir_, id);
}

base::Result<std::unique_ptr<ChunkWriter>> Storage::NewChunk(uint64_t id, int64_t offset) {
  if (offset < 0) return base::Fail(base::Errorf("negative chunk offset %d", offset));
  std::string dir = TempDir(id);
  if (base::Error err = MkdirAll(dir)) return base::Fail(err);
  std::string final_path = base::Sprintf("%s/%016x", dir, offset);
  std::string temp_path = dir + "/" + TempName("part");
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) return base::Fail(Errno("create", temp_path, errno));
  return std::unique_ptr<ChunkWriter>(new ChunkWriter(fd, temp_path, final_path));
}

base::Error Storage::Write(uint64_t id, int64_t offset, const base::http::BodySource& reader) {
  auto w = NewChunk(id, offset);
  if (!w) return w.error();
  std::vector<char> buf(kIOBuffer);
  for (;;) {
    auto n = reader(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (base::Error err = (*w)->Append(std::string_view(buf.data(), *n))) return err;
  }
  return (*w)->Finish();
}

base::Result<int64_t> Storage::Commit(uint64_t id, int64_t size) {
  // Two commits of one entry at once would each take the other's chunks away (and the later
  // one's cleanup the earlier one's half-made blob), so that neither succeeds.
  std::shared_ptr<std::mutex> turn;
  {
    std::lock_guard lock(commit_mu_);
    auto& slot = committing_[id];
    if (!slot.first) slot.first = std::make_shared<std::mutex>();
    ++slot.second;
    turn = slot.first;
  }
  base::Result<int64_t> result = [&] {
    std::lock_guard entry_lock(*turn);
    return CommitLocked(id, size);
  }();
  std::lock_guard lock(commit_mu_);
  if (auto it = committing_.find(id); it != committing_.end() && --it->second.second == 0) {
    committing_.erase(it);
  }
  return result;
}

base::Result<int64_t> Storage::CommitLocked(uint64_t id, int64_t size) {
  std::string dir = TempDir(id);
  // The chunks are only removed once the blob is on disk under its final name (or the commit
  // failed outright); a process that dies before leaves every chunk in place, so a commit
  // tried again rebuilds the whole blob instead of joining what is left.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{dir};

  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(Errno("open", dir, errno));
  while (dirent* e = ::readdir(d)) {
    // Partial chunks of uploads still running or cut off, and blobs half-joined by a commit
    // that was cut off, are not part of the entry.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (IsChunkName(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (names.empty()) return base::Fail(base::Errorf("open %s: no chunks", dir));
  std::sort(names.begin(), names.end());

  // The blob is assembled under a temporary name and renamed into place only when whole.
  std::string blob = Filename(id);
  std::string blob_dir = fs::path(blob).parent_path().string();
  if (base::Error err = MkdirAll(blob_dir)) return base::Fail(err);
  std::string temp = dir + "/" + TempName("commit");
  // Not O_APPEND: the kernel copy refuses descriptors opened for appending.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) return base::Fail(Errno("create", temp, errno));
  int64_t total = 0;
  for (const std::string& name : names) {
    auto n = AppendFile(fd, temp, dir + "/" + name);
    if (!n) {
      ::close(fd);
      return base::Fail(n.error());
    }
    total += *n;
  }
  if (size >= 0 && size != total) {
    ::close(fd);
    return base::Fail(base::Errorf("broken file: %v != %v", total, size));
  }
  // The entry is marked complete right after this returns, so the blob's bytes and its name
  // must be on disk before: otherwise a crash could leave a complete entry with a short blob.
  if (::fdatasync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(Errno("sync", temp, e));
  }
  if (::close(fd) != 0) return base::Fail(Errno("close", temp, errno));
  if (::rename(temp.c_str(), blob.c_str()) != 0) return base::Fail(Errno("rename", temp, errno));
  if (base::Error err = SyncDir(blob_dir)) return base::Fail(err);
  return total;
}

base::Result<std::optional<int64_t>> Storage::BlobSize(uint64_t id) const {
  std::string name = Filename(id);
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) return std::optional<int64_t>(st.st_size);
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<int64_t>();
  return base::Fail(Errno("stat", name, errno));
}

base::Result<bool> Storage::Exist(uint64_t id) const {
  auto size = BlobSize(id);
  if (!size) return base::Fail(size.error());
  return size->has_value();
}

void Storage::Remove(uint64_t id) const {
  ::unlink(Filename(id).c_str());
  std::error_code ec;
  fs::remove_all(TempDir(id), ec);
}

}  // namespace jix::artifactcache
