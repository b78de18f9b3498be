#include "jix/artifactcache/handler.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/format.h"
#include "base/http_file.h"
#include "base/http_router.h"
#include "base/http_url.h"
#include "jix/artifactcache/store.h"
#include "jix/common/outbound_ip.h"

namespace jix::artifactcache {

using base::http::ServerRequest;
using base::http::ServerResponse;
using namespace std::chrono_literals;

namespace {

inline const base::ContextKey<JobCredential> kCredentialKey;

constexpr const char* kJSONType = "application/json; charset=utf-8";
constexpr const char* kBlobType = "application/octet-stream";
constexpr const char* kURLBase = "/_apis/artifactcache";
// A job's own prefix in front of kURLBase: "/_job/<secret>". The secret is a credential and
// never goes to the log.
constexpr const char* kJobPrefix = "/_job/";
constexpr const char* kJobSecretParam = "secret";
constexpr const char* kJobPrefixPattern = "/_job/:secret";
constexpr const char* kErrUnknownJobSecret = "unknown job secret";
// JSON bodies of requests are small; anything larger is refused rather than buffered.
constexpr size_t kMaxJSONBody = size_t{1} << 20;
constexpr int kServerThreads = 32;

// Collector rules.
constexpr auto kGCInterval = 1h;
constexpr auto kKeepTemp = 5min;       // an incomplete entry after its last chunk
constexpr auto kKeepUnused = 7 * 24h;  // a complete entry after its last use
constexpr auto kKeepUsed = 30 * 24h;   // any entry after its creation
constexpr auto kKeepOld = 5min;        // a superseded entry after its last use

int64_t Seconds(std::chrono::system_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// A signed 64-bit decimal number, nothing else (no spaces, no base prefixes).
base::Result<int64_t> ParseInt64(std::string_view s) {
  auto syntax = [&] { return base::Errorf("%q is not a decimal integer", s); };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return base::Fail(syntax());
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Fail(syntax());
    if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) {
    return base::Fail(base::Errorf("%q is out of the range of a 64-bit integer", s));
  }
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

struct ContentRange {
  int64_t start = 0;
  std::optional<int64_t> end;
};

// "bytes 0-99/*": the text before the first "/" split at the first "-". Only the start is
// needed to place the chunk; the end, when it parses, is kept to check the body against.
base::Result<ContentRange> ParseContentRange(std::string_view header) {
  std::string_view s = header;
  if (s.starts_with("bytes ")) s.remove_prefix(6);
  std::string_view range = s.substr(0, s.find('/'));
  size_t dash = range.find('-');
  std::string_view start_text = range.substr(0, dash);
  std::string_view end_text =
      dash == std::string_view::npos ? std::string_view() : range.substr(dash + 1);
  auto start = ParseInt64(start_text);
  if (!start) return base::Fail(base::Errorf("parse %q: %w", range, start.error()));
  auto end = ParseInt64(end_text);
  if (!end) return base::Fail(base::Errorf("parse %q: %w", range, end.error()));
  return ContentRange{*start, *end};
}

// Go's time.Time text in UTC, as the collector logs it.
std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    std::string f = base::Sprintf("%09d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + " +0000 UTC";
}

// `path` fit for the log: the secret of a job's prefix is replaced by "***".
std::string LoggedPath(std::string_view path) {
  std::string_view prefix = kJobPrefix;
  if (!path.starts_with(prefix)) return std::string(path);
  size_t end = path.find('/', prefix.size());
  return std::string(prefix) + "***" +
         std::string(end == std::string_view::npos ? std::string_view() : path.substr(end));
}

base::Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::string(pw->pw_dir);
  }
  return base::Fail(base::Error::New("$HOME is not defined"));
}

}  // namespace

// The HTTP side of the handler: the operations and their guards.
class Handler::Routes {
 public:
  explicit Routes(Handler* h) : h_(h) {}

