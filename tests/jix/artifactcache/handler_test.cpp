/*
 * Drives the cache handler over HTTP through the `CacheServer` fixture: reserving an entry,
 * uploading chunks by offset, committing, looking up by key list and version, downloading through
 * signed links, and the JSON errors of each step. The fixture's clock, moved with `Advance`,
 * orders entries and expires links, and some tests open the `Store` on `server_.dir()` to check
 * records that the API does not return. A committed blob lives at cache/<id % 255 as two hex
 * digits>/<id>, and chunks wait under cache/tmp/<id> until the commit. Job tokens come from
 * `RegisterJob`, or from the internal endpoints when the server has a secret, and each token
 * scopes what a request can see to one repository.
 */
#include "jix/artifactcache/handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "jix/artifactcache/server_fixture.h"
#include "jix/artifactcache/store.h"

namespace jix::artifactcache {
namespace {

namespace fs = std::filesystem;
using testing::CacheServer;
using testing::Pattern;
using testing::ReadFile;
using testing::TempDir;

// The exact `Content-Type` expected on every JSON response, error bodies included.
constexpr char kJSON[] = "application/json; charset=utf-8";

// Two tokens for two repositories, so tests can check that one repository never sees the other's
// entries. `RegisterJob` returns the function that drops the registration, and an empty one when
// the token is refused.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_ = server_.handler().RegisterJob("tok", "owner/repo");
    server_.handler().RegisterJob("other", "owner/other");
  }
  CacheServer server_;
  std::function<void()> release_;
};

TEST_F(HandlerTest, SaveFindAndDownload) {
  std::string data = Pattern(3 * 1048576 + 123, 1);
  // Chunks go up last first, so the blob is only right when they are joined by offset.
  uint64_t id = server_.Save("tok", "npm-linux-abc", "v1", data);
  ASSERT_NE(id, 0u);
  // After the commit the chunk directory is gone and the blob is at its final path: id 300 gives
  // 300 % 255 = 45, so "2d/300".
  EXPECT_FALSE(fs::exists(server_.dir() + "/cache/tmp/" + std::to_string(id)));
  EXPECT_EQ(ReadFile(server_.dir() + "/cache/" + base::Sprintf("%02x/%d", id % 255, id)), data);

  // All four key lists hit: an exact key, a prefix, a miss followed by an exact key, and an empty
  // list, which takes the newest entry of the version.
  for (const char* keys : {"npm-linux-abc", "npm-linux", "missing,npm-linux-abc", ""}) {
    SCOPED_TRACE(keys);
    auto res = server_.Find("tok", keys, "v1");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.headers.Get("Content-Type"), kJSON);
    auto j = CacheServer::Parse(res);
    EXPECT_EQ(j["result"], "hit");
    EXPECT_EQ(j["cacheKey"], "npm-linux-abc");
    std::string loc = j["archiveLocation"];
    // The link carries the id, an expiry 600 s after the current clock, and a signature.
    std::string want_prefix = server_.handler().ExternalURL() + "/_apis/artifactcache/artifacts/" +
                              std::to_string(id) +
                              "?exp=" + std::to_string(server_.NowUnix() + 600) + "&sig=";
    EXPECT_TRUE(loc.starts_with(want_prefix)) << loc;
  }
  // A miss on the version, on the key, or for another repository's token is a 204 and not an
  // error.
  EXPECT_EQ(server_.Find("tok", "npm-linux-abc", "v2").status, 204);
  EXPECT_EQ(server_.Find("tok", "npm-mac", "v1").status, 204);
  EXPECT_EQ(server_.Find("other", "npm-linux-abc", "v1").status, 204);  // scoped by repository

  std::string loc = server_.Location("tok", "npm-linux-abc", "v1");
  // The download needs no header: the signature is the credential.
  auto full = server_.Do("GET", loc, "", {}, true);
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body, data);
  EXPECT_EQ(full.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(full.headers.Get("Content-Length"), std::to_string(data.size()));

  // Range ends are inclusive, so 1048570 to 1048589 is 20 bytes. This range also crosses the 1 MiB
  // boundary.
  auto part = server_.Do("GET", loc, "", {{"Range", "bytes=1048570-1048589"}}, true);
  ASSERT_EQ(part.status, 206);
  EXPECT_EQ(part.body, data.substr(1048570, 20));
  EXPECT_EQ(part.headers.Get("Content-Range"),
            base::Sprintf("bytes 1048570-1048589/%d", data.size()));

  // HEAD reports the full length but sends no body.
  auto head = server_.Do("HEAD", loc, "", {}, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(data.size()));
  EXPECT_TRUE(head.body.empty());
}

