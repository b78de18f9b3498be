/*
 * Tests configuration loading and the registration file. LoadDefault is fed YAML written to a
 * per-test temporary directory and checked for defaults, derived values, warnings sent to the
 * standard logger and the exact wording of errors; a Warnings hook collects the warn-level
 * messages. definedRunnerConfigKeys is checked for listing the keys under the first runner
 * mapping. SaveRegistration and LoadRegistration are checked for the exact JSON layout, file mode
 * 0600, strict type checks on load and refusal of invalid UTF-8. They are also checked for
 * replacing the file whole, keeping the old file when a write fails, and following symbolic links.
 */
#include "pkg/config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "support/temp_dir.h"

namespace tarvo::config {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Log hook that subscribes only to warn level and records each message text; Fire returns an empty
// Error so logging carries on.
struct Warnings : base::log::Hook {
  std::vector<std::string> messages;
  std::vector<base::log::Level> Levels() const override { return {base::log::Level::kWarn}; }
  base::Error Fire(base::log::Record& r) override {
    messages.push_back(r.message);
    return {};
  }
};

class LoadDefaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the directory by process id and test name keeps separate runs and separate tests from
    // sharing files; TearDown removes it with everything written inside.
    dir_ = fs::temp_directory_path() / ("tarvo-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    warnings_ = std::make_shared<Warnings>();
    // Every warning logged through the standard logger during the test lands in warnings_, which
    // the cases compare exactly.
    base::log::Std()->AddHook(warnings_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned; writing the same name again replaces its content.
    std::ofstream(p) << content;
    return p.string();
  }
  fs::path dir_;
  std::shared_ptr<Warnings> warnings_;
};

TEST_F(LoadDefaultTest, NoFileGivesEveryDefault) {
  ::setenv("HOME", "/home/runner", 1);
  // An empty path means no config file, so every field takes its default.
  auto cfg = LoadDefault("");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Log.Level, "info");
  EXPECT_EQ(cfg->Runner.File, ".runner");
  EXPECT_EQ(cfg->Runner.Capacity, 1);
  EXPECT_EQ(cfg->Runner.Timeout, 3h);
  EXPECT_EQ(cfg->Runner.ShutdownTimeout, 0s);
  EXPECT_EQ(cfg->Runner.FetchTimeout, 5s);
  EXPECT_EQ(cfg->Runner.FetchInterval, 2s);
  EXPECT_EQ(cfg->Runner.FetchIntervalMax, 5s);
  EXPECT_EQ(cfg->Runner.WorkdirCleanupAge, 24h);
  EXPECT_EQ(cfg->Runner.IdleCleanupInterval, 10min);
  EXPECT_EQ(cfg->Runner.LogReportInterval, 5s);
  EXPECT_EQ(cfg->Runner.LogReportMaxLatency, 3s);
  EXPECT_EQ(cfg->Runner.LogReportBatchSize, 100);
  EXPECT_EQ(cfg->Runner.StateReportInterval, 5s);
  EXPECT_EQ(cfg->Runner.ReportCloseTimeout, 10s);
  EXPECT_EQ(cfg->Runner.PostTaskScriptTimeout, 0s);  // only defaulted with a script
  EXPECT_EQ(cfg->Runner.ActionShallowClone, true);
  EXPECT_EQ(cfg->Cache.Enabled, true);
  EXPECT_EQ(cfg->Cache.Dir, "/home/runner/.cache/jixcache");
  EXPECT_EQ(cfg->Container.WorkdirParent, "workspace");
  EXPECT_EQ(cfg->Host.WorkdirParent, "/home/runner/.cache/jix");
  EXPECT_EQ(cfg->Metrics.Addr, "127.0.0.1:9101");
  EXPECT_TRUE(warnings_->messages.empty());
}