  // Registers every route with its guard: the cache routes twice, under the plain base with
  // bearer tokens and under a job's own prefix whose path segment is its credential.
  base::Error Install(base::http::Router& r) {
    for (Credential from : {Credential::kBearer, Credential::kPath}) {
      const std::string base =
          std::string(from == Credential::kPath ? kJobPrefixPattern : "") + kURLBase;
      r.Get(base + "/cache", Guarded(from, &Routes::Find));
      r.Post(base + "/caches", Guarded(from, &Routes::Reserve));
      r.Patch(base + "/caches/:id", Guarded(from, &Routes::Upload));
      r.Post(base + "/caches/:id", Guarded(from, &Routes::Commit));
      r.Post(base + "/clean", Guarded(from, &Routes::Clean));
      r.Get(base + "/artifacts/:id",
            [this, from](ServerRequest& req, ServerResponse& res) { Signed(req, res, from); });
    }
    r.Post("/_internal/register", InternalGuarded(&Routes::Register));
    r.Post("/_internal/revoke", InternalGuarded(&Routes::Revoke));
    return r.Err();
  }

 private:
  using Op = std::function<void(ServerRequest&, ServerResponse&)>;
  using Method = void (Routes::*)(ServerRequest&, ServerResponse&);
  // Where a guarded request carries its job's credential.
  enum class Credential { kBearer, kPath };

  base::http::Handler Guarded(Credential from, Method m) {
    return [this, from, m](ServerRequest& req, ServerResponse& res) {
      Op op = [this, m](ServerRequest& q, ServerResponse& s) { (this->*m)(q, s); };
      if (from == Credential::kPath) return PathSecret(req, res, op);
      Bearer(req, res, op);
    };
  }
  base::http::Handler InternalGuarded(Method m) {
    return [this, m](ServerRequest& req, ServerResponse& res) {
      Internal(req, res, [this, m](ServerRequest& q, ServerResponse& s) { (this->*m)(q, s); });
    };
  }

  // ---- responses ----

  static void JSON(ServerResponse& res, int code, const nlohmann::json* value) {
    res.status = code;
    res.SetBody(value ? value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                      : std::string("{}"),
                kJSONType);
  }
  static void JSON(ServerResponse& res, int code, const nlohmann::json& value) {
    JSON(res, code, &value);
  }
  static void NoContent(ServerResponse& res) {
    res.status = 204;
    res.body.clear();
    res.headers.Set("Content-Type", kJSONType);
  }
  void Fail(const ServerRequest& req, ServerResponse& res, int code, const base::Error& err) {
    h_->logger_.Errorf("%v %v: %v", req.method, LoggedPath(req.path), err);
    JSON(res, code, nlohmann::json{{"error", err.message()}});
  }
  void Fail(const ServerRequest& req, ServerResponse& res, int code, std::string_view msg) {
    Fail(req, res, code, base::Error::New(std::string(msg)));
  }

  static std::string RepoOf(const ServerRequest& req) {
    const JobCredential* cred = req.ctx.Value(kCredentialKey);
    return cred ? cred->Repo : std::string();
  }

  // ---- guards ----

  void Bearer(ServerRequest& req, ServerResponse& res, const Op& op) {
    h_->logger_.Debugf("%s %s", req.method, req.path);
    auto token = BearerToken(req.headers.Get("Authorization"));
    if (!token) return Fail(req, res, 401, "missing bearer token");
    auto cred = h_->creds_.Lookup(*token);
    if (!cred) return Fail(req, res, 401, "unknown bearer token");
    req.ctx = base::WithValue(req.ctx, kCredentialKey, *cred);
    op(req, res);
    h_->TriggerGC();
  }

  // A job's own prefix: the secret in the path is its credential, whatever the request's
  // Authorization header says (a job may hold a token that other repositories share and
  // send it along; it must not widen what the secret grants).
  void PathSecret(ServerRequest& req, ServerResponse& res, const Op& op) {
    h_->logger_.Debugf("%s %s", req.method, LoggedPath(req.path));
    auto cred = h_->creds_.Lookup(req.Param(kJobSecretParam));
    if (!cred) return Fail(req, res, 401, kErrUnknownJobSecret);
    req.ctx = base::WithValue(req.ctx, kCredentialKey, *cred);
    op(req, res);
    h_->TriggerGC();
  }

