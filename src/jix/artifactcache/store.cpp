/*
 * Implements Store on one SQLite connection per instance. Open holds a process-wide lock while it
 * moves a foreign or damaged database file, and the blob directory beside it, out of the way. It
 * then opens the connection in WAL mode with a busy timeout and creates the table and indexes if
 * they are absent. Every query goes through Statement, which prepares the SQL, binds strings as
 * blobs and integers as int64, and finalizes on destruction. Exec runs writes and Select turns
 * rows into Cache values through ReadRow; the public methods are thin SQL wrappers over those two,
 * except Insert, which reads back the generated id.
 */
#include "jix/artifactcache/store.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/format.h"

namespace jix::artifactcache {

namespace fs = std::filesystem;

namespace {

// The column order here is the order ReadRow reads by index, so the two must change together.
constexpr const char* kColumns = "id, repo, key, version, size, complete, used_at, created_at";

// Byte-exact strings: keys are compared and prefix-matched as bytes, so every text is
// stored as a BLOB, never as SQLite TEXT (whose length and substr count characters).
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS caches (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo BLOB NOT NULL,
  key BLOB NOT NULL,
  version BLOB NOT NULL,
  size INTEGER NOT NULL,
  complete INTEGER NOT NULL,
  used_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS caches_lookup ON caches (repo, version, complete, key, created_at);
CREATE INDEX IF NOT EXISTS caches_complete_used ON caches (complete, used_at);
CREATE INDEX IF NOT EXISTS caches_used ON caches (used_at);
CREATE INDEX IF NOT EXISTS caches_created ON caches (created_at);
)sql";

// IsForeignFile compares all 16 bytes, the terminating NUL included, against the first 16 bytes of
// the file.
constexpr char kSQLiteMagic[] = "SQLite format 3";  // 16 bytes with its NUL

// Opening and, when needed, moving an unusable file aside happen one thread at a time, so
// that one thread never moves away a database another has just created.
std::mutex& OpenMutex() {
  // A function-local static is built on first use, so Open can lock it even when called during
  // static initialisation.
  static std::mutex mu;
  return mu;
}

// sqlite3_open_v2 leaves the handle null only when it could not allocate one, which is why a null
// db is reported as out of memory.
base::Error SqliteError(sqlite3* db, std::string_view what) {
  return base::Errorf("%s: %s", what, db ? sqlite3_errmsg(db) : "out of memory");
}

// True when `path` exists, is not empty and does not start with the SQLite header.
bool IsForeignFile(const std::string& path) {
  // A file that cannot be opened, for instance because it does not exist yet, is not foreign;
  // SQLite will create it.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char head[16] = {};
  in.read(head, sizeof head);
  std::streamsize n = in.gcount();
  // An empty file is what SQLite itself may leave behind, and it opens as a fresh database, so it
  // is kept.
  if (n == 0) return false;
  // A file shorter than 16 bytes cannot hold the header and counts as foreign.
  return n < 16 || std::string_view(head, 16) != std::string_view(kSQLiteMagic, 16);
}

void MoveAside(const std::string& path, const base::log::Entry& logger) {
  auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // The nanosecond stamp keeps the name unique, and the blob directory reuses the same stamp so
  // the two moved-aside pieces can be matched.
  std::string aside = base::Sprintf("%s.invalid-%d", path, stamp);
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    logger.Warnf("cache database %s is unusable and could not be moved aside (%s); removing it",
                 path, ec.message());
    // When the rename fails the file is deleted instead, so the reopen that follows can still
    // start empty.
    fs::remove(path, ec);
  } else {
    logger.Warnf("cache database %s is not a usable database; moved it to %s and starting empty",
                 path, aside);
  }
  // A journal left beside a foreign file belongs to nothing we can read.
  fs::remove(path + "-wal", ec);
  // Errors are ignored here: the journal files usually do not exist.
  fs::remove(path + "-shm", ec);

