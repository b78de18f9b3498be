/*
 * Runs the HTTP Server end to end, so that each test starts a Server on a loopback port or a unix
 * socket with a handler lambda. The test then drives it through the Client or through raw sockets
 * from the test utilities. It checks statuses, headers, bodies, timing and whether connections
 * stay open or close. Handlers run on server threads, so they share state with the test body
 * through captured atomics, promises and mutex-guarded sets. Start must return a falsy Error
 * before port() or url() are used. Shutdown and Close end the server, and several tests check what
 * happens to requests and connections still open at that point.
 */
#include "base/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "base/http_client.h"
#include "base/http_raw_util.h"
#include "base/http_test_util.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// Sends a request with Request's default method. It returns the body, or an empty string after
// recording a non-fatal failure, so callers can compare the result directly.
std::string Get(const Client& c, const std::string& url) {
  Request req;
  req.url = url;
  auto resp = c.Do(Background(), req);
  EXPECT_TRUE(resp) << resp.error().message();
  return resp ? resp->body : "";
}

TEST(HttpServer, RoundTripsRequestAndResponseParts) {
  // The handler echoes the method, path and token into response headers and builds the body
  // "got:<body>:<q>". The status comes from the query through atoi, which gives 0 if the parameter
  // is absent.
  Server server([](ServerRequest& req, ServerResponse& res) {
    auto body = req.ReadAll();
    ASSERT_TRUE(body);
    res.status = std::atoi(req.Query("status").c_str());
    res.headers.Add("X-Method", req.method);
    res.headers.Add("X-Path", req.path);
    res.headers.Add("X-Token", req.headers.Get("x-runner-token"));
    res.headers.Add("X-Multi", "a");
    res.headers.Add("X-Multi", "b");
    res.headers.Add("X-Evil", "a\r\nSet-Cookie: x=1");  // dropped, never split
    res.SetBody("got:" + *body + ":" + req.Query("q"), "text/plain");
  });
  // Start returns an Error that is falsy on success, hence ASSERT_FALSE.
  ASSERT_FALSE(server.Start());
  ASSERT_GT(server.port(), 0);
  Client client(Direct());

  struct Case {
    std::string method;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{"GET", 200, ""},
                                         {"POST", 201, "payload"},
                                         {"PUT", 404, "x"},
                                         {"PATCH", 500, ""},
                                         {"DELETE", 202, "gone"}}) {
    Request req;
    req.method = c.method;
    // In Sprintf "%%" becomes a literal '%', so the path sent is "/a%20b/c". The server must
    // decode it to "/a b/c" and turn the '+' in the query into a space, giving "two words".
    req.url = Sprintf("%s/a%%20b/c?status=%d&q=two+words", server.url(), c.status);
    req.headers.Add("X-Runner-Token", "tok");
    req.body = c.body;
    auto resp = client.Do(Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.method;
    EXPECT_EQ(resp->body, "got:" + c.body + ":two words") << c.method;
    EXPECT_EQ(resp->headers.Get("x-method"), c.method);
    // The header names are looked up in a different case from the one they were added in, so
    // header matching must ignore case.
    EXPECT_EQ(resp->headers.Get("X-PATH"), "/a b/c");
    EXPECT_EQ(resp->headers.Get("x-token"), "tok");
    EXPECT_EQ(resp->headers.Values("x-multi"), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(resp->headers.Has("Set-Cookie"));
    EXPECT_FALSE(resp->headers.Has("X-Evil"));
    EXPECT_EQ(resp->headers.Get("Content-Type"), "text/plain");
  }
}

TEST(HttpServer, ResponsesWithoutBody) {
  Server server([](ServerRequest& req, ServerResponse& res) {
    res.status = 204;
    // The handler sets a body on a 204 response, and every method below must still receive an
    // empty body.
    res.body = "must not be sent";
  });
  ASSERT_FALSE(server.Start());
  Client client(Direct());
  for (std::string method : {"GET", "HEAD", "DELETE"}) {
    Request req;
    req.method = method;
    req.url = server.url() + "/x";
    auto resp = client.Do(Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 204);
    EXPECT_EQ(resp->body, "");
  }
}

TEST(HttpServer, PassesBodiesThroughUnchanged) {
  // Request bodies are not decompressed and responses are not compressed on the server's
  // own initiative: the artifact server stores and serves gzip data as it is.
  std::string seen_encoding;
  Server server([&](ServerRequest& req, ServerResponse& res) {
    seen_encoding = req.headers.Get("Content-Encoding");
    auto body = req.ReadAll();
    ASSERT_TRUE(body);
    res.SetBody(*body + std::string(2000, 'a'), "text/plain; charset=utf-8");
  });
  ASSERT_FALSE(server.Start());
  Client client(Direct());
  Request req;
  req.method = "PUT";
  req.url = server.url() + "/upload";
  req.headers.Add("Content-Encoding", "gzip");
  // Gzip is offered, yet the response of more than 2000 bytes of compressible text must come back
  // with no Content-Encoding.
  req.headers.Add("Accept-Encoding", "gzip, br");
  req.body = "not really gzip";
  auto resp = client.Do(Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(seen_encoding, "gzip");
  EXPECT_EQ(resp->body, "not really gzip" + std::string(2000, 'a'));
  EXPECT_FALSE(resp->headers.Has("Content-Encoding"));
}

struct StreamCase {
  std::string name;
  bool known_length;
};

// The suite is parameterized on whether the body length is declared up front. Its test names come
// from StreamCase::name through the lambda in the instantiation below.
class HttpStreaming : public ::testing::TestWithParam<StreamCase> {};

TEST_P(HttpStreaming, UploadIsWrittenThroughInChunks) {
  std::atomic<uint64_t> produced{0};
  std::atomic<uint64_t> received{0};
  uint64_t chunks = 0, max_ahead = 0, mismatches = 0;
  std::string transfer_encoding;
  Server server([&](ServerRequest& req, ServerResponse& res) {
    transfer_encoding = req.headers.Get("Transfer-Encoding");
    Error err = req.ReadBody([&](std::string_view chunk) -> Error {
      mismatches += !MatchesPattern(received.load(), chunk);
      received += chunk.size();
      ++chunks;
      // produced minus received is how far the client's source has run ahead of what the handler
      // consumed. Keeping it below kMaxAhead (32 MiB, half of the 64 MiB kBig) shows the upload is
      // never buffered whole.
      max_ahead = std::max(max_ahead, produced.load() - received.load());
      return {};
    });
    res.SetBody(err ? err.message() : "ok", "text/plain");
  });
  ASSERT_FALSE(server.Start());
  Client client(Direct());
  Request req;
  req.method = "PUT";
  req.url = server.url() + "/blob";
  req.body_source = PatternSource(kBig, &produced);
  // Without body_length the client has to send chunked, and the Transfer-Encoding check at the end
  // asserts exactly that.
  if (GetParam().known_length) req.body_length = kBig;
  auto resp = client.Do(Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(received.load(), kBig);
  EXPECT_EQ(mismatches, 0u);
  // More than 64 chunks for 64 MiB means chunks average under 1 MiB, so the data really arrived
  // piecewise.
  EXPECT_GT(chunks, 64u);
  EXPECT_LT(max_ahead, kMaxAhead);
  EXPECT_EQ(transfer_encoding, GetParam().known_length ? "" : "chunked");
}

TEST_P(HttpStreaming, DownloadArrivesInChunksAfterTheHead) {
  std::atomic<uint64_t> produced{0};
  Server server([&](ServerRequest& req, ServerResponse& res) {
    res.headers.Set("X-Kind", "blob");
    std::optional<uint64_t> len;
    if (GetParam().known_length) len = kBig;
    res.SetStream(PatternSource(kBig, &produced), len, "application/octet-stream");
  });
  ASSERT_FALSE(server.Start());
  Client client(Direct());
  Request req;
  req.url = server.url() + "/blob";
  bool head_first = false;
  uint64_t received = 0, chunks = 0, max_ahead = 0, mismatches = 0;
  auto resp = client.Stream(
      Background(), req,
      [&](const Response& head) -> Error {
        // The head callback has to run before any body chunk, which is why received must still be
        // 0 here.
        head_first = received == 0 && head.status == 200 && head.headers.Get("X-Kind") == "blob";
        return {};
      },
      [&](std::string_view chunk) -> Error {
        mismatches += !MatchesPattern(received, chunk);
        received += chunk.size();
        ++chunks;
        max_ahead = std::max(max_ahead, produced.load() - received);
        return {};
      });
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(head_first);
  EXPECT_EQ(resp->status, 200);
  // Streamed bytes go only to the chunk callback, so the returned Response keeps an empty body.
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(received, kBig);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(chunks, 64u);
  EXPECT_LT(max_ahead, kMaxAhead);
  if (GetParam().known_length) {
    EXPECT_EQ(resp->headers.Get("Content-Length"), std::to_string(kBig));
  } else {
    EXPECT_EQ(resp->headers.Get("Transfer-Encoding"), "chunked");
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, HttpStreaming,
                         ::testing::Values(StreamCase{"KnownLength", true},
                                           StreamCase{"Chunked", false}),
                         [](const auto& info) { return info.param.name; });

TEST(HttpServer, ServesOnUnixSocket) {
  // The directory name includes the process id so that concurrent test processes use different
  // socket paths.
  auto dir = std::filesystem::temp_directory_path() / Sprintf("http-unix-%d", getpid());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "api.sock").string();
  ServerOptions opts;
  opts.unix_socket = path;
  Server server(
      [](ServerRequest& req, ServerResponse& res) {
        res.SetBody("unix " + req.path + " host=" + req.headers.Get("Host"), "text/plain");
      },
      opts);
  ASSERT_FALSE(server.Start());
  EXPECT_EQ(server.address(), path);
  ClientOptions co = Direct();
  co.unix_socket = path;
  Client client(co);
  // The transport is the unix socket, but the Host header still comes from the URL, so it reads
  // "localhost".
  EXPECT_EQ(Get(client, "http://localhost/v1.41/info"), "unix /v1.41/info host=localhost");
  ASSERT_FALSE(server.Shutdown(Background()));
  // Shutdown must remove the socket file it created.
  EXPECT_FALSE(std::filesystem::exists(path));

  Request req;
  req.url = "http://localhost/_ping";
  auto resp = client.Do(Background(), req);
  ASSERT_FALSE(resp);
  // After shutdown the connect fails, and the error message must name the socket path.
  EXPECT_NE(resp.error().message().find(path), std::string::npos) << resp.error().message();
  std::filesystem::remove_all(dir);
}

TEST(HttpServer, SecondServerOnTheSamePortFails) {
  Server first([](ServerRequest&, ServerResponse&) {});
  ASSERT_FALSE(first.Start());
  ServerOptions opts;
  opts.port = first.port();
  Server second([](ServerRequest&, ServerResponse&) {}, opts);
  Error err = second.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(Sprintf("127.0.0.1:%d", first.port())), std::string::npos)
      << err.message();
  // A second Start on a server that is already running returns an error.
  EXPECT_TRUE(first.Start());  // only once
}

TEST(HttpServer, EnforcesHeaderAndBodyLimits) {
  ServerOptions opts;
  opts.max_header_bytes = 4096;
  opts.max_body_bytes = 1000;
  Server server(
      [](ServerRequest& req, ServerResponse& res) {
        auto body = req.ReadAll();
        if (!body) {
          // Only ErrBodyTooLarge maps to 413, and any other read error becomes 400.
          res.SetError(Is(body.error(), ErrBodyTooLarge()) ? 413 : 400, body.error().message());
          return;
        }
        res.SetBody(std::to_string(body->size()), "text/plain");
      },
      opts);
  ASSERT_FALSE(server.Start());
  Client client(Direct());

  struct Case {
    std::string name;
    size_t header_bytes;
    size_t body_bytes;
    bool chunked;
    int status;
  };
  // 1000 bytes is exactly at the limit and passes, while 1001 fails. The chunked case has no
  // declared length and must still be stopped. The 431 for large headers can only come from the
  // server itself, since this handler never sets it. The last case shows the server keeps serving
  // after those failures.
  for (const Case& c : std::vector<Case>{{"small", 10, 1000, false, 200},
                                         {"large body", 10, 1001, false, 413},
                                         {"large chunked body", 10, 5000, true, 413},
                                         {"large headers", 6000, 0, false, 431},
                                         {"after failures", 10, 10, false, 200}}) {
    Request req;
    req.method = "POST";
    req.url = server.url() + "/limits";
    // The loop adds one 1000-byte header per started thousand. For 10 bytes only i=0 runs, adding
    // about 1 KB, below 4096. For 6000 bytes i runs 0..5, adding about 6 KB, above the limit.
    for (size_t i = 0; i * 1000 < c.header_bytes; ++i) {
      req.headers.Add(Sprintf("X-Pad-%d", i), std::string(1000, 'h'));
    }
    std::atomic<uint64_t> produced{0};
    req.body_source = PatternSource(c.body_bytes, &produced);
    if (!c.chunked) req.body_length = c.body_bytes;
    auto resp = client.Do(Background(), req);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.name << ": " << resp->body;
  }
}

TEST(HttpServer, HeadsMustArriveInTimeButBodiesMayTakeLonger) {
  ServerOptions opts;
  opts.header_timeout = 300ms;
  opts.read_timeout = 30s;  // far beyond the head limit: that one is what must close
  std::atomic<int> handled{0};
  Server server(
      [&](ServerRequest& req, ServerResponse& res) {
        ++handled;
        auto body = req.ReadAll();
        res.SetBody(body ? *body : body.error().message(), "text/plain");
      },
      opts);
  ASSERT_FALSE(server.Start());

  // A head that trickles in, a byte every 100 ms, is cut off long before it would end; so
  // is a connection that never sends anything. Both count from the accept.
  int slow = Dial(server.port());
  int silent = Dial(server.port());
  auto start = Clock::now();
  ASSERT_TRUE(SendRaw(slow, "GET / HTTP/1.1\r\nHost: x\r\n"));
  // The loop sends a byte every 100 ms for at most about 3 s, and stops early once a send fails
  // because the server has closed.
  for (int i = 0; i < 30 && SendRaw(slow, "X"); ++i) std::this_thread::sleep_for(100ms);
  ReadToEnd(slow);
  // A head that trickled in completely would take about 3 s, so ending under 2.5 s shows the 300
  // ms head limit cut it off.
  EXPECT_LT(Clock::now() - start, 2500ms);
  // The silent connection is closed without any response bytes.
  EXPECT_EQ(ReadToEnd(silent), "");
  EXPECT_LT(Clock::now() - start, 10s);
  ::close(slow);
  ::close(silent);
  // Neither connection ever got a complete head, so the handler must not have run.
  EXPECT_EQ(handled.load(), 0);

  // A body that pauses longer than the head limit is still read.
  int fd = Dial(server.port());
  ASSERT_TRUE(SendRaw(fd,
                      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n"
                      "Connection: close\r\n\r\nabc"));
  // The pause is twice the head limit, but it falls in the body, which only read_timeout governs.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(SendRaw(fd, "def"));
  std::string answer = ReadToEnd(fd);
  ::close(fd);
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("abcdef"), std::string::npos) << answer;
}

TEST(HttpServer, BodiesSlowerThanTheMinimumRateAreCutOff) {
  ServerOptions opts;
  opts.read_timeout = 30s;  // each read is quick enough: the rate rule is what cuts off
  opts.body_grace = 300ms;
  // The handler records either the byte count it read or the read error in the promise, so the
  // test can observe the outcome without blocking the server.
  opts.body_min_rate = 1000;
  std::promise<std::string> result;
  Server server(
      [&](ServerRequest& req, ServerResponse& res) {
        auto body = req.ReadAll();
        result.set_value(body ? "read " + std::to_string(body->size()) : body.error().message());
        res.SetBody("done", "text/plain");
      },
      opts);
  ASSERT_FALSE(server.Start());
  int fd = Dial(server.port());
  ASSERT_TRUE(SendRaw(fd, "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
  auto start = Clock::now();
  // Ten bytes a second, a hundredth of the minimum rate.
  auto got = result.get_future();
  // Each pass waits up to 100 ms for the handler and then sends one byte. At most 100 bytes go out
  // in about 10 s, far short of the declared 1000, so only a cutoff can make the future ready.
  for (int i = 0; i < 100 && got.wait_for(100ms) != std::future_status::ready; ++i) {
    SendRaw(fd, "x");
  }
  // wait_for(0s) checks readiness without blocking. Failing here means the slow body was never cut
  // off.
  ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
  std::string outcome = got.get();
  std::cout << "slow body cut off after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
            << " ms: " << outcome << "\n";
  EXPECT_THAT(outcome, ::testing::HasSubstr("reading request body failed"));
  // The connection is closed after the answer.
  EXPECT_NE(ReadToEnd(fd).find("done"), std::string::npos);
  ::close(fd);
}

TEST(HttpServer, UnreadBodiesCloseTheConnectionUnlessAlreadyHere) {
  ServerOptions opts;
  opts.read_timeout = 60s;  // a server that waited for the missing body would wait this long
  opts.header_timeout = 60s;
  opts.idle_timeout = 60s;
  std::mutex mu;
  std::set<int> ports;
  Server server(
      [&](ServerRequest& req, ServerResponse& res) {
        {
          std::lock_guard lock(mu);
          // The client's port tells connections apart, so the set's size counts distinct
          // connections.
          ports.insert(req.remote_port);
        }
        res.SetBody("ignored your body", "text/plain");
      },
      opts);
  ASSERT_FALSE(server.Start());

  // A small body that is already here is skipped and the connection serves on.
  int fd = Dial(server.port());
  ASSERT_TRUE(SendRaw(fd, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"));
  // A nonempty result means the answer arrived on the same connection, without a close.
  EXPECT_NE(ReadUntil(fd, "ignored your body"), "");
  ASSERT_TRUE(SendRaw(fd, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(ReadUntil(fd, "ignored your body"), "");
  ::close(fd);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ports.size(), 1u);  // both requests came over the one connection
  }

  // A body still on its way, or too large to skip, is not waited for: the answer comes and
  // the connection ends.
  for (std::string_view head : {"POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123",
                                "POST /d HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "10\r\n0123",
                                "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n"}) {
    // These heads declare a body of 100 bytes with 4 sent, a chunk of 0x10 = 16 bytes with 4 sent,
    // and 1 MiB with nothing sent. In none of them is the body complete in what was received.
    int c = Dial(server.port());
    auto start = Clock::now();
    ASSERT_TRUE(SendRaw(c, head));
    std::string answer = ReadToEnd(c);
    EXPECT_NE(answer.find("ignored your body"), std::string::npos) << head;
    // The answer must announce the close, so the client knows the connection will not be reused.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << head;
    // 30 s is half of every configured timeout, so finishing sooner shows the server did not wait
    // for the missing body.
    EXPECT_LT(Clock::now() - start, 30s) << head;
    ::close(c);
  }
}

TEST(HttpServer, KeptAliveConnectionsAreClosedWhenIdle) {
  ServerOptions opts;
  opts.idle_timeout = 300ms;
  Server server([](ServerRequest&, ServerResponse& res) { res.SetBody("hi", "text/plain"); }, opts);
  ASSERT_FALSE(server.Start());
  int fd = Dial(server.port());
  auto start = Clock::now();
  ASSERT_TRUE(SendRaw(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string answer = ReadToEnd(fd);  // ends when the server closes the idle connection
  EXPECT_NE(answer.find("hi"), std::string::npos);
  // The idle timeout is 300 ms, so 10 s leaves ample margin while still proving the idle close
  // happened.
  EXPECT_LT(Clock::now() - start, 10s);
  ::close(fd);
}

TEST(HttpServer, IdleConnectionsYieldTheirThreads) {
  ServerOptions opts;
  // With only two threads, two idle keep-alive connections could occupy every thread if idle
  // connections held onto them.
  opts.threads = 2;
  opts.idle_timeout = 60s;
  std::atomic<int> inside{0};
  Server server(
      [&](ServerRequest&, ServerResponse& res) {
        // Two requests at once, so that the first client ends up with two idle connections.
        ++inside;
        // Each call waits up to 1 s (200 × 5 ms) for a second request to be inside too. The two
        // calls overlap, so the first client has to open two connections.
        for (int i = 0; i < 200 && inside < 2; ++i) std::this_thread::sleep_for(5ms);
        res.SetBody("ok", "text/plain");
      },
      opts);
  ASSERT_FALSE(server.Start());
  Client first(Direct());
  auto a = std::async(std::launch::async, [&] { return Get(first, server.url() + "/a"); });
  auto b = std::async(std::launch::async, [&] { return Get(first, server.url() + "/b"); });
  EXPECT_EQ(a.get(), "ok");
  EXPECT_EQ(b.get(), "ok");
  // Both threads now sit with an idle connection; a newcomer still gets served long before
  // the idle timeout.
  auto start = Clock::now();
  Client second(Direct());
  // Both connections are idle with a 60 s timeout, yet the newcomer must be served in under 10 s,
  // so idle connections must not hold threads.
  EXPECT_EQ(Get(second, server.url() + "/c"), "ok");
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(Get(first, server.url() + "/d"), "ok");  // the first client recovers, too
}

TEST(HttpServer, BurstOfNewConnectionsIsAccepted) {
  // Many clients connecting in the same instant must all be queued by the kernel, not reset
  // for want of room in the listen queue.
  ServerOptions opts;
  opts.threads = 4;
  Server server([](ServerRequest&, ServerResponse& res) { res.SetBody("ok", "text/plain"); }, opts);
  ASSERT_FALSE(server.Start());
  // 16 threads × 16 connections each gives 256 connections opened at once.
  constexpr int kThreads = 16;
  constexpr int kEach = 16;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_failure;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<int> fds;
      // Every connection of a thread is made and sent its request before any answer is read,
      // so connections pile up faster than the server takes them.
      std::string_view req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      for (int i = 0; i < kEach; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel answers a connect on loopback at once unless the listen queue is full;
        // then the client's SYN is dropped and only sent again a second later.
        timeval limit{0, 900000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // The 0.9 s SO_SNDTIMEO also bounds connect on Linux. A dropped SYN, which would only be
        // retried after a second, therefore shows up as a failure instead of a delay.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
          ::close(fd);
          // A -1 is kept in the list so the reading loop still counts this connection as a
          // failure.
          fd = -1;
        }
        fds.push_back(fd);
      }
      for (int fd : fds) {
        std::string out;
        if (fd >= 0) {
          char buf[512];
          // The request asked for Connection: close, so the loop reads until the server ends the
          // stream.
          for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
        }
        // errno is saved before close can overwrite it, so the failure reason describes the recv.
        int err = errno;
        if (fd >= 0) ::close(fd);
        // rfind with position 0 is a prefix test for a successful status line.
        if (out.rfind("HTTP/1.1 200", 0) != 0) {
          std::lock_guard lock(mu);
          // Every failure is counted, but only the first one's reason is kept for the report.
          if (failures++ == 0)
            first_failure = fd < 0 ? "connect or send failed" : std::strerror(err);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << "first failure: " << first_failure;
}

TEST(HttpServer, HandlerExceptionBecomes500) {
  Server server([](ServerRequest& req, ServerResponse&) {
    if (req.path == "/throw") throw std::runtime_error("boom");
  });
  ASSERT_FALSE(server.Start());
  Client client(Direct());
  Request req;
  req.url = server.url() + "/throw";
  auto resp = client.Do(Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 500);
  // The server keeps serving after a handler throws. The handler sets no body for /fine, so the
  // body is empty.
  EXPECT_EQ(Get(client, server.url() + "/fine"), "");
}

TEST(HttpServer, GracefulShutdownFinishesInFlightRequests) {
  std::promise<void> entered;
  std::atomic<bool> release{false};
  Server server([&](ServerRequest& req, ServerResponse& res) {
    if (req.path == "/slow") {
      entered.set_value();
      while (!release) std::this_thread::sleep_for(5ms);
    }
    res.SetBody("done " + req.path, "text/plain");
  });
  ASSERT_FALSE(server.Start());
  Client client(Direct());
  EXPECT_EQ(Get(client, server.url() + "/warm"), "done /warm");  // leaves an idle connection

  auto slow = std::async(std::launch::async, [&] { return Get(client, server.url() + "/slow"); });
  // Shutdown starts only once the /slow handler is known to be running.
  entered.get_future().wait();
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  // The context is copied through an init-capture because a structured binding cannot be captured
  // directly.
  auto shutdown = std::async(std::launch::async, [&, c = ctx] { return server.Shutdown(c); });
  // Shutdown must still be blocked after 200 ms, because /slow is in flight.
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);  // waits for /slow

  // New connections are refused once shutdown has begun.
  Request late;
  late.url = server.url() + "/late";
  auto refused = Client(Direct()).Do(Background(), late);
  // A connection attempt made after shutdown began must fail.
  EXPECT_FALSE(refused);

  release = true;
  EXPECT_EQ(slow.get(), "done /slow");
  // Once /slow has finished, Shutdown returns without error.
  EXPECT_FALSE(shutdown.get());
  EXPECT_FALSE(server.Shutdown(Background()));  // again: nothing left to do
  server.Close();
}

TEST(HttpServer, ShutdownDeadlineClosesWhatIsLeft) {
  std::promise<void> entered;
  std::atomic<bool> handler_saw_cancel{false};
  Server server([&](ServerRequest& req, ServerResponse& res) {
    entered.set_value();
    req.ctx.Wait();  // a handler that only ends with its context
    handler_saw_cancel = true;
    res.SetBody("too late", "text/plain");
  });
  ASSERT_FALSE(server.Start());
  Client client(Direct());
  auto stuck = std::async(std::launch::async, [&] {
    Request req;
    req.url = server.url() + "/stuck";
    return client.Do(Background(), req);
  });
  entered.get_future().wait();
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  Error err = server.Shutdown(ctx);
  // The handler never finishes on its own, so the 200 ms deadline ends Shutdown with a
  // kDeadlineExceeded error.
  EXPECT_TRUE(IsKind(err, ErrorKind::kDeadlineExceeded)) << err.String();
  auto resp = stuck.get();
  // The handler's late answer must never reach the client as a successful response.
  EXPECT_FALSE(resp && resp->status == 200 && resp->body == "too late");
  server.Close();  // waits for the handler, which returns once its context has ended
  EXPECT_TRUE(handler_saw_cancel);
  // A second Close after the first must also return.
  server.Close();
}

TEST(HttpServer, ShutdownDoesNotWaitForIdleConnections) {
  ServerOptions opts;
  opts.idle_timeout = 60s;
  Server server([](ServerRequest&, ServerResponse& res) { res.SetBody("hi", "text/plain"); }, opts);
  ASSERT_FALSE(server.Start());
  Client client(Direct());
  // The sequential requests leave keep-alive connections idle with a 60 s timeout.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(client, server.url() + "/"), "hi");
  auto start = Clock::now();
  // Shutdown must return without error while those idle connections are still open.
  EXPECT_FALSE(server.Shutdown(Background()));
  // Far below the idle timeout: idle connections were closed, not waited for.
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace base::http
