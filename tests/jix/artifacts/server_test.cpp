// Starting and stopping the artifact server: its directory, its address and port, and the
// errors of its start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/unique_fd.h"
#include "jix/artifacts/fixture.h"

namespace jix::artifacts {
namespace {

namespace fs = std::filesystem;
using testing::kToken;
using testing::TempDir;
using namespace std::chrono_literals;

// A loopback socket listening on a free port, so that the port is taken.
struct TakenPort {
  TakenPort() {
    fd = base::UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  base::UniqueFd fd;
  uint16_t port = 0;
};

bool Accepts(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Points TMPDIR at a scratch directory for one test, so that temporary directories the server
// makes (or fails to remove) can be seen.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    old_tmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmp_) {
      ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  size_t TempEntries() {
    return static_cast<size_t>(std::distance(fs::directory_iterator(tmp_.path()), {}));
  }
  static ServeOptions Options(std::string path = "") {
    ServeOptions o;
    o.path = std::move(path);
    o.token = kToken;
    return o;
  }

  TempDir tmp_;
  std::optional<std::string> old_tmp_;
};

TEST_F(ServerTest, WithoutAPathServesAFreshPrivateDirectoryAndRemovesIt) {
  auto s = Serve(base::Background(), Options());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  Server& server = **s;
  EXPECT_TRUE(server.owns_path());
  EXPECT_EQ(fs::path(server.path()).parent_path(), fs::path(tmp_.path()));
  EXPECT_NE(fs::path(server.path()), fs::current_path());
  struct stat st {};
  ASSERT_EQ(::stat(server.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(server.addr(), "127.0.0.1");
  EXPECT_GT(server.port(), 0);
  EXPECT_EQ(server.URL(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");

  testing::WriteFile(server.path() + "/1/art/f", "x");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  EXPECT_TRUE(server.Stop(ctx).ok());
  cancel();
  EXPECT_FALSE(fs::exists(server.path()));
  EXPECT_FALSE(Accepts(server.port()));
  EXPECT_TRUE(server.Stop(base::Background()).ok());  // again: nothing to do
}

TEST_F(ServerTest, AGivenPathIsMadeAndKept) {
  std::string dir = tmp_.Join("store/nested");
  {
    auto s = Serve(base::Background(), Options(dir));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_FALSE((*s)->owns_path());
    EXPECT_EQ((*s)->path(), dir);
    EXPECT_TRUE(fs::is_directory(dir));
    testing::WriteFile(dir + "/1/art/f", "kept");
  }  // destroyed without Stop: stops by itself
  EXPECT_EQ(testing::ReadFile(dir + "/1/art/f"), "kept");
}

TEST_F(ServerTest, APortInUseIsAnErrorOfTheStart) {
  TakenPort taken;
  ServeOptions o = Options();
  o.port = taken.port;
  auto s = Serve(base::Background(), o);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("artifact server: listen on 127.0.0.1:" +
                                     std::to_string(taken.port)),
            std::string::npos)
      << s.error().message();
  EXPECT_EQ(TempEntries(), 0u) << "the temporary directory of the failed start was left behind";
}

TEST_F(ServerTest, IncompleteOptionsAreErrors) {
  ServeOptions no_token = Options();
  no_token.token.clear();
  auto s = Serve(base::Background(), no_token);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "artifact server: a runtime token is required");

  std::string file = tmp_.Join("a-file");
  testing::WriteFile(file, "x");
  auto bad_dir = Serve(base::Background(), Options(file + "/below"));
  EXPECT_FALSE(bad_dir.has_value());
  EXPECT_EQ(TempEntries(), 1u);  // only the file
}

TEST_F(ServerTest, EndingTheContextStopsTheServer) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto s = Serve(ctx, Options());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  uint16_t port = (*s)->port();
  ASSERT_TRUE(Accepts(port));
  cancel();
  // The stop runs in the background; it is done once the listener is gone.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Accepts(port) && std::chrono::steady_clock::now() < deadline) {
    base::Background().WaitFor(10ms);
  }
  EXPECT_FALSE(Accepts(port));
  EXPECT_TRUE((*s)->Stop(base::Background()).ok());
  EXPECT_FALSE(fs::exists((*s)->path()));
}

// A raw loopback connection to `port`; reads give up after `timeout`.
base::UniqueFd Connect(uint16_t port, std::chrono::seconds timeout) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes the connection; "<timeout>" is appended when
// it did not close within the read timeout.
std::string ReadUntilClosed(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) return errno == ECONNRESET ? out : out + "<timeout>";
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST_F(ServerTest, ClientsThatHoldConnectionsAreCutOff) {
  testing::ArtifactServer s;
  uint16_t port = s.server().port();
  // More idle and trickling connections than the server has threads...
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(Connect(port, 8s));
  for (int i = 0; i < 4; ++i) {
    std::string part = "GET /artifact/1/x HTTP/1.1\r\nHost: a\r\n";
    ::send(idle[i].get(), part.data(), part.size(), MSG_NOSIGNAL);
  }
  // ...neither keep a proper request from being served...
  testing::WriteFile(s.base() + "/1/art/f", "served");
  EXPECT_EQ(s.Do("GET", "/artifact/1/art/f").body, "served");
  // ...nor stay open: the head must arrive within its limit (2 s, well below the 8 s these
  // reads wait), counted from the accept.
  for (auto& fd : idle) EXPECT_EQ(ReadUntilClosed(fd.get()).find("<timeout>"), std::string::npos);

  // A refused upload is answered without waiting for its body, and the connection closed.
  auto fd = Connect(port, 30s);
  std::string head =
      "PUT /upload/1?itemPath=art/big HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer wrong\r\n"
      "Content-Length: 104857600\r\n\r\n" +
      std::string(1000, 'x');
  ASSERT_EQ(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  std::string answer = ReadUntilClosed(fd.get());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
  EXPECT_EQ(answer.find("<timeout>"), std::string::npos) << answer;
  EXPECT_FALSE(fs::exists(s.base() + "/1/art/big"));
}

TEST(ParsePortTest, Texts) {
  EXPECT_EQ(ParsePort("34567").value(), 34567);
  EXPECT_EQ(ParsePort("0").value(), 0);
  EXPECT_EQ(ParsePort("65535").value(), 65535);
  for (const char* bad : {"", "65536", "-1", "80a", " 80", "http"}) {
    SCOPED_TRACE(bad);
    auto p = ParsePort(bad);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), base::Sprintf("invalid artifact server port %q", bad));
  }
}

}  // namespace
}  // namespace jix::artifacts
