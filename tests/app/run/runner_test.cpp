// The task runner's wiring on the host: its job environment, the Declare call, cache
// registration with an external cache server and with its own, and the bound work folder.
#include "app/run/runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "jix/artifactcache/handler.h"
#include "pkg/client/http_client.h"
#include "pkg/metrics/metrics.h"
#include "support/fake_forge.h"
#include "support/temp_dir.h"
#include "task_fixture.h"

namespace tarvo::run {
namespace {

// An external cache server's internal endpoints, recording what they receive.
class FakeCacheServer {
 public:
  struct Call {
    std::string path;
    std::string authorization;
    nlohmann::json body;
  };
  explicit FakeCacheServer(int status = 200)
      : server_([this, status](base::http::ServerRequest& req, base::http::ServerResponse& res) {
          auto body = req.ReadAll();
          std::lock_guard lock(mu_);
          calls_.push_back({req.path, req.headers.Get("Authorization"),
                            nlohmann::json::parse(body ? *body : "null", nullptr, false)});
          res.status = status;
        }) {
    EXPECT_FALSE(server_.Start());
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  base::http::Server server_;
};

using RunnerTest = TaskFixture;

// The forge client with faults a forge cannot cause: it throws from Address (which the
// runner reads while it prepares the job) or from the final state report. It can also run a
// callback once the forge has accepted the final state.
class ThrowingClient : public client::Client {
 public:
  explicit ThrowingClient(client::Client& inner) : inner_(inner) {}
  std::atomic<bool> throwFromAddress{false};
  std::atomic<bool> throwFromFinalState{false};
  std::function<void()> afterFinalState;

  const std::string& Address() const override {
    if (throwFromAddress) throw std::runtime_error("address lost");
    return inner_.Address();
  }
  base::Result<client::Response<runner::v1::DeclareResponse>> Declare(
      const base::Context& ctx, const client::Request<runner::v1::DeclareRequest>& req) override {
    return inner_.Declare(ctx, req);
  }
  base::Result<client::Response<runner::v1::FetchTaskResponse>> FetchTask(
      const base::Context& ctx, const client::Request<runner::v1::FetchTaskRequest>& req) override {
    return inner_.FetchTask(ctx, req);
  }
  bool Insecure() const override { return inner_.Insecure(); }
  base::Result<client::Response<ping::v1::PingResponse>> Ping(
      const base::Context& ctx, const client::Request<ping::v1::PingRequest>& req) override {
    return inner_.Ping(ctx, req);
  }
  base::Result<client::Response<runner::v1::RegisterResponse>> Register(
      const base::Context& ctx, const client::Request<runner::v1::RegisterRequest>& req) override {
    return inner_.Register(ctx, req);
  }
  base::Result<client::Response<runner::v1::UpdateLogResponse>> UpdateLog(
      const base::Context& ctx, const client::Request<runner::v1::UpdateLogRequest>& req) override {
    return inner_.UpdateLog(ctx, req);
  }
  base::Result<client::Response<runner::v1::UpdateTaskResponse>> UpdateTask(
      const base::Context& ctx,
      const client::Request<runner::v1::UpdateTaskRequest>& req) override {
    bool final_state = req.msg.state().result() != runner::v1::RESULT_UNSPECIFIED;
    if (throwFromFinalState && final_state) throw std::runtime_error("final state lost");
    auto resp = inner_.UpdateTask(ctx, req);
    if (resp && final_state && afterFinalState) afterFinalState();
    return resp;
  }

