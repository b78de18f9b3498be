// Many clients at once: the store stays consistent, no torn blob is ever served, and the only
// server error allowed is the documented time-out on a locked database.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "jix/artifactcache/server_fixture.h"
#include "jix/artifactcache/store.h"

namespace jix::artifactcache {
namespace {

using testing::CacheServer;
using testing::Pattern;

// Upload chunk size of 65536 bytes. A 200000-byte payload goes up as three full chunks and a last
// one of 3392 bytes.
constexpr size_t kChunk = 64 << 10;

// Shared by all client threads. A 500 whose error mentions "database is locked" is counted as a
// tolerated time-out; any other status besides `want` fails the test. Both outcomes end that
// client's round. The mutex guards the counter and the failure report.
class Recorder {
 public:
  // Returns false for a response that ends this client's round (anything but `want`).
  bool Check(const base::http::Response& res, int want, const char* what) {
    if (res.status == want) return true;
    std::lock_guard lock(mu_);
    if (res.status == 500 &&
        CacheServer::ErrorOf(res).find("database is locked") != std::string::npos) {
      ++lock_timeouts_;
    } else {
      ADD_FAILURE() << what << ": status " << res.status << " " << res.body;
    }
    return false;
  }
  // Read only after the client threads have been joined, so it takes no lock.
  int lock_timeouts() const { return lock_timeouts_; }

 private:
  std::mutex mu_;
  int lock_timeouts_ = 0;
};

// Saves `data` under `key` and returns the id, or 0 when the round ended early.
uint64_t Save(CacheServer& s, Recorder& rec, const std::string& key, const std::string& data) {
  // The reservation is sent as a raw POST, so that a lock time-out ends the round through `Check`
  // instead of failing an assertion.
  auto reserve =
      s.Do("POST", "/_apis/artifactcache/caches",
           nlohmann::json{{"key", key}, {"version", "v"}, {"cacheSize", data.size()}}.dump(),
           CacheServer::Auth("tok"));
  if (!rec.Check(reserve, 200, "reserve")) return 0;
  uint64_t id = CacheServer::Parse(reserve)["cacheId"];
  // Chunks go up in offset order, and `substr` clips the last one to the bytes that remain.
  for (size_t off = 0; off < data.size(); off += kChunk) {
    if (!rec.Check(s.Upload("tok", id, static_cast<int64_t>(off), data.substr(off, kChunk)), 200,
                   "upload")) {
      return 0;
    }
  }
  if (!rec.Check(s.Commit("tok", id, static_cast<int64_t>(data.size())), 200, "commit")) return 0;
  return id;
}

// Finds `key` and downloads it; returns the bytes, or nullopt on a miss.
std::optional<std::string> Load(CacheServer& s, Recorder& rec, const std::string& key) {
  auto find = s.Find("tok", key, "v");
  // A 204 is a miss, not a failure, so it is kept away from `Check`.
  if (find.status == 204) return std::nullopt;
  if (!rec.Check(find, 200, "find")) return std::nullopt;
  std::string loc = CacheServer::Parse(find)["archiveLocation"];
  // The archive location is a full signed URL, so the download carries no `Authorization` header.
  auto get = s.Do("GET", loc, "", {}, true);
  if (!rec.Check(get, 200, "download")) return std::nullopt;
  return get.body;
}

// Thirty-two clients save and read back a key of their own, each with a payload of a different
// size. After all of them have been joined, the store, opened directly, must hold one complete
// record for each client.
TEST(ConcurrencyTest, DistinctEntries) {
  CacheServer server;
  server.handler().RegisterJob("tok", "o/r");
  Recorder rec;
  constexpr int kClients = 32;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      std::string key = "key-" + std::to_string(i);
      std::string data = Pattern(200000 + i * 1000, i);
      if (Save(server, rec, key, data) == 0) return;
      auto got = Load(server, rec, key);
      ASSERT_TRUE(got) << key;
      EXPECT_TRUE(*got == data) << key << ": downloaded " << got->size() << " bytes";
    });
  }
  for (auto& t : clients) t.join();
  auto db = Store::Open(server.dir(), base::log::Entry(base::log::Logger::New()));
  ASSERT_TRUE(db);
  auto all = (*db)->UsedBefore(INT64_MAX);
  ASSERT_TRUE(all);
  EXPECT_EQ(static_cast<int>(all->size()), kClients);
  for (const auto& c : *all) EXPECT_TRUE(c.Complete) << c.String();
  // Reports the number of tolerated lock time-outs in the test's XML output.
  RecordProperty("lock_timeouts", rec.lock_timeouts());
}

// Eight writers commit different payloads under one key and version while four readers download in
// a loop. Any blob that is read must equal one of the payloads whole.
TEST(ConcurrencyTest, SameKey) {
  CacheServer server;
  server.handler().RegisterJob("tok", "o/r");
  Recorder rec;
  constexpr int kWriters = 8;
  std::vector<std::string> payloads;
  for (int i = 0; i < kWriters; ++i) payloads.push_back(Pattern(300000, 100 + i));
  // Readers loop until this flag drops, which happens only after every writer has been joined.
  std::atomic<bool> writing{true};
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] { Save(server, rec, "same", payloads[i]); });
  }
  // Readers race the writers: whatever they get must be one whole payload.
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (writing.load()) {
        auto got = Load(server, rec, "same");
        if (!got) continue;
        ++hits;
        EXPECT_NE(std::find(payloads.begin(), payloads.end(), *got), payloads.end())
            << "torn blob of " << got->size() << " bytes";
      }
    });
  }
  // The writers occupy the first `kWriters` slots of `threads` and the readers the rest, which is
  // why the joins are split.
  for (int i = 0; i < kWriters; ++i) threads[i].join();
  writing = false;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  auto last = Load(server, rec, "same");
  ASSERT_TRUE(last);
  EXPECT_NE(std::find(payloads.begin(), payloads.end(), *last), payloads.end());
  auto db = Store::Open(server.dir(), base::log::Entry(base::log::Logger::New()));
  auto dups = (*db)->CompleteDuplicates();
  ASSERT_TRUE(dups);
  // Every lock time-out the recorder counted is taken off the writer count when the test sizes the
  // expected set of complete duplicates.
  EXPECT_EQ(static_cast<int>(dups->size()), kWriters - rec.lock_timeouts());
}

// Four commits of one fully uploaded 1 MiB entry (16 chunks) race. At least one must succeed, each
// of the others may get 400 or 500, and the blob served afterwards must be the data whole.
TEST(ConcurrencyTest, ConcurrentCommitsOfOneEntry) {
  CacheServer server;
  server.handler().RegisterJob("tok", "o/r");
  std::string data = Pattern(1 << 20, 5);
  uint64_t id = server.Reserve("tok", "k", "v", static_cast<int64_t>(data.size()));
  for (size_t off = 0; off < data.size(); off += kChunk) {
    ASSERT_EQ(server.Upload("tok", id, static_cast<int64_t>(off), data.substr(off, kChunk)).status,
              200);
  }
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<int> statuses(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = server.Commit("tok", id, static_cast<int64_t>(data.size())).status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(std::count(statuses.begin(), statuses.end(), 200), 1);
  for (int s : statuses) EXPECT_TRUE(s == 200 || s == 400 || s == 500) << s;
  Recorder rec;
  auto got = Load(server, rec, "k");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);
}

}  // namespace
}  // namespace jix::artifactcache
