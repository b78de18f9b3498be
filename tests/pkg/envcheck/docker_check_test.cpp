// The Docker reachability check against engines on loopback and unix sockets: one that
// answers, one that is not there, and one that accepts connections and never answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/http_server.h"
#include "base/unique_fd.h"
#include "pkg/envcheck/docker.h"
#include "support/temp_dir.h"

namespace tarvo::envcheck {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPingFailure = "cannot ping the docker daemon, is it running? ";

// Answers the engine's ping and counts the calls.
class PingServer {
 public:
  explicit PingServer(base::http::ServerOptions options = {})
      : server_(
            [this](base::http::ServerRequest& req, base::http::ServerResponse& res) {
              if (req.path == "/_ping") ++pings_;
              res.headers.Set("API-Version", "1.45");
              res.SetBody("OK", "text/plain");
            },
            std::move(options)) {
    EXPECT_FALSE(server_.Start());
  }
  int pings() const { return pings_; }
  int port() const { return server_.port(); }

 private:
  std::atomic<int> pings_{0};
  base::http::Server server_;
};

// A unix socket whose connections are accepted by the kernel (the listen backlog) and never
// read or answered, as with a hung engine.
base::UniqueFd SilentUnixSocket(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

class DockerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment must not point the client elsewhere or turn on TLS.
    for (const char* name : {"DOCKER_HOST", "DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY"}) {
      ::unsetenv(name);
    }
  }
  tarvo::testing::TempDir dir_;
};

TEST_F(DockerCheckTest, AnsweringEngine) {
  PingServer tcp;
  EXPECT_FALSE(
      CheckIfDockerRunning(base::Background(), "tcp://127.0.0.1:" + std::to_string(tcp.port())));
  EXPECT_EQ(tcp.pings(), 1);

  base::http::ServerOptions on_socket;
  on_socket.unix_socket = dir_ / "engine.sock";
  PingServer unix_engine(on_socket);
  EXPECT_FALSE(CheckIfDockerRunning(base::Background(), "unix://" + on_socket.unix_socket));
  EXPECT_EQ(unix_engine.pings(), 1);
}

TEST_F(DockerCheckTest, Failures) {
  // A client that cannot be made keeps its own error; a ping that fails is wrapped.
  base::Error bad = CheckIfDockerRunning(base::Background(), "nonsense");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.message().find(kPingFailure), std::string::npos) << bad.message();

  base::Error missing = CheckIfDockerRunning(base::Background(), "unix://" + dir_ / "none.sock");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message().rfind(kPingFailure, 0), 0u) << missing.message();
}

// An engine that takes the connection and never answers gives an error instead of holding
// the daemon forever, both under a caller's deadline and with no deadline at all.
TEST_F(DockerCheckTest, SilentEngineEndsWithAnError) {
  std::string path = dir_ / "silent.sock";
  base::UniqueFd listener = SilentUnixSocket(path);

  auto [short_ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  base::Error err = CheckIfDockerRunning(short_ctx, "unix://" + path);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind(kPingFailure, 0), 0u) << err.message();

  err = CheckIfDockerRunning(base::Background(), "unix://" + path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind(kPingFailure, 0), 0u) << err.message();
  EXPECT_TRUE(base::IsKind(err, base::ErrorKind::kDeadlineExceeded)) << err.message();
}

}  // namespace
}  // namespace tarvo::envcheck