// Each case writes one YAML document, loads it, runs its check and compares the logged warnings
// exactly, so an unexpected warning fails just as a missing one does.
TEST_F(LoadDefaultTest, EdgeCases) {
  struct Case {
    std::string name, yaml;
    std::function<void(const Config&)> check;
    std::vector<std::string> warnings;
  } cases[] = {
      {"zero cleanup age is kept when written",
       "runner:\n  workdir_cleanup_age: 0\n",
       [](const Config& c) {
         // A written 0 stays 0 rather than being replaced by the 24h default, and the unrelated
         // interval keeps its 10min default.
         EXPECT_EQ(c.Runner.WorkdirCleanupAge, 0s);
         EXPECT_EQ(c.Runner.IdleCleanupInterval, 10min);
       }},
      {"negative interval stays negative",
       "runner:\n  idle_cleanup_interval: -1m\n",
       [](const Config& c) { EXPECT_EQ(c.Runner.IdleCleanupInterval, -1min); }},
      {"fetch interval above the default maximum raises it",
       "runner:\n  fetch_interval: 10s\n",
       [](const Config& c) { EXPECT_EQ(c.Runner.FetchIntervalMax, 10s); },
       {"fetch_interval_max (5s) is less than fetch_interval (10s), setting fetch_interval_max to "
        "fetch_interval"}},
      {"max latency not below the report interval warns",
       "runner:\n  log_report_interval: 2s\n",
       [](const Config& c) {
         // Only the interval was set; the default 3s max latency is at least 2s, yet both values
         // are kept and a warning is logged instead of adjusting either.
         EXPECT_EQ(c.Runner.LogReportInterval, 2s);
         EXPECT_EQ(c.Runner.LogReportMaxLatency, 3s);
       },
       {"log_report_max_latency (3s) >= log_report_interval (2s), the max-latency timer will "
        "never fire before the periodic ticker; consider lowering log_report_max_latency"}},
      {"disabled cache skips its defaults and the secret check",
       "cache:\n  enabled: false\n  external_server: http://cache/\n",
       [](const Config& c) {
         // With the cache off, Dir gets no default, and an external_server without a secret is not
         // an error, unlike the matching Errors case.
         EXPECT_EQ(c.Cache.Enabled, false);
         EXPECT_EQ(c.Cache.Dir, "");
       }},
      {"network_mode bridge means a network per job",
       "container:\n  network_mode: bridge\n",
       [](const Config& c) { EXPECT_EQ(c.Container.Network, ""); },
       {"You are trying to use deprecated configuration item of `container.network_mode`, please "
        "use `container.network` instead."}},
      {"network_mode host",
       "container:\n  network_mode: host\n",
       [](const Config& c) { EXPECT_EQ(c.Container.Network, "host"); },
       {"You are trying to use deprecated configuration item of `container.network_mode`, please "
        "use `container.network` instead."}},
      {"network wins over network_mode silently",
       "container:\n  network: mynet\n  network_mode: host\n",
       [](const Config& c) { EXPECT_EQ(c.Container.Network, "mynet"); }},
      {"unknown keys are ignored and values decode by type",
       "unknown: 1\nrunner:\n  capacity: 4\n  bogus: x\n  labels: [a, 'b:host']\n"
       "  envs: {N: 1, B: true}\n  action_shallow_clone: false\ncache:\n  port: 8088\n"
       "container:\n  network_create_options:\n    enable_ipv6: true\n  options:\n"
       "  valid_volumes: ['**']\n",
       [](const Config& c) {
         // Typed keys decode while the unknown top-level key and runner.bogus are skipped; the
         // envs values 1 and true become the texts "1" and "true".
         EXPECT_EQ(c.Runner.Capacity, 4);
         EXPECT_EQ(c.Runner.Labels, (std::vector<std::string>{"a", "b:host"}));
         EXPECT_EQ(c.Runner.Envs.at("N"), "1");
         EXPECT_EQ(c.Runner.Envs.at("B"), "true");
         EXPECT_EQ(c.Runner.ActionShallowClone, false);
         EXPECT_EQ(c.Cache.Port, 8088);
         ASSERT_TRUE(c.Container.NetworkCreateOptions);
         // Only enable_ipv6 was written, so EnableIPv4 stays false rather than taking the
         // example's true.
         EXPECT_FALSE(c.Container.NetworkCreateOptions->EnableIPv4);
         EXPECT_EQ(c.Container.NetworkCreateOptions->EnableIPv6, true);
         // options: has no value and loads as an empty text, while valid_volumes beside it is
         // still read.
         EXPECT_EQ(c.Container.Options, "");
         EXPECT_EQ(c.Container.ValidVolumes, (std::vector<std::string>{"**"}));
       }},
      {"post-task script gets its timeout", "runner:\n  post_task_script: /bin/true\n",
       [](const Config& c) { EXPECT_EQ(c.Runner.PostTaskScriptTimeout, 5min); }},
      {"an empty document is all defaults", "# nothing\n",
       [](const Config& c) { EXPECT_EQ(c.Runner.WorkdirCleanupAge, 24h); }},
  };
  // Warnings are cleared per case, so each case is compared only with its own.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    warnings_->messages.clear();
    auto cfg = LoadDefault(Write("config.yaml", c.yaml));
    ASSERT_TRUE(cfg) << cfg.error().message();
    c.check(*cfg);
    EXPECT_EQ(warnings_->messages, c.warnings);
  }
}

