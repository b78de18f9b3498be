// The built binary's `cache-server` command across crashes: a server killed in the middle of
// a commit, or one whose blob is cut short while it is down, never hands out a short blob as
// a complete entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo::testing::TempDir;

constexpr auto kPatience = 30s;
constexpr char kSecret[] = "shared-secret";
constexpr char kToken[] = "job-token";

// Deterministic bytes, different for different seeds.
std::string Pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// One `tarvo-runner cache-server` process on a cache directory, with its output watched.
class ServerProcess {
 public:
  ServerProcess(const std::string& config, const std::string& dir) {
    const char* bin = std::getenv("TARVO_RUNNER_BIN");
    EXPECT_NE(bin, nullptr) << "TARVO_RUNNER_BIN is set by ctest";
    base::process::Options o;
    o.argv = {bin ? bin : "tarvo-runner",
              "-c",
              config,
              "cache-server",
              "-d",
              dir,
              "-s",
              "127.0.0.1",
              "-p",
              "0"};
    o.merge_stderr = true;
    o.on_stdout = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      output_.append(s);
      cv_.notify_all();
    };
    auto p = base::process::Spawn(std::move(o));
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    proc_.emplace(std::move(*p));
    waiter_ = std::jthread([this] {
      auto st = proc_->Wait(base::Background());
      std::lock_guard lock(mu_);
      if (st) status_ = *st;
      done_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    std::regex listening("listening on (http://127\\.0\\.0\\.1:[0-9]+)");
    std::smatch m;
    bool up = cv_.wait_for(lock, kPatience,
                           [&] { return done_ || std::regex_search(output_, m, listening); });
    if (!up || done_) {
      ADD_FAILURE() << "cache-server did not start:\n" << output_;
      return;
    }
    url_ = m[1];
  }
  ~ServerProcess() {
    if (proc_ && !Ended()) {
      proc_->Signal(SIGKILL);
      (void)Exit();
    }
  }

  const std::string& url() const { return url_; }
  void Signal(int sig) { proc_->Signal(sig); }
  bool Ended() {
    std::lock_guard lock(mu_);
    return done_;
  }
  // How the process ended; nullopt when it did not end in time.
  std::optional<base::process::ExitStatus> Exit() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kPatience, [&] { return done_; })) return std::nullopt;
    return status_;
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool done_ = false;
  base::process::ExitStatus status_;
  std::string url_;
  std::optional<base::process::Process> proc_;
  std::jthread waiter_;
};

class CacheServerTest : public ::testing::Test {
 protected:
  CacheServerTest() {
    tarvo::testing::WriteFile(config_, std::string("cache:\n  external_secret: ") + kSecret + "\n");
  }

  // Starts a server on the directory and lets kToken use the entries of "o/r".
  std::unique_ptr<ServerProcess> Start() {
    auto s = std::make_unique<ServerProcess>(config_, dir_);
    if (s->url().empty()) return s;
    url_ = s->url();
    auto res = Do("POST", "/_internal/register", R"({"token":"job-token","repo":"o/r"})", kSecret);
    EXPECT_EQ(res ? res->status : 0, 200);
    return s;
  }

  base::Result<base::http::Response> Do(const std::string& method, const std::string& path,
                                        const std::string& body = "",
                                        const std::string& token = kToken,
                                        const std::string& range = "") {
    base::http::Request req;
    req.method = method;
    req.url = path.starts_with("http") ? path : url_ + path;
    req.body = body;
    if (!token.empty()) req.headers.Set("Authorization", std::string("Bearer ") + token);
    if (!range.empty()) req.headers.Set("Content-Range", range);
    req.timeout = kPatience;
    return client_.Do(base::Background(), req);
  }

  // The archive location of a hit for the key, "" for a miss.
  std::string Location(const std::string& key) {
    auto res = Do("GET", "/_apis/artifactcache/cache?keys=" + key + "&version=v");
    EXPECT_TRUE(res);
    if (!res || res->status != 200) return "";
    return nlohmann::json::parse(res->body).value("archiveLocation", "");
  }

