// The collector's rules, driven by the handler's clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "jix/artifactcache/handler.h"
#include "jix/artifactcache/server_fixture.h"
#include "jix/artifactcache/storage.h"
#include "jix/artifactcache/store.h"

namespace jix::artifactcache {
namespace {

namespace fs = std::filesystem;
using testing::CacheServer;
using namespace std::chrono_literals;

// Durations in seconds, the unit of the records' timestamps.
constexpr int64_t kMinute = 60;
constexpr int64_t kDay = 24 * 60 * kMinute;

// Writes records through a `Store` of its own and files through a `Storage` on the server's
// directory, so entries can be given any age without a request.
class GCTest : public ::testing::Test {
 protected:
  // `server_` is declared before `storage_`, so it is built first and `dir()` is valid here.
  // `storage_` uses the handler's layout under "cache".
  GCTest() : storage_(server_.dir() + "/cache") {}

  // Stores a record directly (no request, so no collection is triggered), with a blob for a
  // complete entry and a chunk for an incomplete one.
  uint64_t Put(const std::string& key, bool complete, int64_t created_ago, int64_t used_ago,
               const std::string& version = "v", const std::string& repo = "o/r") {
    // `Insert` gives a falsy result on success and sets `c.ID`. A chunk "x" at offset 0 is then
    // written, and `Commit` with size 1 turns it into the blob of a complete entry, while an
    // incomplete entry keeps only the chunk.
    auto db = Store::Open(server_.dir(), base::log::Entry(base::log::Logger::New()));
    EXPECT_TRUE(db);
    Cache c;
    c.Repo = repo;
    c.Key = key;
    c.Version = version;
    c.Size = 1;
    c.Complete = complete;
    c.CreatedAt = now_ - created_ago;
    c.UsedAt = now_ - used_ago;
    EXPECT_FALSE((*db)->Insert(&c));
    auto chunk = storage_.NewChunk(c.ID, 0);
    EXPECT_TRUE(chunk && !(*chunk)->Append("x") && !(*chunk)->Finish());
    if (complete) {
      EXPECT_TRUE(storage_.Commit(c.ID, 1));
    }
    return c.ID;
  }

  // Opens a fresh `Store` on each call, so it sees whatever the collector has written.
  bool Record(uint64_t id) {
    auto db = Store::Open(server_.dir(), base::log::Entry(base::log::Logger::New()));
    return static_cast<bool>((*db)->Get(id));
  }

  // REQUIRES: no collection running.
  bool Exists(uint64_t id) {
    // The collector must remove a record together with its blob or chunk directory, so any
    // disagreement between the two is reported.
    bool record = Record(id);
    bool files = *storage_.Exist(id) || fs::exists(storage_.TempDir(id));
    EXPECT_EQ(record, files) << "record and files disagree for " << id;
    return record;
  }

  CacheServer server_;
  Storage storage_;
  // Entries are placed relative to the time the collection will run: two hours after start,
  // so that the collection at start does not stand in the way.
  int64_t now_ = server_.NowUnix() + 2 * 3600;
};

// The cases test each rule at its boundary. An incomplete entry idle 301 s goes and one idle 299 s
// stays. A complete entry unused over 7 days goes, and one created over 30 days ago goes even if
// used now. Among complete entries with the same repository, key and version, an older one idle
// 300 s goes, while the newest member stays even when idle. An incomplete member does not count as
// newer.
TEST_F(GCTest, Rules) {
  struct Case {
    const char* name;
    std::string key;
    bool complete;
    int64_t created_ago, used_ago;
    std::string version = "v", repo = "o/r";
    bool kept = false;
    uint64_t id = 0;
  } cases[] = {
      {"incomplete, idle over 5 minutes", "inc-old", false, 10 * kMinute, 5 * kMinute + 1},
      {"incomplete, recent chunk", "inc-new", false, 10 * kMinute, 5 * kMinute - 1, "v", "o/r",
       true},
      {"unused over 7 days", "unused", true, 8 * kDay, 7 * kDay + 1},
      {"used within 7 days", "used", true, 8 * kDay, 7 * kDay - 10, "v", "o/r", true},
      {"created over 30 days ago, though used now", "ancient", true, 30 * kDay + 1, 0},
      {"created 29 days ago, used now", "aged", true, 29 * kDay, 0, "v", "o/r", true},
      // A group of complete entries with one repository, key and version.
      {"superseded, idle 5 minutes", "dup", true, 100, 5 * kMinute},
      {"superseded, used recently", "dup", true, 50, 5 * kMinute - 1, "v", "o/r", true},
      {"newest of its group, idle", "dup", true, 10, 1000, "v", "o/r", true},
      {"same key, other version", "dup", true, 200, 1000, "v2", "o/r", true},
      {"same key, other repository", "dup", true, 200, 1000, "v", "o/x", true},
      {"incomplete member does not supersede", "dup2", true, 100, 1000, "v", "o/r", true},
      {"incomplete newer entry", "dup2", false, 50, 60, "v", "o/r", true},
  };
  // The ids are stored back in the cases so the checks after the collection can find each entry.
  for (auto& c : cases) c.id = Put(c.key, c.complete, c.created_ago, c.used_ago, c.version, c.repo);
  // Moves the clock to `now_`, the time the ages were measured from. A collection ran when the
  // server started, two hours before, so this one is not skipped.
  server_.Advance(2h);
  server_.handler().RunGC();
  for (const auto& c : cases) EXPECT_EQ(Exists(c.id), c.kept) << c.name;
  std::string logs = server_.Logs();
  // A deletion is logged at info level with the record's fields. The case checked is the first
  // one, the idle incomplete entry.
  EXPECT_NE(logs.find("level=info msg=\"deleted cache: {ID:" + std::to_string(cases[0].id) +
                      " Repo:o/r Key:inc-old Version:v Size:1 Complete:false"),
            std::string::npos)
      << logs;
}

// A collection 59 minutes after the last one is skipped and logged at debug level. At 60 minutes
// it runs and removes the incomplete entry, which was idle far longer than 5 minutes.
TEST_F(GCTest, AtMostOnceAnHour) {
  server_.Advance(2h);
  server_.handler().RunGC();
  uint64_t id = Put("inc", false, 3600, 3600);
  server_.Advance(59min);
  server_.handler().RunGC();
  EXPECT_TRUE(Exists(id));
  EXPECT_NE(server_.Logs().find("level=debug msg=\"skip gc: "), std::string::npos);
  server_.Advance(1min);
  server_.handler().RunGC();
  EXPECT_FALSE(Exists(id));
}

// No `RunGC` here. A request rejected with 401 must not start a collection, while a guarded
// request that passes starts one in the background.
TEST_F(GCTest, GuardedRequestsTriggerACollection) {
  uint64_t id = Put("inc", false, 3600, 3600);
  server_.Advance(2h);
  // A rejected request does not trigger one.
  EXPECT_EQ(server_.Find("nobody", "k", "v").status, 401);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Exists(id));
  server_.handler().RegisterJob("tok", "o/r");
  EXPECT_EQ(server_.Find("tok", "k", "v").status, 204);
  // Polls for up to about 5 seconds until the record is gone. The extra 100 ms lets the file
  // removal finish, since `Exists` needs no collection to be running.
  for (int i = 0; i < 100 && Record(id); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Exists(id));
}

}  // namespace
}  // namespace jix::artifactcache