  // Downloads are authorised by their signature alone; under a job's prefix the secret must
  // be live as well, so that a prefix never serves after its job has ended.
  void Signed(ServerRequest& req, ServerResponse& res, Credential from) {
    h_->logger_.Debugf("%s %s", req.method, LoggedPath(req.path));
    if (from == Credential::kPath && !h_->creds_.Lookup(req.Param(kJobSecretParam))) {
      return Fail(req, res, 401, kErrUnknownJobSecret);
    }
    auto id = ParseInt64(req.Param("id"));
    if (!id) return Fail(req, res, 400, id.error());
    std::string exp_text = req.Query("exp");
    std::string sig = req.Query("sig");
    if (exp_text.empty() || sig.empty()) return Fail(req, res, 401, "missing signature");
    auto exp = ParseInt64(exp_text);
    if (!exp) return Fail(req, res, 401, "invalid expiry");
    if (*exp < h_->NowUnix()) return Fail(req, res, 401, "signature expired");
    if (!ConstantTimeEqual(computeSignature(h_->secret_, *id, *exp), sig)) {
      return Fail(req, res, 401, "bad signature");
    }
    Get(req, res, *id);
    h_->TriggerGC();
  }

  void Internal(ServerRequest& req, ServerResponse& res, const Op& op) {
    if (h_->internal_secret_.empty()) {
      res.SetError(404, "404 page not found");  // as for a path that does not exist
      return;
    }
    auto token = BearerToken(req.headers.Get("Authorization"));
    if (!token || !ConstantTimeEqual(*token, h_->internal_secret_)) {
      return Fail(req, res, 401, "internal: bad secret");
    }
    op(req, res);
  }

  // ---- helpers ----

  // Reads a small JSON body; a failure is answered with 400 and nullopt returned.
  std::optional<std::string> ReadJSONBody(ServerRequest& req, ServerResponse& res) {
    auto body = req.ReadAll(kMaxJSONBody);
    if (!body) {
      if (base::Is(body.error(), base::http::ErrBodyTooLarge())) {
        Fail(req, res, 413, base::Errorf("request body larger than %d bytes", kMaxJSONBody));
      } else {
        Fail(req, res, 400, body.error());
      }
      return std::nullopt;
    }
    return std::move(*body);
  }

  base::Result<std::unique_ptr<Store>> OpenDB() { return Store::Open(h_->dir_, h_->logger_); }

  // The checks upload and commit share: a valid id naming an entry of the caller's repository
  // that is not committed yet. Answers and returns nullopt on failure.
  std::optional<Cache> WritableEntry(ServerRequest& req, ServerResponse& res) {
    auto id = ParseInt64(req.Param("id"));
    if (!id) {
      Fail(req, res, 400, id.error());
      return std::nullopt;
    }
    auto db = OpenDB();
    if (!db) {
      Fail(req, res, 500, db.error());
      return std::nullopt;
    }
    auto cache = (*db)->Get(static_cast<uint64_t>(*id));
    if (!cache) {
      if (cache.error().kind() == base::ErrorKind::kNotFound) {
        Fail(req, res, 400, base::Errorf("cache %d: not reserved", *id));
      } else {
        Fail(req, res, 500, cache.error());
      }
      return std::nullopt;
    }
    if (cache->Repo != RepoOf(req)) {
      Fail(req, res, 403, base::Errorf("cache %d: forbidden", *id));
      return std::nullopt;
    }
    if (cache->Complete) {
      Fail(req, res, 400, base::Errorf("cache %v %q: already complete", cache->ID, cache->Key));
      return std::nullopt;
    }
    return std::move(*cache);
  }

  // The newest complete entry for the first key that matches exactly, else by prefix.
  base::Result<std::optional<Cache>> FindCache(Store& db, const std::string& repo,
                                               const std::vector<std::string>& keys,
                                               const std::string& version) {
    for (const auto& key : keys) {
      auto exact = db.FindExact(repo, key, version);
      if (!exact) return base::Fail(base::Errorf("find cache: %w", exact.error()));
      if (*exact) return exact;
      auto prefix = db.FindPrefix(repo, key, version);
      if (!prefix) return base::Fail(base::Errorf("find cache: %w", prefix.error()));
      if (*prefix) return prefix;
    }
    return std::optional<Cache>();
  }

