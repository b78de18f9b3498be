/*
 * Picks a token and an action host from the configuration by a fixed order of preference, and
 * guards the caller's result map so that each read and write holds its mutex for the whole access.
 */
#include "jix/runner/config.h"

namespace jix::runner {

namespace {

std::string SecretOrEmpty(const std::map<std::string, std::string>& secrets,
                          const std::string& name) {
  auto it = secrets.find(name);
  return it == secrets.end() ? std::string() : it->second;
}

}  // namespace

std::string Config::GetToken() const {
  std::string token = SecretOrEmpty(Secrets, "GIT_TOKEN");
  // An empty GIT_TOKEN counts as unset, so lookup falls through to GITHUB_TOKEN.
  if (!token.empty()) return token;
  return SecretOrEmpty(Secrets, "GITHUB_TOKEN");
}

std::string Config::DefaultActionURL() const {
  if (!DefaultActionInstance.empty()) return DefaultActionInstance;
  if (!GitHubInstance.empty()) return GitHubInstance;
  return std::string(kDefaultActionHost);
}

std::string Config::trustedActionInstance() const {
  return DefaultActionInstanceIsSelfHosted ? DefaultActionInstance : std::string();
}

void caller::setReusedWorkflowJobResult(const std::string& job_name, const std::string& result) {
  std::lock_guard<std::mutex> lock(mu);
  reusedWorkflowJobResults[job_name] = result;
}

std::map<std::string, std::string> caller::getReusedWorkflowJobResults() {
  std::lock_guard<std::mutex> lock(mu);
  // The map is returned by value while the lock is held, so the copy stays readable after the lock
  // is released.
  return reusedWorkflowJobResults;
}

}  // namespace jix::runner
