// The protocol of the artifact actions over loopback: the routes, the storage layout behind
// them, compressed items, chunked uploads, listings and the runtime-token check.
#include <gtest/gtest.h>

#include <filesystem>

#include "jix/artifacts/fixture.h"

namespace jix::artifacts {
namespace {

namespace fs = std::filesystem;
using testing::ArtifactServer;
using testing::kToken;
using testing::ReadFile;
using testing::Tree;
using testing::WriteFile;
using Header = base::http::Header;

// Builds a header set holding one field. The tests use it for Content-Encoding, Content-Range,
// Host and Authorization.
Header With(std::string name, std::string value) {
  Header h;
  h.Set(std::move(name), std::move(value));
  return h;
}

// Each test gets its own ArtifactServer, so every test starts with a new store and a new token
// check.
class RoutesTest : public ::testing::Test {
 protected:
  // This is the address the client dials. When the request carries no Host of its own, the server
  // builds its resource URLs from it.
  std::string Host() { return "127.0.0.1:" + std::to_string(s_.server().port()); }
  // Reads a stored file by its path relative to the store, so the tests check the on-disk layout
  // directly rather than going through the server.
  std::string Stored(const std::string& rel) { return ReadFile(s_.base() + "/" + rel); }
  ArtifactServer s_;
};

// Walks the whole protocol for run 42: create a container, upload items, patch the artifact, then
// list it and download each item.
TEST_F(RoutesTest, UploadListAndDownloadAnArtifact) {
  auto created = s_.Do("POST", "/_apis/pipelines/workflows/42/artifacts?api-version=6.0-preview",
                       R"({"Type":"actions_storage","Name":"my art"})");
  ASSERT_EQ(created.status, 200);
  EXPECT_EQ(ArtifactServer::Json(created),
            (nlohmann::json{{"fileContainerResourceUrl", "http://" + Host() + "/upload/42"}}));

  // The bytes hold embedded zeros. The string is therefore built with an explicit length, sizeof
  // minus the terminating NUL, because building it from the char pointer would stop at the first
  // zero byte after "\x1f\x8b\x08".
  static constexpr char kGz[] = "\x1f\x8b\x08\x00compressed\xff\x00bytes";
  const std::string gz(kGz, sizeof kGz - 1);
  // Item paths are percent-encoded in the query. "my%20art/a.txt" decodes to artifact "my art",
  // which is the first segment, and item "a.txt".
  struct Up {
    std::string item, body;
    bool gzip;
  } uploads[] = {{"my%20art/a.txt", "plain file\n", false},
                 {"my%20art/dir/b.txt", gz, true},
                 {"my%20art/dir/empty", "", false},
                 {"other/c.txt", "other artifact", false}};
  // Every upload, whether plain, gzip or empty, must answer 200 with {"message":"success"}.
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.item);
    auto res =
        s_.Upload("42", u.item, u.body, u.gzip ? With("Content-Encoding", "gzip") : Header());
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(ArtifactServer::Json(res), (nlohmann::json{{"message", "success"}}));
  }
  // The PATCH that finalises an artifact answers success. The layout check below shows it leaves
  // no file of its own in the store.
  auto patched = s_.Do("PATCH", "/_apis/pipelines/workflows/42/artifacts?artifactName=my%20art",
                       R"({"Size":42})");
  EXPECT_EQ(patched.status, 200);
  EXPECT_EQ(ArtifactServer::Json(patched), (nlohmann::json{{"message", "success"}}));

  // base / run id / artifact name / item path; compressed items kept as sent, with the suffix.
  EXPECT_EQ(Tree(s_.base()), (std::map<std::string, std::string>{
                                 {"42", "<dir>"},
                                 {"42/my art", "<dir>"},
                                 {"42/my art/a.txt", "plain file\n"},
                                 {"42/my art/dir", "<dir>"},
                                 {"42/my art/dir/b.txt.gz__", gz},
                                 {"42/my art/dir/empty", ""},
                                 {"42/other", "<dir>"},
                                 {"42/other/c.txt", "other artifact"},
                             }));

