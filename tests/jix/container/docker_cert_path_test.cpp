// Where the Docker client takes its TLS files from when DOCKER_CERT_PATH does not say: the
// configuration directory ($DOCKER_CONFIG, else ~/.docker), checked against a loopback TLS
// server that stands in for the engine and demands a client certificate.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "jix/container/docker_client.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace jix::container {
namespace {

using tarvo::testing::TempDir;
using tarvo::testing::TestPki;
using tarvo::testing::WriteFile;

// Sets or unsets environment variables for one test and restores them.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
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

// Answers the engine's ping over TLS, only to clients with a certificate of the test CA.
class FakeTlsEngine {
 public:
  explicit FakeTlsEngine(const TestPki& pki)
      : server_(pki.cert("server").c_str(), pki.key("server").c_str(), pki.cert("ca").c_str()) {
    server_.Get("/_ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Api-Version", "1.41");
      res.set_content("OK", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only acts on a running server.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeTlsEngine() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

// Copies the CA and the client's certificate and key into `dir` under the names the Docker
// client looks for.
void InstallClientFiles(const TestPki& pki, const std::string& dir) {
  WriteFile(dir + "/ca.pem", tarvo::testing::ReadFile(pki.cert("ca")));
  WriteFile(dir + "/cert.pem", tarvo::testing::ReadFile(pki.cert("client")));
  WriteFile(dir + "/key.pem", tarvo::testing::ReadFile(pki.key("client")));
}

TEST(DockerCertPathTest, HttpsHostWithoutCertPathUsesTheConfigurationDirectory) {
  TestPki pki;
  FakeTlsEngine engine(pki);
  TempDir config, home, empty;
  InstallClientFiles(pki, config.path());
  InstallClientFiles(pki, home / ".docker");

  ScopedEnv env;
  env.Set("DOCKER_HOST", "https://127.0.0.1:" + std::to_string(engine.port()));
  env.Set("DOCKER_CERT_PATH", std::nullopt);
  env.Set("DOCKER_TLS_VERIFY", std::nullopt);
  env.Set("DOCKER_API_VERSION", std::nullopt);

  struct Case {
    std::string name;
    std::optional<std::string> docker_config;
    std::string home;
    std::string expected_dir;  // "" = no files at all
  };
  for (const Case& c : std::vector<Case>{
           {"DOCKER_CONFIG", config.path(), home.path(), config.path()},
           {"HOME", std::nullopt, home.path(), home / ".docker"},
           {"a directory without the files", empty.path(), home.path(), ""},
       }) {
    ScopedEnv local;
    local.Set("DOCKER_CONFIG", c.docker_config);
    local.Set("HOME", c.home);
    auto cli = docker::Client::New(docker::ClientOptionsFromEnv());
    ASSERT_TRUE(cli) << c.name << ": " << cli.error().message();
    const docker::Endpoint& ep = (*cli)->endpoint();
    EXPECT_EQ(ep.base_url, "https://127.0.0.1:" + std::to_string(engine.port())) << c.name;
    EXPECT_FALSE(ep.insecure_skip_verify) << c.name;
    auto ping = (*cli)->Ping(base::Background());
    if (c.expected_dir.empty()) {
      EXPECT_EQ(ep.ca_file, "") << c.name;
      EXPECT_EQ(ep.cert_file, "") << c.name;
      EXPECT_EQ(ep.key_file, "") << c.name;
      // The engine's certificate is still checked, and the test CA is trusted nowhere else.
      EXPECT_FALSE(ping) << c.name;
    } else {
      EXPECT_EQ(ep.ca_file, c.expected_dir + "/ca.pem") << c.name;
      EXPECT_EQ(ep.cert_file, c.expected_dir + "/cert.pem") << c.name;
      EXPECT_EQ(ep.key_file, c.expected_dir + "/key.pem") << c.name;
      ASSERT_TRUE(ping) << c.name << ": " << ping.error().message();
      EXPECT_EQ(ping->APIVersion, "1.41") << c.name;
    }
  }
}

TEST(DockerCertPathTest, TlsVerifyWithoutCertPathUsesTheConfigurationDirectory) {
  TestPki pki;
  FakeTlsEngine engine(pki);
  TempDir config;
  InstallClientFiles(pki, config.path());
  ScopedEnv env;
  env.Set("DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(engine.port()));
  env.Set("DOCKER_CERT_PATH", std::nullopt);
  env.Set("DOCKER_TLS_VERIFY", "1");
  env.Set("DOCKER_CONFIG", config.path());
  auto cli = docker::Client::New(docker::ClientOptionsFromEnv());
  ASSERT_TRUE(cli) << cli.error().message();
  EXPECT_EQ((*cli)->endpoint().cert_file, config / "cert.pem");
  EXPECT_FALSE((*cli)->endpoint().insecure_skip_verify);
  auto ping = (*cli)->Ping(base::Background());
  ASSERT_TRUE(ping) << ping.error().message();
}

}  // namespace
}  // namespace jix::container