 private:
  client::Client& inner_;
};

TEST_F(RunnerTest, JobEnvironment) {
  cfg_.Runner.Envs = {{"MINE", "1"}, {"ACTIONS_RUNTIME_URL", "configured"}};
  struct Case {
    std::optional<bool> enabled;
    std::string external;
    std::optional<std::string> cache_url;  // nullopt: absent; "" = the local server's
  } cases[] = {
      {std::nullopt, "http://cache.example:9/", "http://cache.example:9/"},
      {false, "http://cache.example:9/", std::nullopt},
      {true, "", ""},
  };
  for (const Case& c : cases) {
    cfg_.Cache.Enabled = c.enabled;
    cfg_.Cache.ExternalServer = c.external;
    Runner runner(cfg_, reg_, *client_);
    const auto& env = runner.envs();
    EXPECT_EQ(env.at("MINE"), "1");
    EXPECT_EQ(env.at("ACTIONS_RUNTIME_URL"), forge_->Address() + "/api/actions_pipeline/");
    EXPECT_EQ(env.at("ACTIONS_RESULTS_URL"), forge_->Address());
    EXPECT_EQ(env.at("GIT_ACTIONS"), "true");
    EXPECT_TRUE(env.contains("GIT_ACTIONS_RUNNER_VERSION"));
    if (!c.cache_url) {
      EXPECT_FALSE(env.contains("ACTIONS_CACHE_URL"));
    } else if (c.cache_url->empty()) {
      ASSERT_TRUE(runner.cacheHandler());
      EXPECT_EQ(env.at("ACTIONS_CACHE_URL"), runner.cacheHandler()->ExternalURL() + "/");
    } else {
      EXPECT_FALSE(runner.cacheHandler());
      EXPECT_EQ(env.at("ACTIONS_CACHE_URL"), *c.cache_url);
    }
  }
}

TEST_F(RunnerTest, DeclareKeepsTheForgesCapabilities) {
  cfg_.Cache.Enabled = false;
  Runner runner(cfg_, reg_, *client_);
  forge_->SetCapabilities("  cancelling, summaries \t");
  auto resp = runner.Declare(base::Background(), {"linux"});
  ASSERT_TRUE(resp) << resp.error().message();
  runner.SetCapabilitiesFromDeclare(&*resp);
  EXPECT_EQ(runner.capabilities(), "cancelling, summaries");
  runner.SetCapabilitiesFromDeclare(nullptr);
  EXPECT_EQ(runner.capabilities(), "cancelling, summaries");
  auto declared = forge_->Requests("Declare").back().Decode<runner::v1::DeclareRequest>();
  EXPECT_EQ(std::vector<std::string>(declared.labels().begin(), declared.labels().end()),
            std::vector<std::string>{"linux"});
  EXPECT_EQ(
      std::vector<std::string>(declared.capabilities().begin(), declared.capabilities().end()),
      std::vector<std::string>{"cancelling"});
}

TEST_F(RunnerTest, ExternalCacheRegistrationAndRevocation) {
  struct Case {
    int status;
    bool forge_issued;  // tarvo_runtime_token set, else the GIT_TOKEN fall-back
    bool revoked;
  } cases[] = {
      {200, true, true},
      {200, false, true},
      {500, false, true},  // the registration may have landed; the secret is the job's alone
      {409, true, false},  // live for another repository: revoking would end the other job's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << (c.forge_issued ? " forge" : " fall-back"));
    FakeCacheServer cache(c.status);
    cfg_.Cache.ExternalServer = cache.URL();
    cfg_.Cache.ExternalSecret = "internal-secret";
    Runner runner(cfg_, reg_, *client_);
    runner::v1::Task task;
    task.set_id(TaskID(c.status + (c.forge_issued ? 1 : 2)));
    task.set_workflow_payload(HostJob("echo \"url $ACTIONS_CACHE_URL\""));
    SetContext(task, "repository", "owner/repo");
    (*task.mutable_secrets())["GIT_TOKEN"] = "shared-token";
    if (c.forge_issued) SetContext(task, "tarvo_runtime_token", "job-token");
    task = Assign(std::move(task));
    EXPECT_FALSE(runner.Run(base::Background(), task));
    auto calls = cache.Calls();
    ASSERT_EQ(calls.size(), c.revoked ? 2u : 1u);
    std::string base_url = cache.URL().substr(0, cache.URL().size() - 1);
    EXPECT_EQ(calls[0].path, "/_internal/register");
    EXPECT_EQ(calls[0].authorization, "Bearer internal-secret");
    ASSERT_TRUE(calls[0].body.is_object());
    EXPECT_EQ(calls[0].body["repo"], "owner/repo");
    std::string credential = calls[0].body.value("token", "");
    std::string lines = Lines(task.id());
    if (c.forge_issued) {
      EXPECT_EQ(credential, "job-token");
      EXPECT_NE(lines.find("url " + cache.URL() + "\n"), std::string::npos) << lines;
    } else {
      // The shared token is never registered: a secret of the job's own is, and the job's
      // cache URL carries it (masked in the log).
      EXPECT_EQ(credential.size(), 64u);
      EXPECT_EQ(credential.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(lines.find(credential), std::string::npos) << lines;
      EXPECT_NE(lines.find("url " + base_url + "/_job/***/\n"), std::string::npos) << lines;
    }
    if (c.revoked) {
      EXPECT_EQ(calls[1].path, "/_internal/revoke");
      EXPECT_EQ(calls[1].body, (nlohmann::json{{"token", credential}}));
    }
    EXPECT_EQ(forge_->LastTaskState(task.id()).result(), runner::v1::RESULT_SUCCESS) << lines;
    bool warned = lines.find(base::Sprintf("::warning::cache external_server register failed "
                                           "(%s): status %d",
                                           base_url, c.status)) != std::string::npos;
    EXPECT_EQ(warned, c.status != 200) << lines;
  }
}

// Two repositories whose jobs fall back to the same token, running at once: each job speaks
// the cache protocol (curl) through its own ACTIONS_CACHE_URL and sees only its repository's
// entries. Alice's job saves an entry and holds until released; Mallory's job runs meanwhile.
class SharedTokenTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    client_script_ = dir_.path() + "/cache.sh";
    std::ofstream(client_script_) << R"sh(set -e
# cache.sh save KEY DATA | cache.sh find KEY (prints the entry's data, or "miss")
u="$ACTIONS_CACHE_URL"
auth="Authorization: Bearer $ACTIONS_RUNTIME_TOKEN"
json='Content-Type: application/json'
case "$1" in
save)
  id=$(curl -sSf -H "$auth" -H "$json" -d "{\"key\":\"$2\",\"version\":\"v\"}" "${u}_apis/artifactcache/caches" | sed 's/.*"cacheId":\([0-9]*\).*/\1/')
  printf %s "$3" | curl -sSf -X PATCH -H "$auth" -H "Content-Range: bytes 0-$((${#3}-1))/*" -H 'Content-Type: application/octet-stream' --data-binary @- "${u}_apis/artifactcache/caches/$id" >/dev/null
  curl -sSf -H "$auth" -H "$json" -d "{\"size\":${#3}}" "${u}_apis/artifactcache/caches/$id" >/dev/null
  ;;
find)
  out=$(curl -sSf -w '\n%{http_code}' -H "$auth" "${u}_apis/artifactcache/cache?keys=$2&version=v")
  if [ "$(printf '%s\n' "$out" | tail -n 1)" = 204 ]; then echo miss; exit 0; fi
  loc=$(printf '%s\n' "$out" | head -n 1 | sed 's/.*"archiveLocation":"\([^"]*\)".*/\1/')
  curl -sSf "$loc"; echo
  ;;
esac
)sh";
    gate_ = dir_.path() + "/gate";
  }

  // A job whose steps are the given scripts, on the host.
  static std::string Steps(const std::vector<std::string>& scripts) {
    std::string payload = "on: push\njobs:\n  build:\n    runs-on: linux\n    steps:\n";
    for (const std::string& script : scripts)
      payload += "      - run: |\n          " + script + "\n";
    return payload;
  }
  std::string Cache(const std::string& args) { return "sh '" + client_script_ + "' " + args; }
  // The job writes its ACTIONS_CACHE_URL where the test can read it.
  std::string SaveURL(const std::string& name) {
    return "echo \"$ACTIONS_CACHE_URL\" > '" + dir_.path() + "/" + name + "'";
  }
  std::string URLOf(const std::string& name) {
    std::ifstream in(dir_.path() + "/" + name);
    std::string url;
    std::getline(in, url);
    return url;
  }

  runner::v1::Task Alice(int n) {
    return Assign(n,
                  Steps({Cache("save deps from-alice") + " && " + SaveURL("alice-url"),
                         "while [ ! -f '" + gate_ + "' ]; do sleep 0.05; done",
                         "test \"$(" + Cache("find deps") + ")\" = from-alice"}),
                  "alice/app", "shared-token");
  }
  runner::v1::Task Mallory(int n) {
    return Assign(
        n,
        Steps({"test \"$(" + Cache("find deps") + ")\" = miss", Cache("save deps from-mallory"),
               "test \"$(" + Cache("find deps") + ")\" = from-mallory", SaveURL("mallory-url")}),
        "mallory/app", "shared-token");
  }

  // The status of a find for "deps" at `base` ("…/" of a cache URL) with `bearer`.
  static int Find(const std::string& base, const std::string& bearer = "") {
    base::http::Request req;
    req.url = base + "_apis/artifactcache/cache?keys=deps&version=v";
    if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
    auto resp = base::http::Client().Do(base::Background(), req);
    return resp ? resp->status : -1;
  }

  // Runs Alice's job on `alice_runner` and Mallory's on `mallory_runner` while Alice's
  // holds; `plain` is the cache's URL for bearer tokens ("…/").
  void RunBoth(Runner& alice_runner, Runner& mallory_runner, const std::string& plain, int n) {
    runner::v1::Task alice = Alice(n);
    std::jthread worker([&] { EXPECT_FALSE(alice_runner.Run(base::Background(), alice)); });
    ASSERT_TRUE(forge_->WaitFor([&] { return !URLOf("alice-url").empty(); }, 60s));
    std::string alice_url = URLOf("alice-url");
    EXPECT_TRUE(alice_url.starts_with(plain + "_job/")) << alice_url;
    EXPECT_EQ(Find(alice_url), 200);

    runner::v1::Task mallory = Mallory(n + 1);
    EXPECT_FALSE(mallory_runner.Run(base::Background(), mallory));
    EXPECT_EQ(forge_->LastTaskState(mallory.id()).result(), runner::v1::RESULT_SUCCESS)
        << Lines(mallory.id());
    std::string mallory_url = URLOf("mallory-url");
    EXPECT_TRUE(mallory_url.starts_with(plain + "_job/")) << mallory_url;
    EXPECT_NE(mallory_url, alice_url);
    // Mallory's job has ended: its secret is dead. The shared token was never a credential.
    EXPECT_EQ(Find(mallory_url), 401);
    EXPECT_EQ(Find(plain, "shared-token"), 401);
    EXPECT_EQ(Find(alice_url), 200);

    std::ofstream(gate_) << "open";
    worker.join();
    EXPECT_EQ(forge_->LastTaskState(alice.id()).result(), runner::v1::RESULT_SUCCESS)
        << Lines(alice.id());
    EXPECT_EQ(Find(alice_url), 401);
    for (const auto& [task, url] :
         {std::pair{alice.id(), alice_url}, {mallory.id(), mallory_url}}) {
      std::string lines = Lines(task);
      EXPECT_EQ(lines.find("::warning::"), std::string::npos) << lines;
      std::string secret = url.substr(url.find("/_job/") + 6, 64);
      EXPECT_EQ(lines.find(secret), std::string::npos) << lines;
    }
  }

  std::string client_script_;
  std::string gate_;
};

