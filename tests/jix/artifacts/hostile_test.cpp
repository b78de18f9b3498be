// Hostile paths: climbing, absolute, encoded and backslash paths in every place a request can
// carry one, and symbolic links, FIFOs and wrong-kind entries planted in the store. Nothing
// outside the store is ever read or written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "jix/artifacts/fixture.h"

namespace jix::artifacts {
namespace {

namespace fs = std::filesystem;
using testing::ArtifactServer;
using testing::kSecret;
using testing::ReadFile;
using testing::Tree;
using testing::WriteFile;

class HostileTest : public ::testing::Test {
 protected:
  HostileTest() { outside_before_ = Tree(s_.outside_dir()); }
  ~HostileTest() override {
    EXPECT_EQ(Tree(s_.outside_dir()), outside_before_) << "the outside directory changed";
    // Nothing was made beside the store and the outside directory.
    fs::path root = fs::path(s_.base()).parent_path();
    for (const auto& e : fs::directory_iterator(root)) {
      std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "artifacts" || name == "outside") << name;
    }
  }
  // The answer must not carry the secret, whatever its status.
  void ExpectNoSecret(const base::http::Response& res) {
    EXPECT_EQ(res.body.find(kSecret), std::string::npos) << res.body;
    EXPECT_EQ(res.body.find("secret.txt"), std::string::npos) << res.body;
  }

  ArtifactServer s_;
  std::map<std::string, std::string> outside_before_;
};

// Item paths that climb are cleaned below the run's directory, whichever way they are spelled.
TEST_F(HostileTest, ClimbingItemPathsStayInTheRun) {
  struct Case {
    const char* item;   // as sent in the query
    const char* where;  // where it lands, relative to the store
  } cases[] = {
      {"../../outside/secret.txt", "1/outside/secret.txt"},
      {"..%2F..%2Foutside%2Fsecret.txt", "1/outside/secret.txt"},
      {"%2e%2e/%2e%2e/outside/secret.txt", "1/outside/secret.txt"},
      {"..%5C..%5Coutside%5Csecret.txt", "1/outside/secret.txt"},
      {"art/../../../../x", "1/x"},
      {"/abs/olute", "1/abs/olute"},
      {"%2Fetc%2Fpasswd-copy", "1/etc/passwd-copy"},
      {"art/./a//b", "1/art/a/b"},
      {"%252e%252e/y", "1/%2e%2e/y"},  // decoded once only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    auto res = s_.Upload("1", c.item, "payload");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(ReadFile(s_.base() + "/" + c.where), "payload");
    fs::remove_all(s_.base() + "/1");
  }
  EXPECT_EQ(s_.Upload("1", "%00x", "payload").status, 400);
}

TEST_F(HostileTest, ClimbingRunIdsAndContainersAreRefused) {
  const char* ids[] = {"..", "%2e%2e", "..%2F..%2Foutside", "%2E%2E%5C..", "a%2Fb", "a%5Cb", "."};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    std::string run = id;
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"PUT", "/upload/" + run + "?itemPath=secret.txt"},
             {"POST", "/_apis/pipelines/workflows/" + run + "/artifacts"},
             {"GET", "/_apis/pipelines/workflows/" + run + "/artifacts"},
             {"GET", "/download/" + run + "?itemPath=secret.txt"},
             {"GET", "/download/" + run + "?itemPath=outside"}}) {
      SCOPED_TRACE(method + " " + target);
      auto res = s_.Do(method, target, "overwrite");
      EXPECT_GE(res.status, 300);
      ExpectNoSecret(res);
    }
  }
}

TEST_F(HostileTest, ClimbingDownloadsFindNothingOutside) {
  WriteFile(s_.base() + "/1/art/ok.txt", "ok");
  const char* targets[] = {
      "/artifact/../outside/secret.txt",
      "/artifact/1/art/../../../outside/secret.txt",
      "/artifact/..%2F..%2Foutside%2Fsecret.txt",
      "/artifact/1/%2e%2e/%2e%2e/%2e%2e/outside/secret.txt",
      "/artifact/1/..%5C..%5C..%5Coutside%5Csecret.txt",
      "/artifact/%2Foutside%2Fsecret.txt",
      "/download/1?itemPath=../../outside",
      "/download/1?itemPath=..%2F..%2Foutside",
      "/download/1?itemPath=%2Foutside",
  };
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    auto res = s_.Do("GET", t);
    EXPECT_NE(res.status, 200);
    ExpectNoSecret(res);
  }
  // A cleaned path that lands inside is served.
  EXPECT_EQ(s_.Do("GET", "/artifact/1/art/x/../ok.txt").body, "ok");
}

