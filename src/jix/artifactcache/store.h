// The metadata store of the cache server: the `Cache` records of one cache directory in an
// SQLite database ("bolt.db" in that directory, WAL mode).
//
// A Store is one open connection, meant to live for one operation: open, query, destroy.
// Every write is one statement, so each is atomic on its own; concurrent writers (threads or
// processes using the same directory) wait up to kLockTimeout for each other and then fail
// with the database's "database is locked" error. A Store itself is not thread-safe.
//
// A file named "bolt.db" that is not an SQLite database (another program's store, a damaged
// file) is moved aside to "bolt.db.invalid-<unix nanoseconds>" with a warning and an empty
// database is started: the cache is a cache, and losing it must never stop the server. The
// entries' files ("cache" in that directory) are moved aside with it, to
// "cache.invalid-<same nanoseconds>", since the new database reuses their ids.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "jix/artifactcache/model.h"

struct sqlite3;

namespace jix::artifactcache {

// How long an operation waits for another one holding the database.
inline constexpr std::chrono::seconds kLockTimeout{5};
// The database file inside the cache directory.
inline constexpr const char* kDatabaseFile = "bolt.db";
// The directory of the entries' files inside the cache directory.
inline constexpr const char* kBlobDirectory = "cache";

class Store {
 public:
  // Opens (creating when needed) the database of the cache directory `dir`. `logger`
  // receives the warning when an unusable file is moved aside.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir,
                                                   const base::log::Entry& logger);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Inserts `c` with a fresh id from the database's increasing sequence (ids are never
  // reused, even after deletion) and sets c->ID.
  base::Error Insert(Cache* c);
  // The entry with this id; an error of kind kNotFound when there is none.
  base::Result<Cache> Get(uint64_t id);
  // Stores every field of `c` under c.ID; kNotFound when the entry is gone.
  base::Error Update(const Cache& c);
  // Sets UsedAt of the entry (no error when it is gone).
  base::Error Touch(uint64_t id, int64_t used_at);
  base::Error Delete(uint64_t id);

  // The newest complete entry (by CreatedAt, then id) of the repository and version whose
  // key equals `key`, or whose key begins with `key` byte for byte.
  base::Result<std::optional<Cache>> FindExact(const std::string& repo, const std::string& key,
                                               const std::string& version);
  base::Result<std::optional<Cache>> FindPrefix(const std::string& repo, const std::string& prefix,
                                                const std::string& version);

  // Queries of the collector. Times are Unix seconds; bounds are exclusive.
  base::Result<std::vector<Cache>> IncompleteUsedBefore(int64_t t);
  base::Result<std::vector<Cache>> UsedBefore(int64_t t);
  base::Result<std::vector<Cache>> CreatedBefore(int64_t t);
  // The complete entries whose (Repo, Key, Version) is shared by another complete entry,
  // ordered by Repo, Key, Version, then CreatedAt and id ascending.
  base::Result<std::vector<Cache>> CompleteDuplicates();

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  using Arg = std::variant<std::string, int64_t>;
  base::Error Exec(const char* sql, const std::vector<Arg>& args, int* changes = nullptr);
  base::Result<std::vector<Cache>> Select(const std::string& where_and_order,
                                          const std::vector<Arg>& args);
  sqlite3* db_;
};

}  // namespace jix::artifactcache