TEST_F(SharedTokenTest, OneRunnerKeepsEachRepositoryToItsOwnEntries) {
  Runner runner(cfg_, reg_, *client_);
  ASSERT_TRUE(runner.cacheHandler());
  RunBoth(runner, runner, runner.cacheHandler()->ExternalURL() + "/", 1);
}

TEST_F(SharedTokenTest, RunnersSharingACacheServerKeepEachRepositoryToItsOwnEntries) {
  auto server = jix::artifactcache::StartHandler(dir_.path() + "/shared-cache", "127.0.0.1", 0,
                                                 "internal-secret", std::nullopt);
  ASSERT_TRUE(server) << server.error().message();
  std::shared_ptr<jix::artifactcache::Handler> cache = *server;
  cfg_.Cache.ExternalServer = cache->ExternalURL() + "/";
  cfg_.Cache.ExternalSecret = "internal-secret";
  Runner alice_runner(cfg_, reg_, *client_);
  Runner mallory_runner(cfg_, reg_, *client_);
  RunBoth(alice_runner, mallory_runner, cache->ExternalURL() + "/", 10);
  EXPECT_FALSE(jix::artifactcache::Close(cache));
}

// A forge-issued token stays the job's bearer token. Should the forge hand the same one to a
// running job of another repository, the second job gets no cache access rather than the
// first one's entries.
TEST_F(RunnerTest, AForgeIssuedTokenLiveForAnotherRepositoryIsRefused) {
  Runner runner(cfg_, reg_, *client_);
  ASSERT_TRUE(runner.cacheHandler());
  std::string gate = dir_.path() + "/gate";
  auto task = [&](int n, const std::string& script, const std::string& repo) {
    runner::v1::Task t;
    t.set_id(TaskID(n));
    t.set_workflow_payload(HostJob(script));
    SetContext(t, "repository", repo);
    SetContext(t, "tarvo_runtime_token", "forge-token");
    return Assign(std::move(t));
  };
  runner::v1::Task first =
      task(30, "while [ ! -f '" + gate + "' ]; do sleep 0.05; done", "alice/app");
  std::jthread worker([&] { EXPECT_FALSE(runner.Run(base::Background(), first)); });
  ASSERT_TRUE(forge_->WaitFor(
      [&] {
        runner::v1::TaskState state = forge_->LastTaskState(first.id());
        return state.steps_size() > 0 && state.steps(0).has_started_at();
      },
      30s));
  runner::v1::Task other = task(31, "echo other", "mallory/app");
  EXPECT_FALSE(runner.Run(base::Background(), other));
  EXPECT_NE(Lines(other.id())
                .find("::warning::the job's token is in use by a job of another "
                      "repository"),
            std::string::npos)
      << Lines(other.id());
  std::ofstream(gate) << "open";
  worker.join();
  EXPECT_EQ(Lines(first.id()).find("::warning::"), std::string::npos) << Lines(first.id());
}

