// Finding the Docker Engine the daemon's container jobs use, and waiting for it at start.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "app/cmd/daemon.h"
#include "base/format.h"
#include "base/log.h"
#include "pkg/envcheck/docker.h"

namespace tarvo::cmd {

namespace {

// The value of `container.docker_host` that means "find an engine, but mount none".
constexpr std::string_view kNoDockerHostMount = "-";
// Windows pipe names begin with this; they are addressed as npipe:// instead of unix://.
constexpr std::string_view kWindowsPipePrefix = "\\\\.\\";
// The pause between two attempts while waiting for the engine.
constexpr auto kDockerRetryInterval = std::chrono::seconds(1);

// Replaces every "$NAME" by the variable's value ("" when unset).
std::string ExpandEnv(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '$') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
    if (j == i + 1) {
      out += s[i++];
      continue;
    }
    const char* value = std::getenv(std::string(s.substr(i + 1, j - i - 1)).c_str());
    if (value != nullptr) out += value;
    i = j;
  }
  return out;
}

// True when something is at `path`; a symbolic link counts without its target being looked at.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The scheme of a "scheme://..." address, in lower case (nothing without "://").
std::optional<std::string> SchemeOf(std::string_view address) {
  size_t sep = address.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(address.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

// Tries the engine until it answers or `timeout` (counted from now, and ended early with
// ctx) has passed. Never fails: the check after it decides.
void waitForDocker(const base::Context& ctx, const std::string& configured,
                   base::Duration timeout) {
  base::log::Entry log;
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, timeout);
  for (;;) {
    auto socket = getDockerSocketPath(configured);
    if (!socket) {
      log.Errorf("Failed to get socket path: %s", socket.error());
    } else {
      base::Error err = envcheck::CheckIfDockerRunning(wait_ctx, *socket);
      if (!err) {
        log.Info("Docker is ready");
        break;
      }
      // A single ping that ran into its own bound is a failed attempt like any other; only
      // the end of the wait itself stops waiting.
      if (wait_ctx.Done() && (base::IsKind(err, base::ErrorKind::kDeadlineExceeded) ||
                              base::IsKind(err, base::ErrorKind::kCancelled))) {
        log.Infof("Docker wait timeout of %s expired", base::FormatDuration(timeout));
        break;
      }
      log.Errorf("Docker connection failed: %s", err);
    }
    if (wait_ctx.WaitFor(kDockerRetryInterval)) {
      log.Infof("Docker wait timeout of %s expired", base::FormatDuration(timeout));
      break;
    }
  }
  cancel();
}

}  // namespace

const std::vector<std::string>& dockerSocketSearchList() {
  static const std::vector<std::string> list = {
      "/var/run/docker.sock",
      "/run/podman/podman.sock",
      "$HOME/.colima/docker.sock",
      "$XDG_RUNTIME_DIR/docker.sock",
      "$XDG_RUNTIME_DIR/podman/podman.sock",
      "\\\\.\\pipe\\docker_engine",
      "$HOME/.docker/run/docker.sock",
  };
  return list;
}

base::Result<std::string> getDockerSocketPath(const std::string& configured,
                                              const std::vector<std::string>& search) {
  if (!configured.empty() && configured != kNoDockerHostMount) return configured;
  if (const char* env = std::getenv("DOCKER_HOST")) return std::string(env);
  for (const std::string& entry : search) {
    std::string path = ExpandEnv(entry);
    if (!Exists(path)) continue;
    return (path.starts_with(kWindowsPipePrefix) ? "npipe://" : "unix://") + path;
  }
  return base::Fail(
      base::Error::New("daemon Docker Engine socket not found and docker_host config was invalid"));
}

base::Error prepareDocker(const base::Context& ctx, config::Config& cfg) {
  std::string& docker_host = cfg.Container.DockerHost;
  if (cfg.Container.DockerTimeout > base::Duration::zero()) {
    waitForDocker(ctx, docker_host, cfg.Container.DockerTimeout);
  }

  auto socket = getDockerSocketPath(docker_host);
  if (!socket) return socket.error();
  if (base::Error err = envcheck::CheckIfDockerRunning(ctx, *socket)) return err;

  // Every Docker client of the engine (job containers, images, networks) reads it from here.
  ::setenv("DOCKER_HOST", socket->c_str(), 1);

  if (docker_host.empty()) docker_host = *socket;
  // An engine reached over the network has no socket on this machine to mount into jobs.
  auto scheme = SchemeOf(docker_host);
  if (scheme && *scheme != "npipe" && *scheme != "unix") {
    docker_host = std::string(kNoDockerHostMount);
  }
  return {};
}

}  // namespace tarvo::cmd
