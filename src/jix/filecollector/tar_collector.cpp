/*
 * Writes one file-system entry into the collector's libarchive tar stream. It builds a header from
 * the FileInfo, names the entry under DstDir and sets the collector's fixed UID and GID, then
 * copies the content of regular files only. Symlinks carry their target in the header and have
 * size zero, and so does every other kind of entry. libarchive failures become base::Error values
 * that carry the archive's own message.
 */
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "jix/filecollector/file_collector.h"
#include "jix/filecollector/path_util.h"

namespace jix::filecollector {
namespace {

constexpr size_t kCopyBufferSize = 64 * 1024;

// Lets unique_ptr free the header entry on every return path, including the early error returns.
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

base::Error ArchiveError(struct archive* a, std::string_view what, std::string_view name) {
  const char* msg = archive_error_string(a);
  // libarchive may leave no error string, so a generic text keeps the message well-formed.
  return base::Error::New(base::Sprintf("%s %s: %s", what, name, msg ? msg : "tar write failed"));
}

}  // namespace

base::Error TarCollector::WriteFile(const std::string& path, const FileInfo& info,
                                    const std::string& link_name, Reader* content) {
  if (!TarWriter) return base::Error::New("tar collector has no tar writer");
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  std::string name = JoinPath(DstDir, path);
  archive_entry_copy_pathname(entry.get(), name.c_str());
  archive_entry_set_mode(entry.get(), info.mode);
  // Only whole seconds are stored: the nanosecond part is always 0.
  archive_entry_set_mtime(entry.get(), info.mtime.tv_sec, 0);
  archive_entry_set_uid(entry.get(), UID);
  archive_entry_set_gid(entry.get(), GID);
  int64_t size = 0;
  if (info.IsSymlink()) {
    archive_entry_copy_symlink(entry.get(), link_name.c_str());
  } else if (info.IsRegular()) {
    size = info.size;
  }
  archive_entry_set_size(entry.get(), size);
  // Warnings are accepted. Only the libarchive codes below ARCHIVE_WARN (failed or fatal) abort
  // the entry.
  if (archive_write_header(TarWriter, entry.get()) < ARCHIVE_WARN) {
    return ArchiveError(TarWriter, "write tar header for", name);
  }
  if (content && size > 0) {
    // The header already promised `size` bytes: a file that grew is cut there, and one that
    // shrank is padded by the archive writer, so the stream stays well-formed either way.
    auto buf = std::make_unique<char[]>(std::min<int64_t>(size, kCopyBufferSize));
    int64_t left = size;
    while (left > 0) {
      // Each read is capped by what is left, so no more than `size` bytes are taken. For example,
      // 150000 bytes are read as 65536, 65536 and 18928.
      size_t want = static_cast<size_t>(std::min<int64_t>(left, kCopyBufferSize));
      auto n = content->Read(buf.get(), want);
      if (!n) return n.error();
      if (*n == 0) break;
      la_ssize_t wrote = archive_write_data(TarWriter, buf.get(), *n);
      if (wrote < 0) return ArchiveError(TarWriter, "write tar data for", name);
      // The count goes down by the bytes read from `content`, not by `wrote`.
      left -= static_cast<int64_t>(*n);
    }
  }
  // The entry must be finished before the next header is written. A failure here aborts just as a
  // header failure does.
  if (archive_write_finish_entry(TarWriter) < ARCHIVE_WARN) {
    return ArchiveError(TarWriter, "finish tar entry for", name);
  }
  return {};
}

}  // namespace jix::filecollector