// Saves are 10 s apart, so creation times order the entries.
TEST_F(HandlerTest, LookupOrder) {
  server_.Save("tok", "b-1", "v", "b-1 data");
  server_.Advance(std::chrono::seconds(10));
  server_.Save("tok", "a", "v", "a data");
  server_.Advance(std::chrono::seconds(10));
  server_.Save("tok", "a-old", "v", "a-old data");  // newer, but only a prefix match for "a"
  server_.Advance(std::chrono::seconds(10));
  server_.Save("tok", "c-1", "v", "c-1");
  server_.Advance(std::chrono::seconds(10));
  server_.Save("tok", "c-2", "v", "c-2");
  // A reservation with no commit never turns up in a lookup, not even as the newest prefix match
  // for "c-".
  server_.Reserve("tok", "c-3", "v", 5);  // never committed: invisible

  struct Case {
    const char* keys;
    const char* want;  // "" for a miss
  } cases[] = {
      {"a,b", "a"},    // exact beats the newer prefix match
      {"x,b", "b-1"},  // falls through to the next key, matched as a prefix
      {"b,a", "b-1"},  // keys are tried in order
      {"c-", "c-2"},   // newest of several prefix matches
      {"c-1,c-", "c-1"}, {"c-3", ""},
      {"a-old-x", ""},   {"", "c-2"},  // no key: the newest entry of the version
  };
  // `Location` returns "" on a miss and writes the matched key to `key`. The two are checked
  // together.
  for (const auto& c : cases) {
    std::string key;
    std::string loc = server_.Location("tok", c.keys, "v", &key);
    EXPECT_EQ(key, c.want) << c.keys;
    EXPECT_EQ(loc.empty(), std::string(c.want).empty()) << c.keys;
  }
  // Without a "keys" parameter at all.
  auto res =
      server_.Do("GET", "/_apis/artifactcache/cache?version=v", "", CacheServer::Auth("tok"));
  EXPECT_EQ(CacheServer::Parse(res)["cacheKey"], "c-2");
}

