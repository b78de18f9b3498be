// Cloning over HTTP from `git http-backend` behind a loopback server that demands the token.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/http_server.h"
#include "base/process.h"
#include "jix/common/git/git.h"
#include "jix/common/git/git_fixture.h"

namespace jix::common::git {
namespace {

using testing::CapturedLog;
using testing::Git;
using testing::Remote;
using testing::TempDir;

constexpr const char* kToken = "s3cr3t-T0KEN-4711";
// base64("token:s3cr3t-T0KEN-4711")
constexpr const char* kCredentials = "dG9rZW46czNjcjN0LVQwS0VOLTQ3MTE=";

// The command lines of all processes, to catch a secret in a process table.
std::vector<std::string> ProcessCommandLines() {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string line = s.str();
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Serves the bare repositories below `root` through git's CGI program, after checking HTTP
// basic auth for the user "token" with kToken. Paths under /hang/ never answer (until the test
// ends), to stand for a stuck remote.
class GitHTTPServer {
 public:
  explicit GitHTTPServer(std::string root)
      : root_(std::move(root)),
        server_([this](base::http::ServerRequest& req, base::http::ServerResponse& res) {
          Serve(req, res);
        }) {}
  ~GitHTTPServer() {
    released_ = true;
    server_.Close();
  }

  base::Error Start() { return server_.Start(); }
  std::string url() const { return server_.url(); }

  // Every answer takes a second.
  std::atomic<bool> slow{false};
  std::atomic<int> authorized{0};
  std::atomic<int> unauthorized{0};
  std::atomic<int> secret_in_process_table{0};
  std::atomic<int> client_seen_in_process_table{0};

 private:
  void Serve(base::http::ServerRequest& req, base::http::ServerResponse& res) {
    if (req.path.starts_with("/hang/")) {
      while (!released_ && !req.ctx.WaitFor(std::chrono::milliseconds(50))) {
      }
      res.SetError(503, "gone");
      return;
    }
    if (slow) std::this_thread::sleep_for(std::chrono::seconds(1));
    // While the request is open, the git processes that sent it are alive.
    for (const std::string& line : ProcessCommandLines()) {
      if (line.find(kToken) != std::string::npos || line.find(kCredentials) != std::string::npos) {
        secret_in_process_table++;
      }
      if (line.find("remote-http") != std::string::npos &&
          line.find(server_.url()) != std::string::npos) {
        client_seen_in_process_table++;
      }
    }
    if (req.headers.Get("Authorization") != std::string("Basic ") + kCredentials) {
      unauthorized++;
      res.headers.Set("WWW-Authenticate", "Basic realm=\"git\"");
      res.SetError(401, "authentication required");
      return;
    }
    authorized++;

    auto body = req.ReadAll();
    if (!body) {
      res.SetError(400, body.error().message());
      return;
    }
    base::process::Options options;
    options.env = {
        "GIT_PROJECT_ROOT=" + root_,
        "GIT_HTTP_EXPORT_ALL=1",
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_CONFIG_GLOBAL=/dev/null",
        "REQUEST_METHOD=" + req.method,
        "PATH_INFO=" + req.path,
        "QUERY_STRING=" + req.raw_query,
        "CONTENT_TYPE=" + req.headers.Get("Content-Type"),
        "CONTENT_LENGTH=" + std::to_string(body->size()),
        "HTTP_CONTENT_ENCODING=" + req.headers.Get("Content-Encoding"),
        "GIT_PROTOCOL=" + req.headers.Get("Git-Protocol"),
        "REMOTE_USER=token",
        "REMOTE_ADDR=127.0.0.1",
    };
    options.stdin_mode = base::process::StdinMode::kString;
    options.stdin_data = std::move(*body);
    auto out = base::process::Run(req.ctx, {"git", "http-backend"}, std::move(options));
    if (!out || !out->status.ok()) {
      res.SetError(500, out ? out->err : out.error().message());
      return;
    }
    // A CGI answer: header lines, an empty line, the body.
    const std::string& text = out->out;
    size_t end = text.find("\r\n\r\n");
    size_t skip = 4;
    if (end == std::string::npos) {
      end = text.find("\n\n");
      skip = 2;
    }
    if (end == std::string::npos) {
      res.SetError(500, "malformed CGI answer");
      return;
    }
    std::istringstream headers(text.substr(0, end));
    std::string line;
    while (std::getline(headers, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "Status") {
        res.status = std::stoi(value);
      } else {
        res.headers.Set(name, value);
      }
    }
    res.body = text.substr(end + skip);
  }

  std::string root_;
  std::atomic<bool> released_{false};
  base::http::Server server_;
};

class HTTPCloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test talks to its own loopback server, never through a proxy.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    remote_.Commit("served over http");
    ASSERT_FALSE(server_.Start());
  }