TEST_F(RunnerTest, TheBoundTaskFolderIsRemoved) {
  cfg_.Cache.Enabled = false;
  cfg_.Container.BindWorkdir = true;
  cfg_.Container.WorkdirParent = dir_.path() + "/ws";
  Runner runner(cfg_, reg_, *client_);
  runner::v1::Task task = Assign(4, HostJob("echo hi"), "owner/repo", "t");
  std::string root = dir_.path() + "/ws/" + std::to_string(task.id());
  std::filesystem::create_directories(root + "/owner/repo");
  std::ofstream(root + "/owner/repo/left.txt") << "x";
  EXPECT_FALSE(runner.Run(base::Background(), task));
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/ws"));
}

TEST_F(RunnerTest, ValuesMaskedDuringTheJobNeverReachTheForge) {
  cfg_.Cache.Enabled = false;
  Runner runner(cfg_, reg_, *client_);
  // The value is put together at run time, so the step's script never shows it. The workflow
  // also names an output too long to keep whose name holds the value: the reporter writes
  // that refusal itself, after the job, from what the job registered.
  std::string long_key = std::string(300, 'k') + "s3cr3t-value";
  std::string payload =
      "on: push\njobs:\n  build:\n    runs-on: linux\n    outputs:\n      " + long_key +
      ": x\n    steps:\n      - run: |\n          v=s3cr3t; v=\"$v-value\"\n"
      "          echo \"::add-mask::$v\"\n          echo \"$v\"\n          echo \"x $v y\"\n";
  runner::v1::Task task = Assign(5, payload, "owner/repo", "t");
  EXPECT_FALSE(runner.Run(base::Background(), task));
  std::string lines = Lines(task.id());
  EXPECT_EQ(forge_->LastTaskState(task.id()).result(), runner::v1::RESULT_SUCCESS) << lines;
  EXPECT_EQ(lines.find("s3cr3t-value"), std::string::npos) << lines;
  EXPECT_NE(lines.find("x *** y"), std::string::npos) << lines;
  EXPECT_NE(
      lines.find("ignore output because the key is too long: \"" + std::string(300, 'k') + "***\""),
      std::string::npos)
      << lines;
}

