// Malformed and hostile requests: each gets a clear 4xx answer and nothing is written outside
// the cache directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "jix/artifactcache/server_fixture.h"

namespace jix::artifactcache {
namespace {

namespace fs = std::filesystem;
using testing::CacheServer;
using testing::TempDir;
using namespace std::chrono_literals;

// Every file below `root`, relative to it.
std::set<std::string> Tree(const std::string& root) {
  // Walks the whole tree under `root`, directories included, so an entry that is only a stray
  // empty directory also shows up in the set.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

// Sends raw bytes to the server and closes without waiting for an answer.
void SendRaw(uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  // Waits 100 ms before closing, so the server gets to read the partial request before the
  // connection ends.
  std::this_thread::sleep_for(100ms);
  ::close(fd);
}

class HostileTest : public ::testing::Test {
 protected:
  // `root_` is declared before `server_`, so it is built first and its path is ready when the
  // server is given `cachedir` under it.
  HostileTest() : server_("", root_.Join("cachedir")) {
    server_.handler().RegisterJob("tok", "o/r");
    // Reserves one entry of 10 bytes for key "k", version "v"; the later commits with size 10 are
    // checked against this size.
    id_ = server_.Reserve("tok", "k", "v", 10);
  }
  ~HostileTest() override {
    // Nothing beside the cache directory, and nothing in it but the known layout.
    EXPECT_EQ(Tree(root_.path()).count("cachedir"), 1u);
    for (const auto& p : Tree(root_.path())) {
      EXPECT_TRUE(p.starts_with("cachedir")) << p;
      // Clamps the offset because "cachedir" itself has 8 characters and `substr(9)` would throw;
      // for it `rel` becomes "", and for "cachedir/cache/tmp" it becomes "cache/tmp".
      std::string rel = p.substr(std::min(p.size(), std::string("cachedir/").size()));
      bool known = p == "cachedir" || rel == ".secret" || rel.starts_with("bolt.db") ||
                   rel == "cache" || rel.starts_with("cache/");
      EXPECT_TRUE(known) << p;
    }
  }
  std::string Caches(const std::string& id) { return "/_apis/artifactcache/caches/" + id; }
  base::http::Header Range(const std::string& r) {
    auto h = CacheServer::Auth("tok");
    h.Set("Content-Range", r);
    return h;
  }
  // The directory where chunks for the reserved entry collect before commit, named by the decimal
  // id.
  std::string ChunkDir() { return root_.Join("cachedir/cache/tmp/") + std::to_string(id_); }

  TempDir root_;
  CacheServer server_;
  uint64_t id_ = 0;
};

TEST_F(HostileTest, PathLikeIds) {
  // Ids that look like traversals, are percent-encoded, negative, hex, in exponent form, carry a
  // shell separator, or equal the largest 64-bit unsigned value.
  for (const char* id : {"..", "..%2F..%2Fetc", "%2e%2e%2f%2e%2e%2fx", "1%2F..%2F..%2F..%2Fx", "-1",
                         "0x10", "1e3", "%201", "1;rm", "18446744073709551615"}) {
    SCOPED_TRACE(id);
    auto upload = server_.Do("PATCH", Caches(id), "x", Range("bytes 0-0/*"));
    // Only a status from 300 to 499 passes, so both a crash (5xx) and an accidental success fail
    // the test.
    EXPECT_GE(upload.status, 300);
    EXPECT_LT(upload.status, 500);
    auto commit = server_.Do("POST", Caches(id), "", CacheServer::Auth("tok"));
    EXPECT_GE(commit.status, 300);
    EXPECT_LT(commit.status, 500);
    // A far-off expiry with a made-up signature, so the id check is reached rather than an expiry
    // check.
    auto get = server_.Do(
        "GET", std::string("/_apis/artifactcache/artifacts/") + id + "?exp=99999999999&sig=00");
    EXPECT_GE(get.status, 300);
    EXPECT_LT(get.status, 500);
  }
}

TEST_F(HostileTest, ContentRanges) {
  std::string id = std::to_string(id_);
  struct Case {
    std::string range;
    std::string body;
    int status;
  } cases[] = {
      {"bytes -5-10/*", "x", 400},
      {"bytes -1--1/*", "x", 400},
      {"bytes 99999999999999999999-99999999999999999999/*", "x", 400},
      {"bytes 5-2/*", "x", 400},                   // end before start
      {"bytes 0-9/*", std::string(20, 'y'), 400},  // body longer than its range
      {"bytes 0-9/*", std::string(5, 'y'), 400},   // shorter
      {"bytes 0-0/*", "", 400},
      {"garbage", "x", 400},
      {"bytes 0-/*", "x", 400},
      // Lengths at the edge of the offset range.
      {"bytes 0-9223372036854775807/*", "x", 400},
      {"bytes 1-9223372036854775807/*", "x", 400},
      {"bytes 9223372036854775807-9223372036854775807/*", "", 400},
      {"bytes 0-9223372036854775808/*", "x", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = server_.Do("PATCH", Caches(id), c.body, Range(c.range));
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_FALSE(CacheServer::ErrorOf(res).empty());
  }
  // After every rejected range, the chunk directory must be missing or empty.
  EXPECT_FALSE(fs::exists(ChunkDir()) && !fs::is_empty(ChunkDir()));
  // A far offset is only a name; the size check at commit catches the hole.
  auto far = server_.Do("PATCH", Caches(id), "z",
                        Range("bytes 9223372036854775806-9223372036854775806/*"));
  EXPECT_EQ(far.status, 200) << far.body;
  // Only one byte was written against a reserved size of 10, so the size check at commit fails and
  // reports "1 != 10".
  auto commit = server_.Commit("tok", id_, 10);
  EXPECT_EQ(commit.status, 500);
  EXPECT_EQ(CacheServer::ErrorOf(commit), "broken file: 1 != 10");
}

TEST_F(HostileTest, Bodies) {
  auto post = [&](const std::string& body) {
    return server_.Do("POST", "/_apis/artifactcache/caches", body, CacheServer::Auth("tok"));
  };
  auto extra = post(R"({"key":"k2","version":"v","cacheSize":3,"extra":{"a":[1,2]},"n":null})");
  EXPECT_EQ(extra.status, 200) << extra.body;  // unknown fields are ignored
  EXPECT_EQ(post(R"({"key":["k"]})").status, 400);
  EXPECT_EQ(post(R"({"cacheSize":1.5})").status, 400);
  EXPECT_EQ(post(R"({"cacheSize":9223372036854775808})").status, 400);
  EXPECT_EQ(post("\"text\"").status, 400);
  // `2 << 20` is 2097152 spaces (2 MiB), which the server refuses as too large with 413.
  EXPECT_EQ(post(std::string(2 << 20, ' ')).status, 413);
  // Keys are data, never paths.
  auto odd = post(R"({"key":"../../../../etc/passwd","version":"../v"})");
  ASSERT_EQ(odd.status, 200);
  uint64_t odd_id = CacheServer::Parse(odd)["cacheId"];
  EXPECT_EQ(server_.Upload("tok", odd_id, 0, "pw").status, 200);
  EXPECT_EQ(server_.Commit("tok", odd_id, 2).status, 200);
  EXPECT_EQ(server_.Find("tok", "../../../../etc/passwd", "../v").status, 200);
}

TEST_F(HostileTest, TruncatedUploadLeavesNoChunk) {
  // Claims 100000 body bytes but sends only 1000 before the socket closes.
  std::string head = base::Sprintf(
      "PATCH /_apis/artifactcache/caches/%d HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer tok\r\nContent-Range: bytes 0-99999/*\r\n"
      "Content-Length: 100000\r\n\r\n",
      id_);
  SendRaw(server_.handler().port(), head + std::string(1000, 'a'));
  // Chunked, cut off in the middle of a chunk.
  std::string chunked = base::Sprintf(
      "PATCH /_apis/artifactcache/caches/%d HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer tok\r\nContent-Range: bytes 100-199/*\r\n"
      "Transfer-Encoding: chunked\r\n\r\n64\r\nabc",
      id_);
  SendRaw(server_.handler().port(), chunked);
  // Polls up to 50 times at 100 ms, so cleanup of partial chunks may take up to about 5 s.
  for (int i = 0; i < 50; ++i) {
    bool partial = false;
    if (fs::exists(ChunkDir())) {
      for (const auto& e : fs::directory_iterator(ChunkDir())) partial |= e.exists();
    }
    if (!partial) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(!fs::exists(ChunkDir()) || fs::is_empty(ChunkDir()));
  // The entry is untouched and can still be uploaded properly.
  EXPECT_EQ(server_.Upload("tok", id_, 0, "0123456789").status, 200);
  EXPECT_EQ(server_.Commit("tok", id_, 10).status, 200);
}

TEST_F(HostileTest, MalformedRequestLines) {
  // The server keeps answering after garbage on the wire.
  SendRaw(server_.handler().port(), "NOT HTTP\r\n\r\n");
  SendRaw(server_.handler().port(), std::string(100000, 'A'));
  SendRaw(server_.handler().port(), "GET /_apis/artifactcache/cache?keys=%zz HTTP/1.1\r\n\r\n");
  // Entry "k"/"v" was reserved but never committed, so the lookup answers 204; any answer shows
  // the server still serves requests after the garbage input.
  EXPECT_EQ(server_.Find("tok", "k", "v").status, 204);
}

}  // namespace
}  // namespace jix::artifactcache
