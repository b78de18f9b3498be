// Request bodies written straight into files, and responses sent straight from files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/http_server.h"
#include "base/http_test_util.h"
#include "support/temp_dir.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// Eight MiB plus an odd remainder, so the body does not end on a round buffer size.
constexpr uint64_t kBody = (uint64_t{8} << 20) + 12345;  // several pipe and buffer sizes

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
std::string FileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WritePatternFile(const std::string& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  for (uint64_t at = 0; at < size;) {
    // Pieces of at most 64 KiB, each taken from PatternBlock at offset at % kPeriod, continue the
    // repeating pattern, so MatchesPattern can check any slice of the file by its offset.
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - at, size_t{64} << 10));
    out.write(PatternBlock().data() + at % kPeriod, static_cast<std::streamsize>(n));
    at += n;
  }
}

// Server and client options for loopback TCP, or for the unix socket `path`.
std::pair<ServerOptions, ClientOptions> Transport(bool unix_socket, const std::string& path) {
  // Without unix_socket both sides keep their defaults; with it, server and client get the same
  // socket path.
  ServerOptions opts;
  ClientOptions co = Direct();
  if (unix_socket) {
    opts.unix_socket = path;
    co.unix_socket = path;
  }
  return {opts, co};
}

// One server whose handler stores each body in a new file of `dir`.
struct FileSink {
  // Each request gets the next numbered file body-N, truncated and optionally opened for append,
  // and ReadBodyToFile writes at most limit bytes into it. The answer is "<bytes> <path>" on
  // success, 413 when the limit is passed, or 400 for any other failure, with the error kept in
  // last_error.
  explicit FileSink(const std::string& dir, bool append, ServerOptions opts = {})
      : server(
            [this, dir, append](ServerRequest& req, ServerResponse& res) {
              // The pre-increment numbers files from 1, so once a request is answered, count names
              // its file.
              std::string path = dir + "/body-" + std::to_string(++count);
              // With O_APPEND set, every write goes to the file's end, a second way for the body
              // to reach the file.
              int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (append ? O_APPEND : 0);
              UniqueFd fd(::open(path.c_str(), flags, 0644));
              auto n = req.ReadBodyToFile(fd.get(), limit);
              if (!n) {
                last_error = n.error();
                res.SetError(Is(n.error(), ErrBodyTooLarge()) ? 413 : 400, n.error().message());
                return;
              }
              res.SetBody(std::to_string(*n) + " " + path, "text/plain");
            },
            std::move(opts)) {}

  // count is atomic because the handler runs on the server's side while the test thread reads it.
  std::atomic<int> count{0};
  uint64_t limit = UINT64_MAX;
  Error last_error;
  // server is declared last, so it is built after the fields its handler uses and destroyed before
  // them.
  Server server;
};

