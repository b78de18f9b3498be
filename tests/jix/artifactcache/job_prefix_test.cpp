// The cache routes under a job's own prefix, "/_job/<secret>/_apis/artifactcache/": the path
// secret is the credential, the Authorization header counts for nothing there, and the
// secret never reaches the log.
#include <gtest/gtest.h>

#include <string>

#include "jix/artifactcache/handler.h"
#include "jix/artifactcache/server_fixture.h"

namespace jix::artifactcache {
namespace {

using testing::CacheServer;

// Secrets as the task runner makes them: 64 hexadecimal digits.
const std::string kSecretA(64, 'a');
const std::string kSecretB(64, 'b');
const std::string kUnknown(64, 'c');

class JobPrefixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_a_ = server_.handler().RegisterJob(kSecretA, "owner/a");
    release_b_ = server_.handler().RegisterJob(kSecretB, "owner/b");
    server_.handler().RegisterJob("tok-a", "owner/a");  // a bearer token of the same repository
  }
  std::string Api(const std::string& secret) { return "/_job/" + secret + "/_apis/artifactcache"; }
  // The downloaded blob of the hit for `key` seen through `secret`'s prefix; "" for a miss.
  std::string Restore(const std::string& secret, const std::string& key) {
    server_.UseJobPrefix(secret);
    std::string loc = server_.Location("", key, "v");
    server_.UseJobPrefix("");
    if (loc.empty()) return "";
    auto res = server_.Do("GET", loc, "", {}, true);
    EXPECT_EQ(res.status, 200);
    return res.body;
  }

  CacheServer server_;
  std::function<void()> release_a_, release_b_;
};

TEST_F(JobPrefixTest, EachSecretReachesOnlyItsOwnRepository) {
  server_.UseJobPrefix(kSecretA);
  uint64_t a_id = server_.Save("", "deps", "v", "from a");
  ASSERT_NE(a_id, 0u);
  EXPECT_EQ(Restore(kSecretA, "deps"), "from a");
  EXPECT_EQ(Restore(kSecretB, "deps"), "");  // another repository's entry is not found
  EXPECT_EQ(server_.Find("tok-a", "deps", "v").status, 200);  // the same repository by bearer

  // B writes under the same key; A keeps seeing its own entry, B its own.
  server_.UseJobPrefix(kSecretB);
  ASSERT_NE(server_.Save("", "deps", "v", "from b"), 0u);
  EXPECT_EQ(Restore(kSecretA, "deps"), "from a");
  EXPECT_EQ(Restore(kSecretB, "deps"), "from b");

  // A bearer header of another repository does not widen what the path secret grants.
  auto with_header = server_.Do("GET", Api(kSecretB) + "/cache?keys=deps&version=v", "",
                                CacheServer::Auth("tok-a"));
  ASSERT_EQ(with_header.status, 200);
  EXPECT_EQ(Restore(kSecretB, "deps"), "from b");

  // Nor can B write into an entry A reserved.
  server_.UseJobPrefix(kSecretA);
  uint64_t pending = server_.Reserve("", "more", "v", 0);
  server_.UseJobPrefix(kSecretB);
  auto upload = server_.Upload("", pending, 0, "x");
  EXPECT_EQ(upload.status, 403);
  EXPECT_EQ(CacheServer::ErrorOf(upload), base::Sprintf("cache %d: forbidden", pending));
  EXPECT_EQ(server_.Commit("", pending, 1).status, 403);
}

TEST_F(JobPrefixTest, UnknownAndReleasedSecretsAreRefusedOnEveryRoute) {
  server_.UseJobPrefix(kSecretA);
  uint64_t id = server_.Save("", "k", "v", "data");
  ASSERT_NE(id, 0u);
  std::string loc = server_.Location("", "k", "v");
  ASSERT_FALSE(loc.empty());
  // The signed download under A's prefix: the same query, the prefix in front.
  std::string query = loc.substr(loc.find('?'));
  std::string a_download = Api(kSecretA) + "/artifacts/" + std::to_string(id) + query;
  EXPECT_EQ(server_.Do("GET", a_download).status, 200);

  auto requests = [&](const std::string& secret) {
    std::string api = Api(secret);
    std::string chunk_id = "/caches/" + std::to_string(id);
    return std::vector<std::tuple<std::string, std::string, std::string>>{
        {"GET", api + "/cache?keys=k&version=v", ""},
        {"POST", api + "/caches", R"({"key":"k2","version":"v"})"},
        {"PATCH", api + chunk_id, "x"},
        {"POST", api + chunk_id, R"({"size":1})"},
        {"POST", api + "/clean", ""},
        {"GET", api + "/artifacts/" + std::to_string(id) + query, ""},
    };
  };
  // An unknown secret is refused even with a bearer token that is live for the entry's
  // repository.
  for (const auto& [method, path, body] : requests(kUnknown)) {
    SCOPED_TRACE(method + " " + path);
    auto res = server_.Do(method, path, body, CacheServer::Auth("tok-a"));
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(CacheServer::ErrorOf(res), "unknown job secret");
  }
  // A's prefix stops working the moment its job is released, the download through it too
  // (the plain signed URL keeps working until it expires, as it always has).
  release_a_();
  for (const auto& [method, path, body] : requests(kSecretA)) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(server_.Do(method, path, body, CacheServer::Auth("tok-a")).status, 401);
  }
  EXPECT_EQ(server_.Do("GET", loc, "", {}, true).status, 200);
  server_.UseJobPrefix("");
  EXPECT_EQ(server_.Find("tok-a", "k", "v").status, 200);  // the repository's other token
}

TEST_F(JobPrefixTest, SecretsNeverReachTheLog) {
  server_.UseJobPrefix(kSecretA);
  uint64_t id = server_.Save("", "k", "v", "data");
  ASSERT_NE(id, 0u);
  // Failures log the request with its path: a bad range, an entry already complete, an
  // unknown secret, a bad signature.
  auto bad_range = server_.Do("PATCH", Api(kSecretA) + "/caches/" + std::to_string(id), "x",
                              base::http::Header{{"Content-Range", "bytes x-y/*"}});
  EXPECT_EQ(bad_range.status, 400);
  EXPECT_EQ(server_.Upload("", id, 0, "x").status, 400);
  EXPECT_EQ(server_.Do("GET", Api(kUnknown) + "/cache?keys=k&version=v").status, 401);
  EXPECT_EQ(server_.Do("GET", Api(kSecretA) + "/artifacts/1?exp=9999999999&sig=00").status, 401);
  release_a_();
  EXPECT_EQ(server_.Do("GET", Api(kSecretA) + "/cache?keys=k&version=v").status, 401);

  std::string logs = server_.Logs();
  for (const std::string& secret : {kSecretA, kUnknown}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << logs;
  }
  EXPECT_NE(logs.find("/_job/***/_apis/artifactcache/caches/" + std::to_string(id)),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("unknown job secret"), std::string::npos) << logs;
}

}  // namespace
}  // namespace jix::artifactcache