  // ---- operations ----

  void Find(ServerRequest& req, ServerResponse& res) {
    std::vector<std::string> keys;
    std::string all = req.Query("keys");
    for (size_t pos = 0;;) {
      size_t comma = all.find(',', pos);
      keys.push_back(all.substr(pos, comma - pos));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    std::string version = req.Query("version");
    auto db = OpenDB();
    if (!db) return Fail(req, res, 500, db.error());
    auto cache = FindCache(**db, RepoOf(req), keys, version);
    if (!cache) return Fail(req, res, 500, cache.error());
    if (!*cache) return NoContent(res);
    const Cache& c = **cache;
    auto blob_size = h_->storage_->BlobSize(c.ID);
    if (!blob_size) return Fail(req, res, 500, blob_size.error());
    // A blob of another length than the one committed was cut short or changed outside the
    // server; it is as good as lost.
    if (!*blob_size || **blob_size != c.Size) {
      if (*blob_size) {
        h_->logger_.Warnf("cache %d: blob has %d bytes instead of %d; forgetting the entry", c.ID,
                          **blob_size, c.Size);
        h_->storage_->Remove(c.ID);
      }
      (void)(*db)->Delete(c.ID);
      return NoContent(res);
    }
    std::string url = h_->signedArtifactURL(c.ID, h_->now_() + Handler::kSignedURLLifetime);
    JSON(res, 200,
         nlohmann::json{{"result", "hit"}, {"archiveLocation", url}, {"cacheKey", c.Key}});
  }

  void Reserve(ServerRequest& req, ServerResponse& res) {
    auto body = ReadJSONBody(req, res);
    if (!body) return;
    auto request = DecodeRequest(*body);
    if (!request) return Fail(req, res, 400, request.error());
    Cache cache = request->ToCache();
    cache.Repo = RepoOf(req);
    cache.CreatedAt = cache.UsedAt = h_->NowUnix();
    auto db = OpenDB();
    if (!db) return Fail(req, res, 500, db.error());
    if (base::Error err = (*db)->Insert(&cache)) {
      return Fail(req, res, 500, base::Errorf("insert cache: %w", err));
    }
    // Files of an earlier entry with this id (from a database that was lost or replaced)
    // must not become part of this one.
    h_->storage_->Remove(cache.ID);
    JSON(res, 200, nlohmann::json{{"cacheId", cache.ID}});
  }

  void Upload(ServerRequest& req, ServerResponse& res) {
    auto cache = WritableEntry(req, res);  // the database is closed again on return
    if (!cache) return;
    auto range = ParseContentRange(req.headers.Get("Content-Range"));
    if (!range) return Fail(req, res, 400, range.error());
    // A chunk must lie where its range says: a negative start has no place in the file,
    // and a body longer or shorter than its range would shift every later byte.
    if (range->start < 0) {
      return Fail(
          req, res, 400,
          base::Errorf("content range %q: negative start", req.headers.Get("Content-Range")));
    }
    std::optional<int64_t> expected;
    if (range->end) {
      if (*range->end < range->start) {
        return Fail(
            req, res, 400,
            base::Errorf("content range %q: end before start", req.headers.Get("Content-Range")));
      }
      // Both ends are non-negative here, so their difference cannot overflow; the length,
      // one more, can only for a range ending at the largest offset of all.
      int64_t span = *range->end - range->start;
      if (span == INT64_MAX) {
        return Fail(req, res, 400,
                    base::Errorf("content range %q: too long", req.headers.Get("Content-Range")));
      }
      expected = span + 1;
    }
    auto writer = h_->storage_->NewChunk(cache->ID, range->start);
    if (!writer) return Fail(req, res, 500, writer.error());
    uint64_t limit = expected ? static_cast<uint64_t>(*expected) : UINT64_MAX;
    base::Error err = (*writer)->AppendFrom([&](int fd) { return req.ReadBodyToFile(fd, limit); });
    if (err) {
      if (base::Is(err, base::http::ErrBodyTooLarge())) {
        if (expected) {
          return Fail(req, res, 400,
                      base::Errorf("body is longer than its content range %q",
                                   req.headers.Get("Content-Range")));
        }
        return Fail(req, res, 413, err);
      }
      // A client that stops sending is its own fault; a file that cannot be written is ours.
      return Fail(req, res, base::Is(err, base::http::ErrBodyReadFailed()) ? 400 : 500, err);
    }
    if (expected && (*writer)->size() != *expected) {
      return Fail(req, res, 400,
                  base::Errorf("body has %d bytes but its content range %q has %d",
                               (*writer)->size(), req.headers.Get("Content-Range"), *expected));
    }
    if (base::Error err = (*writer)->Finish()) return Fail(req, res, 500, err);
    h_->useCache(cache->ID);
    JSON(res, 200, nullptr);
  }

  void Commit(ServerRequest& req, ServerResponse& res) {
    auto cache = WritableEntry(req, res);
    if (!cache) return;
    auto size = h_->storage_->Commit(cache->ID, cache->Size);
    if (!size) return Fail(req, res, 500, size.error());
    auto db = OpenDB();
    if (!db) return Fail(req, res, 500, db.error());
    cache->Size = *size;
    cache->Complete = true;
    if (base::Error err = (*db)->Update(*cache)) {
      // The entry went away meanwhile (collected); its blob must not outlive it.
      if (err.kind() == base::ErrorKind::kNotFound) h_->storage_->Remove(cache->ID);
      return Fail(req, res, 500, err);
    }
    JSON(res, 200, nullptr);
  }

  void Clean(ServerRequest&, ServerResponse& res) { JSON(res, 200, nullptr); }

  void Get(ServerRequest& req, ServerResponse& res, int64_t id) {
    h_->useCache(static_cast<uint64_t>(id));
    // A download link outlives the find that checked the blob; a blob cut short since then
    // is answered as missing rather than served as the entry.
    if (auto db = OpenDB()) {
      auto c = (*db)->Get(static_cast<uint64_t>(id));
      auto blob_size = h_->storage_->BlobSize(static_cast<uint64_t>(id));
      if (c && c->Complete && blob_size && *blob_size && **blob_size != c->Size) {
        res.SetError(404, "404 page not found");
        return;
      }
    }
    base::http::ServeFile(req, res, h_->storage_->Filename(static_cast<uint64_t>(id)), kBlobType);
  }

  void Register(ServerRequest& req, ServerResponse& res) {
    auto body = ReadJSONBody(req, res);
    if (!body) return;
    auto parsed = DecodeTokenBody(*body, true);
    if (!parsed) return Fail(req, res, 400, parsed.error());
    if (parsed->first.empty()) return Fail(req, res, 400, "token is required");
    // Only revoke releases an internal registration. A runner sharing this server learns of a
    // refusal by its status and neither uses nor revokes the token.
    if (!h_->RegisterJob(parsed->first, parsed->second)) {
      return Fail(req, res, 409, kErrTokenOfAnotherRepository);
    }
    JSON(res, 200, nullptr);
  }

  void Revoke(ServerRequest& req, ServerResponse& res) {
    auto body = ReadJSONBody(req, res);
    if (!body) return;
    auto parsed = DecodeTokenBody(*body, false);
    if (!parsed) return Fail(req, res, 400, parsed.error());
    if (parsed->first.empty()) return Fail(req, res, 400, "token is required");
    h_->RevokeJob(parsed->first);
    JSON(res, 200, nullptr);
  }

  // {"token": ..., "repo": ...} → (token, repo). Unknown fields are ignored.
  static base::Result<std::pair<std::string, std::string>> DecodeTokenBody(std::string_view body,
                                                                           bool with_repo) {
    auto parsed = ParseBody(body);
    if (!parsed) return base::Fail(parsed.error());
    const nlohmann::json& j = *parsed;
    std::pair<std::string, std::string> out;
    if (j.is_null()) return out;
    if (!j.is_object()) {
      return base::Fail(
          base::Errorf("the request body must be a JSON object, found %s", DescribeJSON(j)));
    }
    for (const char* field : {"token", "repo"}) {
      if (!with_repo && std::string_view(field) == "repo") continue;
      auto it = j.find(field);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) {
        return base::Fail(
            base::Errorf("request field %s must be a string, found %s", field, DescribeJSON(*it)));
      }
      (std::string_view(field) == "token" ? out.first : out.second) = it->get<std::string>();
    }
    return out;
  }