class PlantedTest : public HostileTest {
 protected:
  PlantedTest() {
    fs::create_directories(s_.base() + "/1/art");
    fs::create_directory_symlink(s_.outside_dir(), s_.base() + "/1/link");            // a directory
    fs::create_symlink(s_.outside(), s_.base() + "/1/art/file.txt");                  // a file
    fs::create_symlink(s_.outside(), s_.base() + "/1/art/g.txt.gz__");                // compressed
    fs::create_directory_symlink(s_.outside_dir(), s_.base() + "/2");                 // a run
    fs::create_symlink("../../../outside/secret.txt", s_.base() + "/1/art/rel.txt");  // relative
    WriteFile(s_.base() + "/1/art/real.txt", "real");
  }
};

TEST_F(PlantedTest, UploadsThroughLinksAreRefused) {
  const char* targets[] = {
      "/upload/1?itemPath=link/secret.txt",    "/upload/1?itemPath=link/new.txt",
      "/upload/1?itemPath=art/file.txt/below", "/upload/2?itemPath=secret.txt",
      "/upload/2?itemPath=new/file.txt",
  };
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    for (bool gzip : {false, true}) {
      base::http::Header h;
      if (gzip) h.Set("Content-Encoding", "gzip");
      auto res = s_.Do("PUT", t, "overwritten", h);
      EXPECT_EQ(res.status, 403) << res.body;
    }
  }
  for (const char* item : {"art/file.txt", "art/rel.txt", "art/g.txt.gz__"}) {
    SCOPED_TRACE(item);
    EXPECT_EQ(s_.Upload("1", item, "overwritten").status,
              item == std::string("art/g.txt.gz__") ? 400 : 403);
  }
  // An upload in the other form removes a planted link of the item's name as a link, never
  // what it points to.
  EXPECT_EQ(s_.Upload("1", "art/g.txt", "plain").status, 200);
  EXPECT_FALSE(fs::is_symlink(s_.base() + "/1/art/g.txt.gz__"));
  auto gz = s_.Upload("1", "art/file.txt", "gz", [] {
    base::http::Header h;
    h.Set("Content-Encoding", "gzip");
    return h;
  }());
  EXPECT_EQ(gz.status, 200);
  EXPECT_FALSE(fs::is_symlink(s_.base() + "/1/art/file.txt"));
  EXPECT_EQ(ReadFile(s_.base() + "/1/art/file.txt.gz__"), "gz");
  EXPECT_EQ(ReadFile(s_.outside()), kSecret);
}

TEST_F(PlantedTest, DownloadsAndListingsThroughLinksAreRefused) {
  const char* targets[] = {
      "/artifact/1/link/secret.txt",
      "/artifact/1/art/file.txt",
      "/artifact/1/art/rel.txt",
      "/artifact/1/art/g.txt",  // falls back to the compressed name, a link
      "/artifact/2/secret.txt",
      "/download/1?itemPath=link",
      "/download/2?itemPath=",
      "/download/1?itemPath=art/file.txt",
      "/_apis/pipelines/workflows/2/artifacts",
  };
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    auto res = s_.Do("GET", t);
    EXPECT_EQ(res.status, 403) << res.body;
    ExpectNoSecret(res);
  }
  // A walk over the run lists the real file and skips the links.
  auto items = ArtifactServer::Json(s_.Do("GET", "/download/1?itemPath="));
  ASSERT_TRUE(items.is_object());
  ASSERT_EQ(items["value"].size(), 1u) << items.dump();
  EXPECT_EQ(items["value"][0]["path"], "art/real.txt");
}

TEST_F(HostileTest, SpecialFilesAreNotOpened) {
  fs::create_directories(s_.base() + "/1/art/dir");
  ASSERT_EQ(::mkfifo((s_.base() + "/1/art/fifo").c_str(), 0644), 0);
  // A FIFO would block an open or a read forever; it is refused at once.
  EXPECT_EQ(s_.Do("GET", "/artifact/1/art/fifo").status, 403);
  EXPECT_EQ(s_.Upload("1", "art/fifo", "x").status, 403);
  // A directory is no file either.
  EXPECT_EQ(s_.Do("GET", "/artifact/1/art/dir").status, 403);
  EXPECT_EQ(s_.Upload("1", "art/dir", "x").status, 403);
  EXPECT_EQ(s_.Upload("1", "art/fifo/below", "x").status, 403);
}

}  // namespace
}  // namespace jix::artifacts
