// Interoperability with the published cache toolkit client (npm package @actions/cache, a 3.x
// release speaking this REST protocol): save a directory through our server and restore it
// byte for byte. The package is installed outside the source tree on first use; without the
// npm registry the test is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "jix/artifactcache/server_fixture.h"

namespace jix::artifactcache {
namespace {

namespace fs = std::filesystem;
using testing::CacheServer;
using testing::Pattern;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using namespace std::chrono_literals;

constexpr char kPackage[] = "@actions/cache@3.3.0";

// The directory holding node_modules with the client, installing it when missing. The
// install goes to a private directory that is renamed into place when complete, so that
// concurrent test runs and interrupted installs never leave a half-made package behind.
std::string InstallClient(std::string* why) {
  const char* tmp = std::getenv("TMPDIR");
  std::string prefix = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvo-npm-actions-cache-3.3.0";
  auto installed = [](const std::string& dir) {
    return fs::exists(dir + "/node_modules/@actions/cache/package.json");
  };
  if (installed(prefix)) return prefix;
  std::string staging = prefix + ".tmp-" + std::to_string(::getpid());
  fs::create_directories(staging);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5min);
  base::process::Options o;
  o.inherit_env = true;
  auto out = base::process::Run(
      ctx, {"npm", "install", "--no-audit", "--no-fund", "--prefix", staging, kPackage}, o);
  cancel();
  std::error_code ec;
  if (!out || !out->status.ok() || !installed(staging)) {
    *why = out ? "npm install " + std::string(kPackage) +
                     " failed (registry unreachable?): " + out->status.String() + "\n" + out->err
               : "npm could not run: " + out.error().message();
    fs::remove_all(staging, ec);
    return "";
  }
  if (!installed(prefix)) fs::remove_all(prefix, ec);  // left by an interrupted install
  fs::rename(staging, prefix, ec);
  if (ec) fs::remove_all(staging, ec);  // another run was first
  if (!installed(prefix)) {
    *why = "could not put the npm package in place at " + prefix;
    return "";
  }
  return prefix;
}

// Every regular file below `root` with its content, and every directory.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? std::string("<dir>") : ReadFile(e.path().string());
  }
  return out;
}

class ActionsCacheClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    std::string why;
    prefix_ = InstallClient(&why);
    if (prefix_.empty()) GTEST_SKIP() << why;
    server_.handler().RegisterJob("runtime-token", "owner/repo");
  }

  // Runs the client script in the workspace; returns its JSON result line.
  nlohmann::json Run(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"/usr/bin/node", std::string(TARVO_SOURCE_DIR) +
                                      "/tests/jix/artifactcache/actions_cache_client.js"});
    base::process::Options o;
    o.inherit_env = true;
    o.dir = workspace_.path();
    o.env = {"ACTIONS_CACHE_URL=" + server_.handler().ExternalURL() + cache_path_,
             "ACTIONS_RUNTIME_TOKEN=" + runtime_token_, "GITHUB_WORKSPACE=" + workspace_.path(),
             "NODE_PATH=" + prefix_ + "/node_modules",
             // Straight to loopback, whatever proxy the machine configures.
             "http_proxy=", "HTTP_PROXY=", "https_proxy=", "HTTPS_PROXY=",
             "no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost",
             "RUNNER_TEMP=" + runner_temp_.path()};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 3min);
    auto out = base::process::Run(ctx, args, o);
    cancel();
    if (!out) {
      ADD_FAILURE() << out.error().message();
      return {};
    }
    EXPECT_TRUE(out->status.ok()) << out->status.String() << "\n" << out->out << out->err;
    std::string last = out->out;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    return nlohmann::json::parse(last, nullptr, false);
  }

  // What follows the server's address in ACTIONS_CACHE_URL, and the job's runtime token.
  std::string cache_path_ = "/";
  std::string runtime_token_ = "runtime-token";
  CacheServer server_;
  TempDir workspace_;
  TempDir runner_temp_;
  std::string prefix_;
};

TEST_F(ActionsCacheClientTest, SaveAndRestoreDirectory) {
  std::string dir = workspace_.path() + "/deps";
  fs::create_directories(dir + "/nested/deeper");
  WriteFile(dir + "/big.bin", Pattern(3 * 1024 * 1024 + 17, 11));  // incompressible: 4 chunks
  WriteFile(dir + "/nested/text.txt", "hello cache\n");
  WriteFile(dir + "/nested/deeper/empty", "");
  ::chmod((dir + "/nested/text.txt").c_str(), 0640);
  auto before = Snapshot(dir);

  auto saved = Run({"save", "deps", "deps-linux-abc123"});
  ASSERT_TRUE(saved.is_object());
  EXPECT_GT(saved["saved"].get<int64_t>(), 0);

  fs::remove_all(dir);
  auto restored = Run({"restore", "deps", "deps-linux-abc123"});
  EXPECT_EQ(restored["restored"], "deps-linux-abc123");
  EXPECT_EQ(Snapshot(dir), before);
  struct stat st;
  ASSERT_EQ(::stat((dir + "/nested/text.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A miss on the primary key falls back to a restore key matched as a prefix.
  fs::remove_all(dir);
  auto fallback = Run({"restore", "deps", "deps-linux-zzz", "deps-linux-"});
  EXPECT_EQ(fallback["restored"], "deps-linux-abc123");
  EXPECT_EQ(Snapshot(dir), before);

  auto miss = Run({"restore", "deps", "other-key"});
  EXPECT_TRUE(miss["restored"].is_null());
}

// A job whose runtime token is shared with other repositories reaches the cache through a
// prefix holding a secret of its own; the client appends its API paths to that URL and sends
// the shared token, which the server does not read there.
TEST_F(ActionsCacheClientTest, ThroughAJobsOwnPrefix) {
  const std::string mine(64, '1'), theirs(64, '2');
  server_.handler().RegisterJob(mine, "owner/mine");
  server_.handler().RegisterJob(theirs, "owner/theirs");
  runtime_token_ = "shared-token";
  std::string dir = workspace_.path() + "/deps";
  fs::create_directories(dir);
  WriteFile(dir + "/data.bin", Pattern(200000, 3));
  auto before = Snapshot(dir);

  cache_path_ = "/_job/" + mine + "/";
  auto saved = Run({"save", "deps", "deps-key"});
  ASSERT_TRUE(saved.is_object());
  EXPECT_GT(saved["saved"].get<int64_t>(), 0);

  fs::remove_all(dir);
  cache_path_ = "/_job/" + theirs + "/";
  EXPECT_TRUE(Run({"restore", "deps", "deps-key"})["restored"].is_null());
  cache_path_ = "/_job/" + mine + "/";
  EXPECT_EQ(Run({"restore", "deps", "deps-key"})["restored"], "deps-key");
  EXPECT_EQ(Snapshot(dir), before);
}

}  // namespace
}  // namespace jix::artifactcache