TEST_F(LoadDefaultTest, EnvFileMerge) {
  // A and C come from the file, A and B from envs; the merged map keeps the file's A, so the env
  // file wins on a shared key.
  std::string env = Write("jobs.env", "A=from-file\nC=3\n");
  auto cfg = LoadDefault(
      Write("config.yaml", "runner:\n  env_file: " + env + "\n  envs:\n    A: from-config\n    B: 2\n"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Runner.Envs,
            (std::map<std::string, std::string>{{"A", "from-file"}, {"B", "2"}, {"C", "3"}}));

  // A missing file and a directory are ignored.
  for (std::string path : {(dir_ / "missing.env").string(), dir_.string()}) {
    auto c2 = LoadDefault(Write("config.yaml", "runner:\n  env_file: " + path + "\n"));
    ASSERT_TRUE(c2) << c2.error().message();
    EXPECT_TRUE(c2->Runner.Envs.empty());
  }

  // A malformed env file is an error naming it.
  std::string bad = Write("bad.env", "NOT A LINE\n");
  auto c3 = LoadDefault(Write("config.yaml", "runner:\n  env_file: " + bad + "\n"));
  ASSERT_FALSE(c3);
  // rfind from position 0 checks only for a prefix: the message must begin with the env file's
  // quoted path.
  EXPECT_EQ(c3.error().message().rfind("read env file \"" + bad + "\": ", 0), 0u)
      << c3.error().message();
}

// Each case must fail with a message starting with prefix and containing contains. The type-error
// cases carry the line number, the full dotted key, and both the expected kind and what was found.
TEST_F(LoadDefaultTest, Errors) {
  struct Case {
    std::string name, yaml, prefix, contains;
  } cases[] = {
      {"external server without a secret", "cache:\n  external_server: http://cache:8088/\n",
       "cache.external_server is set but cache.external_secret is empty; configure the same "
       "external_secret on this runner and the tarvo-runner cache-server",
       ""},
      {"syntax error names the file and line", "runner:\n  capacity: [1\n", "parse config file \"",
       "settings.yaml: yaml: line 3: column 1: "},
      {"type error names the key and both kinds", "runner:\n  capacity: lots\n",
       "parse config file \"",
       "\": line 2: runner.capacity: expected an integer from -2147483648 to 2147483647, got the "
       "text \"lots\""},
      {"port out of range", "cache:\n  port: 70000\n", "parse config file \"",
       "\": line 2: cache.port: expected an integer from 0 to 65535, got the integer 70000"},
      {"bad duration", "runner:\n  timeout: soon\n", "parse config file \"",
       "\": line 2: runner.timeout: \"soon\" is not a duration; write a number with a unit"},
      {"bare number is not a duration", "runner:\n  fetch_interval: 5\n", "parse config file \"",
       "\": line 2: runner.fetch_interval: 5 has no unit; write a duration with its unit such as "
       "\"5s\", \"5m\" or \"5h\""},
      {"quoted bare number", "runner:\n  timeout: \"30\"\n", "parse config file \"",
       "line 2: runner.timeout: 30 has no unit"},
      {"bare fraction", "container:\n  docker_timeout: 1.5\n", "parse config file \"",
       "line 2: container.docker_timeout: 1.5 has no unit"},
      {"negative bare number", "runner:\n  workdir_cleanup_age: -1\n", "parse config file \"",
       "line 2: runner.workdir_cleanup_age: -1 has no unit"},
      {"duration of the wrong kind", "runner:\n  fetch_timeout: [5s]\n", "parse config file \"",
       "line 2: runner.fetch_timeout: expected a duration such as \"5s\", \"10m\" or \"3h\", "
       "got a list"},
      {"wrong section kind", "runner: [1, 2]\n", "parse config file \"",
       "line 1: runner: expected a mapping, got a list"},
      {"nested section", "container:\n  network_create_options:\n    enable_ipv6: maybe\n",
       "parse config file \"",
       "line 3: container.network_create_options.enable_ipv6: expected true or false, got the "
       "text \"maybe\""},
      {"list of texts", "runner:\n  labels: {a: 1}\n", "parse config file \"",
       "line 2: runner.labels: expected a list of texts, got a mapping"},
      {"every problem is listed", "runner:\n  capacity: x\n  timeout: 7\n", "parse config file \"",
       "\": invalid settings:\n  line 2: runner.capacity: expected an integer from -2147483648 to "
       "2147483647, got the text \"x\"\n  line 3: runner.timeout: 7 has no unit"},
  };
  // The file name settings.yaml is what the syntax-error case expects in its message. The last
  // case checks that every problem is gathered under one invalid settings heading, one per line.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadDefault(Write("settings.yaml", c.yaml));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message().rfind(c.prefix, 0), 0u) << cfg.error().message();
    EXPECT_NE(cfg.error().message().find(c.contains), std::string::npos) << cfg.error().message();
    // Our own words only: no decoder, package or type names of another language.
    for (std::string_view foreign : {"unmarshal", "Go ", "config.", "time.", "time:", "!!"}) {
      EXPECT_EQ(cfg.error().message().find(foreign), std::string::npos) << cfg.error().message();
    }
  }
  // Zero needs no unit, written bare or as a text.
  auto zero = LoadDefault(Write("config.yaml",
                                "runner:\n  shutdown_timeout: 0\n  fetch_interval: \"0\"\n"
                                "  idle_cleanup_interval: 0\ncontainer:\n  docker_timeout: 0.0\n"));
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(zero->Runner.ShutdownTimeout, 0s);
  // fetch_interval written as "0" loads without error but ends at the 2s default, unlike the other
  // zero durations, which stay 0s.
  EXPECT_EQ(zero->Runner.FetchInterval, 2s);
  EXPECT_EQ(zero->Runner.IdleCleanupInterval, 0s);
  EXPECT_EQ(zero->Container.DockerTimeout, 0s);
  auto missing = LoadDefault((dir_ / "nope.yaml").string());
  ASSERT_FALSE(missing);
  // A missing file gives an open error that quotes the path and then repeats it in the underlying
  // no-such-file message.
  EXPECT_EQ(missing.error().message(), "open config file \"" + (dir_ / "nope.yaml").string() +
                                           "\": open " + (dir_ / "nope.yaml").string() +
                                           ": no such file or directory");
  // A directory is refused at open time as well, before any parsing.
  auto dir = LoadDefault(dir_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message().rfind("open config file", 0), 0u) << dir.error().message();
}

