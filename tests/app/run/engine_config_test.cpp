/*
 * Tests that newTaskSetup turns the runner's facts (configuration, labels, runner-wide
 * environment, forge address, cache URL) and one forge task into an engine Config plus task-level
 * values such as the runtime token and cache credential. The fixture builds shared facts and a
 * task with id 42 and repository "owner/repo". Each test changes a few inputs, calls newTaskSetup
 * through Setup or directly, and checks the result. The helpers taskWorkdir, containerMaxLifetime
 * and the context readers are also checked on their own. RunnerFacts holds pointers to fixture
 * members, so edits to cfg_ or envs_ inside a test reach every later call.
 */
#include "app/run/engine_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/run/task_context.h"
#include "jix/model/github_context.h"
#include "jix/runner/job_executor.h"
#include "runner/v1/messages.pb.h"

namespace tarvo::run {
namespace {

using namespace std::chrono_literals;

// Overwrites any earlier value for the key. Tests also pass "" to blank a field rather than remove
// it.
void SetContext(runner::v1::Task& task, const std::string& key, const std::string& value) {
  (*task.mutable_context()->mutable_fields())[key].set_string_value(value);
}

class EngineConfigTest : public ::testing::Test {
 protected:
  // The container parent is given without a leading slash. The first test expects
  // "/workspace/owner/repo", so a slash is put in front.
  EngineConfigTest() {
    cfg_.Container.WorkdirParent = "workspace";
    cfg_.Host.WorkdirParent = "/var/cache/actions";
    envs_ = {{"CONFIGURED", "1"}, {"ACTIONS_CACHE_URL", "http://cache/"}};
    auto labels = std::make_shared<labels::Labels>();
    labels->Add(*labels::Parse("linux:host"));
    // The PlatformPicker checks below show that "linux" maps to the host platform and "debian"
    // maps to the image "debian:test".
    labels->Add(*labels::Parse("debian:docker://debian:test"));
    facts_.cfg = &cfg_;
    facts_.labels = labels;
    facts_.envs = &envs_;
    // The trailing slash is deliberate: GitHubInstance is expected to come out without it.
    facts_.address = "http://forge.example/";
    task_.set_id(42);
    SetContext(task_, "repository", "owner/repo");
  }

  // With no deadline the container lifetime falls back to 3h, as the lifetime test shows. On error
  // the test is marked failed and a default TaskSetup is returned so the caller can keep going.
  TaskSetup Setup(std::optional<base::TimePoint> deadline = std::nullopt) {
    auto got = newTaskSetup(facts_, task_, deadline, now_);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : TaskSetup{};
  }

