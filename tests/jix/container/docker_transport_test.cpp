// Reaching the engine over the other DOCKER_HOST transports: tcp:// (through a loopback
// forwarder to the engine's socket) and ssh:// (through a stand-in ssh program that runs the
// remote side, `docker system dial-stdio`, locally). Commands with streamed output and
// archives go over both, since those use connections of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <list>
#include <nlohmann/json.hpp>
#include <thread>

#include "jix/common/context_values.h"
#include "jix/container/docker_container.h"
#include "jix/container/docker_engine.h"
#include "jix/container/docker_ssh.h"
#include "jix/container/docker_test_util.h"

namespace jix::container {
namespace {

using ::testing::HasSubstr;
using namespace testing;

// Registers the global environment that, at the end of the program, fails the run if objects named
// with TestPrefix() remain, and removes them.
[[maybe_unused]] auto* const kNoLeftovers =
    ::testing::AddGlobalTestEnvironment(new NoLeftoversEnvironment);

constexpr char kEngineSocket[] = "/var/run/docker.sock";

// Sets environment variables for one test and restores them.
class ScopedEnv {
 public:
  // Records the prior value, or its absence, before overwriting. Setting one name twice stores two
  // entries. For example, with X unset, Set("X","a") then Set("X","b") saves (X,none) and (X,"a").
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Restores in reverse order, so the earliest saved value is applied last and wins. In the X
  // example, X is set back to "a" and then unset.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Forwards TCP connections on 127.0.0.1 to the engine's unix socket.
class TcpForwarder {
 public:
  TcpForwarder() {
    // The zeroed sin_port binds to port 0, so the kernel picks a free loopback port, which
    // getsockname reads back below.
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The acceptor starts last, once the socket is listening and port_ is known.
    acceptor_ = std::jthread([this] { Accept(); });
  }
  // stop_ ends every loop within one 50 ms poll. The acceptor is joined before pumps_ is cleared,
  // so no pump is added while the list is cleared. Descriptors are closed only after every pump
  // has been joined.
  ~TcpForwarder() {
    stop_ = true;
    acceptor_.join();
    pumps_.clear();  // joins
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The short poll timeout lets the loop notice stop_ instead of blocking in accept.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int engine = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un ua{};
      ua.sun_family = AF_UNIX;
      std::strcpy(ua.sun_path, kEngineSocket);
      // If the engine's socket refuses, both ends are closed and that client is dropped without
      // counting it.
      if (::connect(engine, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0) {
        ::close(client);
        ::close(engine);
        continue;
      }
      // Counts only connections that were actually forwarded; the Tcp test uses this to prove that
      // its traffic went through here.
      ++connections_;
      fds_.push_back(client);
      fds_.push_back(engine);
      // Two pumps run per connection, one for each direction.
      pumps_.emplace_back([this, client, engine] { Pump(client, engine); });
      pumps_.emplace_back([this, client, engine] { Pump(engine, client); });
    }
  }
  void Pump(int from, int to) {
    char buf[16384];
    while (!stop_) {
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      // A read of 0 (peer closed) or an error ends the pump, as does a short send; MSG_NOSIGNAL
      // turns a write to a closed peer into an error instead of SIGPIPE.
      if (n <= 0) break;
      // After the loop, shutting down only the write side passes end of stream to the other end
      // while the opposite pump keeps running.
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  // fds_ and pumps_ are touched only by the acceptor thread until the destructor has joined it.
  std::vector<int> fds_;
  std::list<std::jthread> pumps_;
  std::jthread acceptor_;
};

class DockerTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { RequireDocker(); }

  // A container's life through GetDockerClient, i.e. through DOCKER_HOST as it is set now.
  void RunContainer(const std::string& name) {
    auto input = std::make_shared<NewContainerInput>();
    input->Image = tarvo::test::kBusyboxImage;
    input->Name = name;
    input->Cmd = {"sleep", "600"};
    auto out = std::make_shared<CapturedOutput>();
    input->Stdout = out;
    input->Stderr = out;
    auto env = NewContainer(input);
    // The script exits with 4, so the pipeline's error carries exit code 4 while its output is
    // still captured.
    base::Error err = common::NewPipelineExecutor(
        env->Create({}, {}), env->Start(false),
        env->Exec({"sh", "-c", "echo over the wire; exit 4"}, {}, "", ""))(TestContext());
    EXPECT_EQ(ExitCodeOf(err), 4) << err.message();
    EXPECT_EQ(out->Contents(), "over the wire\n");
    auto archive = env->GetContainerArchive(TestContext(), "/etc/hostname");
    ASSERT_TRUE(archive) << archive.error().message();
    char buf[512];
    auto n = (*archive)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    // The entry's name starts a tar header, so the first 8 bytes of an archive of /etc/hostname
    // read "hostname".
    EXPECT_EQ(std::string(buf, 8), "hostname");  // the first tar header names the file
    (*archive)->Close();
    EXPECT_FALSE(env->Remove()(TestContext()));
    EXPECT_FALSE(env->Close()(TestContext()));
  }
};

TEST_F(DockerTransportTest, Tcp) {
  TcpForwarder forwarder;
  std::string host = "tcp://127.0.0.1:" + std::to_string(forwarder.port());
  // Connects directly to the forwarder first; RunContainer then reaches it again through
  // DOCKER_HOST.
  auto cli = docker::Client::New({.host = host});
  ASSERT_TRUE(cli);
  auto info = (*cli)->Info(TestContext());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_FALSE(info->Architecture.empty());
  ScopedEnv env;
  env.Set("DOCKER_HOST", host);
  RunContainer(TestName("tcp"));
  EXPECT_GT(forwarder.connections(), 0);
}

// Puts a stand-in for ssh first on PATH: it notes its arguments and runs the remote command
// here, against the local engine.
void UseFakeSsh(const TempDir& bin, ScopedEnv& env) {
  // The script appends its arguments to ssh-args next to itself, skips to "--", and drops it and
  // the host. For example, "-o ConnectTimeout=30 -T -l tester -p 2200 -- remote-host docker system
  // dial-stdio" leaves "docker system dial-stdio", run against the local socket.
  WriteFile(bin / "ssh",
            "#!/bin/sh\n"
            "echo \"$@\" >> \"$(dirname \"$0\")/ssh-args\"\n"
            "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do shift; done\n"
            "shift 2\n"
            "DOCKER_HOST=unix://" +
                std::string(kEngineSocket) + " exec \"$@\"\n",
            0755);
  const char* path = std::getenv("PATH");
  env.Set("PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin"));
}

TEST_F(DockerTransportTest, Ssh) {
  TempDir bin;
  ScopedEnv env;
  UseFakeSsh(bin, env);
  env.Set("DOCKER_HOST", "ssh://tester@remote-host:2200");
  auto cli = docker::Client::New(docker::ClientOptionsFromEnv());
  ASSERT_TRUE(cli) << cli.error().message();
  ASSERT_FALSE((*cli)->NegotiateAPIVersion(TestContext()));
  // A version that differs from the default shows that negotiation got an answer from the engine
  // through the tunnel.
  EXPECT_NE((*cli)->ClientVersion(), docker::kDefaultAPIVersion);  // the engine's, older
  ASSERT_TRUE((*cli)->ContainerList(TestContext(), {}));
  // This client is closed before RunContainer, which builds its own from DOCKER_HOST.
  EXPECT_FALSE((*cli)->Close());
  RunContainer(TestName("ssh"));
  EXPECT_THAT(ReadFile(bin / "ssh-args"),
              HasSubstr("-o ConnectTimeout=30 -T -l tester -p 2200 -- remote-host docker system "
                        "dial-stdio\n"));
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  // The iterator's own descriptor is in the count, but it is there on every call, so comparisons
  // between counts still hold.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST_F(DockerTransportTest, SshTunnelFreesFinishedConnections) {
  TempDir bin;
  ScopedEnv env;
  UseFakeSsh(bin, env);
  auto spec = docker::ParseSshURL("ssh://tester@remote-host:2200");
  ASSERT_TRUE(spec);
  auto tunnel = docker::SshTunnel::Start(docker::SshDialCommand(*spec, "ssh"));
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  // One short request through the tunnel; the answer is read to its end and the socket
  // returned open.
  auto ping = [&]() -> int {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    std::strcpy(ua.sun_path, (*tunnel)->socket_path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
    // Connection: close makes the engine end the stream after the answer, which ends the recv loop
    // below.
    std::string_view req = "GET /_ping HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK"));
    return fd;
  };
  ::close(ping());  // whatever is made once is there before counting
  const size_t fds = CountEntries("/proc/self/fd");
  const size_t threads = CountEntries("/proc/self/task");
  // Waits (bounded) until the counts are back to the start plus `held` descriptors.
  auto settled = [&](size_t held) {
    // Waits at most 30 seconds, polling every 20 ms.
    auto give_up = std::chrono::steady_clock::now() + 30s;
    while (CountEntries("/proc/self/fd") > fds + held ||
           CountEntries("/proc/self/task") > threads) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };

