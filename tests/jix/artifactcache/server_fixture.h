// A cache server on loopback for HTTP-level tests: its own directory, a clock the test
// moves, its log captured, and helpers that speak the cache protocol with a real client.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/http_client.h"
#include "base/log.h"
#include "jix/artifactcache/handler.h"
#include "jix/artifactcache/temp_dir.h"

namespace jix::artifactcache::testing {

// Owns one running handler together with the directory, clock and log it hands to it. Members are
// destroyed in reverse order of declaration, so handler_, declared after dir_, the clock fields
// and log_, is released before them.
class CacheServer {
 public:
  // An empty dir makes the handler store under this fixture's own TempDir. With port 0 the real
  // port is only known afterwards, through port(). If StartHandler fails, the test gets a
  // non-fatal failure and handler_ stays empty.
  explicit CacheServer(std::string internal_secret = "", std::string dir = "",
                       std::chrono::milliseconds header_timeout = kHeaderTimeout)
      : base_time_(std::chrono::system_clock::now()),
        log_(std::make_shared<base::log::StringWriter>()) {
    auto logger = base::log::Logger::New();
    // Every log line at debug level and above lands in log_, which Logs() returns so tests can
    // assert on what the server wrote.
    logger->SetOutput(log_);
    logger->SetLevel(base::log::Level::kDebug);
    HandlerOptions o;
    o.dir = dir.empty() ? dir_.path() : dir;
    o.outbound_ip = "127.0.0.1";  // never the machine's external address in tests
    o.port = 0;
    o.internal_secret = std::move(internal_secret);
    o.logger = base::log::Entry(logger);
    // The handler reads the time only through this lambda, so Advance moves the server's clock
    // without sleeping. The lambda captures this.
    o.now = [this] { return Now(); };
    o.header_timeout = header_timeout;
    auto h = StartHandler(std::move(o));
    if (!h) {
      ADD_FAILURE() << "StartHandler: " << h.error().message();
      return;
    }
    handler_ = *h;
  }

  Handler& handler() { return *handler_; }
  uint16_t port() const { return handler_->port(); }
  const std::shared_ptr<Handler>& shared() { return handler_; }
  const std::string& dir() const { return dir_.path(); }
  std::string Logs() const { return log_->Contents(); }

  std::chrono::system_clock::time_point Now() const {
    // Adds whole seconds to the time taken at construction: after Advance(90s) twice, Now() is
    // base_time_ plus 180 s.
    return base_time_ + std::chrono::seconds(offset_.load());
  }
  int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  // offset_ is atomic, so the handler may read it while the test moves it. A negative duration
  // moves the clock back.
  void Advance(std::chrono::seconds d) { offset_ += d.count(); }

  std::string URL(const std::string& path) const { return handler_->ExternalURL() + path; }

  // With absolute set, path is used as a full URL, such as an archive location from Location;
  // otherwise it is appended to the handler's external URL. A transport error records a failure
  // and yields a default-constructed Response, so the caller still gets a Response to inspect.
  base::http::Response Do(const std::string& method, const std::string& path,
                          const std::string& body = "", base::http::Header headers = {},
                          bool absolute = false) {
    base::http::Request req;
    req.method = method;
    req.url = absolute ? path : URL(path);
    req.body = body;
    req.headers = std::move(headers);
    req.timeout = std::chrono::seconds(60);
    auto res = client_.Do(base::Background(), req);
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << res.error().message();
      return {};
    }
    return *res;
  }

  // Has the protocol helpers below use a job's own prefix, "/_job/<secret>", in front of the
  // API path (the empty secret: the plain API path again).
  void UseJobPrefix(const std::string& secret) {
    // Example: the secret "s1" gives "/_job/s1/_apis/artifactcache".
    api_ = (secret.empty() ? "" : "/_job/" + secret) + "/_apis/artifactcache";
  }

  static base::http::Header Auth(const std::string& token) {
    return base::http::Header{{"Authorization", "Bearer " + token}};
  }
  static nlohmann::json Parse(const base::http::Response& res) {
    // Parsing is done without exceptions: a body that is not JSON gives a discarded value, which
    // is not an object, so ErrorOf and Reserve fall back instead of throwing.
    return nlohmann::json::parse(res.body, nullptr, false);
  }
  static std::string ErrorOf(const base::http::Response& res) {
    auto j = Parse(res);
    // Returns the "error" field of a JSON object body, or else the whole raw body, so failure
    // messages show something either way.
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : res.body;
  }