  // The new database hands out ids from 1 again; the files of the old entries go with their
  // database, so that a new entry never meets the chunks or blob of an old one of its id.
  fs::path blobs = fs::path(path).parent_path() / kBlobDirectory;
  // Without a blob directory there is nothing to move and none is created.
  if (!fs::exists(blobs, ec)) return;
  std::string blobs_aside = base::Sprintf("%s.invalid-%d", blobs.string(), stamp);
  fs::rename(blobs, blobs_aside, ec);
  if (ec) {
    logger.Warnf("cache files %s could not be moved aside (%s); removing them", blobs.string(),
                 ec.message());
    fs::remove_all(blobs, ec);
  } else {
    logger.Warnf("moved the cache files of that database to %s", blobs_aside);
  }
  // A fresh, empty blob directory is left in place of the moved one.
  fs::create_directory(blobs, ec);
}

// Opens and prepares one connection. *not_a_db is set when the file is not a database.
base::Result<sqlite3*> OpenConnection(const std::string& path, bool* not_a_db) {
  *not_a_db = false;
  sqlite3* db = nullptr;
  // NOMUTEX puts the connection in multi-thread mode, which matches a Store being used by one
  // thread at a time.
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = SqliteError(db, "open cache database");
    // A handle is returned even on most open failures and must still be closed; closing a null
    // handle does nothing.
    sqlite3_close_v2(db);
    return base::Fail(err);
  }
  // Extended codes make rc carry a subtype in its upper bits, which is why the check below masks
  // with 0xff before comparing with SQLITE_NOTADB.
  sqlite3_extended_result_codes(db, 1);
  // The busy handler makes a locked database wait up to kLockTimeout, 5000 ms, before a statement
  // fails with SQLITE_BUSY.
  sqlite3_busy_timeout(db, static_cast<int>(std::chrono::milliseconds(kLockTimeout).count()));
  // A file with a valid header but damaged pages usually passes open and fails only here, at the
  // first real read, with SQLITE_NOTADB.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema}) {
    rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      *not_a_db = (rc & 0xff) == SQLITE_NOTADB;
      base::Error err = SqliteError(db, "open cache database");
      sqlite3_close_v2(db);
      return base::Fail(err);
    }
  }
  return db;
}