  constexpr int kRequests = 500;
  // After 500 closed requests, the descriptor and thread counts must return to the baseline, so
  // each connection's resources must be freed.
  for (int i = 0; i < kRequests; ++i) ::close(ping());
  EXPECT_TRUE(settled(0)) << "descriptors " << fds << " -> " << CountEntries("/proc/self/fd")
                          << ", threads " << threads << " -> " << CountEntries("/proc/self/task");

  // A client that keeps its socket after the answer does not keep the tunnel's side.
  constexpr int kHeld = 20;
  std::vector<int> held;
  // These 20 sockets stay open on the client side; settled(kHeld) allows exactly those 20 extra
  // descriptors and no extra threads, so the tunnel must have released its side of each.
  for (int i = 0; i < kHeld; ++i) held.push_back(ping());
  EXPECT_TRUE(settled(kHeld)) << "descriptors " << fds << " + " << kHeld << " -> "
                              << CountEntries("/proc/self/fd") << ", threads " << threads << " -> "
                              << CountEntries("/proc/self/task");
  for (int fd : held) ::close(fd);
  (*tunnel)->Stop();
}

TEST_F(DockerTransportTest, UnreachableEngine) {
  ScopedEnv env;
  env.Set("DOCKER_HOST", "unix:///nonexistent/docker.sock");
  LogCapture log;
  // The client is created even though the ping fails; the failure only appears as a warning in the
  // log.
  auto cli = GetDockerClient(log.ctx());
  ASSERT_TRUE(cli);  // the ping only warns
  EXPECT_THAT(log.Contents(),
              HasSubstr("docker daemon ping during version negotiation failed, continuing"));
  // With no engine, the runner architecture is an empty string rather than an error.
  EXPECT_EQ(RunnerArch(log.ctx()), "");
  auto input = std::make_shared<NewContainerInput>();
  input->Name = TestName("unreachable");
  auto environment = NewContainer(input);
  auto ctx = environment->GetRunnerContext(log.ctx());
  // The runner context still has its 4 keys, with "arch" empty.
  EXPECT_EQ(ctx.size(), 4u);
  EXPECT_EQ(ctx["arch"], "");
  // Exec against the unreachable engine must return an error.
  EXPECT_TRUE(environment->Exec({"true"}, {}, "", "")(log.ctx()));
}

}  // namespace
}  // namespace jix::container