TEST_F(LoadDefaultTest, ExampleLoadsToTheValuesItDocuments) {
  ::setenv("HOME", "/home/runner", 1);
  // Loading the built-in Example must give the values its text documents, with HOME fixed as in
  // the defaults test.
  auto cfg = LoadDefault(Write("config.yaml", std::string(Example)));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Log.Level, "info");
  EXPECT_EQ(cfg->Runner.File, ".runner");
  EXPECT_EQ(cfg->Runner.Capacity, 1);
  EXPECT_EQ(cfg->Runner.Envs.size(), 2u);
  EXPECT_EQ(cfg->Runner.Envs.at("A_TEST_ENV_NAME_1"), "a_test_env_value_1");
  EXPECT_EQ(cfg->Runner.EnvFile, ".env");
  EXPECT_EQ(cfg->Runner.Timeout, 3h);
  EXPECT_EQ(cfg->Runner.FetchIntervalMax, 5s);
  EXPECT_EQ(cfg->Runner.WorkdirCleanupAge, 24h);
  EXPECT_EQ(cfg->Runner.IdleCleanupInterval, 10min);
  EXPECT_EQ(cfg->Runner.Labels.size(), 3u);
  EXPECT_EQ(cfg->Runner.Labels[0].rfind("ubuntu-latest:docker://", 0), 0u);
  EXPECT_EQ(cfg->Runner.ActionShallowClone, true);
  EXPECT_EQ(cfg->Runner.PostTaskScriptTimeout, 5min);
  EXPECT_EQ(cfg->Cache.Enabled, true);
  EXPECT_EQ(cfg->Container.NetworkCreateOptions->EnableIPv4, true);
  EXPECT_EQ(cfg->Container.NetworkCreateOptions->EnableIPv6, false);
  EXPECT_EQ(cfg->Container.ForcePull, true);
  EXPECT_TRUE(cfg->Container.ValidVolumes.empty());
  EXPECT_EQ(cfg->Metrics.Addr, "127.0.0.1:9101");
  EXPECT_FALSE(cfg->Metrics.Enabled);
  // The example's own key order.
  std::string ex(Example);
  // Each key is searched from just after the previous match at two-space indent, so the keys must
  // appear in this order. workdir_parent appears twice, for the container and host sections, and
  // enabled: true and enabled: false tell the cache section from the metrics one.
  size_t last = 0;
  for (std::string key : {"level:", "file:", "capacity:", "envs:", "env_file:", "timeout:",
                          "shutdown_timeout:", "insecure:", "fetch_timeout:", "fetch_interval:",
                          "fetch_interval_max:", "workdir_cleanup_age:", "idle_cleanup_interval:",
                          "log_report_interval:", "log_report_max_latency:",
                          "log_report_batch_size:", "state_report_interval:",
                          "report_close_timeout:", "github_mirror:", "action_shallow_clone:",
                          "labels:", "allocate_pty:", "post_task_script:",
                          "post_task_script_timeout:", "enabled: true", "dir:", "host:", "port:",
                          "external_server:", "external_secret:", "offline_mode:", "network:",
                          "network_create_options:", "privileged:", "options:",
                          "workdir_parent:", "valid_volumes:", "docker_host:", "force_pull:",
                          "force_rebuild:", "require_docker:", "docker_timeout:", "bind_workdir:",
                          "workdir_parent:", "enabled: false", "addr:"}) {
    size_t at = ex.find("\n  " + key, last);
    ASSERT_NE(at, std::string::npos) << key;
    // Moving last past the newline makes the next search start after this key.
    last = at + 1;
  }
}