// A prepared statement that finalizes itself.
class Statement {
 public:
  // A prepare failure is only recorded here; Bind reports it, and every caller calls Bind before
  // Step.
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  base::Error Bind(const std::vector<std::variant<std::string, int64_t>>& args) {
    if (rc_ != SQLITE_OK) return SqliteError(db_, "prepare statement");
    for (size_t i = 0; i < args.size(); ++i) {
      // SQLite parameters are numbered from 1.
      int idx = static_cast<int>(i) + 1;
      int rc;
      if (auto* s = std::get_if<std::string>(&args[i])) {
        // A null pointer would bind NULL; an empty blob needs a real one.
        rc = sqlite3_bind_blob64(stmt_, idx, s->empty() ? "" : s->data(), s->size(),
                                 SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_int64(stmt_, idx, std::get<int64_t>(args[i]));
      }
      if (rc != SQLITE_OK) return SqliteError(db_, "bind statement");
    }
    return {};
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// The blob pointer is fetched before its length, and a zero-length blob comes back as a null
// pointer, which is read as an empty string.
std::string ColumnBytes(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

Cache ReadRow(sqlite3_stmt* s) {
  Cache c;
  c.ID = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  c.Repo = ColumnBytes(s, 1);
  c.Key = ColumnBytes(s, 2);
  c.Version = ColumnBytes(s, 3);
  c.Size = sqlite3_column_int64(s, 4);
  c.Complete = sqlite3_column_int64(s, 5) != 0;
  c.UsedAt = sqlite3_column_int64(s, 6);
  c.CreatedAt = sqlite3_column_int64(s, 7);
  return c;
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir,
                                                 const base::log::Entry& logger) {
  // The lock covers the foreign-file check, the move and the open, so two threads cannot each move
  // aside the other's new file.
  std::string path = (fs::path(dir) / kDatabaseFile).string();
  std::lock_guard lock(OpenMutex());
  if (IsForeignFile(path)) MoveAside(path, logger);
  bool not_a_db = false;
  auto db = OpenConnection(path, &not_a_db);
  if (!db && not_a_db) {
    // The header looked right but the file is damaged beyond it.
    MoveAside(path, logger);
    // The second attempt runs on the freshly emptied path; if it fails too, its error is returned
    // with no further retry.
    db = OpenConnection(path, &not_a_db);
  }
  if (!db) return base::Fail(db.error());
  return std::unique_ptr<Store>(new Store(*db));
}

Store::~Store() { sqlite3_close_v2(db_); }

// A SQLITE_ROW result is accepted as success, but only the first step is taken, so any further
// rows are not run.
base::Error Store::Exec(const char* sql, const std::vector<Arg>& args, int* changes) {
  Statement st(db_, sql);
  if (base::Error err = st.Bind(args)) return err;
  int rc = st.Step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return SqliteError(db_, "cache database");
  // The count is of the rows the last INSERT, UPDATE or DELETE matched; Update relies on it to
  // detect a missing id.
  if (changes) *changes = sqlite3_changes(db_);
  return {};
}

base::Result<std::vector<Cache>> Store::Select(const std::string& where_and_order,
                                               const std::vector<Arg>& args) {
  std::string sql = base::Sprintf("SELECT %s FROM caches %s", kColumns, where_and_order);
  Statement st(db_, sql);
  if (base::Error err = st.Bind(args)) return base::Fail(err);
  std::vector<Cache> out;
  for (;;) {
    int rc = st.Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return base::Fail(SqliteError(db_, "cache database"));
    out.push_back(ReadRow(st.get()));
  }
  return out;
}

// Uses Statement directly rather than Exec because RETURNING yields a row whose value has to be
// read.
base::Error Store::Insert(Cache* c) {
  Statement st(db_,
               "INSERT INTO caches (repo, key, version, size, complete, used_at, created_at) "
               "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id");
  if (base::Error err = st.Bind({c->Repo, c->Key, c->Version, c->Size, int64_t{c->Complete ? 1 : 0},
                                 c->UsedAt, c->CreatedAt})) {
    return err;
  }
  if (st.Step() != SQLITE_ROW) return SqliteError(db_, "cache database");
  c->ID = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 0));
  // The statement is stepped to SQLITE_DONE so that an error raised when it completes is still
  // reported.
  if (st.Step() != SQLITE_DONE) return SqliteError(db_, "cache database");
  return {};
}

base::Result<Cache> Store::Get(uint64_t id) {
  auto rows = Select("WHERE id = ?", {static_cast<int64_t>(id)});
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(base::Error::New("not found", base::ErrorKind::kNotFound));
  return rows->front();
}

base::Error Store::Update(const Cache& c) {
  int changes = 0;
  base::Error err = Exec(
      "UPDATE caches SET repo = ?, key = ?, version = ?, size = ?, complete = ?, used_at = ?, "
      "created_at = ? WHERE id = ?",
      {c.Repo, c.Key, c.Version, c.Size, int64_t{c.Complete ? 1 : 0}, c.UsedAt, c.CreatedAt,
       static_cast<int64_t>(c.ID)},
      &changes);
  if (err) return err;
  // Zero changed rows means no row has this id.
  if (changes == 0) return base::Error::New("not found", base::ErrorKind::kNotFound);
  return {};
}

// Touch passes no changes pointer, so a vanished id is silently accepted, unlike Update.
base::Error Store::Touch(uint64_t id, int64_t used_at) {
  return Exec("UPDATE caches SET used_at = ? WHERE id = ?", {used_at, static_cast<int64_t>(id)});
}

base::Error Store::Delete(uint64_t id) {
  return Exec("DELETE FROM caches WHERE id = ?", {static_cast<int64_t>(id)});
}

// For example, two complete rows with the same repo, key and version, both with created_at 100 and
// ids 4 and 9: the tie on created_at is broken by id, so row 9 is returned.
base::Result<std::optional<Cache>> Store::FindExact(const std::string& repo, const std::string& key,
                                                    const std::string& version) {
  auto rows = Select(
      "WHERE repo = ? AND version = ? AND complete = 1 AND key = ? "
      "ORDER BY created_at DESC, id DESC LIMIT 1",
      {repo, version, key});
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::optional<Cache>();
  return std::optional<Cache>(rows->front());
}

// With prefix "ab", substr(key, 1, 2) takes the first two bytes of each blob key, so "abc" and
// "ab" match and "aB" does not. The range condition key >= "ab" lets the caches_lookup index skip
// keys below it.
base::Result<std::optional<Cache>> Store::FindPrefix(const std::string& repo,
                                                     const std::string& prefix,
                                                     const std::string& version) {
  // The range condition lets the index narrow the scan; substr makes the match exact.
  auto rows = Select(
      "WHERE repo = ? AND version = ? AND complete = 1 AND key >= ? AND substr(key, 1, ?) = ? "
      "ORDER BY created_at DESC, id DESC LIMIT 1",
      {repo, version, prefix, static_cast<int64_t>(prefix.size()), prefix});
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::optional<Cache>();
  return std::optional<Cache>(rows->front());
}

// The complete and used_at condition is served by the caches_complete_used index.
base::Result<std::vector<Cache>> Store::IncompleteUsedBefore(int64_t t) {
  return Select("WHERE complete = 0 AND used_at < ? ORDER BY id", {t});
}

base::Result<std::vector<Cache>> Store::UsedBefore(int64_t t) {
  return Select("WHERE used_at < ? ORDER BY id", {t});
}

base::Result<std::vector<Cache>> Store::CreatedBefore(int64_t t) {
  return Select("WHERE created_at < ? ORDER BY id", {t});
}

// Because of the ascending order, the oldest row of each (repo, key, version) group comes first
// and the newest last.
base::Result<std::vector<Cache>> Store::CompleteDuplicates() {
  return Select(
      "WHERE complete = 1 AND (repo, key, version) IN ("
      "SELECT repo, key, version FROM caches WHERE complete = 1 "
      "GROUP BY repo, key, version HAVING count(*) > 1) "
      "ORDER BY repo, key, version, created_at, id",
      {});
}

}  // namespace jix::artifactcache