TEST_F(RunnerTest, RunningCountFollowsEveryWayARunEnds) {
  cfg_.Cache.Enabled = false;
  ThrowingClient client(*client_);
  Runner runner(cfg_, reg_, client);
  auto failures = [] { return metrics::JobTotal().WithLabelValues({"failure"}).Value(); };

  // A running task counts once; the same task delivered again is refused and changes nothing.
  std::string gate = dir_.path() + "/gate";
  runner::v1::Task first =
      Assign(6, HostJob("while [ ! -f '" + gate + "' ]; do sleep 0.05; done"), "owner/repo", "t");
  std::jthread worker([&] { EXPECT_FALSE(runner.Run(base::Background(), first)); });
  ASSERT_TRUE(forge_->WaitFor([&] { return runner.RunningCount() == 1; }, 30s));
  EXPECT_EQ(runner.Run(base::Background(), first).message(),
            base::Sprintf("task %d is already running", first.id()));
  EXPECT_EQ(runner.RunningCount(), 1);
  std::ofstream(gate) << "open";
  worker.join();
  EXPECT_EQ(runner.RunningCount(), 0);
  EXPECT_EQ(forge_->LastTaskState(first.id()).result(), runner::v1::RESULT_SUCCESS);

  // A failed job.
  double before = failures();
  runner::v1::Task failed = Assign(7, HostJob("exit 1"), "owner/repo", "t");
  EXPECT_FALSE(runner.Run(base::Background(), failed));
  EXPECT_EQ(runner.RunningCount(), 0);
  EXPECT_EQ(forge_->LastTaskState(failed.id()).result(), runner::v1::RESULT_FAILURE);
  EXPECT_EQ(failures(), before + 1);

  // A task whose preparation throws ends failed with the panic as its last row.
  runner::v1::Task panicked = Assign(8, HostJob("echo hi"), "owner/repo", "t");
  client.throwFromAddress = true;
  EXPECT_FALSE(runner.Run(base::Background(), panicked));
  client.throwFromAddress = false;
  EXPECT_EQ(runner.RunningCount(), 0);
  EXPECT_EQ(forge_->LastTaskState(panicked.id()).result(), runner::v1::RESULT_FAILURE);
  ASSERT_FALSE(forge_->LogLines(panicked.id()).empty());
  EXPECT_EQ(forge_->LogLines(panicked.id()).back(), "panic: address lost");

  // A throw past the task's own recovery (from its final report) still frees the count and
  // the task id.
  runner::v1::Task lost = Assign(9, HostJob("echo hi"), "owner/repo", "t");
  client.throwFromFinalState = true;
  bool thrown = false;
  try {
    (void)runner.Run(base::Background(), lost);
  } catch (const std::exception&) {
    thrown = true;
  }
  client.throwFromFinalState = false;
  EXPECT_TRUE(thrown);
  EXPECT_EQ(runner.RunningCount(), 0);
  EXPECT_FALSE(runner.Run(base::Background(), lost));
}

