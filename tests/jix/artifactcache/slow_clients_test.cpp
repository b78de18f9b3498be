// Clients that connect and then send nothing, or trickle their request in a byte a second,
// must not keep other clients from being served, and are dropped once the head limit is up.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "jix/artifactcache/server_fixture.h"

namespace jix::artifactcache {
namespace {

using namespace std::chrono_literals;
using testing::CacheServer;
using Clock = std::chrono::steady_clock;

constexpr int kIdleClients = 200;
constexpr int kTricklingClients = 50;
// Long enough that the find below surely runs while every slow client is still connected.
constexpr auto kHeadLimit = 10s;
// How long past the head limit the test waits for the server to drop the slow clients.
constexpr auto kCloseMargin = 30s;

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Whether the server has ended the connection (end of stream or reset).
bool ClosedByServer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int64_t Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TEST(SlowClientsTest, IdleAndTricklingClientsNeitherStarveOthersNorStay) {
  CacheServer server("", "", kHeadLimit);
  auto release = server.handler().RegisterJob("token", "owner/repo");
  ASSERT_NE(server.Save("token", "deps", "v1", testing::Pattern(4096, 1)), 0u);

  std::vector<int> slow;
  for (int i = 0; i < kIdleClients; ++i) slow.push_back(Dial(server.port()));
  const std::string head =
      "GET /_apis/artifactcache/cache?keys=deps&version=v1 HTTP/1.1\r\n"
      "Host: cache\r\nAuthorization: Bearer token\r\n\r\n";
  for (int i = 0; i < kTricklingClients; ++i) slow.push_back(Dial(server.port()));
  auto opened = Clock::now();
  std::span<const int> trickling(slow.data() + kIdleClients, kTricklingClients);

  // One byte of the head a second to each trickling client, for longer than the limit.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::jthread trickler([&] {
    std::unique_lock lock(mu);
    for (size_t pos = 0; pos < head.size() && !stop; ++pos) {
      for (int fd : trickling) ::send(fd, &head[pos], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      cv.wait_for(lock, 1s, [&] { return stop; });
    }
  });

  auto start = Clock::now();
  auto found = server.Find("token", "deps", "v1");
  auto latency = Clock::now() - start;
  size_t still_open =
      std::count_if(slow.begin(), slow.end(), [](int fd) { return !ClosedByServer(fd); });
  std::cout << "find answered in " << Ms(latency) << " ms while " << still_open
            << " slow clients were connected\n";
  EXPECT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(CacheServer::Parse(found).value("cacheKey", ""), "deps");
  // The slow clients were all there while the find was served, not dropped before it.
  EXPECT_EQ(still_open, slow.size());

  // The server drops each of them when its head limit runs out. A trickling head would take
  // far longer than the wait below to arrive, so a limit that each byte extended fails here.
  ASSERT_GT(std::chrono::seconds(head.size()), kHeadLimit + kCloseMargin);
  std::vector<int64_t> closed_after(slow.size(), -1);
  auto give_up = opened + kHeadLimit + kCloseMargin;
  size_t closed = 0;
  while (closed < slow.size() && Clock::now() < give_up) {
    std::vector<pollfd> fds;
    for (size_t i = 0; i < slow.size(); ++i) {
      if (closed_after[i] < 0) fds.push_back({slow[i], POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), 200);
    for (size_t i = 0; i < slow.size(); ++i) {
      if (closed_after[i] < 0 && ClosedByServer(slow[i])) {
        closed_after[i] = Ms(Clock::now() - opened);
        ++closed;
      }
    }
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  trickler.join();
  for (int fd : slow) ::close(fd);

  EXPECT_EQ(closed, slow.size());
  auto idle_end = closed_after.begin() + kIdleClients;
  std::cout << "idle clients dropped after " << *std::min_element(closed_after.begin(), idle_end)
            << ".." << *std::max_element(closed_after.begin(), idle_end)
            << " ms, trickling clients after " << *std::min_element(idle_end, closed_after.end())
            << ".." << *std::max_element(idle_end, closed_after.end()) << " ms (limit "
            << Ms(kHeadLimit) << " ms)\n";
  release();
}

TEST(SlowClientsTest, RefusedUploadsAreNotReadToTheirEnd) {
  CacheServer server;
  auto release = server.handler().RegisterJob("token", "owner/repo");
  // Uploads whose body has only begun to arrive: one with a token the server does not know,
  // one for an entry that was never reserved. Neither body is waited for.
  for (std::string_view auth : {"Bearer stranger", "Bearer token"}) {
    int fd = Dial(server.port());
    std::string req =
        "PATCH /_apis/artifactcache/caches/999 HTTP/1.1\r\nHost: cache\r\n"
        "Authorization: " +
        std::string(auth) +
        "\r\nContent-Range: bytes 0-999/*\r\nContent-Length: 1000\r\n\r\n0123456789";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    // Bounded, far beyond the server's own limits, in case it waited after all.
    timeval limit{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto start = Clock::now();
    std::string answer;
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    std::cout << auth << ": answered and closed after " << Ms(Clock::now() - start) << " ms\n";
    EXPECT_EQ(n, 0) << "the connection was not closed";
    EXPECT_TRUE(answer.starts_with(auth == "Bearer stranger" ? "HTTP/1.1 401" : "HTTP/1.1 400"))
        << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    ::close(fd);
  }
  release();
}

}  // namespace
}  // namespace jix::artifactcache