  // Reserves an entry without a declared size and uploads `data` in chunks of `chunk` bytes.
  uint64_t ReserveAndUpload(const std::string& key, const std::string& data, size_t chunk) {
    auto res =
        Do("POST", "/_apis/artifactcache/caches", R"({"key":")" + key + R"(","version":"v"})");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "reserve failed";
      return 0;
    }
    uint64_t id = nlohmann::json::parse(res->body)["cacheId"];
    for (size_t off = 0; off < data.size(); off += chunk) {
      std::string part = data.substr(off, chunk);
      auto up = Do("PATCH", Caches(id), part, kToken,
                   base::Sprintf("bytes %d-%d/*", off, off + part.size() - 1));
      EXPECT_TRUE(up && up->status == 200);
    }
    return id;
  }

  static std::string Caches(uint64_t id) {
    return "/_apis/artifactcache/caches/" + std::to_string(id);
  }
  std::string Blob(uint64_t id) const {
    return dir_ + "/cache/" + base::Sprintf("%02x/%d", id % 255, id);
  }
  std::string ChunkDir(uint64_t id) const { return dir_ + "/cache/tmp/" + std::to_string(id); }

  TempDir root_;
  std::string config_ = root_.Join("config.yaml");
  std::string dir_ = root_.Join("cachedir");
  std::string url_;
  base::http::Client client_{base::http::ClientOptions{.proxy = base::http::ProxyConfig{}}};
};

// Blocks until a file whose name starts with `prefix` appears in `dir`; false on a failure.
bool AwaitFile(int inotify_fd, const std::string& prefix) {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(inotify_fd, buf, sizeof buf);
    if (n <= 0) return false;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len > 0 && std::string_view(e->name).starts_with(prefix)) return true;
      p += sizeof(inotify_event) + e->len;
    }
  }
}

TEST_F(CacheServerTest, CommitCutOffByKillIsRepeatedWhole) {
  // Many chunks and no declared size: a commit that joined only what was left of the chunks
  // would be accepted as it is.
  const size_t chunk = 128 << 10;
  const std::string data = Pattern(256 * chunk + 77, 3);
  bool cut_off = false;
  // The kill has to land while the chunks are being joined; on a machine fast enough to
  // finish first, another entry is tried.
  for (int attempt = 0; attempt < 3 && !cut_off; ++attempt) {
    SCOPED_TRACE(attempt);
    std::string key = "k" + std::to_string(attempt);
    auto server = Start();
    ASSERT_FALSE(url_.empty());
    uint64_t id = ReserveAndUpload(key, data, chunk);
    ASSERT_NE(id, 0u);

    int in = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, ChunkDir(id).c_str(), IN_CREATE | IN_MOVED_TO), 0);
    std::jthread commit([&] { (void)Do("POST", Caches(id), "{}"); });
    bool started = AwaitFile(in, ".commit-");
    server->Signal(SIGKILL);
    ::close(in);
    ASSERT_TRUE(started);
    ASSERT_TRUE(server->Exit());
    commit.join();
    cut_off = !fs::exists(Blob(id));

    server = Start();
    ASSERT_FALSE(url_.empty());
    auto retry = Do("POST", Caches(id), "{}");
    ASSERT_TRUE(retry);
    if (cut_off) {
      // Every chunk is still there, so the commit is made again in full.
      EXPECT_EQ(retry->status, 200) << retry->body;
    }
    std::string loc = Location(key);
    if (loc.empty()) {
      EXPECT_NE(retry->status, 200) << "a committed entry is not found";
      continue;
    }
    auto got = Do("GET", loc, "", "");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(got->body == data) << "served " << got->body.size() << " bytes of " << data.size();
    EXPECT_FALSE(fs::exists(ChunkDir(id)));
  }
  EXPECT_TRUE(cut_off) << "no kill landed in the middle of a commit";
}

TEST_F(CacheServerTest, BlobCutShortWhileServerIsDownIsNotServed) {
  auto server = Start();
  ASSERT_FALSE(url_.empty());
  const std::string data = Pattern(3 << 20, 5);
  uint64_t id = ReserveAndUpload("k", data, 1 << 20);
  auto commit = Do("POST", Caches(id), "{}");
  ASSERT_TRUE(commit && commit->status == 200);
  std::string loc = Location("k");
  ASSERT_FALSE(loc.empty());

  server->Signal(SIGKILL);
  ASSERT_TRUE(server->Exit());
  fs::resize_file(Blob(id), data.size() / 2);
  server = Start();
  ASSERT_FALSE(url_.empty());

  // The link from before the damage still carries a valid signature (the secret survives the
  // restart); only the port has changed.
  auto got = Do("GET", loc.substr(loc.find("/_apis/")), "", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(Location("k"), "");  // a miss: the cache action saves the entry anew
  EXPECT_FALSE(fs::exists(Blob(id)));
}

}  // namespace