  // Reserve; returns the id (0 on failure).
  uint64_t Reserve(const std::string& token, const std::string& key, const std::string& version,
                   int64_t size) {
    nlohmann::json body{{"key", key}, {"version", version}};
    // A size of 0 leaves cacheSize out of the request entirely, which is what Save sends for empty
    // data.
    if (size != 0) body["cacheSize"] = size;
    auto res = Do("POST", api_ + "/caches", body.dump(), Auth(token));
    EXPECT_EQ(res.status, 200) << res.body;
    auto j = Parse(res);
    // A reply without cacheId, including one that is not JSON, yields 0, and Save treats 0 as
    // failure.
    return j.is_object() && j.contains("cacheId") ? j["cacheId"].get<uint64_t>() : 0;
  }

  base::http::Response Upload(const std::string& token, uint64_t id, int64_t start,
                              const std::string& data) {
    auto headers = Auth(token);
    headers.Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                     std::to_string(start + int64_t(data.size()) - 1) + "/*");
    headers.Set("Content-Type", "application/octet-stream");
    return Do("PATCH", api_ + "/caches/" + std::to_string(id), data, headers);
  }

  base::http::Response Commit(const std::string& token, uint64_t id, int64_t size) {
    return Do("POST", api_ + "/caches/" + std::to_string(id), nlohmann::json{{"size", size}}.dump(),
              Auth(token));
  }

  base::http::Response Find(const std::string& token, const std::string& keys,
                            const std::string& version) {
    return Do("GET",
              api_ + "/cache?keys=" + base::http::QueryEscape(keys) +
                  "&version=" + base::http::QueryEscape(version),
              "", Auth(token));
  }

  // Reserve, upload in chunks of `chunk` bytes (last chunk first), commit. Returns the id.
  uint64_t Save(const std::string& token, const std::string& key, const std::string& version,
                const std::string& data, size_t chunk = 1 << 20) {
    uint64_t id = Reserve(token, key, version, static_cast<int64_t>(data.size()));
    // Reserve has already recorded a failure if it did not get a 200, so returning here skips the
    // upload and the commit.
    if (id == 0) return 0;
    std::vector<size_t> starts;
    // Collects the start offset of each chunk. 2.5 MiB of data with the default 1 MiB chunk gives
    // 0, 1048576 and 2097152, which are sent in reverse, so the short tail arrives first. Empty
    // data produces no uploads and commits size 0.
    for (size_t off = 0; off < data.size(); off += chunk) starts.push_back(off);
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
      auto res = Upload(token, id, static_cast<int64_t>(*it), data.substr(*it, chunk));
      EXPECT_EQ(res.status, 200) << res.body;
    }
    auto res = Commit(token, id, static_cast<int64_t>(data.size()));
    EXPECT_EQ(res.status, 200) << res.body;
    return id;
  }

  // The archive location of a hit, or "" for a miss.
  std::string Location(const std::string& token, const std::string& keys,
                       const std::string& version, std::string* key = nullptr) {
    auto res = Find(token, keys, version);
    // Any status other than 200 counts as a miss, and a 200 body lacking the fields also yields
    // empty strings.
    if (res.status != 200) return "";
    auto j = Parse(res);
    if (key) *key = j.value("cacheKey", "");
    return j.value("archiveLocation", "");
  }

 private:
  TempDir dir_;
  std::chrono::system_clock::time_point base_time_;
  // Seconds added to base_time_ by Advance.
  std::atomic<int64_t> offset_{0};
  std::shared_ptr<base::log::StringWriter> log_;
  base::http::Client client_{base::http::ClientOptions{.proxy = base::http::ProxyConfig{}}};
  std::shared_ptr<Handler> handler_;
  std::string api_ = "/_apis/artifactcache";
};

// Deterministic bytes of the given length, different for different seeds.
inline std::string Pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  // For seed 0 the state starts at 1, since a xorshift state of zero would stay zero and make
  // every byte zero.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each step keeps only the low 8 bits of the 32-bit state.
    out[i] = static_cast<char>(x);
  }
  return out;
}

}  // namespace jix::artifactcache::testing
