/*
 * Holds the exit-code error helpers and the fixed Linux conventions that container backends share.
 * Those conventions are a path mapping, the jix directory, the PATH variable, and the runner
 * context. The architecture comes from each backend's RunnerArchitecture.
 */
#include "jix/container/container.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"
#include "jix/filecollector/path_util.h"

namespace jix::container {

base::Error ExitCodeError(int code) {
  return base::Error::ExitCode(base::Sprintf("Process completed with exit code %d.", code), code);
}

std::optional<int> ExitCodeOf(const base::Error& err) {
  // A falsy result means no error of kind kExitCode anywhere in the chain, so a wrapped
  // ExitCodeError is still found.
  base::Error found = base::FindKind(err, base::ErrorKind::kExitCode);
  if (!found) return std::nullopt;
  return found.status();
}

std::string LinuxContainerEnvironmentExtensions::ToContainerPath(const std::string& path) const {
  return LinuxContainerPath(path);
}

std::string LinuxContainerPath(const std::string& path) {
  // Absolute paths are only cleaned. Relative ones are joined to the runner's current directory,
  // so the result depends on where the process runs.
  if (!path.empty() && path.front() == '/') return filecollector::CleanPath(path);
  char cwd[PATH_MAX];
  // getcwd also fails when the directory is longer than PATH_MAX, giving "" in that case too.
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    base::log::StdEntry().Errorf("getwd: %s", filecollector::ErrnoText(errno));
    return "";
  }
  return filecollector::JoinPath(cwd, path);
}

std::string LinuxContainerEnvironmentExtensions::GetJixPath() const { return kLinuxJixPath; }

std::string LinuxContainerEnvironmentExtensions::GetPathVariableName() const { return "PATH"; }

std::string LinuxContainerEnvironmentExtensions::DefaultPathVariable() const {
  return kLinuxDefaultPath;
}

std::string LinuxContainerEnvironmentExtensions::JoinPathVariable(
    const std::vector<std::string>& paths) const {
  return base::Join(paths, ":");
}

RunnerContext LinuxContainerEnvironmentExtensions::GetRunnerContext(const base::Context& ctx) {
  return RunnerContext{
      {"os", "Linux"},
      {"arch", RunnerArchitecture(ctx)},
      {"temp", kLinuxTempDir},
      {"tool_cache", kLinuxToolCache},
  };
}

}  // namespace jix::container
