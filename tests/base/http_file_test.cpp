/*
 * Checks ServeFile against a real Server that maps each request path, minus its leading slash,
 * onto a per-process temporary directory holding a ten-byte file and an empty one. SetUp pins the
 * ten-byte file's modification time so conditional requests and Last-Modified can use a fixed
 * date. A table of requests then drives whole, ranged, conditional and error answers through a
 * Client. Further tests decode a multipart answer and check the date and content-type helpers
 * directly.
 */
#include "base/http_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/http_client.h"
#include "base/http_test_util.h"

namespace base::http {
namespace {

namespace fs = std::filesystem;

class HttpFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test processes from sharing or removing each
    // other's directory.
    dir_ = fs::temp_directory_path() / Sprintf("http-file-%d", getpid());
    fs::create_directories(dir_);
    // Each temporary ofstream is flushed and closed at the end of its statement, so the files are
    // complete before the server starts.
    std::ofstream(dir_ / "blob.txt") << "0123456789";
    std::ofstream(dir_ / "empty");
    // A fixed modification time, so that conditional requests can name it.
    struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    // times holds the access time then the modification time, both set to kMtime, so Last-Modified
    // equals kDate instead of the moment the test ran.
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "blob.txt").c_str(), times, 0), 0);
    server_ = std::make_unique<Server>([this](ServerRequest& req, ServerResponse& res) {
      // substr(1) drops the leading slash: "/blob.txt" maps to dir_/blob.txt, and "/" maps to dir_
      // itself, which is the directory case.
      ServeFile(req, res, (dir_ / req.path.substr(1)).string());
    });
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    // The server goes first, so its handler, which reads from dir_, is gone before the files are
    // removed.
    server_.reset();
    fs::remove_all(dir_);
  }

  static constexpr time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  fs::path dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(HttpFileTest, AnswersLikeAStaticFileServer) {
  const std::string kDate = "Tue, 14 Nov 2023 22:13:20 GMT";
  // An empty content_range expects the Content-Range lookup to give an empty string; method and
  // file default to a GET of blob.txt.
  struct Case {
    std::string name;
    std::string method = "GET";
    std::string file = "blob.txt";
    Header headers;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {.name = "whole", .status = 200, .body = "0123456789"},
      {.name = "head", .method = "HEAD", .status = 200, .body = ""},
      {.name = "range",
       .headers = {{"Range", "bytes=2-4"}},
       .status = 206,
       .body = "234",
       .content_range = "bytes 2-4/10"},
      {.name = "open range",
       .headers = {{"Range", "bytes=7-"}},
       .status = 206,
       .body = "789",
       .content_range = "bytes 7-9/10"},
      {.name = "suffix",
       .headers = {{"Range", "bytes=-2"}},
       .status = 206,
       .body = "89",
       .content_range = "bytes 8-9/10"},
      {.name = "end beyond size",
       .headers = {{"Range", "bytes=8-100"}},
       .status = 206,
       .body = "89",
       .content_range = "bytes 8-9/10"},
      {.name = "start beyond size",
       .headers = {{"Range", "bytes=10-"}},
       .status = 416,
       .body = "invalid range: failed to overlap\n",
       .content_range = "bytes */10"},
      // The server's request parser answers this one by itself.
      {.name = "malformed range", .headers = {{"Range", "bytes=x-1"}}, .status = 416},
      {.name = "ranges covering more than the whole",
       .headers = {{"Range", "bytes=0-8,4-5"}},
       .status = 200,
       .body = "0123456789"},
      {.name = "if-range matches",
       .headers = {{"Range", "bytes=0-0"}, {"If-Range", kDate}},
       .status = 206,
       .body = "0",
       .content_range = "bytes 0-0/10"},
      {.name = "if-range stale",
       .headers = {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       .status = 200,
       .body = "0123456789"},
      {.name = "not modified",
       .headers = {{"If-Modified-Since", kDate}},
       .status = 304,
       .body = ""},
      {.name = "modified since",
       .headers = {{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       .status = 200,
       .body = "0123456789"},
      {.name = "precondition failed",
       .headers = {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       .status = 412,
       .body = ""},
      {.name = "empty file", .file = "empty", .status = 200, .body = ""},
      {.name = "missing", .file = "missing", .status = 404, .body = "404 page not found\n"},
      {.name = "directory", .file = "", .status = 404, .body = "404 page not found\n"},
  };
  Client client(Direct());
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    req.url = server_->url() + "/" + c.file;
    req.headers = c.headers;
    auto resp = client.Do(Background(), req);
    // ASSERT stops at the first transport failure, since the checks below would dereference an
    // empty result.
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.name;
    EXPECT_EQ(resp->body, c.body) << c.name;
    EXPECT_EQ(resp->headers.Get("Content-Range"), c.content_range) << c.name;
    // Last-Modified is expected on 200, 206 and 304 answers for blob.txt, but not on its 412 or
    // 416 answers.
    if (c.file == "blob.txt" && c.status < 400) {
      EXPECT_EQ(resp->headers.Get("Last-Modified"), kDate) << c.name;
    }
    if (c.file == "blob.txt" && (c.status == 200 || c.status == 206)) {
      EXPECT_EQ(resp->headers.Get("Accept-Ranges"), "bytes") << c.name;
    }
    // For 200 the length is the whole ten bytes, even for HEAD with its empty body and for the
    // overlapping ranges that fall back to a plain answer.
    if (c.status == 200 && c.file == "blob.txt") {
      EXPECT_EQ(resp->headers.Get("Content-Length"), "10") << c.name;
      EXPECT_EQ(resp->headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
}

TEST_F(HttpFileTest, SeveralRangesComeAsMultipart) {
  Client client(Direct());
  Request req;
  req.url = server_->url() + "/blob.txt";
  req.headers.Set("Range", "bytes=0-1,8-");
  auto resp = client.Do(Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 206);
  std::string type = resp->headers.Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The prefix check guarantees the first '=' is the one after "boundary", so the rest of the
  // string is the boundary itself.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(resp->body, "--" + boundary +
                            "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\n\r\n01\r\n--" +
                            boundary +
                            "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\n\r\n89\r\n--" +
                            boundary + "--\r\n");
}

TEST(HttpFile, DatesAndTypes) {
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The three forms recipients must accept.
  for (std::string good : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    // All three forms must parse to the same second that FormatHttpDate turned into the first form
    // above.
    EXPECT_EQ(ParseHttpDate(good), 784111777) << good;
  }
  for (std::string bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Xyz 1994 08:49:37 GMT",
                          "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
    // A zone other than GMT, an unknown month, free text or trailing characters all give nullopt
    // rather than a partial result.
    EXPECT_EQ(ParseHttpDate(bad), std::nullopt) << bad;
  }
  // Extension matching ignores case; a name without an extension, or whose only dot is in a
  // directory name, gets application/octet-stream.
  EXPECT_EQ(ContentTypeForName("/a/b.JSON"), "application/json");
  EXPECT_EQ(ContentTypeForName("/cache/00/255"), "application/octet-stream");
  EXPECT_EQ(ContentTypeForName("/dir.d/file"), "application/octet-stream");
}

}  // namespace
}  // namespace base::http
