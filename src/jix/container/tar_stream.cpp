/*
 * Wraps libarchive. TarReader pulls a plain tar stream from a Reader through Source's read
 * callback and exposes each entry's data through EntryReader. MemoryTarWriter appends a
 * pax-restricted archive to a string through a write callback. Source keeps any Reader error, so
 * Fail reports that error instead of libarchive's text. The reader opens its archive on the first
 * Next, and the writer's bytes are complete only after Finish.
 */
#include "jix/container/tar_stream.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace jix::container {
namespace {

constexpr size_t kReadBlock = 64 * 1024;

std::string ArchiveMessage(struct archive* a, std::string_view fallback) {
  const char* msg = a ? archive_error_string(a) : nullptr;
  return msg ? std::string(msg) : std::string(fallback);
}

class StringReadCloser : public ReadCloser {
 public:
  explicit StringReadCloser(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes data_.size(), so once everything has been read, take is 0 and every later
    // Read returns 0.
    size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  void Close() override {}

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

// Feeds libarchive from a Reader and remembers the Reader's own error, so that a failed read
// is reported with its cause rather than as libarchive's generic text.
class TarReader::Source {
 public:
  explicit Source(Reader* r) : reader(r), buf(kReadBlock) {}

  // The read callback for libarchive: each call refills the one buffer, points *out at it and
  // returns the byte count, so a Reader returning 0 ends the stream.
  static la_ssize_t Read(struct archive* a, void* self, const void** out) {
    auto* s = static_cast<Source*>(self);
    auto n = s->reader->Read(s->buf.data(), s->buf.size());
    if (!n) {
      // Keeps the Reader's own error for Fail; the message goes through "%s" so that a '%' in it
      // is not taken as a format directive.
      s->err = n.error();
      archive_set_error(a, EIO, "%s", s->err.message().c_str());
      return -1;
    }
    *out = s->buf.data();
    return static_cast<la_ssize_t>(*n);
  }

  Reader* reader;
  std::vector<char> buf;
  base::Error err;
};

class TarReader::EntryReader : public Reader {
 public:
  explicit EntryReader(TarReader* owner) : owner_(owner) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Reads from the archive's current entry, which is whatever header Next returned last; a
    // return of 0 ends that entry.
    la_ssize_t got = archive_read_data(owner_->archive_, buf, n);
    if (got < 0) return base::Fail(owner_->Fail("read tar entry"));
    return static_cast<size_t>(got);
  }

 private:
  TarReader* owner_;
};

TarReader::TarReader(Reader* source)
    : source_(std::make_unique<Source>(source)), entry_(std::make_unique<EntryReader>(this)) {
  // If archive_new yields null, Next reports that as out of memory. Only tar, GNU tar and the
  // empty format are enabled, so a zero-length stream reads as an archive with no entries.
  archive_ = archive_read_new();
  archive_read_support_format_tar(archive_);
  archive_read_support_format_gnutar(archive_);
  archive_read_support_format_empty(archive_);
}

TarReader::~TarReader() {
  if (archive_) archive_read_free(archive_);
}

base::Error TarReader::Fail(std::string_view what) {
  if (source_->err) return source_->err;
  return base::Error::New(base::Sprintf("%s: %s", what, ArchiveMessage(archive_, "failed")));
}

base::Result<std::optional<TarReader::Header>> TarReader::Next() {
  if (!archive_) return base::Fail(base::Error::New("tar reader: out of memory"));
  if (!opened_) {
    // Opened on the first Next, with Source as the callback data; an open failure goes through
    // Fail like any later read.
    if (archive_read_open(archive_, source_.get(), nullptr, &Source::Read, nullptr) != ARCHIVE_OK) {
      return base::Fail(Fail("open tar stream"));
    }
    opened_ = true;
  }
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(archive_, &e);
  if (rc == ARCHIVE_EOF) return std::optional<Header>();
  // ARCHIVE_WARN still gives a usable header, so only worse codes fail.
  if (rc < ARCHIVE_WARN) return base::Fail(Fail("read tar header"));
  Header h;
  const char* name = archive_entry_pathname(e);
  h.name = name ? name : "";
  h.mode = archive_entry_mode(e);
  h.size = archive_entry_size(e);
  // A symlink target wins; a hard link's target is used only when the entry has no symlink target.
  if (const char* link = archive_entry_symlink(e)) {
    h.linkname = link;
  } else if (const char* hard = archive_entry_hardlink(e)) {
    h.linkname = hard;
  }
  return std::optional<Header>(std::move(h));
}

Reader* TarReader::Content() { return entry_.get(); }

namespace {

la_ssize_t AppendToString(struct archive*, void* self, const void* buf, size_t n) {
  static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

MemoryTarWriter::MemoryTarWriter() {
  archive_ = archive_write_new();
  archive_write_set_format_pax_restricted(archive_);
  // No padding to a 10 KiB record: the stream ends after its end-of-archive blocks.
  archive_write_set_bytes_in_last_block(archive_, 1);
  // If opening fails, the handle is freed and cleared, so AddFile and Finish report the writer as
  // unusable instead of using it.
  if (archive_write_open(archive_, &data_, nullptr, &AppendToString, nullptr) != ARCHIVE_OK) {
    archive_write_free(archive_);
    archive_ = nullptr;
  }
}

MemoryTarWriter::~MemoryTarWriter() {
  if (archive_) archive_write_free(archive_);
}

base::Error MemoryTarWriter::AddFile(const std::string& name, int64_t mode, std::string_view body,
                                     int uid, int gid) {
  if (!archive_ || finished_) return base::Error::New("tar writer is closed");
  struct archive_entry* e = archive_entry_new();
  archive_entry_copy_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  // Only permission, setuid, setgid and sticky bits are taken from mode; the type is always
  // regular file.
  archive_entry_set_perm(e, static_cast<mode_t>(mode & 07777));
  archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
  archive_entry_set_uid(e, uid);
  archive_entry_set_gid(e, gid);
  base::Error err;
  // A header result below ARCHIVE_WARN fails. Data is written only after a good header, and a
  // short data write is an error too. The entry is freed on every path.
  if (archive_write_header(archive_, e) < ARCHIVE_WARN) {
    err = base::Errorf("write tar header for %s: %s", name, ArchiveMessage(archive_, "failed"));
  } else if (!body.empty() && archive_write_data(archive_, body.data(), body.size()) !=
                                  static_cast<la_ssize_t>(body.size())) {
    err = base::Errorf("write tar data for %s: %s", name, ArchiveMessage(archive_, "failed"));
  }
  archive_entry_free(e);
  return err;
}

base::Result<std::string> MemoryTarWriter::Finish() {
  if (!archive_) return base::Fail(base::Error::New("tar writer could not be opened"));
  if (!finished_) {
    // finished_ is set before the close, so a failed close is never retried and AddFile refuses
    // any further entries.
    finished_ = true;
    if (archive_write_close(archive_) != ARCHIVE_OK) {
      return base::Fail(base::Error::New(
          base::Sprintf("close tar archive: %s", ArchiveMessage(archive_, "failed"))));
    }
  }
  return std::move(data_);
}

std::unique_ptr<ReadCloser> NewStringReadCloser(std::string data) {
  return std::make_unique<StringReadCloser>(std::move(data));
}

}  // namespace jix::container