  // The listing has one entry per top-level directory of the run, so count is 2. Both entries
  // carry the same download URL for the run.
  auto listed = s_.Do("GET", "/_apis/pipelines/workflows/42/artifacts?api-version=6.0-preview");
  ASSERT_EQ(listed.status, 200);
  std::string download = "http://" + Host() + "/download/42";
  EXPECT_EQ(ArtifactServer::Json(listed),
            (nlohmann::json{{"count", 2},
                            {"value",
                             {{{"name", "my art"}, {"fileContainerResourceUrl", download}},
                              {{"name", "other"}, {"fileContainerResourceUrl", download}}}}}));

  // Item paths come back without the .gz__ suffix. In contentLocation the space is percent-encoded
  // again as %20. The array comparison also fixes the order in which items must be listed.
  auto items = s_.Do("GET", "/download/42?itemPath=my%20art");
  ASSERT_EQ(items.status, 200);
  std::string art = "http://" + Host() + "/artifact/42/my%20art/";
  auto item = [](std::string path, std::string location) {
    return nlohmann::json{{"path", path}, {"itemType", "file"}, {"contentLocation", location}};
  };
  EXPECT_EQ(ArtifactServer::Json(items),
            (nlohmann::json{
                {"value",
                 {item("my art/a.txt", art + "a.txt"), item("my art/dir/b.txt", art + "dir/b.txt"),
                  item("my art/dir/empty", art + "dir/empty")}}}));