  Handler* h_;
};

// ---- Handler ----

Handler::~Handler() {
  (void)Close();
  if (gc_thread_.joinable()) {
    gc_thread_.request_stop();
    gc_cv_.notify_all();
    gc_thread_.join();
  }
}

base::Error Handler::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return {};
  closed_ = true;
  if (server_) server_->Close();
  return {};
}

int64_t Handler::NowUnix() const { return Seconds(now_().time_since_epoch()); }

uint16_t Handler::port() const { return server_ ? static_cast<uint16_t>(server_->port()) : 0; }

std::string Handler::ExternalURL() const {
  return base::Sprintf("http://%s:%d", outbound_ip_, port());
}

std::string Handler::signedArtifactURL(uint64_t id,
                                       std::chrono::system_clock::time_point expiry) const {
  int64_t exp = Seconds(expiry.time_since_epoch());
  std::string sig = computeSignature(secret_, static_cast<int64_t>(id), exp);
  std::string query = "exp=" + base::http::QueryEscape(std::to_string(exp)) +
                      "&sig=" + base::http::QueryEscape(sig);
  return base::Sprintf("%s%s/artifacts/%d?%s", ExternalURL(), kURLBase, id, query);
}

std::function<void()> Handler::RegisterJob(const std::string& token, const std::string& repo) {
  if (token.empty()) return [] {};
  if (!creds_.Register(token, repo)) return nullptr;
  std::weak_ptr<Handler> weak = weak_from_this();
  return [weak, token] {
    if (auto h = weak.lock()) h->RevokeJob(token);
  };
}

