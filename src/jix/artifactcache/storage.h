// The files of the cache server: upload chunks and final blobs below "<cache dir>/cache".
//
//   <root>/<id mod 255 as two hex digits>/<id>       the blob of a committed entry
//   <root>/tmp/<id>/<start offset as 16 hex digits>   one uploaded chunk
//
// Chunks and blobs only ever appear whole: each is written under a temporary name and
// renamed into place once complete, so a reader never sees a torn file and an interrupted
// upload leaves nothing behind. A commit keeps the chunks until the blob is durable, so one
// cut off by a crash can be repeated.
//
// Thread safety: the methods may be called concurrently; uploads of one entry must use
// different start offsets to be meaningful (the last one to finish wins). Commits of one
// entry take turns within the process: the first joins the chunks, the later ones find none.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/http_header.h"

namespace jix::artifactcache {

// One chunk being written. Buffers small pieces; Finish makes the chunk visible. Dropping
// an unfinished writer removes what it wrote.
class ChunkWriter {
 public:
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  base::Error Append(std::string_view data);
  // Lets `fill` write to the chunk's file at its end and counts the bytes it reports.
  base::Error AppendFrom(const std::function<base::Result<uint64_t>(int fd)>& fill);
  // Flushes and renames the chunk to its final name, replacing an earlier chunk of the same
  // start offset.
  base::Error Finish();
  // Bytes appended so far.
  int64_t size() const { return size_; }

 private:
  friend class Storage;
  ChunkWriter(int fd, std::string temp_path, std::string final_path);
  base::Error Flush();
  int fd_;
  std::string temp_path_;
  std::string final_path_;
  std::string buf_;
  int64_t size_ = 0;
  bool done_ = false;
};

class Storage {
 public:
  explicit Storage(std::string root_dir);

  const std::string& root_dir() const { return root_dir_; }
  // The blob of the entry and its chunk directory.
  std::string Filename(uint64_t id) const;
  std::string TempDir(uint64_t id) const;

  // Starts the chunk of entry `id` that begins at `offset` (which must not be negative).
  base::Result<std::unique_ptr<ChunkWriter>> NewChunk(uint64_t id, int64_t offset);
  // Writes a whole chunk from `reader`.
  base::Error Write(uint64_t id, int64_t offset, const base::http::BodySource& reader);
  // Joins the chunks in offset order into the blob and returns its length. With a
  // non-negative `size` the length must equal it, else the blob is not made and the error is
  // "broken file: <length> != <size>". On success the blob is synced to disk under its name
  // before the chunks go; a failed commit removes them too. Only a process that dies midway
  // leaves the chunks, whole, for the next commit of the entry.
  base::Result<int64_t> Commit(uint64_t id, int64_t size);
  base::Result<bool> Exist(uint64_t id) const;
  // The length of the entry's blob; nullopt when there is none.
  base::Result<std::optional<int64_t>> BlobSize(uint64_t id) const;
  // Deletes the blob and the chunks of the entry, ignoring failures.
  void Remove(uint64_t id) const;

 private:
  // Commit without taking the entry's turn; REQUIRES: no other commit of `id` runs.
  base::Result<int64_t> CommitLocked(uint64_t id, int64_t size);

  std::string root_dir_;
  std::mutex commit_mu_;
  // Entries being committed, with the number of commits holding or awaiting each lock.
  std::map<uint64_t, std::pair<std::shared_ptr<std::mutex>, int>> committing_;  // commit_mu_
};

// Makes `path` and its missing parents with permission bits 0755.
base::Error MkdirAll(const std::string& path);

}  // namespace jix::artifactcache
