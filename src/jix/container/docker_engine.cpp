/*
 * Makes Docker Engine clients from the client environment variables, and asks the engine about
 * itself. GetDockerClient negotiates the API version and only warns when the ping fails.
 * GetHostInfo uses a short-lived client of its own. RunnerArch maps the engine's architecture to
 * the runner's names and caches the answer per DOCKER_HOST. SupportsPlatform compares the engine's
 * API version with 1.41.
 */
#include "jix/container/docker_engine.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/format.h"
#include "jix/common/context_values.h"
#include "jix/container/docker_util.h"

namespace jix::container {
namespace {

// The oldest API version whose container creation accepts a platform.
constexpr char kPlatformAPIVersion[] = "1.41";

// Accepts only digits and dots, with no dot at either end. Example: "1.41" passes, while "1.41-rc"
// and "" fail.
bool IsVersionText(const std::string& v) {
  if (v.empty() || v.front() == '.' || v.back() == '.') return false;
  for (char c : v) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<docker::Client>> GetDockerClient(const base::Context& ctx) {
  auto cli = docker::Client::New(docker::ClientOptionsFromEnv());
  if (!cli) return base::Fail(base::Errorf("failed to connect to docker daemon: %w", cli.error()));
  if (base::Error err = (*cli)->NegotiateAPIVersion(ctx)) {
    common::Logger(ctx).Warnf(
        "docker daemon ping during version negotiation failed, continuing: %v", err);
  }
  return cli;
}

base::Result<docker::Info> GetHostInfo(const base::Context& ctx) {
  auto cli = GetDockerClient(ctx);
  if (!cli) return base::Fail(cli.error());
  auto info = (*cli)->Info(ctx);
  (void)(*cli)->Close();
  return info;
}

std::string RunnerArch(const base::Context& ctx) {
  // An engine's architecture does not change while it runs: ask each engine (by its
  // DOCKER_HOST) once per process instead of once per job.
  static std::mutex mu;
  // The map lives on the heap and is never destroyed, so it stays usable during static
  // destruction.
  static auto* known = new std::map<std::string, std::string>();
  const char* host_env = std::getenv("DOCKER_HOST");
  const std::string host = host_env ? host_env : "";
  {
    std::lock_guard lock(mu);
    if (auto it = known->find(host); it != known->end()) return it->second;
  }
  // The lock is not held during the engine call. Two concurrent misses may both ask, and they
  // store the same answer.
  auto info = GetHostInfo(ctx);
  // A failure is not cached, so a later call asks the engine again.
  if (!info) return "";
  std::string arch = info->Architecture;
  // Example: "x86_64" becomes "X64", "aarch64" becomes "ARM64", and an unknown word such as
  // "s390x" is kept unchanged.
  if (arch == "x86_64" || arch == "amd64") {
    arch = "X64";
  } else if (arch == "386") {
    arch = "X86";
  } else if (arch == "aarch64" || arch == "arm64") {
    arch = "ARM64";
  }
  std::lock_guard lock(mu);
  (*known)[host] = arch;
  return arch;
}

bool SupportsPlatform(const base::Context& ctx, docker::Client& cli) {
  auto version = cli.ServerVersion(ctx);
  if (!version) {
    common::Logger(ctx).Errorf("Failed to get Docker API Version: %s", version.error());
    return false;
  }
  if (!IsVersionText(version->ApiVersion)) {
    common::Logger(ctx).Errorf("Failed to unmarshal Docker Version: %s",
                               base::Errorf("invalid semantic version %q", version->ApiVersion));
    return false;
  }
  // A comparison of 0 or more means the engine's API version is 1.41 or newer.
  return docker::CompareAPIVersions(version->ApiVersion, kPlatformAPIVersion) >= 0;
}

}  // namespace jix::container
