// The cache-server command, run as the built binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/http_client.h"
#include "base/process.h"

namespace {

using namespace std::chrono_literals;

// A port nothing listens on right now.
int FreePort() {
  // Binding to port zero lets the kernel pick an unused loopback port, getsockname reads that port
  // back, and closing the socket leaves it free for the server under test.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Owns a fresh directory made by mkdtemp and removes it, with everything in it, on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cachecmd-XXXXXX").string();
    // mkdtemp fills in the XXXXXX suffix inside the buffer itself, so the string's own storage is
    // passed rather than a copy.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The binary running `cache-server`, with its standard error collected.
class CacheServerProcess {
 public:
  // Puts the binary from TARVO_RUNNER_BIN in front of the arguments, spawns it, and starts a
  // waiter thread that records the exit. Each standard-error chunk is appended under mu_ and wakes
  // every waiter.
  explicit CacheServerProcess(std::vector<std::string> args) {
    const char* bin = std::getenv("TARVO_RUNNER_BIN");
    EXPECT_NE(bin, nullptr) << "TARVO_RUNNER_BIN is set by ctest";
    args.insert(args.begin(), bin ? bin : "tarvo-runner");
    base::process::Options o;
    o.argv = std::move(args);
    o.inherit_env = true;
    // Takes mu_ because WaitFor and Stderr read err_ from the test thread while chunks arrive.
    o.on_stderr = [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      err_.append(chunk);
      cv_.notify_all();
    };
    auto p = base::process::Spawn(std::move(o));
    // When the spawn fails, proc_ stays empty and no waiter starts, so the destructor neither
    // kills nor joins anything.
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    proc_.emplace(std::move(*p));
    waiter_ = std::thread([this] {
      auto st = proc_->Wait(base::Background());
      std::lock_guard lock(mu_);
      // A failed Wait is recorded as code -2, so WaitExit still returns a status rather than
      // hanging.
      status_ = st ? *st : base::process::ExitStatus{.code = -2};
      exited_ = true;
      cv_.notify_all();
    });
  }
  // Killing the whole group first makes the waiter's Wait return, so the join cannot hang when a
  // test left the server running.
  ~CacheServerProcess() {
    if (proc_) proc_->KillGroup(SIGKILL);
    if (waiter_.joinable()) waiter_.join();
  }

  // Waits until standard error contains `text`; false on a time-out or an exit first.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu_);
    // The predicate also stops on exit, so a server that dies early does not cost the full limit.
    // The second find then tells a real match from an exit.
    return cv_.wait_for(lock, limit, [&] {
      return err_.find(text) != std::string::npos || exited_;
    }) && err_.find(text) != std::string::npos;
  }
  std::optional<base::process::ExitStatus> WaitExit(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu_);
    // nullopt means the process was still running when the limit passed.
    if (!cv_.wait_for(lock, limit, [&] { return exited_; })) return std::nullopt;
    return status_;
  }
  bool Running() {
    std::lock_guard lock(mu_);
    return !exited_;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Only valid after a successful spawn, as proc_ is dereferenced directly.
  void Signal(int sig) { proc_->Signal(sig); }

 private:
  std::optional<base::process::Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  // exited_ and status_ are written only by the waiter thread, under mu_.
  bool exited_ = false;
  base::process::ExitStatus status_;
};

// Writes a minimal cache section for dir, with the cache itself in a cache subfolder. The path of
// the written file is returned for -c.
std::string WriteConfig(const TempDir& dir, int port, const std::string& secret) {
  std::string path = dir.path() + "/config.yaml";
  std::ofstream(path) << "cache:\n"
                      << "  dir: " << dir.path() << "/cache\n"
                      << "  host: 127.0.0.1\n"
                      << "  port: " << port << "\n"
                      << "  external_secret: \"" << secret << "\"\n";
  return path;
}

// Posts body with a bearer token and returns the HTTP status. It returns -1 when no response
// arrives, as when nothing listens on the port.
int Status(const std::string& url, const std::string& token, const std::string& body) {
  base::http::Client client(base::http::ClientOptions{.proxy = base::http::ProxyConfig{}});
  base::http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers.Set("Authorization", "Bearer " + token);
  req.timeout = 10s;
  auto res = client.Do(base::Background(), req);
  return res ? res->status : -1;
}

// An empty secret must make the command exit with code 1 and a message naming the setting, before
// it listens.
TEST(CacheServerCommand, RefusesToStartWithoutSecret) {
  TempDir dir;
  CacheServerProcess p({"cache-server", "-c", WriteConfig(dir, FreePort(), "")});
  auto st = p.WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  EXPECT_NE(p.Stderr().find(
                "cache.external_secret must be set for cache-server; configure the same value on "
                "each runner that points at this server via cache.external_server"),
            std::string::npos)
      << p.Stderr();
}

TEST(CacheServerCommand, InvalidConfiguration) {
  TempDir dir;
  // A config path that does not exist is reported as invalid configuration, with exit code 1.
  CacheServerProcess p({"cache-server", "-c", dir.path() + "/missing.yaml"});
  auto st = p.WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  EXPECT_NE(p.Stderr().find("invalid configuration: "), std::string::npos) << p.Stderr();
}

TEST(CacheServerCommand, PortFromConfigurationOrFlag) {
  TempDir dir;
  int configured = FreePort();
  std::string config = WriteConfig(dir, configured, "s3cret");
  {
    // A --port of 0 does not override the configured port, so the log line must name the
    // configured one.
    CacheServerProcess p({"cache-server", "-c", config, "--port", "0"});
    EXPECT_TRUE(
        p.WaitFor("cache server is listening on http://127.0.0.1:" + std::to_string(configured)))
        << p.Stderr();
    p.Signal(SIGINT);
    EXPECT_TRUE(p.WaitExit());
  }
  int flag = FreePort();
  TempDir other;
  // The short flags -p, -d and -s override the port, cache directory and host from the file.
  CacheServerProcess p({"cache-server", "-c", config, "-p", std::to_string(flag), "-d",
                        other.path() + "/d", "-s", "127.0.0.1"});
  ASSERT_TRUE(p.WaitFor("cache server is listening on http://127.0.0.1:" + std::to_string(flag)))
      << p.Stderr();
  EXPECT_TRUE(std::filesystem::exists(other.path() + "/d/.secret"));  // --dir wins too
  p.Signal(SIGINT);
  auto st = p.WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

TEST(CacheServerCommand, ServesUntilInterruptOrTermination) {
  // Both signals must end the server cleanly, with code 0 and no terminating signal.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    int port = FreePort();
    CacheServerProcess p({"cache-server", "--config", WriteConfig(dir, port, "s3cret")});
    ASSERT_TRUE(p.WaitFor("cache server is listening on")) << p.Stderr();
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    // Registration takes the shared secret as its bearer token. Afterwards the registered job
    // token j is accepted on the cache API, while a wrong secret gets 401.
    EXPECT_EQ(Status(url + "/_internal/register", "s3cret", R"({"token":"j","repo":"o/r"})"), 200);
    EXPECT_EQ(Status(url + "/_internal/register", "wrong", R"({"token":"j","repo":"o/r"})"), 401);
    EXPECT_EQ(Status(url + "/_apis/artifactcache/caches", "j", R"({"key":"k","version":"v"})"),
              200);

    p.Signal(sig);
    // The shorter limit catches a server that ignores the signal.
    auto st = p.WaitExit(10s);
    ASSERT_TRUE(st) << "still running after signal " << sig;
    EXPECT_EQ(st->code, 0) << p.Stderr();
    EXPECT_EQ(st->signal, 0);
    EXPECT_EQ(Status(url + "/_apis/artifactcache/caches", "j", "{}"), -1);  // nothing listens
  }
}

}  // namespace
