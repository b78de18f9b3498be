// Finding the Docker Engine for the daemon and settling the address that jobs get, against
// ping-only engines on loopback and unix sockets in scratch folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/cmd/daemon.h"
#include "app/cmd/daemon_fixture.h"
#include "support/temp_dir.h"

namespace tarvo::cmd {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::LogRecorder;
using testing::PingServer;

constexpr const char* kNotFound =
    "daemon Docker Engine socket not found and docker_host config was invalid";

class DockerSocketPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", dir_ / "home");
    env_.Set("XDG_RUNTIME_DIR", dir_ / "xdg");
    env_.Set("DOCKER_HOST", std::nullopt);
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "xdg");
  }
  tarvo::testing::TempDir dir_;
  EnvGuard env_;
};

TEST_F(DockerSocketPathTest, ConfiguredValueAndDockerHost) {
  struct Case {
    std::string configured;
    std::optional<std::string> docker_host;
    std::string want;
  } cases[] = {
      {"tcp://10.0.0.1:2375", "unix:///from/env.sock", "tcp://10.0.0.1:2375"},
      {"unix:///configured.sock", std::nullopt, "unix:///configured.sock"},
      {"", "unix:///from/env.sock", "unix:///from/env.sock"},
      {"-", "tcp://127.0.0.1:1", "tcp://127.0.0.1:1"},
      // Set but empty still wins over the search.
      {"", "", ""},
      {"-", "", ""},
  };
  // A search list that would find something, so that only the rules above decide.
  tarvo::testing::WriteFile(dir_ / "home/.colima/docker.sock", "");
  const std::vector<std::string> search = {"$HOME/.colima/docker.sock"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured + " / " + c.docker_host.value_or("<unset>"));
    EnvGuard env;
    env.Set("DOCKER_HOST", c.docker_host);
    auto got = getDockerSocketPath(c.configured, search);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(DockerSocketPathTest, SearchList) {
  const std::string home = dir_ / "home", xdg = dir_ / "xdg";
  const std::vector<std::string> search = {
      "$XDG_RUNTIME_DIR/docker.sock",
      "$XDG_RUNTIME_DIR/podman/podman.sock",
      "$HOME/.docker/run/docker.sock",
  };
  for (const char* configured : {"", "-"}) {
    auto none = getDockerSocketPath(configured, search);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), kNotFound);
  }

  tarvo::testing::WriteFile(home + "/.docker/run/docker.sock", "");
  EXPECT_EQ(getDockerSocketPath("", search).value_or(""),
            "unix://" + home + "/.docker/run/docker.sock");

  // An earlier entry wins; a dangling symbolic link counts, as the link itself is looked at.
  std::filesystem::create_directories(xdg + "/podman");
  std::filesystem::create_symlink(dir_ / "gone.sock", xdg + "/podman/podman.sock");
  EXPECT_EQ(getDockerSocketPath("-", search).value_or(""), "unix://" + xdg + "/podman/podman.sock");

  // Without the variable its entry names a path below the root, which is not there.
  EnvGuard env;
  env.Set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(getDockerSocketPath("", search).value_or(""),
            "unix://" + home + "/.docker/run/docker.sock");
}

TEST_F(DockerSocketPathTest, WindowsPipeName) {
  // Looked up like any other path (here: relative to the working folder), but addressed as a
  // named pipe.
  const std::string pipe = "\\\\.\\pipe\\docker_engine";
  std::string old = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  tarvo::testing::WriteFile(dir_ / pipe, "");
  auto got = getDockerSocketPath("", {"$HOME/none.sock", pipe});
  ASSERT_EQ(::chdir(old.c_str()), 0);
  EXPECT_EQ(got.value_or(""), "npipe://" + pipe);
}

