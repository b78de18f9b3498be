// Tar streams as the environments move them: read entry by entry from a Reader, written into
// memory for small archives, and handed out as a ReadCloser over a string.
//
// Thread safety: each object is used by one thread at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "jix/container/container.h"

struct archive;

namespace jix::container {

// Reads a tar stream (plain, not compressed) entry by entry. An empty stream, or one holding
// only the end-of-archive blocks, has no entries.
class TarReader {
 public:
  struct Header {
    std::string name;
    mode_t mode = 0;  // type and permission bits
    int64_t size = 0;
    std::string linkname;  // the target of a symbolic or hard link
    bool IsDir() const { return S_ISDIR(mode); }
  };

  explicit TarReader(Reader* source);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry's header, or nullopt at the end of the archive.
  base::Result<std::optional<Header>> Next();
  // The content of the entry Next returned last; valid until the next call of Next.
  Reader* Content();

 private:
  class Source;
  class EntryReader;
  base::Error Fail(std::string_view what);

  std::unique_ptr<Source> source_;
  std::unique_ptr<EntryReader> entry_;
  struct archive* archive_ = nullptr;
  bool opened_ = false;
};

// Builds a tar archive in memory (ustar, with pax headers where names or sizes need them).
class MemoryTarWriter {
 public:
  MemoryTarWriter();
  ~MemoryTarWriter();
  MemoryTarWriter(const MemoryTarWriter&) = delete;
  MemoryTarWriter& operator=(const MemoryTarWriter&) = delete;

  // The libarchive handle that entries are written to (for filecollector::TarCollector).
  struct archive* handle() {
    return archive_;
  }
  // Writes one regular file.
  base::Error AddFile(const std::string& name, int64_t mode, std::string_view body, int uid = 0,
                      int gid = 0);
  // Writes the end-of-archive blocks and returns the archive's bytes.
  base::Result<std::string> Finish();

 private:
  std::string data_;
  struct archive* archive_ = nullptr;
  bool finished_ = false;
};

// A ReadCloser over `data`; closing it does nothing.
std::unique_ptr<ReadCloser> NewStringReadCloser(std::string data);

}  // namespace jix::container