TEST(HttpServerFiles, BodiesAreWrittenToFilesWhole) {
  tarvo::testing::TempDir dir;
  struct Case {
    std::string name;
    bool unix_socket, known_length, append;
  } cases[] = {
      {"tcp, known length", false, true, false},
      {"tcp, chunked", false, false, false},
      {"tcp, known length, appending file", false, true, true},
      {"unix, known length", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The socket path lies in the temporary directory, so it is removed with it.
    auto [opts, co] = Transport(c.unix_socket, dir / "api.sock");
    FileSink sink(dir.path(), c.append, opts);
    ASSERT_FALSE(sink.server.Start());
    Client client(co);
    // Two uploads on one connection: the second shows the first left it in step.
    for (int round = 0; round < 2; ++round) {
      std::atomic<uint64_t> produced{0};
      Request req;
      req.method = "PUT";
      req.url = sink.server.url() + "/blob";
      req.body_source = PatternSource(kBody, &produced);
      // Without body_length the body goes out with no announced length, the chunked case.
      if (c.known_length) req.body_length = kBody;
      auto resp = client.Do(Background(), req);
      ASSERT_TRUE(resp) << resp.error().message();
      ASSERT_EQ(resp->status, 200) << resp->body;
      // The answer is "<bytes> <path>", so the text after the first space is the file's path.
      std::string path = resp->body.substr(resp->body.find(' ') + 1);
      EXPECT_EQ(resp->body.substr(0, resp->body.find(' ')), std::to_string(kBody));
      std::string got = FileContent(path);
      EXPECT_EQ(got.size(), kBody);
      EXPECT_TRUE(MatchesPattern(0, got));
      // Each file is removed once checked, so the directory never holds more than one 8 MiB body.
      std::filesystem::remove(path);
    }
    ASSERT_FALSE(sink.server.Shutdown(Background()));
  }
}

TEST(HttpServerFiles, LimitsAndCutOffBodies) {
  tarvo::testing::TempDir dir;
  FileSink sink(dir.path(), false);
  // A 1000-byte body against a 100-byte limit must give 413, whether its length is announced or
  // not.
  sink.limit = 100;
  ASSERT_FALSE(sink.server.Start());
  Client client(Direct());
  for (bool known_length : {true, false}) {
    std::atomic<uint64_t> produced{0};
    Request req;
    req.method = "PUT";
    req.url = sink.server.url() + "/blob";
    req.body_source = PatternSource(1000, &produced);
    if (known_length) req.body_length = 1000;
    auto resp = client.Do(Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 413) << known_length;
    // Nothing beyond the limit reached the file.
    std::string path = dir / ("body-" + std::to_string(sink.count.load()));
    // LE rather than EQ: the file may hold up to the limit, but nothing past it.
    EXPECT_LE(std::filesystem::file_size(path), 100u);
  }

  // A client that stops halfway: a read failure, told apart from a file failure.
  sink.limit = UINT64_MAX;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(sink.server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The head announces 100000 body bytes but only 70000 follow before the write side is shut, so
  // the body ends early.
  std::string head = "PUT /blob HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" +
                     std::string(70000, 'a');
  int before = sink.count.load();
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  ::shutdown(fd, SHUT_WR);
  char scratch[512];
  // Draining until recv returns 0 waits for the server to answer and close, so the handler has
  // finished before count and last_error are read.
  while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
  }
  ::close(fd);
  ASSERT_EQ(sink.count.load(), before + 1);  // the handler ran for that request
  // The early end must be reported as ErrBodyReadFailed, a failure to read the body rather than to
  // write the file.
  EXPECT_TRUE(Is(sink.last_error, ErrBodyReadFailed())) << sink.last_error.message();
  ASSERT_FALSE(sink.server.Shutdown(Background()));
}

TEST(HttpServerFiles, FileBodiesAreSentFromTheFile) {
  tarvo::testing::TempDir dir;
  std::string path = dir / "blob";
  // A 6 MiB pattern file, served whole, in part, over either transport, for HEAD and as an empty
  // slice.
  const uint64_t size = uint64_t{6} << 20;
  WritePatternFile(path, size);
  struct Case {
    std::string name;
    bool unix_socket;
    uint64_t offset, length;
    std::string method;
  } cases[] = {
      {"tcp, whole", false, 0, size, "GET"},
      {"tcp, a middle part", false, 4093 * 3 + 17, size / 2, "GET"},
      {"unix, whole", true, 0, size, "GET"},
      {"tcp, head", false, 0, size, "HEAD"},
      {"tcp, empty", false, 0, 0, "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [opts, co] = Transport(c.unix_socket, dir / "api.sock");
    Server server(
        [&](ServerRequest&, ServerResponse& res) {
          // A fresh descriptor is opened for each request and handed to SetFile in a shared_ptr,
          // so the two rounds share no descriptor.
          auto fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
          res.SetFile(fd, c.offset, c.length, "application/octet-stream");
        },
        opts);
    ASSERT_FALSE(server.Start());
    Client client(co);
    for (int round = 0; round < 2; ++round) {
      Request req;
      req.method = c.method;
      req.url = server.url() + "/blob";
      auto resp = client.Do(Background(), req);
      ASSERT_TRUE(resp) << resp.error().message();
      // Content-Length equals the requested length in every case, HEAD and the empty slice
      // included.
      EXPECT_EQ(resp->headers.Get("Content-Length"), std::to_string(c.length));
      if (c.method == "HEAD") {
        EXPECT_TRUE(resp->body.empty());
        continue;
      }
      ASSERT_EQ(resp->body.size(), c.length);
      // The middle case starts at 4093 * 3 + 17 = 12296, not a multiple of 4096, and
      // MatchesPattern checks the bytes match the file from that offset.
      EXPECT_TRUE(MatchesPattern(c.offset, resp->body));
    }
    ASSERT_FALSE(server.Shutdown(Background()));
  }
}

TEST(HttpServerFiles, AFileShorterThanAnnouncedCutsTheResponse) {
  tarvo::testing::TempDir dir;
  std::string path = dir / "blob";
  WritePatternFile(path, 1000);
  Server server([&](ServerRequest&, ServerResponse& res) {
    auto fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The file holds 1000 bytes while SetFile announces 5000, so the response cannot supply all it
    // promised.
    res.SetFile(fd, 0, 5000, "application/octet-stream");
  });
  ASSERT_FALSE(server.Start());
  Client client(Direct());
  Request req;
  req.url = server.url() + "/blob";
  auto resp = client.Do(Background(), req);
  // The client sees a broken transfer, never a complete-looking wrong body.
  EXPECT_FALSE(resp && resp->body.size() == 5000);
  ASSERT_FALSE(server.Shutdown(Background()));
}

}  // namespace
}  // namespace base::http