TEST(DefinedRunnerConfigKeys, FirstRunnerMappingOnly) {
  // Keys come from the first top-level runner mapping in written order: a key with no value (b) is
  // still listed and the later runner2 is not read. A runner that is not a mapping gives none, and
  // invalid YAML gives a failed result.
  EXPECT_EQ(*definedRunnerConfigKeys(""), std::vector<std::string>{});
  EXPECT_EQ(*definedRunnerConfigKeys("runner:\n  a: 1\n  b:\nrunner2: {c: 1}\n"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*definedRunnerConfigKeys("runner: 5\n"), std::vector<std::string>{});
  EXPECT_FALSE(definedRunnerConfigKeys("runner: [\n"));
}

TEST(Registration, SaveLoadRoundTrip) {
  // The path is named by process id and removed at the end of the test.
  std::string path = (fs::temp_directory_path() / ("tarvo-reg-" + std::to_string(::getpid()))).string();
  Registration reg{.ID = 42,
                   .UUID = "8a4b-uuid",
                   .Name = "runner <one> & co",
                   .Token = "tok",
                   .Address = "https://forge.example/",
                   .Labels = {"ubuntu-latest:docker://img", "self:host"},
                   .Ephemeral = true};
  // SaveRegistration returns an empty Error on success, so ASSERT_FALSE means it saved.
  ASSERT_FALSE(SaveRegistration(path, reg));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, which holds the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "{\n  \"WARNING\": \"" + std::string(kRegistrationWarning) +
                "\",\n  \"id\": 42,\n  \"uuid\": \"8a4b-uuid\",\n  \"name\": \"runner \\u003cone\\u003e "
                "\\u0026 co\",\n  \"token\": \"tok\",\n  \"address\": \"https://forge.example/\",\n "
                " \"labels\": [\n    \"ubuntu-latest:docker://img\",\n    \"self:host\"\n  ],\n  "
                "\"ephemeral\": true\n}\n");
  auto loaded = LoadRegistration(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, reg);
  // The WARNING entry is not read back into Warning, so the loaded registration compares equal to
  // the one saved.
  EXPECT_TRUE(loaded->Warning.empty());

  // A corrupt file is an error, not a crash; values are checked before they are converted.
  struct LoadCase {
    std::string json, error;  // error empty: loads
    // Expected ID for the cases that load.
    int64_t id = 0;
  } loads[] = {
      {"{\"id\": \"x\"", "invalid character in registration file"},
      {"{\"id\": 1, \"extra\": true}", "", 1},
      {"{\"id\": -9223372036854775808}", "", INT64_MIN},
      {"{\"id\": 9223372036854775807}", "", INT64_MAX},
      {"{\"id\": null}", "", 0},
      {"{\"id\": \"x\"}", "id must be a whole number that fits in 64 bits, found a text"},
      {"{\"id\": 1.5}", "id must be a whole number that fits in 64 bits, found the number 1.5"},
      {"{\"id\": 1e30}", "id must be a whole number that fits in 64 bits, found the number"},
      {"{\"id\": 9223372036854775808}",
       "id must be a whole number that fits in 64 bits, found the integer 9223372036854775808"},
      {"{\"token\": 5}", "token must be a text, found the integer 5"},
      {"{\"labels\": [\"a\", 2]}",
       "labels must be a list of texts, found the integer 2 in the list"},
      {"{\"ephemeral\": \"yes\"}", "ephemeral must be true or false, found a text"},
      {"[1]", "must hold an object, found a list"},
  };
  // Truncated JSON fails to parse and unknown keys are ignored. The int64 extremes load exactly
  // while 2^63 is refused, and null gives 0. Fractions, exponents, texts and wrong types are
  // refused with the key and what was found, and a top-level list is refused.
  for (const auto& c : loads) {
    SCOPED_TRACE(c.json);
    // trunc replaces the previous case's content before each load.
    std::ofstream(path, std::ios::trunc) << c.json;
    auto got = LoadRegistration(path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ID, c.id);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    for (std::string_view foreign : {"Go ", "unmarshal", "config.", "json:"}) {
      EXPECT_EQ(got.error().message().find(foreign), std::string::npos) << got.error().message();
    }
  }
  fs::remove(path);
  // Once the file is gone, loading reports kNotFound rather than a parse error.
  EXPECT_EQ(LoadRegistration(path).error().kind(), base::ErrorKind::kNotFound);
}