  config::Config cfg_;
  std::map<std::string, std::string> envs_;
  RunnerFacts facts_;
  runner::v1::Task task_;
  base::TimePoint now_ = base::Clock::now();
};

TEST_F(EngineConfigTest, FixedFieldsAndTheTaskContext) {
  facts_.capabilities = "cancelling";
  SetContext(task_, "run_id", "77");
  SetContext(task_, "event_name", "push");
  SetContext(task_, "ref", "refs/heads/main");
  SetContext(task_, "actor", "ann");
  SetContext(task_, "repository_owner", "owner");
  auto& event = (*task_.mutable_context()->mutable_fields())["event"];
  (*event.mutable_struct_value()->mutable_fields())["number"].set_number_value(5);
  (*event.mutable_struct_value()->mutable_fields())["pusher"].set_string_value("ann");
  (*task_.mutable_context()->mutable_fields())["run_number"].set_number_value(3);  // not a text
  (*task_.mutable_vars())["V"] = "x";
  (*task_.mutable_secrets())["S"] = "s3cret";

  TaskSetup setup = Setup();
  const jix::runner::Config& c = *setup.Config;
  // The parent "workspace" becomes "/workspace" and the repository is appended. With BindWorkdir
  // unset there is no per-task root, so TaskWorkdirRoot is empty.
  EXPECT_EQ(c.Workdir, "/workspace/owner/repo");
  EXPECT_EQ(setup.TaskWorkdirRoot, "");
  // The prefix is built from the task id, 42.
  EXPECT_EQ(c.ContainerNamePrefix, "TARVO-ACTIONS-TASK-42");
  EXPECT_TRUE(c.LogOutput);
  EXPECT_TRUE(c.AutoRemove);
  EXPECT_TRUE(c.NoSkipCheckout);
  EXPECT_TRUE(c.CleanWorkdir);
  EXPECT_FALSE(c.ReuseContainers);
  EXPECT_EQ(c.ActionCloneDepth, 1);
  EXPECT_EQ(c.ActionCacheDir, "/var/cache/actions");
  EXPECT_EQ(c.GitHubInstance, "http://forge.example");
  EXPECT_EQ(c.Env.at("CONFIGURED"), "1");
  EXPECT_EQ(c.Env.at("ACTIONS_CACHE_URL"), "http://cache/");
  // The capabilities fact becomes GIT_ACTIONS_CAPABILITIES, and the run_id context entry becomes
  // GIT_RUN_ID.
  EXPECT_EQ(c.Env.at("GIT_ACTIONS_CAPABILITIES"), "cancelling");
  EXPECT_EQ(c.Env.at("GIT_RUN_ID"), "77");
  // The task has no id-token request URL in its context, so no such variable is set.
  EXPECT_FALSE(c.Env.contains("ACTIONS_ID_TOKEN_REQUEST_URL"));
  EXPECT_EQ(c.Vars, (std::map<std::string, std::string>{{"V", "x"}}));
  EXPECT_EQ(c.Secrets.at("S"), "s3cret");
  ASSERT_TRUE(c.PresetGitHubContext);
  EXPECT_EQ(c.PresetGitHubContext->RunID, "77");
  // run_number was stored as a number, not a string, so the string reader yields "".
  EXPECT_EQ(c.PresetGitHubContext->RunNumber, "");
  EXPECT_EQ(c.PresetGitHubContext->EventName, "push");
  EXPECT_EQ(c.PresetGitHubContext->Ref, "refs/heads/main");
  EXPECT_EQ(c.PresetGitHubContext->Actor, "ann");
  EXPECT_EQ(c.PresetGitHubContext->RepositoryOwner, "owner");
  EXPECT_EQ(nlohmann::json::parse(c.EventJSON), (nlohmann::json{{"number", 5}, {"pusher", "ann"}}));
  ASSERT_TRUE(c.PlatformPicker);
  // The picker resolves labels from facts_.labels.
  EXPECT_EQ(c.PlatformPicker({"linux"}), labels::kHostPlatform);
  EXPECT_EQ(c.PlatformPicker({"debian"}), "debian:test");
  // The runner-wide environment is copied, never changed.
  EXPECT_FALSE(envs_.contains("GIT_RUN_ID"));
}

// 11min30s is 30s + 5min + 5min + 1min. A deadline 90min ahead gives 90min + 11min30s. No deadline
// gives 3h + 11min30s. A deadline already 1min past gives just the margin, so the overdue minute
// is not subtracted.
TEST_F(EngineConfigTest, ContainerLifetimeCoversThePostPhase) {
  // Past the deadline: half a minute for the running step to stop, 5 minutes for the
  // remaining main steps, 5 for the post steps, one for the clean-up.
  base::Duration post = 11min + 30s;
  EXPECT_EQ(Setup(now_ + 90min).Config->ContainerMaxLifetime, 90min + post);
  EXPECT_EQ(Setup().Config->ContainerMaxLifetime, 3h + post);
  EXPECT_EQ(containerMaxLifetime(now_ - 1min, now_), post);
}

TEST_F(EngineConfigTest, Workdirs) {
  // Each case gives the container parent, the bind flag, the repository, the expected workdir and
  // the expected per-task root.
  struct Case {
    const char* parent;
    bool bind;
    const char* repository;
    const char* workdir;
    const char* root;
  } cases[] = {
      {"/workspace", false, "owner/repo", "/workspace/owner/repo", ""},
      {"/workspace", true, "owner/repo", "/workspace/42/owner/repo", "/workspace/42"},
      {"//srv/work", true, "o/r", "/srv/work/42/o/r", "/srv/work/42"},
      {"workspace", false, "", "/workspace/", ""},
  };
  // With bind set, the task id 42 goes between parent and repository, and the root stops at
  // parent/42. A leading "//" collapses to one "/". An empty repository leaves a trailing "/".
  for (const Case& c : cases) {
    cfg_.Container.WorkdirParent = c.parent;
    cfg_.Container.BindWorkdir = c.bind;
    auto got = taskWorkdir(cfg_, 42, c.repository);
    ASSERT_TRUE(got) << c.parent;
    EXPECT_EQ(got->first, c.workdir);
    EXPECT_EQ(got->second, c.root);
  }
  // Rejected repositories include parent escapes, absolute paths, empty or "." segments and a
  // trailing slash. Each is refused by taskWorkdir and also fails the whole newTaskSetup.
  for (const char* bad : {"../etc", "owner/..", "/etc/x", "a//b", "a/./b", "owner/repo/"}) {
    EXPECT_FALSE(taskWorkdir(cfg_, 42, bad)) << bad;
    SetContext(task_, "repository", bad);
    EXPECT_FALSE(newTaskSetup(facts_, task_, std::nullopt, now_)) << bad;
  }
}

// The runtime token is taken from the first non-empty source in this order: tarvo_runtime_token
// context, GIT_TOKEN secret, GITHUB_TOKEN secret, then context "token". The GitHub context token
// uses the same chain but skips the runtime token.
TEST_F(EngineConfigTest, RuntimeTokenAndItsFallbacks) {
  struct Case {
    const char* runtime;  // tarvo_runtime_token
    const char* git_token;
    const char* github_token;
    const char* context_token;
    const char* want_runtime;
    const char* want_github_token;
  } cases[] = {
      {"rt", "gt", "ght", "ct", "rt", "gt"},
      {"", "gt", "ght", "ct", "gt", "gt"},
      {"", "", "ght", "ct", "ght", "ght"},
      {"", "", "", "ct", "ct", "ct"},
      {"", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps secrets set by one case from leaking into the next.
    runner::v1::Task task = task_;
    SetContext(task, "tarvo_runtime_token", c.runtime);
    SetContext(task, "token", c.context_token);
    if (*c.git_token) (*task.mutable_secrets())["GIT_TOKEN"] = c.git_token;
    if (*c.github_token) (*task.mutable_secrets())["GITHUB_TOKEN"] = c.github_token;
    auto got = newTaskSetup(facts_, task, std::nullopt, now_);
    ASSERT_TRUE(got);
    const jix::runner::Config& cfg = *got->Config;
    EXPECT_EQ(got->RuntimeToken, c.want_runtime);
    EXPECT_EQ(cfg.Env.at("ACTIONS_RUNTIME_TOKEN"), c.want_runtime);
    EXPECT_EQ(cfg.PresetGitHubContext->Token, c.want_github_token);
    // A non-empty runtime token is also registered as a secret. An empty one is never added.
    if (*c.want_runtime) {
      EXPECT_EQ(cfg.Secrets.at("ACTIONS_RUNTIME_TOKEN"), c.want_runtime);
    } else {
      EXPECT_FALSE(cfg.Secrets.contains("ACTIONS_RUNTIME_TOKEN"));
    }
  }
}

// With a runtime token, that token is the cache credential, even without a cache server. Without
// one, a GIT_TOKEN plus a cache URL yields a fresh per-task secret. Every other combination yields
// no credential.
TEST_F(EngineConfigTest, CacheCredential) {
  struct Case {
    const char* runtime;  // tarvo_runtime_token
    const char* git_token;
    std::string cache_url;  // the cache server jobs are registered with
    // "forge": the runtime token; "secret": a fresh secret in the cache URL; "": none.
    std::string want;
  } cases[] = {
      {"rt", "gt", "http://127.0.0.1:9", "forge"},
      {"rt", "", "", "forge"},  // still the job's credential, should a server take it
      {"", "gt", "http://127.0.0.1:9", "secret"},
      {"", "gt", "", ""},                  // no cache server to register with: nothing to hand out
      {"", "", "http://127.0.0.1:9", ""},  // no runtime token: nothing to register
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.runtime << "/" << c.git_token << "/" << c.cache_url);
    runner::v1::Task task = task_;
    SetContext(task, "tarvo_runtime_token", c.runtime);
    if (*c.git_token) (*task.mutable_secrets())["GIT_TOKEN"] = c.git_token;
    // facts_ persists across iterations, so every case must set cacheURL itself.
    facts_.cacheURL = c.cache_url;
    auto got = newTaskSetup(facts_, task, std::nullopt, now_);
    ASSERT_TRUE(got);
    const jix::runner::Config& cfg = *got->Config;
    if (c.want == "secret") {
      const std::string& secret = got->CacheCredential;
      // 64 lowercase hex characters.
      EXPECT_EQ(secret.size(), 64u);
      EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
      // The secret is embedded in the job's cache URL, so it is masked in logs. The runtime token
      // falls back to GIT_TOKEN.
      EXPECT_EQ(cfg.Env.at("ACTIONS_CACHE_URL"), c.cache_url + "/_job/" + secret + "/");
      EXPECT_EQ(cfg.Masks->Values(), std::vector<std::string>{secret});
      EXPECT_EQ(cfg.Env.at("ACTIONS_RUNTIME_TOKEN"), c.git_token);  // artifacts, summaries
      // Each task gets its own.
      auto again = newTaskSetup(facts_, task, std::nullopt, now_);
      ASSERT_TRUE(again);
      // Two setups of the same task draw different secrets.
      EXPECT_NE(again->CacheCredential, secret);
    } else {
      EXPECT_EQ(got->CacheCredential, c.want == "forge" ? c.runtime : "");
      // Without a per-job secret the configured runner-wide cache URL passes through unchanged.
      EXPECT_EQ(cfg.Env.at("ACTIONS_CACHE_URL"), "http://cache/");
      EXPECT_TRUE(cfg.Masks->Values().empty());
    }
  }
}

// The request token is both exported and added to Secrets, so it can be masked.
TEST_F(EngineConfigTest, IdentityTokenIsPassedAndMasked) {
  SetContext(task_, "actions_id_token_request_url", "http://forge/id");
  SetContext(task_, "actions_id_token_request_token", "idtok");
  TaskSetup setup = Setup();
  EXPECT_EQ(setup.Config->Env.at("ACTIONS_ID_TOKEN_REQUEST_URL"), "http://forge/id");
  EXPECT_EQ(setup.Config->Env.at("ACTIONS_ID_TOKEN_REQUEST_TOKEN"), "idtok");
  EXPECT_EQ(setup.Config->Secrets.at("ACTIONS_ID_TOKEN_REQUEST_TOKEN"), "idtok");
}

TEST_F(EngineConfigTest, DefaultActionsURLAndMirror) {
  struct Case {
    const char* url;
    const char* mirror;
    const char* want;
    bool self_hosted;
  } cases[] = {
      {"https://github.com", "https://mirror.example", "https://mirror.example", false},
      {"https://github.com", "", "https://github.com", false},
      {"https://forge.example", "https://mirror.example", "https://forge.example", true},
      {"", "https://mirror.example", "", false},
  };
  for (const Case& c : cases) {
    cfg_.Runner.GithubMirror = c.mirror;
    SetContext(task_, "tarvo_default_actions_url", c.url);
    TaskSetup setup = Setup();
    EXPECT_EQ(setup.DefaultActionsURL, c.want) << c.url;
    EXPECT_EQ(setup.Config->DefaultActionInstance, c.want) << c.url;
    EXPECT_EQ(setup.Config->DefaultActionInstanceIsSelfHosted, c.self_hosted) << c.url;
  }
}

// Runner, cache and container settings are copied one-to-one, except ActionShallowClone. Turning
// it off gives a clone depth of 0, against 1 by default.
TEST_F(EngineConfigTest, ConfigurationPassesThrough) {
  cfg_.Runner.ActionShallowClone = false;
  cfg_.Runner.AllocatePTY = true;
  cfg_.Runner.Insecure = true;
  cfg_.Cache.OfflineMode = true;
  cfg_.Container.Network = "host";
  cfg_.Container.NetworkCreateOptions = config::NetworkCreateOptions{std::nullopt, true};
  cfg_.Container.Options = "--cpus 1";
  cfg_.Container.DockerHost = "unix:///run/docker.sock";
  cfg_.Container.Privileged = true;
  cfg_.Container.ValidVolumes = {"data"};
  cfg_.Container.ForcePull = true;
  cfg_.Container.ForceRebuild = true;
  TaskSetup setup = Setup();
  const jix::runner::Config& c = *setup.Config;
  EXPECT_EQ(c.ActionCloneDepth, 0);
  EXPECT_TRUE(c.AllocatePTY);
  EXPECT_TRUE(c.InsecureSkipTLS);
  EXPECT_TRUE(c.ActionOfflineMode);
  EXPECT_EQ(c.ContainerNetworkMode, "host");
  EXPECT_FALSE(c.ContainerNetworkCreateOptions.EnableIPv4.has_value());
  EXPECT_EQ(c.ContainerNetworkCreateOptions.EnableIPv6, true);
  EXPECT_EQ(c.ContainerOptions, "--cpus 1");
  EXPECT_EQ(c.ContainerDaemonSocket, "unix:///run/docker.sock");
  EXPECT_TRUE(c.Privileged);
  EXPECT_EQ(c.ValidVolumes, std::vector<std::string>{"data"});
  EXPECT_TRUE(c.ForcePull);
  EXPECT_TRUE(c.ForceRebuild);
}

// A task with no context reads as empty strings and an empty event. The GitHub context token still
// falls back to the GITHUB_TOKEN secret.
TEST(TaskContextTest, MissingContextReadsEmpty) {
  runner::v1::Task task;
  EXPECT_EQ(contextString(task, "repository"), "");
  EXPECT_TRUE(contextEvent(task).empty());
  (*task.mutable_secrets())["GITHUB_TOKEN"] = "ght";
  EXPECT_EQ(presetGithubContext(task).Token, "ght");
}

}  // namespace
}  // namespace tarvo::run