// A shutdown that cancels the jobs just after the forge accepted a task's final state (the
// task only winds down) cancelled no job; one that cancels them during the job did.
TEST_F(RunnerTest, TheJobCountsAsCancelledOnlyBeforeItsFinalReport) {
  cfg_.Cache.Enabled = false;
  ThrowingClient client(*client_);
  Runner runner(cfg_, reg_, client);
  struct Case {
    std::string name;
    std::string script;
    bool cancel_during_job;
  } cases[] = {
      {"after the final state", "echo done", false},
      {"during the job", "echo started; sleep 300", true},
  };
  int n = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [jobs, cancel_jobs] = base::WithCancel(base::Background());
    auto progress = std::make_shared<poll::TaskProgress>(jobs);
    client.afterFinalState = [cancel = cancel_jobs] { cancel(); };
    runner::v1::Task task = Assign(++n, HostJob(c.script), "owner/repo", "t");
    std::jthread canceller;
    if (c.cancel_during_job) {
      canceller = std::jthread([&, cancel = cancel_jobs] {
        if (forge_->WaitFor([&] { return Lines(task.id()).find("started") != std::string::npos; },
                            30s)) {
          cancel();
        }
      });
    }
    EXPECT_FALSE(runner.Run(poll::TaskProgress::With(jobs, progress), task));
    canceller = {};
    EXPECT_TRUE(jobs.Done());
    EXPECT_EQ(progress->CancelledWhileRunning(), c.cancel_during_job);
    EXPECT_EQ(forge_->LastTaskState(task.id()).result(),
              c.cancel_during_job ? runner::v1::RESULT_CANCELLED : runner::v1::RESULT_SUCCESS);
  }
}

TEST(RunWithRecoverTest, ThrownExceptionsBecomePanicErrors) {
  EXPECT_FALSE(runWithRecover([] { return base::Error(); }));
  EXPECT_EQ(runWithRecover([] { return base::Error::New("plain"); }).message(), "plain");
  EXPECT_EQ(runWithRecover([]() -> base::Error { throw std::runtime_error("boom"); }).message(),
            "panic: boom");
  EXPECT_EQ(runWithRecover([]() -> base::Error { throw 7; }).message(), "panic: unknown exception");
}

}  // namespace
}  // namespace tarvo::run
