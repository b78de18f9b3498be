/*
 * Checks four things: which secret Config picks as the token, the order of fallbacks for the
 * default action URL, when a trusted action instance is reported, and that a caller keeps every
 * reused-workflow job result written from many threads. Each Config test sets public fields on a
 * fresh Config and reads one accessor back.
 */
#include "jix/runner/config.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace jix::runner {
namespace {

TEST(EngineConfigTest, GetTokenPrefersGitToken) {
  struct Case {
    std::map<std::string, std::string> secrets;
    std::string want;
  };
  // A non-empty GIT_TOKEN wins, an empty one falls through to GITHUB_TOKEN, and with neither key
  // the token is empty.
  const Case cases[] = {
      {{{"GIT_TOKEN", "a"}, {"GITHUB_TOKEN", "b"}}, "a"},
      {{{"GIT_TOKEN", ""}, {"GITHUB_TOKEN", "b"}}, "b"},
      {{{"GITHUB_TOKEN", "b"}}, "b"},
      {{{"OTHER", "c"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    Config config;
    config.Secrets = c.secrets;
    EXPECT_EQ(config.GetToken(), c.want);
  }
}

// DefaultActionInstance takes priority over GitHubInstance, which takes priority over
// kDefaultActionHost.
TEST(EngineConfigTest, DefaultActionURLFallsBackInOrder) {
  Config config;
  EXPECT_EQ(config.DefaultActionURL(), kDefaultActionHost);
  config.GitHubInstance = "https://forge.example:3000";
  EXPECT_EQ(config.DefaultActionURL(), "https://forge.example:3000");
  config.DefaultActionInstance = "https://actions.example";
  EXPECT_EQ(config.DefaultActionURL(), "https://actions.example");
}

// The instance is returned only when the self-hosted flag is set and the instance is non-empty.
TEST(EngineConfigTest, TrustedActionInstanceOnlyWhenSelfHosted) {
  Config config;
  config.DefaultActionInstance = "https://forge.example";
  EXPECT_EQ(config.trustedActionInstance(), "");
  config.DefaultActionInstanceIsSelfHosted = true;
  EXPECT_EQ(config.trustedActionInstance(), "https://forge.example");
  config.DefaultActionInstance.clear();
  EXPECT_EQ(config.trustedActionInstance(), "");
}

// Job workers of a called workflow report their results at the same time.
TEST(CallerTest, ResultsFromManyWorkers) {
  caller c;
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&c, i] {
      std::string job = "job" + std::to_string(i);
      c.setReusedWorkflowJobResult(job, "pending");
      // Each job key is written by exactly one thread, so its last write stands. Odd i gives
      // failure and even i gives success.
      c.setReusedWorkflowJobResult(job, i % 2 ? "failure" : "success");
    });
  }
  for (auto& w : workers) w.join();
  auto results = c.getReusedWorkflowJobResults();
  // There are eight distinct job names, and the pending entries are overwritten rather than added.
  ASSERT_EQ(results.size(), 8u);
  EXPECT_EQ(results["job0"], "success");
  EXPECT_EQ(results["job1"], "failure");
}

}  // namespace
}  // namespace jix::runner