  auto plain = s_.Do("GET", "/artifact/42/my%20art/a.txt");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "plain file\n");
  EXPECT_FALSE(plain.headers.Has("Content-Encoding"));
  // The compressed item is asked for by its plain name and served from "b.txt.gz__". The stored
  // bytes are sent unchanged, with Content-Encoding gzip and a Content-Length equal to their
  // stored size.
  auto compressed = s_.Do("GET", "/artifact/42/my%20art/dir/b.txt");
  EXPECT_EQ(compressed.status, 200);
  EXPECT_EQ(compressed.body, gz);
  EXPECT_EQ(compressed.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(compressed.headers.Get("Content-Length"), std::to_string(gz.size()));
  // An empty item is a real file and is served with 200, not 404.
  auto empty = s_.Do("GET", "/artifact/42/my%20art/dir/empty");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

// A Host header overrides the dialled address in the returned URL. Hosts carrying a path, a space,
// userinfo or a query are refused with 400 instead of being copied into a URL.
TEST_F(RoutesTest, URLsFollowTheHostTheClientUsed) {
  auto created = s_.Do("POST", "/_apis/pipelines/workflows/7/artifacts", "{}",
                       With("Host", "runner.internal:34567"));
  EXPECT_EQ(ArtifactServer::Json(created)["fileContainerResourceUrl"],
            "http://runner.internal:34567/upload/7");
  for (const char* host : {"evil.example/path", "a b", "user@host", "host?x"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(
        s_.Do("POST", "/_apis/pipelines/workflows/7/artifacts", "{}", With("Host", host)).status,
        400);
  }
}

// Run 999 has no directory. The listing still answers 200 with count 0 and an empty array, while
// an item listing or a download answers 404.
TEST_F(RoutesTest, RunWithoutUploadsListsNothing) {
  auto listed = s_.Do("GET", "/_apis/pipelines/workflows/999/artifacts");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(ArtifactServer::Json(listed),
            (nlohmann::json{{"count", 0}, {"value", nlohmann::json::array()}}));
  EXPECT_EQ(s_.Do("GET", "/download/999?itemPath=art").status, 404);
  EXPECT_EQ(s_.Do("GET", "/artifact/999/art/x").status, 404);
}

// Content-Range is "bytes first-last/total". "bytes 5-9/10" writes the 5 body bytes starting at
// offset 5 of the file.
TEST_F(RoutesTest, ChunksAreWrittenAtTheirOffsets) {
  auto chunk = [&](const std::string& range, const std::string& body) {
    return s_.Upload("1", "art/f.bin", body, With("Content-Range", range)).status;
  };
  EXPECT_EQ(chunk("bytes 0-4/10", "hello"), 200);
  EXPECT_EQ(chunk("bytes 5-9/10", "world"), 200);
  EXPECT_EQ(chunk("bytes 5-9/10", "world"), 200);  // a retry replaces itself
  EXPECT_EQ(Stored("1/art/f.bin"), "helloworld");
  // A total of "*" (unknown) is accepted. The bytes at offsets 5 to 9 are overwritten in place and
  // the first five are kept.
  EXPECT_EQ(chunk("bytes 5-9/*", "WORLD"), 200);
  EXPECT_EQ(Stored("1/art/f.bin"), "helloWORLD");
  // The first chunk starts the file again.
  EXPECT_EQ(chunk("bytes 0-2/3", "new"), 200);
  // The 10-byte file shrinks to the 3 bytes of the new chunk, so nothing of the old content
  // remains past offset 2.
  EXPECT_EQ(Stored("1/art/f.bin"), "new");
  // The artifact client's range of an empty file.
  EXPECT_EQ(chunk("bytes 0--1/0", ""), 200);
  // In "0--1/0" the last offset is -1, which makes the range zero bytes long, so the file is
  // truncated to empty.
  EXPECT_EQ(Stored("1/art/f.bin"), "");
  // Without a range the body replaces the file.
  EXPECT_EQ(s_.Upload("1", "art/f.bin", "whole").status, 200);
  EXPECT_EQ(Stored("1/art/f.bin"), "whole");
}

// Each bad range or item path must be answered with 400 before anything is written. For example,
// "bytes 0-9/5" ends past its total, and a 5-byte body cannot fill the 10 bytes of "0-9".
TEST_F(RoutesTest, MalformedUploadsWriteNothing) {
  struct Case {
    const char* name;
    std::string item;
    Header headers;
    std::string body;
  } cases[] = {
      {"range ends before it starts", "art/x", With("Content-Range", "bytes 5-4/10"), "ab"},
      {"range beyond its total", "art/x", With("Content-Range", "bytes 0-9/5"), "0123456789"},
      {"range of another unit", "art/x", With("Content-Range", "items 0-1/2"), "ab"},
      {"range without numbers", "art/x", With("Content-Range", "bytes a-b/c"), "ab"},
      {"unsatisfied range", "art/x", With("Content-Range", "bytes */10"), "ab"},
      {"body shorter than its range", "art/x", With("Content-Range", "bytes 0-9/10"), "short"},
      {"no item path", "", {}, "x"},
      {"item path of dots only", "./..", {}, "x"},
      {"reserved suffix", "art/x.gz__", {}, "x"},
  };
  // Both names are checked after every case, so a stray write by any case fails that case's check
  // rather than passing unnoticed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = s_.Upload("1", c.item, c.body, c.headers);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_FALSE(fs::exists(s_.base() + "/1/art/x"));
    EXPECT_FALSE(fs::exists(s_.base() + "/1/art/x.gz__"));
  }
}

// Switching an item between plain and gzip replaces the other stored form. Gzip then plain leaves
// only "f", and plain then gzip leaves only "f.gz__".
TEST_F(RoutesTest, AnItemChangingCompressionIsStoredOnce) {
  ASSERT_EQ(s_.Upload("1", "art/f", "gz-bytes", With("Content-Encoding", "gzip")).status, 200);
  ASSERT_EQ(s_.Upload("1", "art/f", "plain bytes").status, 200);
  EXPECT_EQ(Tree(s_.base() + "/1/art"), (std::map<std::string, std::string>{{"f", "plain bytes"}}));
  ASSERT_EQ(s_.Upload("1", "art/f", "gz-again", With("Content-Encoding", "gzip")).status, 200);
  EXPECT_EQ(Tree(s_.base() + "/1/art"),
            (std::map<std::string, std::string>{{"f.gz__", "gz-again"}}));
  // The plain name resolves to "f.gz__", and the listing shows the item once, under its plain name
  // "art/f".
  auto got = s_.Do("GET", "/artifact/1/art/f");
  EXPECT_EQ(got.body, "gz-again");
  EXPECT_EQ(got.headers.Get("Content-Encoding"), "gzip");
  auto items = ArtifactServer::Json(s_.Do("GET", "/download/1?itemPath=art"));
  ASSERT_EQ(items["value"].size(), 1u);
  EXPECT_EQ(items["value"][0]["path"], "art/f");
}

// Every combination of bad credentials and request must get 401 with WWW-Authenticate: Bearer.
// This holds even for an unknown route and OPTIONS, so the token check comes before routing.
TEST_F(RoutesTest, EveryRequestNeedsTheRunToken) {
  WriteFile(s_.base() + "/1/art/kept.txt", "kept");
  struct Req {
    const char* method;
    const char* target;
  } reqs[] = {{"POST", "/_apis/pipelines/workflows/1/artifacts"},
              {"PUT", "/upload/1?itemPath=art/new.txt"},
              {"PUT", "/upload/1?itemPath=art/kept.txt"},
              {"PATCH", "/_apis/pipelines/workflows/1/artifacts"},
              {"GET", "/_apis/pipelines/workflows/1/artifacts"},
              {"GET", "/download/1?itemPath=art"},
              {"GET", "/artifact/1/art/kept.txt"},
              {"GET", "/no/such/route"},
              {"OPTIONS", "/upload/1"}};
  // The token is compared whole: a shorter prefix and one extra character both fail. A Basic
  // scheme, an empty token and a token without its scheme fail too.
  struct Auth {
    const char* name;
    const char* value;  // nullptr = no header
  } auths[] = {{"missing", nullptr},
               {"wrong token", "Bearer wrong-token"},
               {"token prefix", "Bearer run-token"},
               {"token with more", "Bearer run-token-0123456789abcdefX"},
               {"other scheme", "Basic run-token-0123456789abcdef"},
               {"scheme only", "Bearer "},
               {"bare token", kToken}};
  for (const auto& a : auths) {
    for (const auto& r : reqs) {
      SCOPED_TRACE(std::string(a.name) + ": " + r.method + " " + r.target);
      Header h;
      if (a.value) h.Set("Authorization", a.value);
      // Methods that may carry a body send one, so a missed check would show up as a written or
      // overwritten file.
      bool body = std::string_view(r.method) == "PUT" || std::string_view(r.method) == "POST" ||
                  std::string_view(r.method) == "PATCH";
      // A nullptr token stops Do from adding the run's own Authorization, so only the header in h
      // is sent.
      auto res = s_.Do(r.method, r.target, body ? "overwrite attempt" : "", h, nullptr);
      EXPECT_EQ(res.status, 401);
      EXPECT_EQ(res.headers.Get("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(res.body.find("kept"), std::string::npos);
      EXPECT_EQ(res.body.find("fileContainerResourceUrl"), std::string::npos);
    }
  }
  // After every refused request the store is unchanged: new.txt was never created and kept.txt was
  // never overwritten.
  EXPECT_EQ(Tree(s_.base()), (std::map<std::string, std::string>{
                                 {"1", "<dir>"}, {"1/art", "<dir>"}, {"1/art/kept.txt", "kept"}}));
  // The scheme is case-insensitive, the token is not.
  EXPECT_EQ(s_.Do("GET", "/artifact/1/art/kept.txt", "", {}, nullptr).status, 401);
  // A lowercase "bearer" scheme with the exact token is accepted and serves the file.
  Header lower = With("Authorization", std::string("bearer ") + kToken);
  EXPECT_EQ(s_.Do("GET", "/artifact/1/art/kept.txt", "", lower, nullptr).body, "kept");
}

}  // namespace
}  // namespace jix::artifacts