  base::Error Clone(const std::string& token, int depth = 1,
                    const base::Context& parent = base::Background(),
                    const std::string& path = "/remote.git") {
    NewGitCloneExecutorInput input;
    input.URL = server_.url() + path;
    input.Ref = "main";
    input.Dir = cache_;
    input.Token = token;
    input.Depth = depth;
    return NewGitCloneExecutor(input)(log_.Context(parent));
  }

  TempDir tmp_;
  Remote remote_{tmp_.path()};
  std::string cache_ = tmp_ / "cache";
  GitHTTPServer server_{tmp_.path()};
  CapturedLog log_;
};

TEST_F(HTTPCloneTest, TokenAuthenticatesWithoutShowingAnywhere) {
  for (int depth : {1, 0}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    std::filesystem::remove_all(cache_);
    ASSERT_FALSE(Clone(kToken, depth));
    EXPECT_EQ(Git(cache_, {"rev-parse", "HEAD"}), Git(remote_.work(), {"rev-parse", "HEAD"}));
    // A second run fetches (and, for a full clone, pulls) with the same credentials.
    std::string next = remote_.Commit("next " + std::to_string(depth));
    ASSERT_FALSE(Clone(kToken, depth));
    EXPECT_EQ(Git(cache_, {"rev-parse", "HEAD"}), next);
  }
  EXPECT_GT(server_.authorized.load(), 0);
  EXPECT_EQ(server_.unauthorized.load(), 0);
  EXPECT_GT(server_.client_seen_in_process_table.load(), 0);
  EXPECT_EQ(server_.secret_in_process_table.load(), 0);

  std::string log = log_.Text();
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_EQ(log.find(kCredentials), std::string::npos) << log;
  // Nor is it kept in the clone's configuration.
  std::string config = testing::ReadFile(cache_ + "/.git/config");
  EXPECT_EQ(config.find(kToken), std::string::npos);
  EXPECT_EQ(config.find(kCredentials), std::string::npos);
}

TEST_F(HTTPCloneTest, MissingOrWrongTokenFailsWithoutPromptingOrLeaking) {
  base::Error err = Clone("", 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("git clone:"), std::string::npos) << err.message();
  EXPECT_FALSE(std::filesystem::exists(cache_));

  const std::string wrong = "wrong-T0KEN-0815";
  err = Clone(wrong, 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find(wrong), std::string::npos) << err.message();
  EXPECT_EQ(log_.Text().find(wrong), std::string::npos) << log_.Text();
  EXPECT_GT(server_.unauthorized.load(), 0);
  EXPECT_EQ(server_.authorized.load(), 0);
  EXPECT_EQ(server_.secret_in_process_table.load(), 0);
}

// A remote that never answers does not hold the job: cancelling its context kills git and
// leaves no partial clone behind.
TEST_F(HTTPCloneTest, CancellationEndsAStuckClone) {
  for (int depth : {0, 1}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(500));
    auto start = std::chrono::steady_clock::now();
    base::Error err = Clone(kToken, depth, ctx, "/hang/remote.git");
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::IsKind(err, base::ErrorKind::kDeadlineExceeded)) << err.message();
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_FALSE(std::filesystem::exists(cache_));
  }
}

// The fetch of an existing clone is not cut off by the job's cancellation: the cache directory
// gets the remote's refs even though the job ends before they arrive.
TEST_F(HTTPCloneTest, FetchOutlivesTheJobsCancellation) {
  ASSERT_FALSE(Clone(kToken, 0));
  std::string next = remote_.Commit("after the cancellation");
  server_.slow = true;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  base::Error err = Clone(kToken, 0, ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsKind(err, base::ErrorKind::kDeadlineExceeded)) << err.message();
  EXPECT_EQ(Git(cache_, {"rev-parse", "refs/heads/main"}), next);
}

}  // namespace
}  // namespace jix::common::git