TEST(Registration, SaveRefusesTextJsonCannotHoldAndKeepsTheOldFile) {
  std::string path =
      (fs::temp_directory_path() / ("tarvo-reg-utf8-" + std::to_string(::getpid()))).string();
  // A valid registration saved first, which every refused save below must leave untouched.
  Registration good{.ID = 7, .UUID = "u", .Name = "n", .Token = "secret-token"};
  ASSERT_FALSE(SaveRegistration(path, good));
  struct Case {
    Registration reg;
    std::string error;
  } cases[] = {
      {{.Name = "host\xff"}, "registration name is not valid UTF-8 text"},
      {{.Token = "sec\xc3"}, "registration token is not valid UTF-8 text"},
      {{.Address = "http://f\xed\xa0\x80/"}, "registration address is not valid UTF-8 text"},
      {{.Labels = {"ok", "\xc0\xaf"}}, "registration labels: a label is not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    // Each case puts bytes that are not valid UTF-8 into one field. The save returns an error
    // naming that field rather than throwing.
    base::Error err = SaveRegistration(path, c.reg);  // must not throw
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
    // Reloading shows the earlier file is intact after the refusal.
    auto kept = LoadRegistration(path);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, good);
  }
  // Valid multi-byte text is written as it is.
  Registration wide = good;
  wide.Name = "r\xc3\xa4nner \xe2\x9c\x93 \xf0\x9f\x9a\x80";
  ASSERT_FALSE(SaveRegistration(path, wide));
  EXPECT_EQ(LoadRegistration(path)->Name, wide.Name);

  // A file that was readable by others loses that before the token is written again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_FALSE(SaveRegistration(path, good));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Saving tightens the mode back to 0600 even though the file already existed as 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove(path);
}