void Handler::RevokeJob(const std::string& token) { creds_.Release(token); }

void Handler::useCache(uint64_t id) {
  auto db = Store::Open(dir_, logger_);
  if (!db) return;
  (void)(*db)->Touch(id, NowUnix());
}

void Handler::TriggerGC() {
  {
    std::lock_guard lock(gc_mu_);
    gc_pending_ = true;
  }
  gc_cv_.notify_one();
}

void Handler::GCLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(gc_mu_);
      gc_cv_.wait(lock, stop, [this] { return gc_pending_; });
      if (stop.stop_requested()) return;
      gc_pending_ = false;
    }
    RunGC();
  }
}

void Handler::RunGC() {
  bool expected = false;
  if (!gcing_.compare_exchange_strong(expected, true)) return;
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{gcing_};

  auto now = now_();
  if (now - gc_at_ < kGCInterval) {
    logger_.Debugf("skip gc: %v", FormatTime(gc_at_));
    return;
  }
  gc_at_ = now;
  logger_.Debugf("gc: %v", FormatTime(gc_at_));

  auto db = Store::Open(dir_, logger_);
  if (!db) return;
  Store& store = **db;
  auto remove = [&](const Cache& c) {
    storage_->Remove(c.ID);
    if (base::Error err = store.Delete(c.ID)) {
      logger_.Warnf("delete cache: %v", err);
    } else {
      logger_.Infof("deleted cache: %+v", c);
    }
  };
  auto sweep = [&](const base::Result<std::vector<Cache>>& found) {
    if (!found) {
      logger_.Warnf("find caches: %v", found.error());
      return;
    }
    for (const Cache& c : *found) remove(c);
  };
  int64_t now_s = Seconds(now.time_since_epoch());
  sweep(store.IncompleteUsedBefore(now_s - Seconds(kKeepTemp)));
  sweep(store.UsedBefore(now_s - Seconds(kKeepUnused)));
  sweep(store.CreatedBefore(now_s - Seconds(kKeepUsed)));

  auto dups = store.CompleteDuplicates();
  if (!dups) {
    logger_.Warnf("find aggregate caches: %v", dups.error());
    return;
  }
  // Rows come grouped by (Repo, Key, Version), oldest first: all but the last of a group
  // are superseded.
  for (size_t i = 0; i < dups->size(); ++i) {
    const Cache& c = (*dups)[i];
    bool newest = i + 1 == dups->size() || (*dups)[i + 1].Repo != c.Repo ||
                  (*dups)[i + 1].Key != c.Key || (*dups)[i + 1].Version != c.Version;
    if (!newest && c.UsedAt <= now_s - Seconds(kKeepOld)) remove(c);
  }
}

