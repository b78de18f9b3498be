/*
 * Tests Store, the database of cache entries, reopening it from the same directory for most steps
 * so that each check also shows the data survives a new Open. Add inserts through Insert, which
 * fills in the entry's ID, and FindKey runs an exact or prefix lookup and reduces the hit to its
 * key. The tests cover round trips of arbitrary bytes, id allocation, the lookup rules, the
 * collector's listing queries, recovery from a file that is not a usable database, and lock
 * timeouts against a second SQLite connection.
 */
#include "jix/artifactcache/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "jix/artifactcache/temp_dir.h"

namespace jix::artifactcache {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Logs go to a DiscardWriter so that store messages stay out of the test output.
base::log::Entry Discard() {
  auto logger = base::log::Logger::New();
  logger->SetOutput(base::log::DiscardWriter());
  return base::log::Entry(logger);
}

// Size is always 10, and a used time of 0 makes UsedAt copy the created time.
Cache Entry(std::string repo, std::string key, std::string version, bool complete, int64_t created,
            int64_t used = 0) {
  Cache c;
  c.Repo = std::move(repo);
  c.Key = std::move(key);
  c.Version = std::move(version);
  c.Size = 10;
  c.Complete = complete;
  c.CreatedAt = created;
  c.UsedAt = used ? used : created;
  return c;
}

class StoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> Open() {
    // Each call opens a new Store on dir_; the ones that Add and FindKey open are closed again
    // when those helpers return.
    auto s = Store::Open(dir_.path(), Discard());
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  uint64_t Add(Cache c) {
    auto s = Open();
    // Insert takes a pointer so that it can write the newly assigned ID back into c.
    EXPECT_FALSE(s->Insert(&c));
    return c.ID;
  }
  std::optional<std::string> FindKey(bool prefix, const std::string& key,
                                     const std::string& repo = "o/r",
                                     const std::string& version = "v1") {
    auto s = Open();
    auto r = prefix ? s->FindPrefix(repo, key, version) : s->FindExact(repo, key, version);
    EXPECT_TRUE(r) << r.error().message();
    // An error and a miss both come back as nullopt; an error also records a test failure.
    if (!r || !*r) return std::nullopt;
    return (*r)->Key;
  }
  TempDir dir_;
};

TEST_F(StoreTest, RoundTripAndIncreasingIdsNeverReused) {
  // The key holds an embedded NUL, making it 4 bytes long, and the version holds a byte that is
  // not valid UTF-8.
  Cache c = Entry("o/r", std::string("k\0ey", 4), "v\xff", false, 100);
  uint64_t a = Add(c);
  uint64_t b = Add(c);
  EXPECT_GT(b, a);
  auto s = Open();
  auto got = s->Get(a);
  ASSERT_TRUE(got);
  c.ID = a;
  EXPECT_EQ(*got, c);  // bytes survive, including NUL and non-UTF-8

  ASSERT_FALSE(s->Delete(b));
  // Closes this Store before Add opens another one on the same files.
  s.reset();
  uint64_t d = Add(c);
  EXPECT_GT(d, b);  // a deleted id is not handed out again

  s = Open();
  auto missing = s->Get(b);
  ASSERT_FALSE(missing);
  // Get on a deleted id fails with kNotFound, and Update of that id fails the same way instead of
  // inserting it.
  EXPECT_EQ(missing.error().kind(), base::ErrorKind::kNotFound);
  Cache gone = c;
  gone.ID = b;
  EXPECT_EQ(s->Update(gone).kind(), base::ErrorKind::kNotFound);

  c.ID = a;
  c.Complete = true;
  c.Size = 77;
  ASSERT_FALSE(s->Update(c));
  // Touch changes only UsedAt; Size and Complete keep the values from the earlier Update.
  ASSERT_FALSE(s->Touch(a, 555));
  EXPECT_EQ(s->Get(a)->Size, 77);
  EXPECT_EQ(s->Get(a)->UsedAt, 555);
  EXPECT_TRUE(s->Get(a)->Complete);
}

TEST_F(StoreTest, LookupsMatchRepositoryVersionCompletenessAndNewest) {
  Add(Entry("o/r", "npm-linux-1", "v1", true, 100));
  Add(Entry("o/r", "npm-linux-2", "v1", true, 300));
  Add(Entry("o/r", "npm-linux-3", "v1", false, 400));  // incomplete: never found
  Add(Entry("o/r", "npm-linux-4", "v2", true, 500));   // other version
  Add(Entry("o/x", "npm-linux-5", "v1", true, 600));   // other repository
  Add(Entry("o/r", "npm-linux-1", "v1", true, 200));   // same key, newer

  // An exact lookup needs the whole key, so "npm-linux" misses.
  EXPECT_EQ(FindKey(false, "npm-linux-1"), "npm-linux-1");
  EXPECT_EQ(FindKey(false, "npm-linux"), std::nullopt);
  // A prefix lookup returns the newest complete match in o/r at v1. npm-linux-2 (300) beats
  // npm-linux-1 (200 and 100). npm-linux-3 (400) is incomplete, -4 (500) is v2, and -5 (600) is in
  // o/x.
  EXPECT_EQ(FindKey(true, "npm-linux"), "npm-linux-2");
  EXPECT_EQ(FindKey(true, ""), "npm-linux-2");  // the empty prefix matches every key
  EXPECT_EQ(FindKey(true, "npm-linux-3"), std::nullopt);
  EXPECT_EQ(FindKey(true, "npm", "o/r", "v2"), "npm-linux-4");
  EXPECT_EQ(FindKey(true, "npm", "o/x"), "npm-linux-5");

  auto s = Open();
  auto newest = s->FindExact("o/r", "npm-linux-1", "v1");
  ASSERT_TRUE(newest && *newest);
  // Of the two npm-linux-1 entries, the exact lookup also picks the one with the later CreatedAt,
  // 200.
  EXPECT_EQ((*newest)->CreatedAt, 200);
}

TEST_F(StoreTest, PrefixIsLiteral) {
  Add(Entry("o/r", "a_b%c", "v1", true, 100));
  Add(Entry("o/r", "axbyc", "v1", true, 200));
  Add(Entry("o/r", "A_B%C", "v1", true, 300));
  // If _ and % were wildcards, "a_b%" would also match axbyc, created later at 200. With case
  // folding, A_B%C at 300 would win. The literal match gives a_b%c.
  EXPECT_EQ(FindKey(true, "a_b%"), "a_b%c");  // no wildcards, no case folding
  EXPECT_EQ(FindKey(true, "a_"), "a_b%c");
  EXPECT_EQ(FindKey(true, "a%"), std::nullopt);
  // A key containing SQL syntax is only a prefix, and it matches nothing.
  EXPECT_EQ(FindKey(true, "'; DROP TABLE caches; --"), std::nullopt);
  EXPECT_EQ(FindKey(true, "a"), "axbyc");
}

TEST_F(StoreTest, CollectorQueries) {
  uint64_t old_incomplete = Add(Entry("o/r", "k1", "v", false, 10, 10));
  Add(Entry("o/r", "k2", "v", false, 10, 1000));
  uint64_t old_complete = Add(Entry("o/r", "k3", "v", true, 10, 20));
  uint64_t dup_a = Add(Entry("o/r", "dup", "v", true, 50, 1000));
  uint64_t dup_b = Add(Entry("o/r", "dup", "v", true, 40, 1000));
  Add(Entry("o/r", "dup", "v2", true, 40, 1000));
  Add(Entry("o/r", "dup", "v", false, 40, 1000));

  auto s = Open();
  auto ids = [](const base::Result<std::vector<Cache>>& r) {
    std::vector<uint64_t> out;
    for (const auto& c : *r) out.push_back(c.ID);
    return out;
  };
  // Only k1 is both incomplete and last used before 500; k2 and the incomplete dup entry were used
  // at 1000.
  EXPECT_EQ(ids(s->IncompleteUsedBefore(500)), std::vector<uint64_t>{old_incomplete});
  // Completeness does not matter for this query: k1 (used at 10) and k3 (used at 20) are returned.
  EXPECT_EQ(ids(s->UsedBefore(500)), (std::vector<uint64_t>{old_incomplete, old_complete}));
  // The bound is strict. Six entries were created before 41, all but dup_a at 50, and only the
  // three created at 10 come before 40.
  EXPECT_EQ(ids(s->CreatedBefore(41)).size(), 6u);
  EXPECT_EQ(ids(s->CreatedBefore(40)).size(), 3u);
  // Duplicates are complete entries sharing repository, key and version, so the v2 and the
  // incomplete dup entries are left out. The expected order puts dup_b, created at 40, before
  // dup_a at 50, although dup_b was inserted later.
  EXPECT_EQ(ids(s->CompleteDuplicates()), (std::vector<uint64_t>{dup_b, dup_a}));
}

TEST_F(StoreTest, ForeignFileIsMovedAsideAndStoreStartsEmpty) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"another program's store",
       std::string("\x00\x00\xed\x0c\x02\x00", 6) + std::string(4090, 'x')},
      {"short text", "hello"},
      {"damaged after the header",
       std::string("SQLite format 3\0", 16) + std::string(4080, '\x7f')},
  };
  // Each case gets its own directory holding a bad database file and an existing blob under
  // cache/01.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string db = dir.Join(kDatabaseFile);
    WriteFile(db, c.content);
    // The files of that database's entries; the new one hands out their ids again.
    std::filesystem::create_directories(dir.Join("cache/01"));
    WriteFile(dir.Join("cache/01/1"), "old blob");
    auto logger = base::log::Logger::New();
    auto out = std::make_shared<base::log::StringWriter>();
    logger->SetOutput(out);
    auto s = Store::Open(dir.path(), base::log::Entry(logger));
    ASSERT_TRUE(s) << s.error().message();
    Cache e = Entry("o/r", "k", "v", true, 1);
    ASSERT_FALSE((*s)->Insert(&e));
    // Opening over the bad file logs a warning and still accepts an insert into the new, empty
    // database.
    EXPECT_NE(out->Contents().find("level=warning"), std::string::npos) << out->Contents();
    std::string db_aside, files_aside;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      std::string name = f.path().filename().string();
      if (name.starts_with("bolt.db.invalid-")) db_aside = name;
      if (name.starts_with("cache.invalid-")) files_aside = name;
    }
    // Stripping "cache." (6 characters) and "bolt.db." (8 characters) leaves "invalid-" plus the
    // stamp on both names, and the two must match.
    ASSERT_FALSE(db_aside.empty());
    EXPECT_EQ(ReadFile(dir.Join(db_aside)), c.content);
    // The files went with their database, under the same stamp.
    EXPECT_EQ(files_aside.substr(6), db_aside.substr(8));
    // The old blob moved with the cache directory, and an empty cache directory stands in its
    // place.
    EXPECT_EQ(ReadFile(dir.Join(files_aside + "/01/1")), "old blob");
    EXPECT_TRUE(std::filesystem::is_directory(dir.Join("cache")));
    EXPECT_FALSE(std::filesystem::exists(dir.Join("cache/01/1")));
  }
}

TEST_F(StoreTest, LockHeldLongerThanTheTimeoutFails) {
  Open();  // creates the database
  sqlite3* other = nullptr;
  // A second SQLite connection takes an exclusive lock, which blocks every write by the store.
  ASSERT_EQ(sqlite3_open(dir_.Join(kDatabaseFile).c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto s = Open();
  Cache c = Entry("o/r", "k", "v", false, 1);
  auto start = std::chrono::steady_clock::now();
  base::Error err = s->Insert(&c);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("locked"), std::string::npos) << err.message();
  // The insert must have waited about kLockTimeout before giving up, with 200 ms of slack for
  // timing.
  EXPECT_GE(waited, kLockTimeout - std::chrono::milliseconds(200));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Once the other connection has rolled back and closed, the same insert succeeds.
  EXPECT_FALSE(s->Insert(&c));
}

}  // namespace
}  // namespace jix::artifactcache