// Each failing case checks its status, its exact error text, the JSON content type, and a logged
// "METHOD path: " line. `theirs` belongs to the other repository, and `open` is reserved for 10
// bytes but has nothing uploaded.
TEST_F(HandlerTest, StatusCodes) {
  uint64_t done = server_.Save("tok", "done", "v", "12345");
  uint64_t theirs = server_.Reserve("other", "theirs", "v", 5);
  uint64_t open = server_.Reserve("tok", "open", "v", 10);
  std::string caches = "/_apis/artifactcache/caches/";
  // Builds the "tok" headers with a `Content-Range`, or without one when `r` is null.
  auto range = [](const char* r) {
    auto h = CacheServer::Auth("tok");
    if (r) h.Set("Content-Range", r);
    return h;
  };
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    base::http::Header headers;
    std::string body;
    int status;
    std::string error;  // "" = no check
  } cases[] = {
      {"upload bad id", "PATCH", caches + "abc", range("bytes 0-0/*"), "x", 400,
       "\"abc\" is not a decimal integer"},
      {"upload id out of range", "PATCH", caches + "99999999999999999999", range("bytes 0-0/*"),
       "x", 400, "\"99999999999999999999\" is out of the range of a 64-bit integer"},
      {"upload not reserved", "PATCH", caches + "999", range("bytes 0-0/*"), "x", 400,
       "cache 999: not reserved"},
      {"upload other repository", "PATCH", caches + std::to_string(theirs), range("bytes 0-0/*"),
       "x", 403, base::Sprintf("cache %d: forbidden", theirs)},
      {"upload committed", "PATCH", caches + std::to_string(done), range("bytes 0-0/*"), "x", 400,
       base::Sprintf("cache %d \"done\": already complete", done)},
      {"upload without range", "PATCH", caches + std::to_string(open), range(nullptr), "x", 400,
       "parse \"\": \"\" is not a decimal integer"},
      {"upload bad range", "PATCH", caches + std::to_string(open), range("bytes x-1/*"), "x", 400,
       "parse \"x-1\": \"x\" is not a decimal integer"},
      {"commit not reserved", "POST", caches + "999", CacheServer::Auth("tok"), "", 400,
       "cache 999: not reserved"},
      {"commit other repository", "POST", caches + std::to_string(theirs), CacheServer::Auth("tok"),
       "", 403, base::Sprintf("cache %d: forbidden", theirs)},
      {"commit committed", "POST", caches + std::to_string(done), CacheServer::Auth("tok"), "", 400,
       base::Sprintf("cache %d \"done\": already complete", done)},
      {"reserve bad json", "POST", "/_apis/artifactcache/caches", CacheServer::Auth("tok"),
       "{\"key\":", 400, "the request body is not valid JSON (at byte 8)"},
      {"reserve not an object", "POST", "/_apis/artifactcache/caches", CacheServer::Auth("tok"),
       "[1]", 400, "the request body must be a JSON object, found an array"},
      {"reserve huge size", "POST", "/_apis/artifactcache/caches", CacheServer::Auth("tok"),
       R"({"key":"k","cacheSize":1.5})", 400,
       "request field cacheSize must be a whole number of bytes, found the number 1.5"},
      {"reserve wrong type", "POST", "/_apis/artifactcache/caches", CacheServer::Auth("tok"),
       R"({"key":"k","cacheSize":"big"})", 400,
       "request field cacheSize must be a whole number of bytes, found a string"},
      {"reserve empty body", "POST", "/_apis/artifactcache/caches", CacheServer::Auth("tok"), "",
       400, "the request body is empty"},
      {"clean", "POST", "/_apis/artifactcache/clean", CacheServer::Auth("tok"), "", 200, ""},
      {"wrong method", "DELETE", "/_apis/artifactcache/clean", CacheServer::Auth("tok"), "", 405,
       ""},
      {"unknown path", "GET", "/_apis/artifactcache/nothing", CacheServer::Auth("tok"), "", 404,
       ""},
  };
  // A case with an empty `error` checks only the status, as for the clean call, the wrong method
  // and the unknown path.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = server_.Do(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(CacheServer::ErrorOf(res), c.error);
      EXPECT_EQ(res.headers.Get("Content-Type"), kJSON);
      EXPECT_NE(server_.Logs().find(c.method + " " + c.path + ": "), std::string::npos);
    }
  }
  // A range without the "bytes " prefix reads the same.
  EXPECT_EQ(server_.Do("PATCH", caches + std::to_string(open), "0123456789", range("0-9/*")).status,
            200);
  EXPECT_EQ(server_.Commit("tok", open, 10).status, 200);
  auto clean = server_.Do("POST", "/_apis/artifactcache/clean", "", CacheServer::Auth("tok"));
  // The clean endpoint answers with an empty JSON object.
  EXPECT_EQ(clean.body, "{}");
}

// Nine bytes are uploaded for a declared size of 10. The commit fails with 500, the chunks are
// removed, and the entry stays reserved but incomplete, so a lookup misses and a full upload
// followed by a second commit succeeds.
TEST_F(HandlerTest, BrokenSizeLeavesEntryIncomplete) {
  uint64_t id = server_.Reserve("tok", "k", "v", 10);
  ASSERT_EQ(server_.Upload("tok", id, 0, "123456789").status, 200);
  auto res = server_.Commit("tok", id, 10);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(CacheServer::ErrorOf(res), "broken file: 9 != 10");
  EXPECT_FALSE(fs::exists(server_.dir() + "/cache/tmp/" + std::to_string(id)));
  EXPECT_EQ(server_.Find("tok", "k", "v").status, 204);
  // Still reserved and incomplete: a correct upload can follow.
  ASSERT_EQ(server_.Upload("tok", id, 0, "0123456789").status, 200);
  EXPECT_EQ(server_.Commit("tok", id, 10).status, 200);
  EXPECT_EQ(server_.Find("tok", "k", "v").status, 200);
}