TEST_F(DockerSocketPathTest, DefaultSearchList) {
  const auto& list = dockerSocketSearchList();
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list.front(), "/var/run/docker.sock");
  EXPECT_EQ(list.back(), "$HOME/.docker/run/docker.sock");
  // Only a place of the scratch home exists there, unless the machine's own engine socket
  // (first on the list) is present: it is only looked at.
  tarvo::testing::WriteFile(dir_ / "home/.docker/run/docker.sock", "");
  std::error_code ec;
  bool system_socket = std::filesystem::exists(std::filesystem::symlink_status(list.front(), ec));
  EXPECT_EQ(getDockerSocketPath("").value_or(""),
            system_socket ? "unix:///var/run/docker.sock"
                          : "unix://" + (dir_ / "home/.docker/run/docker.sock"));
}

class PrepareDockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogRecorder::Get().Clear();
    env_.Set("DOCKER_HOST", std::nullopt);
    env_.Set("DOCKER_CERT_PATH", std::nullopt);
    env_.Set("DOCKER_TLS_VERIFY", std::nullopt);
  }
  tarvo::testing::TempDir dir_;
  EnvGuard env_;
};

TEST_F(PrepareDockerTest, SettlesTheAddressJobsGet) {
  PingServer tcp;
  base::http::ServerOptions on_socket;
  on_socket.unix_socket = dir_ / "engine.sock";
  PingServer local(on_socket);
  const std::string unix_host = "unix://" + on_socket.unix_socket;

  struct Case {
    std::string name;
    std::string docker_host;
    std::optional<std::string> env;
    std::string want_env;
    std::string want_docker_host;
  } cases[] = {
      // An engine on the network is checked and used, but has no socket to mount into jobs.
      {"configured tcp", tcp.TCPHost(), std::nullopt, tcp.TCPHost(), "-"},
      {"tcp from DOCKER_HOST", "", tcp.TCPHost(), tcp.TCPHost(), "-"},
      {"unix from DOCKER_HOST", "", unix_host, unix_host, unix_host},
      {"configured unix", unix_host, "tcp://127.0.0.1:1", unix_host, unix_host},
      {"no mount asked", "-", unix_host, unix_host, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.Set("DOCKER_HOST", c.env);
    config::Config cfg;
    cfg.Container.DockerHost = c.docker_host;
    base::Error err = prepareDocker(base::Background(), cfg);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(EnvGuard::Get("DOCKER_HOST").value_or("<unset>"), c.want_env);
    EXPECT_EQ(cfg.Container.DockerHost, c.want_docker_host);
  }
  EXPECT_GE(tcp.requests(), 2);
  EXPECT_GE(local.requests(), 3);
}

TEST_F(PrepareDockerTest, WaitsThenFailsOnTheFinalCheck) {
  const std::string missing = "unix://" + (dir_ / "missing.sock");
  config::Config cfg;
  cfg.Container.DockerHost = missing;
  cfg.Container.DockerTimeout = 300ms;
  base::Error err = prepareDocker(base::Background(), cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("cannot ping the docker daemon, is it running? ", 0), 0u)
      << err.message();
  EXPECT_FALSE(EnvGuard::Get("DOCKER_HOST"));
  EXPECT_EQ(cfg.Container.DockerHost, missing);

  auto& log = LogRecorder::Get();
  bool any_failure = false;
  for (const auto& l : log.Lines()) {
    if (l.message.starts_with("Docker connection failed: cannot ping the docker daemon")) {
      EXPECT_EQ(l.level, base::log::Level::kError);
      any_failure = true;
    }
  }
  EXPECT_TRUE(any_failure);
  auto expired = log.Find("Docker wait timeout of 300ms expired");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->level, base::log::Level::kInfo);
  EXPECT_FALSE(log.Find("Docker is ready"));
}

TEST_F(PrepareDockerTest, WaitEndsWhenTheEngineAnswers) {
  PingServer tcp;
  config::Config cfg;
  cfg.Container.DockerHost = tcp.TCPHost();
  cfg.Container.DockerTimeout = 1h;
  ASSERT_FALSE(prepareDocker(base::Background(), cfg));
  EXPECT_TRUE(LogRecorder::Get().Find("Docker is ready"));
  EXPECT_FALSE(LogRecorder::Get().Find("Docker wait timeout of 1h0m0s expired"));
}

}  // namespace
}  // namespace tarvo::cmd
