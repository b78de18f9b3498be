// Where a request's body ends, whatever its method: a body must never be read as the next
// request on the connection, and framing that two readers could understand differently is
// refused.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/http_raw_util.h"
#include "base/http_server.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// A body that is itself the start of a request to /smuggled: 17 bytes.
constexpr std::string_view kSmuggled = "GET /smuggled HT\n";
static_assert(kSmuggled.size() == 17);
constexpr std::string_view kSecond = "GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A server that names each request's path in a header, with limits long enough that only
// an answer that does not wait can pass the tests in time.
class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opts;
    opts.read_timeout = 60s;
    opts.header_timeout = 60s;
    opts.idle_timeout = 60s;
    server_ = std::make_unique<Server>(
        [this](ServerRequest& req, ServerResponse& res) {
          ++handled_;
          res.headers.Set("X-Path", req.path);
          res.SetBody("served " + req.path, "text/plain");
        },
        opts);
    ASSERT_FALSE(server_->Start());
  }

  // Sends `data` in one piece and returns all the server answers until it closes.
  std::string Exchange(std::string_view data) {
    int fd = Dial(server_->port());
    EXPECT_TRUE(SendRaw(fd, data));
    std::string answer = ReadToEnd(fd);
    ::close(fd);
    return answer;
  }

  static size_t Count(const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<Server> server_;
  std::atomic<int> handled_{0};
};

// A body that has arrived in full is skipped, with any method, and the pipelined request
// after it is the next one served.
TEST_F(Framing, BodiesOfEveryMethodAreSkipped) {
  struct Case {
    std::string method;
    std::string status;  // of the first answer
  } cases[] = {{"GET", "200 OK"},
               {"HEAD", "200 OK"},
               {"OPTIONS", "200 OK"},
               {"DELETE", "200 OK"},
               {"POST", "200 OK"},
               {"TRACE", "400 Bad Request"},
               {"CONNECT", "400 Bad Request"}};
  for (const auto& c : cases) {
    std::string answer =
        Exchange(c.method + " /first HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" +
                 std::string(kSmuggled) + std::string(kSecond));
    EXPECT_EQ(Count(answer, "HTTP/1.1 "), 2u) << c.method << "\n" << answer;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << c.method << "\n" << answer;
    EXPECT_EQ(answer.find("smuggled"), std::string::npos) << c.method << "\n" << answer;
    EXPECT_NE(answer.find("X-Path: /second"), std::string::npos) << c.method << "\n" << answer;
  }
}

// A body that is chunked, still on its way or too large to skip is not waited for: the
// answer says the connection closes, and it does, before the rest is read as a request.
TEST_F(Framing, BodiesNotSkippedCloseTheConnection) {
  std::string chunked =
      "GET /first HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" +
      std::string(kSmuggled) + "\r\n0\r\n\r\n" + std::string(kSecond);
  std::string partial =
      "GET /first HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(kSmuggled);
  std::string large = "OPTIONS /first HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n" +
                      std::string(kSmuggled) + std::string(kSecond);
  for (const std::string& request : {chunked, partial, large}) {
    auto start = Clock::now();
    std::string answer = Exchange(request);
    EXPECT_EQ(Count(answer, "HTTP/1.1 "), 1u) << request << "\n" << answer;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_NE(answer.find("X-Path: /first"), std::string::npos) << answer;
    EXPECT_LT(Clock::now() - start, 30s) << request;
  }
}

// Framing that a proxy in front could read differently is refused before the handler, and
// the connection ends with the answer: what follows is never served.
TEST_F(Framing, AmbiguousFramingIsRefused) {
  struct Case {
    std::string name, fields;
    std::string status;
  } cases[] = {
      {"length and chunked", "Content-Length: 17\r\nTransfer-Encoding: chunked\r\n",
       "400 Bad Request"},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 17\r\n",
       "400 Bad Request"},
      {"two lengths", "Content-Length: 17\r\nContent-Length: 5\r\n", "400 Bad Request"},
      {"a length list", "Content-Length: 17, 17\r\n", "400 Bad Request"},
      {"a signed length", "Content-Length: +17\r\n", "400 Bad Request"},
      {"a negative length", "Content-Length: -1\r\n", "400 Bad Request"},
      {"a length in hex", "Content-Length: 0x11\r\n", "400 Bad Request"},
      {"an empty length", "Content-Length:\r\n", "400 Bad Request"},
      {"an escaped length", "Content-Length: %31%37\r\n", "400 Bad Request"},
      {"a space before the colon", "Content-Length : 17\r\n", "400 Bad Request"},
      {"a folded length", "Content-Length:\r\n 17\r\n", "400 Bad Request"},
      {"a line without a colon", "Content-Length 17\r\n", "400 Bad Request"},
      {"an escaped coding", "Transfer-Encoding: %63hunked\r\n", "501 Not Implemented"},
      {"a length beyond 64 bits", "Content-Length: 99999999999999999999999\r\n", "400 Bad Request"},
      {"another coding", "Transfer-Encoding: gzip, chunked\r\n", "501 Not Implemented"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "501 Not Implemented"},
      {"identity", "Transfer-Encoding: identity\r\n", "501 Not Implemented"},
  };
  for (const auto& c : cases) {
    for (std::string method : {"GET", "POST"}) {
      std::string what = method + " with " + c.name;
      std::string answer = Exchange(method + " /first HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" +
                                    std::string(kSmuggled) + std::string(kSecond));
      EXPECT_EQ(Count(answer, "HTTP/1.1 "), 1u) << what << "\n" << answer;
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << what << "\n" << answer;
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << what << "\n" << answer;
    }
  }
  EXPECT_EQ(handled_.load(), 0);

  // Repeats of one length are the same framing and are taken.
  std::string answer = Exchange(
      "POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n"
      "Content-Length: 17\r\n\r\n" +
      std::string(kSmuggled) + std::string(kSecond));
  EXPECT_EQ(Count(answer, "HTTP/1.1 200 OK"), 2u) << answer;
  EXPECT_EQ(answer.find("smuggled"), std::string::npos) << answer;
}

// What the parser refuses before routing (a malformed Range, a malformed request line)
// closes the connection unless the request plainly has no body.
TEST_F(Framing, RefusalsBeforeRoutingKeepNoBodyInTheStream) {
  std::string answer =
      Exchange("GET /first HTTP/1.1\r\nHost: x\r\nRange: bytes=z\r\nContent-Length: 17\r\n\r\n" +
               std::string(kSmuggled) + std::string(kSecond));
  EXPECT_EQ(Count(answer, "HTTP/1.1 "), 1u) << answer;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 416")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;

  answer =
      Exchange("GET /first HTTP/1.1\r\nHost: x\r\nRange: bytes=z\r\n\r\n" + std::string(kSecond));
  EXPECT_EQ(Count(answer, "HTTP/1.1 "), 2u) << answer;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 416")) << answer;
  EXPECT_NE(answer.find("X-Path: /second"), std::string::npos) << answer;

  answer = Exchange("GET /first extra HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" +
                    std::string(kSmuggled) + std::string(kSecond));
  EXPECT_EQ(Count(answer, "HTTP/1.1 "), 1u) << answer;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_EQ(handled_.load(), 1);  // only /second after the refused Range
}

}  // namespace
}  // namespace base::http