// A size of 0 sends no `cacheSize`, and the record's size stays -1 until the commit. The commit of
// `a`, also sent without a size, takes the uploaded total of 3 + 2 = 5 bytes.
TEST_F(HandlerTest, UnknownSizeAndRepeatedReservations) {
  uint64_t a = server_.Reserve("tok", "k", "v", 0);  // no cacheSize
  uint64_t b = server_.Reserve("tok", "k", "v", 0);
  EXPECT_GT(b, a);  // the same key and version may be reserved again
  ASSERT_EQ(server_.Upload("tok", a, 0, "abc").status, 200);
  ASSERT_EQ(server_.Upload("tok", a, 3, "de").status, 200);
  EXPECT_EQ(server_.Commit("tok", a, 0).status, 200);
  auto db = Store::Open(server_.dir(), base::log::Entry(base::log::Logger::New()));
  ASSERT_TRUE(db);
  auto c = (*db)->Get(a);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Size, 5);
  EXPECT_TRUE(c->Complete);
  EXPECT_EQ((*db)->Get(b)->Size, -1);
}

// Each case takes a link first and then damages the blob. A blob whose size no longer matches
// makes that link answer 404. In every case, the next lookup misses and deletes the record along
// with any file left behind.
TEST_F(HandlerTest, FindWithLostOrResizedBlobForgetsEntry) {
  struct Case {
    const char* name;
    std::function<void(const std::string& blob)> damage;
  } cases[] = {
      {"removed", [](const std::string& blob) { fs::remove(blob); }},
      {"truncated", [](const std::string& blob) { fs::resize_file(blob, 3); }},
      {"emptied", [](const std::string& blob) { fs::resize_file(blob, 0); }},
      {"extended", [](const std::string& blob) { fs::resize_file(blob, 5000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = std::string("k-") + c.name;
    uint64_t id = server_.Save("tok", key, "v", Pattern(4096, 7));
    // A link handed out before the damage must not deliver the damaged blob either.
    std::string loc = server_.Location("tok", key, "v");
    ASSERT_FALSE(loc.empty());
    std::string blob = server_.dir() + "/cache/" + base::Sprintf("%02x/%d", id % 255, id);
    c.damage(blob);
    // A removed blob has no file left to serve, so only the lookup and the cleanup are checked.
    if (fs::exists(blob)) {
      EXPECT_EQ(server_.Do("GET", loc, "", {}, true).status, 404);
    }
    EXPECT_EQ(server_.Find("tok", key, "v").status, 204);
    auto db = Store::Open(server_.dir(), base::log::Entry(base::log::Logger::New()));
    EXPECT_EQ((*db)->Get(id).error().kind(), base::ErrorKind::kNotFound);
    EXPECT_FALSE(fs::exists(blob));  // a damaged blob of a forgotten entry is not left behind
  }
}

// The probe reservation shows the id the next reservation gets. Files are planted under that id,
// and the reservation must clear them: the download gives exactly "fresh" only if the stale chunk
// was not joined with the new one.
TEST_F(HandlerTest, ReservationStartsFromNoFiles) {
  // Files of an entry of a lost database that had the id the next reservation gets: a chunk
  // the new upload does not replace, and a blob.
  uint64_t next = server_.Reserve("tok", "probe", "v", 0) + 1;
  std::string chunks = server_.dir() + "/cache/tmp/" + std::to_string(next);
  std::string blob = server_.dir() + "/cache/" + base::Sprintf("%02x/%d", next % 255, next);
  fs::create_directories(chunks);
  fs::create_directories(fs::path(blob).parent_path());
  testing::WriteFile(chunks + "/0000000000000010", "stale chunk");
  testing::WriteFile(blob, "stale blob");

  ASSERT_EQ(server_.Reserve("tok", "k", "v", 0), next);
  EXPECT_FALSE(fs::exists(blob));
  ASSERT_EQ(server_.Upload("tok", next, 0, "fresh").status, 200);
  ASSERT_EQ(server_.Commit("tok", next, 0).status, 200);
  std::string loc = server_.Location("tok", "k", "v");
  EXPECT_EQ(server_.Do("GET", loc, "", {}, true).body, "fresh");
}

// A header with no token, or with another scheme, is a "missing" token, and a token that is not
// registered is "unknown". An extra space makes the token " tok", which is unknown.
TEST_F(HandlerTest, BearerGuard) {
  std::string path = "/_apis/artifactcache/cache?keys=k&version=v";
  struct Case {
    std::string authorization;
    int status;
    std::string error;
  } cases[] = {
      {"", 401, "missing bearer token"},
      {"Bearer ", 401, "missing bearer token"},
      {"Basic dG9rOng=", 401, "missing bearer token"},
      {"Bearer nope", 401, "unknown bearer token"},
      {"Bearer  tok", 401, "unknown bearer token"},  // not trimmed
      {"Bearer tok", 204, ""},
      {"bearer tok", 204, ""},
      {"BEARER tok", 204, ""},
  };
  for (const auto& c : cases) {
    base::http::Header h;
    if (!c.authorization.empty()) h.Set("Authorization", c.authorization);
    auto res = server_.Do("GET", path, "", h);
    EXPECT_EQ(res.status, c.status) << c.authorization;
    if (!c.error.empty()) {
      EXPECT_EQ(CacheServer::ErrorOf(res), c.error) << c.authorization;
    }
  }
}

// Two registrations need two releases before the token stops working, and a third release or a
// later `RevokeJob` changes nothing. An empty token registers nothing. A release function still
// works after its handler is gone, and the free `RegisterJob` and `Close` accept a null handler:
// the release is a no-op and `Close` reports no error.
TEST_F(HandlerTest, TokenReferenceCounting) {
  auto find = [&] { return server_.Find("job", "k", "v").status; };
  EXPECT_EQ(find(), 401);
  auto r1 = server_.handler().RegisterJob("job", "owner/repo");
  auto r2 = server_.handler().RegisterJob("job", "owner/repo");
  // While the token is live for owner/repo, another repository cannot have it.
  EXPECT_FALSE(server_.handler().RegisterJob("job", "owner/elsewhere"));
  EXPECT_EQ(find(), 204);
  r1();
  EXPECT_EQ(find(), 204);  // one registration left
  r2();
  EXPECT_EQ(find(), 401);
  r2();  // a third release is ignored
  server_.handler().RevokeJob("job");
  EXPECT_EQ(find(), 401);
  auto none = server_.handler().RegisterJob("", "owner/repo");  // empty token: nothing
  none();
  EXPECT_EQ(server_.Find("", "k", "v").status, 401);
  // A release function may outlive its handler.
  std::function<void()> late;
  {
    CacheServer other;
    late = other.handler().RegisterJob("t", "r");
  }
  late();
  std::shared_ptr<Handler> absent;
  RegisterJob(absent, "t", "r")();
  EXPECT_FALSE(Close(absent));
}

// The signature covers the id and the expiry, so changing either one gives "bad signature". A
// missing or empty `sig`, or a missing `exp`, is a missing signature. The id is parsed before the
// signature is checked, so a non-numeric id is a 400.
TEST_F(HandlerTest, SignedURLs) {
  uint64_t id = server_.Save("tok", "k", "v", "payload");
  std::string loc = server_.Location("tok", "k", "v");
  ASSERT_FALSE(loc.empty());
  std::string base = server_.handler().ExternalURL() + "/_apis/artifactcache/artifacts/";
  std::string query = loc.substr(loc.find('?'));
  std::string sig = loc.substr(loc.find("sig=") + 4);
  std::string exp = std::to_string(server_.NowUnix() + 600);
  struct Case {
    std::string name;
    std::string url;
    int status;
    std::string error;
  } cases[] = {
      {"valid", loc, 200, ""},
      {"other id", base + std::to_string(id + 1) + query, 401, "bad signature"},
      {"other expiry",
       base + std::to_string(id) + "?exp=" + std::to_string(server_.NowUnix() + 601) +
           "&sig=" + sig,
       401, "bad signature"},
      {"tampered signature", loc.substr(0, loc.size() - 1) + (loc.back() == '0' ? "1" : "0"), 401,
       "bad signature"},
      {"no signature", base + std::to_string(id) + "?exp=" + exp, 401, "missing signature"},
      {"empty signature", base + std::to_string(id) + "?exp=" + exp + "&sig=", 401,
       "missing signature"},
      {"no expiry", base + std::to_string(id) + "?sig=" + sig, 401, "missing signature"},
      {"bad expiry", base + std::to_string(id) + "?exp=soon&sig=" + sig, 401, "invalid expiry"},
      {"bad id", base + "abc" + query, 400, "\"abc\" is not a decimal integer"},
  };
  // A tampered link changes the last character of the signature to a different digit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = server_.Do("GET", c.url, "", {}, true);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 200) {
      EXPECT_EQ(res.body, "payload");
    }
    if (!c.error.empty()) {
      EXPECT_EQ(CacheServer::ErrorOf(res), c.error);
    }
  }
  // A link is still valid at exactly its expiry, now + 600, and expires one second later.
  server_.Advance(std::chrono::seconds(600));
  EXPECT_EQ(server_.Do("GET", loc, "", {}, true).status, 200);  // the last valid second
  server_.Advance(std::chrono::seconds(1));
  auto expired = server_.Do("GET", loc, "", {}, true);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(CacheServer::ErrorOf(expired), "signature expired");
}

// The secret lives in the server's directory, so a second server on the same directory accepts
// links signed by the first. Only the path is reused, since each server listens on its own port.
// After the secret file is removed, the third server makes a new secret and rejects the old
// signature.
TEST_F(HandlerTest, SignedURLsSurviveRestartOfTheSameDirectory) {
  TempDir dir;
  std::string loc, data = "kept across restarts";
  {
    CacheServer first("", dir.path());
    first.handler().RegisterJob("t", "r");
    first.Save("t", "k", "v", data);
    loc = first.Location("t", "k", "v");
  }
  std::string path = loc.substr(loc.find("/_apis"));
  {
    CacheServer second("", dir.path());
    EXPECT_EQ(second.Do("GET", path).body, data);
  }
  fs::remove(dir.Join(kSecretFile));
  CacheServer third("", dir.path());
  EXPECT_EQ(CacheServer::ErrorOf(third.Do("GET", path)), "bad signature");
}

// A download sets the record's `UsedAt` to the clock at download time, here 100 s after the save.
TEST_F(HandlerTest, DownloadMarksUsed) {
  uint64_t id = server_.Save("tok", "k", "v", "x");
  std::string loc = server_.Location("tok", "k", "v");
  server_.Advance(std::chrono::seconds(100));
  ASSERT_EQ(server_.Do("GET", loc, "", {}, true).status, 200);
  auto db = Store::Open(server_.dir(), base::log::Entry(base::log::Logger::New()));
  EXPECT_EQ((*db)->Get(id)->UsedAt, server_.NowUnix());
}

// With an internal secret set, register and revoke require a Bearer header carrying that secret,
// and the scheme may be in any case. Unknown body fields are ignored. The token is registered
// twice, so only the second revoke makes it fail.
TEST(InternalEndpointsTest, WithSecret) {
  CacheServer server("s3cret");
  auto call = [&](const std::string& path, const std::string& auth, const std::string& body) {
    base::http::Header h;
    if (!auth.empty()) h.Set("Authorization", auth);
    return server.Do("POST", path, body, h);
  };
  struct Case {
    const char* name;
    std::string path, auth, body;
    int status;
    std::string error;
  } cases[] = {
      {"no secret", "/_internal/register", "", R"({"token":"j","repo":"o/r"})", 401,
       "internal: bad secret"},
      {"wrong secret", "/_internal/register", "Bearer s3cre", R"({"token":"j","repo":"o/r"})", 401,
       "internal: bad secret"},
      {"no token", "/_internal/register", "Bearer s3cret", R"({"repo":"o/r"})", 400,
       "token is required"},
      {"bad body", "/_internal/register", "Bearer s3cret", "[1]", 400,
       "the request body must be a JSON object, found an array"},
      {"token of the wrong kind", "/_internal/register", "Bearer s3cret", R"({"token":5})", 400,
       "request field token must be a string, found the number 5"},
      {"revoke wrong secret", "/_internal/revoke", "Bearer x", R"({"token":"j"})", 401,
       "internal: bad secret"},
      {"revoke no token", "/_internal/revoke", "bearer s3cret", "{}", 400, "token is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call(c.path, c.auth, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(CacheServer::ErrorOf(res), c.error);
    }
  }
  EXPECT_EQ(server.Find("j", "k", "v").status, 401);
  auto reg = call("/_internal/register", "Bearer s3cret", R"({"token":"j","repo":"o/r","x":1})");
  EXPECT_EQ(reg.status, 200);
  EXPECT_EQ(reg.body, "{}");
  EXPECT_EQ(call("/_internal/register", "Bearer s3cret", R"({"token":"j","repo":"o/r"})").status,
            200);
  server.Save("j", "k", "v", "via internal registration");
  EXPECT_EQ(server.Find("j", "k", "v").status, 200);
  EXPECT_EQ(call("/_internal/revoke", "Bearer s3cret", R"({"token":"j"})").status, 200);
  EXPECT_EQ(server.Find("j", "k", "v").status, 200);  // registered twice
  EXPECT_EQ(call("/_internal/revoke", "Bearer s3cret", R"({"token":"j"})").status, 200);
  EXPECT_EQ(server.Find("j", "k", "v").status, 401);
  // The internal endpoints do not log request lines.
  for (const char* line : {"msg=\"POST /_internal/register\"", "msg=\"POST /_internal/revoke\""}) {
    EXPECT_EQ(server.Logs().find(line), std::string::npos) << line;
  }
  EXPECT_NE(server.Logs().find("POST /_internal/register: internal: bad secret"),
            std::string::npos);
}

// A token that is live for one repository is refused with 409 for another, and the refusal leaves
// the first binding and its single registration as they were. Once released, the token binds to
// the other repository, which cannot see the first one's entry.
TEST(InternalEndpointsTest, ALiveTokenIsNeverRegisteredForAnotherRepository) {
  CacheServer server("s3cret");
  auto call = [&](const std::string& path, const std::string& body) {
    return server.Do("POST", path, body, CacheServer::Auth("s3cret"));
  };
  const std::string alice = R"({"token":"shared","repo":"alice/app"})";
  const std::string mallory = R"({"token":"shared","repo":"mallory/app"})";
  ASSERT_EQ(call("/_internal/register", alice).status, 200);
  server.Save("shared", "k", "v", "alice's entry");
  auto refused = call("/_internal/register", mallory);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(CacheServer::ErrorOf(refused), kErrTokenOfAnotherRepository);
  // The token still reaches alice's entry only, and one revoke ends its one registration.
  EXPECT_EQ(server.Find("shared", "k", "v").status, 200);
  ASSERT_EQ(call("/_internal/revoke", R"({"token":"shared"})").status, 200);
  EXPECT_EQ(server.Find("shared", "k", "v").status, 401);
  // Once released, the token can be bound to the other repository, which cannot see alice's
  // entry.
  ASSERT_EQ(call("/_internal/register", mallory).status, 200);
  EXPECT_EQ(server.Find("shared", "k", "v").status, 204);
}

// Without a secret, the internal paths answer like any unknown path.
TEST(InternalEndpointsTest, WithoutSecretTheyDoNotExist) {
  CacheServer server;
  for (const char* path : {"/_internal/register", "/_internal/revoke"}) {
    auto res = server.Do("POST", path, R"({"token":"j","repo":"o/r"})", CacheServer::Auth(""));
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n");
  }
}

TEST_F(HandlerTest, DownloadConditionsAndRanges) {
  std::string data = Pattern(1000, 7);
  server_.Save("tok", "k", "v", data);
  std::string loc = server_.Location("tok", "k", "v");
  auto get = [&](base::http::Header h, const std::string& method = "GET") {
    return server_.Do(method, loc, "", std::move(h), true);
  };
  std::string modified = get({}).headers.Get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  struct Case {
    const char* name;
    base::http::Header headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"not modified", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"modified", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, data, ""},
      {"none match star", {{"If-None-Match", "*"}}, 304, "", ""},
      {"none match tag", {{"If-None-Match", "\"abc\""}}, 200, data, ""},
      {"if match tag", {{"If-Match", "\"abc\""}}, 412, "", ""},
      {"if match star", {{"If-Match", "*"}}, 200, data, ""},
      {"unmodified since long ago",
       {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}},
       412,
       "",
       ""},
      {"open range", {{"Range", "bytes=990-"}}, 206, data.substr(990), "bytes 990-999/1000"},
      {"suffix", {{"Range", "bytes=-5"}}, 206, data.substr(995), "bytes 995-999/1000"},
      {"suffix larger than file", {{"Range", "bytes=-5000"}}, 206, data, "bytes 0-999/1000"},
      {"more than the whole", {{"Range", "bytes=0-999,0-1"}}, 200, data, ""},
      {"end clipped", {{"Range", "bytes=900-5000"}}, 206, data.substr(900), "bytes 900-999/1000"},
      {"beyond end", {{"Range", "bytes=1000-"}}, 416, "", "bytes */1000"},
      {"reversed", {{"Range", "bytes=5-2"}}, 416, "", ""},
      {"negative", {{"Range", "bytes=-1-5"}}, 416, "", ""},
      {"huge", {{"Range", "bytes=0-99999999999999999999"}}, 416, "", ""},
      {"not bytes", {{"Range", "items=0-1"}}, 416, "", ""},
      {"if-range matches",
       {{"Range", "bytes=0-1"}, {"If-Range", modified}},
       206,
       data.substr(0, 2),
       "bytes 0-1/1000"},
      {"if-range stale",
       {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}},
       200,
       data,
       ""},
      {"if-range etag", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, 200, data, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = get(c.headers);
    EXPECT_EQ(res.status, c.status);
    // A body is compared only where the status carries one.
    if (c.status == 200 || c.status == 206 || c.status == 304) {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(res.headers.Get("Content-Range"), c.content_range);
  }

  // Two ranges give a multipart body. Each part has its own `Content-Range` and type, and the
  // closing boundary ends with "--". `Content-Length` must equal the size of that whole body.
  auto multi = get({{"Range", "bytes=0-1,998-"}});
  ASSERT_EQ(multi.status, 206);
  std::string type = multi.headers.Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  std::string want = "--" + boundary +
                     "\r\nContent-Range: bytes 0-1/1000\r\nContent-Type: "
                     "application/octet-stream\r\n\r\n" +
                     data.substr(0, 2) + "\r\n--" + boundary +
                     "\r\nContent-Range: bytes 998-999/1000\r\nContent-Type: "
                     "application/octet-stream\r\n\r\n" +
                     data.substr(998) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(multi.body, want);
  EXPECT_EQ(multi.headers.Get("Content-Length"), std::to_string(want.size()));

  // A ranged HEAD answers 206 with the length of the range, 10 bytes for 10 to 19, and sends no
  // body.
  auto head = get({{"Range", "bytes=10-19"}}, "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers.Get("Content-Length"), "10");
  EXPECT_TRUE(head.body.empty());
}

// An empty directory defaults to $HOME/.cache/jixcache, where the handler creates the "cache"
// subdirectory and the ".secret" file. Port 0 gets a free port, which then appears in
// `ExternalURL`. A regular file at the directory's path and a port already in use both make
// startup fail.
TEST(StartHandlerTest, DefaultsAndErrors) {
  TempDir home;
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto h = StartHandler("", "127.0.0.1", 0, "", std::nullopt);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ((*h)->dir(), home.path() + "/.cache/jixcache");
  EXPECT_TRUE(fs::is_directory(home.path() + "/.cache/jixcache/cache"));
  EXPECT_TRUE(fs::exists(home.path() + "/.cache/jixcache/.secret"));
  EXPECT_EQ((*h)->ExternalURL(), base::Sprintf("http://127.0.0.1:%d", (*h)->port()));
  EXPECT_FALSE((*h)->Close());
  EXPECT_FALSE((*h)->Close());  // twice is fine
  if (old_home) ::setenv("HOME", saved.c_str(), 1);

  // A file where the directory should be.
  TempDir dir;
  testing::WriteFile(dir.Join("file"), "x");
  auto bad = StartHandler(dir.Join("file"), "127.0.0.1", 0, "", std::nullopt);
  EXPECT_FALSE(bad);

  // A port in use.
  CacheServer first;
  auto clash = StartHandler(dir.Join("c"), "127.0.0.1", first.handler().port(), "", std::nullopt);
  EXPECT_FALSE(clash);
}

}  // namespace
}  // namespace jix::artifactcache