TEST(Registration, SaveReplacesTheFileWhole) {
  // The directory is this test's own, so the entry count below sees only files made here.
  tarvo::testing::TempDir dir("tarvo-reg");
  std::string path = dir / "runner.json";
  Registration old{.ID = 1, .UUID = "u", .Name = "old", .Token = "old-token"};
  ASSERT_FALSE(SaveRegistration(path, old));

  // A write that fails half-way (here: a file size limit, as a full disk would) leaves the old
  // registration as it was and no partial file beside it.
  Registration next = old;
  next.Name = "new";
  {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; ignoring it makes
    // the write fail with an error instead.
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // 64 bytes is less than this registration's JSON, so the write stops part-way.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the signal handler are restored before any ASSERT, so a failed check cannot
    // leave them in force for later tests.
    base::Error err = SaveRegistration(path, next);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    ASSERT_TRUE(err);
    // The error names the registration path.
    EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
  }
  auto kept = LoadRegistration(path);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, old);
  // Exactly one entry, the original file, shows no temporary file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Through a symbolic link the file it points to is replaced, or made when it is not there
  // yet; the link stays.
  std::string link = dir / "link.json";
  fs::create_symlink(path, link);
  ASSERT_FALSE(SaveRegistration(link, next));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(LoadRegistration(path)->Name, "new");
  std::string dangling = dir / "dangling.json";
  // The relative target later.json resolves against the link's directory, so the save creates
  // later.json in dir.
  fs::create_symlink("later.json", dangling);
  ASSERT_FALSE(SaveRegistration(dangling, next));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(LoadRegistration(dir / "later.json")->Name, "new");
}

}  // namespace
}  // namespace tarvo::config
