// Interoperability with the published artifact toolkit client (npm package @actions/artifact,
// a 1.x release speaking this protocol through ACTIONS_RUNTIME_URL and ACTIONS_RUNTIME_TOKEN):
// upload a directory through our server and download it again byte for byte. The package is
// installed outside the source tree on first use; without the npm registry the test is
// skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "jix/artifacts/fixture.h"

namespace jix::artifacts {
namespace {

namespace fs = std::filesystem;
using testing::ArtifactServer;
using testing::kToken;
using testing::ReadFile;
using testing::TempDir;
using testing::Tree;
using testing::WriteFile;
using namespace std::chrono_literals;

constexpr char kPackage[] = "@actions/artifact@1.1.2";
constexpr char kRunId[] = "4711";
// The client sends files in chunks of this size.
constexpr size_t kClientChunk = size_t{8} << 20;

// The directory holding node_modules with the client, installing it when missing. The
// install goes to a private directory that is renamed into place when complete, so that
// concurrent test runs and interrupted installs never leave a half-made package behind.
std::string InstallClient(std::string* why) {
  const char* tmp = std::getenv("TMPDIR");
  std::string prefix =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvo-npm-actions-artifact-1.1.2";
  auto installed = [](const std::string& dir) {
    return fs::exists(dir + "/node_modules/@actions/artifact/package.json");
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

// `n` bytes that do not compress (xorshift), or, with `hex`, the same entropy written as hex
// digits, which gzip shrinks to a little over half.
std::string Noise(size_t n, uint64_t seed, bool hex) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = hex ? "0123456789abcdef"[x & 15] : static_cast<char>(x & 0xff);
  }
  return out;
}

class ActionsArtifactClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    std::string why;
    prefix_ = InstallClient(&why);
    if (prefix_.empty()) GTEST_SKIP() << why;
  }

  struct Outcome {
    bool ok = false;
    nlohmann::json result;
    std::string output;
  };

  // Runs the client script; its result is its last output line.
  Outcome Run(std::vector<std::string> args, const std::string& token = kToken) {
    args.insert(args.begin(),
                {"/usr/bin/node", std::string(TARVO_SOURCE_DIR) +
                                      "/tests/jix/artifacts/actions_artifact_client.js"});
    base::process::Options o;
    o.inherit_env = true;
    o.dir = workspace_.path();
    o.env = {"ACTIONS_RUNTIME_URL=" + server_.server().URL(), "ACTIONS_RUNTIME_TOKEN=" + token,
             std::string("GITHUB_RUN_ID=") + kRunId, "GITHUB_WORKSPACE=" + workspace_.path(),
             "NODE_PATH=" + prefix_ + "/node_modules", "TMPDIR=" + client_tmp_.path(),
             "RUNNER_TEMP=" + client_tmp_.path(),
             // Straight to loopback, whatever proxy the machine configures.
             "http_proxy=", "HTTP_PROXY=", "https_proxy=", "HTTPS_PROXY=",
             "no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost"};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 3min);
    auto out = base::process::Run(ctx, args, o);
    cancel();
    Outcome r;
    if (!out) {
      r.output = out.error().message();
      return r;
    }
    r.ok = out->status.ok();
    r.output = out->status.String() + "\n" + out->out + out->err;
    std::string last = out->out;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    r.result = nlohmann::json::parse(last, nullptr, false);
    return r;
  }

  ArtifactServer server_;
  TempDir workspace_;
  TempDir client_tmp_;
  std::string prefix_;
};

TEST_F(ActionsArtifactClientTest, UploadAndDownloadDirectory) {
  std::string src = workspace_.Join("dist");
  WriteFile(src + "/big.bin", Noise(kClientChunk + (1 << 20) + 123, 1, false));  // 2 plain chunks
  WriteFile(src + "/logs/big.txt", Noise(3 * kClientChunk, 2, true));            // 2 gzip chunks
  WriteFile(src + "/logs/small.txt", std::string(5000, 'a') + "\n");  // gzip in one piece
  WriteFile(src + "/nested/deeper/tiny", "x");
  WriteFile(src + "/nested/deeper/empty", "");
  WriteFile(src + "/name with spaces.txt", "spaced\n");
  auto before = Tree(src);

  auto up = Run({"upload", "my-artifact", src});
  ASSERT_TRUE(up.ok) << up.output;
  EXPECT_EQ(up.result["uploaded"], 6) << up.output;
  EXPECT_EQ(up.result["failed"], nlohmann::json::array()) << up.output;

  // Stored below the run and the artifact; what gzip made smaller is kept compressed.
  std::string stored = server_.base() + "/" + kRunId + "/my-artifact/";
  EXPECT_EQ(ReadFile(stored + "big.bin"), before["big.bin"]);
  EXPECT_TRUE(fs::exists(stored + "logs/big.txt.gz__"));
  EXPECT_LT(fs::file_size(stored + "logs/big.txt.gz__"), 2 * kClientChunk);
  EXPECT_GT(fs::file_size(stored + "logs/big.txt.gz__"), kClientChunk);
  EXPECT_TRUE(fs::exists(stored + "logs/small.txt.gz__"));

  std::string dst = workspace_.Join("restored");
  auto down = Run({"download", "my-artifact", dst});
  ASSERT_TRUE(down.ok) << down.output;
  EXPECT_EQ(down.result["downloaded"], "my-artifact");
  EXPECT_EQ(Tree(dst), before);

  // Without the run's token the client gets nowhere and nothing is stored.
  auto before_store = Tree(server_.base());
  auto denied = Run({"upload", "other", src}, "not-the-token");
  EXPECT_FALSE(denied.ok && denied.result["failed"].empty()) << denied.output;
  EXPECT_EQ(Tree(server_.base()), before_store);
}

}  // namespace
}  // namespace jix::artifacts