base::Result<std::shared_ptr<Handler>> StartHandler(HandlerOptions options) {
  std::shared_ptr<Handler> h(new Handler());
  if (options.logger) {
    h->logger_ = options.logger->WithField("module", "artifactcache");
  } else {
    auto discard = base::log::Logger::New();
    discard->SetOutput(base::log::DiscardWriter());
    h->logger_ = base::log::Entry(discard).WithField("module", "artifactcache");
  }
  h->now_ = options.now ? options.now : [] { return std::chrono::system_clock::now(); };

  std::string dir = options.dir;
  if (dir.empty()) {
    auto home = HomeDir();
    if (!home) return base::Fail(home.error());
    dir = (std::filesystem::path(*home) / ".cache" / "jixcache").string();
  }
  if (base::Error err = MkdirAll(dir)) return base::Fail(err);
  std::string root = (std::filesystem::path(dir) / kBlobDirectory).string();
  if (base::Error err = MkdirAll(root)) return base::Fail(err);
  h->dir_ = dir;
  h->storage_ = std::make_unique<Storage>(root);

  h->outbound_ip_ = options.outbound_ip;
  if (h->outbound_ip_.empty()) {
    auto ip = common::GetOutboundIP();
    if (!ip) return base::Fail(base::Error::New("unable to determine outbound IP address"));
    h->outbound_ip_ = *ip;
  }
  auto secret = loadOrCreateSecret(dir);
  if (!secret) return base::Fail(secret.error());
  h->secret_ = std::move(*secret);
  h->internal_secret_ = options.internal_secret;

  h->routes_ = std::make_unique<Handler::Routes>(h.get());
  h->router_ = std::make_unique<base::http::Router>();
  if (base::Error err = h->routes_->Install(*h->router_)) return base::Fail(err);

  h->RunGC();

  base::http::ServerOptions server_options;
  server_options.host = "";  // every interface: job containers reach it from their networks
  server_options.port = options.port;
  server_options.threads = kServerThreads;
  server_options.header_timeout = options.header_timeout;
  server_options.on_serve_error = [logger = h->logger_](const base::Error& err) {
    logger.Errorf("http serve: %v", err);
  };
  h->server_ = std::make_unique<base::http::Server>(h->router_->AsHandler(), server_options);
  if (base::Error err = h->server_->Start()) return base::Fail(err);

  Handler* raw = h.get();
  h->gc_thread_ = std::jthread([raw](std::stop_token stop) { raw->GCLoop(stop); });
  return h;
}

base::Result<std::shared_ptr<Handler>> StartHandler(const std::string& dir,
                                                    const std::string& outbound_ip, uint16_t port,
                                                    const std::string& internal_secret,
                                                    std::optional<base::log::Entry> logger) {
  HandlerOptions options;
  options.dir = dir;
  options.outbound_ip = outbound_ip;
  options.port = port;
  options.internal_secret = internal_secret;
  options.logger = std::move(logger);
  return StartHandler(std::move(options));
}

std::function<void()> RegisterJob(const std::shared_ptr<Handler>& handler, const std::string& token,
                                  const std::string& repo) {
  if (!handler) return [] {};
  return handler->RegisterJob(token, repo);
}

base::Error Close(const std::shared_ptr<Handler>& handler) {
  return handler ? handler->Close() : base::Error();
}

}  // namespace jix::artifactcache
