// The built binary registered with the fake forge and run as a daemon, with host jobs: the
// whole road of a task, capacity, shutdown on SIGTERM, once mode and ephemeral runners, the
// job's access to the cache server, and a forge that goes away and comes back.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>

#include "base/http_client.h"
#include "e2e/daemon_support.h"
#include "pkg/config/config.h"

namespace tarvo::e2e {
namespace {

namespace v1 = runner::v1;
namespace fs = std::filesystem;

// True while a process with this id exists.
bool ProcessExists(const std::string& pid_file) {
  std::string text = testing::ReadFile(pid_file);
  if (text.empty()) return false;
  pid_t pid = std::stoi(text);
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Waits until every path exists.
bool WaitForFiles(DaemonHarness& h, const std::vector<std::string>& rels) {
  return h.forge().WaitFor(
      [&] {
        for (const auto& r : rels) {
          if (!fs::exists(h.Path(r))) return false;
        }
        return true;
      },
      kPatience);
}

TEST(Daemon, RegistersThenRunsHostTasksToTheirEnd) {
  DaemonHarness h;
  h.WriteConfig({});
  h.Register("linux:host");
  auto reg = config::LoadRegistration(h.RegistrationPath());
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->Labels, std::vector<std::string>{"linux:host"});

  auto d = h.StartDaemon();
  ASSERT_TRUE(
      h.forge().WaitFor([&] { return !h.forge().Requests("FetchTask").empty(); }, kPatience))
      << d->Log();
  auto declares = h.forge().Requests("Declare");
  ASSERT_EQ(declares.size(), 1u) << d->Log();
  auto declared = declares[0].Decode<v1::DeclareRequest>();
  EXPECT_EQ(std::vector<std::string>(declared.labels().begin(), declared.labels().end()),
            std::vector<std::string>{"linux"});
  // The daemon's output reaches the test through a pipe, possibly after its first fetch.
  EXPECT_TRUE(h.forge().WaitFor(
      [&] {
        return d->Log().find("msg=\"runner: e2e-runner, with version: ") != std::string::npos;
      },
      kPatience))
      << d->Log();

  int64_t road = h.Queue(1, RoadPayload("linux"), true);
  int64_t two = h.Queue(2, kTwoJobsPayload);
  ASSERT_TRUE(h.WaitForEnd(road)) << d->Log();
  ASSERT_TRUE(h.WaitForEnd(two)) << d->Log();
  ExpectRoadJob(h, road);
  ExpectTwoJobsRefused(h, two);

  // Every fetch carried the runner's identity.
  auto runner = h.forge().RunnerByUUID(reg->UUID);
  ASSERT_TRUE(runner);
  for (const auto& r : h.forge().Requests("FetchTask")) {
    EXPECT_EQ(r.headers.Get("X-Runner-Uuid"), reg->UUID);
  }

  // An interrupt ends the daemon like SIGTERM.
  d->Signal(SIGINT);
  ExpectCleanExit(*d);
  EXPECT_NE(d->Log().find("runner: e2e-runner shutdown initiated, waiting 0s for running jobs "
                          "to complete before shutting down"),
            std::string::npos)
      << d->Log();
  EXPECT_EQ(d->Log().find(kSecretValue), std::string::npos);
  EXPECT_EQ(d->Log().find(runner->token), std::string::npos);
  EXPECT_EQ(h.LeftoverWorkDirs(), std::vector<std::string>{});
}

TEST(Daemon, CapacityBoundsTheTasksRunAtOnce) {
  DaemonHarness h;
  h.WriteConfig({.capacity = 3});
  h.Register("linux:host");
  auto d = h.StartDaemon();
  std::vector<int64_t> ids;
  for (int n = 1; n <= 6; n++) ids.push_back(h.Queue(n, HoldingPayload("linux", h.dir(), n, "go")));

  // Three jobs hold; the other three stay queued while they do.
  ASSERT_TRUE(h.forge().WaitFor(
      [&] {
        int started = 0;
        for (int n = 1; n <= 6; n++) started += fs::exists(h.Path("started-" + std::to_string(n)));
        return started == 3;
      },
      kPatience))
      << d->Log();
  EXPECT_EQ(h.forge().PendingTasks(), 3u);
  EXPECT_EQ(h.forge().TasksInFlight(), 3);

  h.Touch("go");
  for (int64_t id : ids) {
    ASSERT_TRUE(h.WaitForEnd(id)) << d->Log();
    EXPECT_EQ(h.forge().LastTaskState(id).result(), v1::RESULT_SUCCESS) << h.LogText(id);
  }
  EXPECT_EQ(h.forge().PendingTasks(), 0u);
  EXPECT_EQ(h.forge().MaxTasksInFlight(), 3);
  d->Signal(SIGTERM);
  ExpectCleanExit(*d);
}

// SIGTERM while a host job holds: a shutdown_timeout long enough lets it finish.
TEST(Daemon, SigtermWaitsForARunningJobWithinShutdownTimeout) {
  DaemonHarness h;
  h.WriteConfig({.shutdown_timeout = "2m"});
  h.Register("linux:host");
  auto d = h.StartDaemon();
  int64_t id = h.Queue(1, HoldingPayload("linux", h.dir(), 1, "go"));
  ASSERT_TRUE(WaitForFiles(h, {"started-1"})) << d->Log();

  d->Signal(SIGTERM);
  ASSERT_TRUE(d->WaitForLog("shutdown initiated, waiting 2m0s for running jobs")) << d->Log();
  EXPECT_TRUE(d->Running());
  h.Touch("go");
  ExpectCleanExit(*d);
  ASSERT_TRUE(h.WaitForEnd(id));
  EXPECT_EQ(h.forge().LastTaskState(id).result(), v1::RESULT_SUCCESS) << h.LogText(id);
  EXPECT_NE(h.LogText(id).find("\njob 1 released\n"), std::string::npos) << h.LogText(id);
  EXPECT_EQ(d->Log().find("cancelled in progress jobs"), std::string::npos) << d->Log();
  EXPECT_EQ(h.LeftoverWorkDirs(), std::vector<std::string>{});
}

// SIGTERM with the default shutdown_timeout of 0: the job is cancelled at once, reported
// cancelled, its processes are gone, and the daemon still exits 0.
TEST(Daemon, SigtermCancelsARunningJobByDefault) {
  DaemonHarness h;
  h.WriteConfig({});
  h.Register("linux:host");
  auto d = h.StartDaemon();
  int64_t id = h.Queue(1, HoldingPayload("linux", h.dir(), 1, "never"));
  ASSERT_TRUE(WaitForFiles(h, {"started-1"})) << d->Log();
  ASSERT_TRUE(h.WaitForRow(id, "\njob 1 holds in ")) << d->Log();

  d->Signal(SIGTERM);
  ExpectCleanExit(*d);
  EXPECT_NE(d->Log().find("runner: e2e-runner cancelled in progress jobs during shutdown"),
            std::string::npos)
      << d->Log();
  ASSERT_TRUE(h.WaitForEnd(id)) << "the final report was not sent before the exit";
  v1::TaskState state = h.forge().LastTaskState(id);
  EXPECT_EQ(state.result(), v1::RESULT_CANCELLED) << h.LogText(id);
  ASSERT_EQ(state.steps_size(), 1);
  // The interrupted step itself ends failed ("this step has been cancelled"), the job
  // cancelled.
  EXPECT_NE(state.steps(0).result(), v1::RESULT_UNSPECIFIED) << h.LogText(id);
  EXPECT_NE(state.steps(0).result(), v1::RESULT_SUCCESS) << h.LogText(id);
  EXPECT_EQ(h.LogText(id).find("\njob 1 released\n"), std::string::npos) << h.LogText(id);
  EXPECT_FALSE(ProcessExists(h.Path("pid-1"))) << "the step's shell outlived the daemon";
  // The step ran in a scratch directory below the host working-directory parent, which is
  // gone with everything else the job made.
  std::string log = h.LogText(id);
  const std::string mark = "\njob 1 holds in ";
  size_t at = log.find(mark);
  ASSERT_NE(at, std::string::npos) << log;
  at += mark.size();
  std::string workdir = log.substr(at, log.find('\n', at) - at);
  EXPECT_TRUE(workdir.starts_with(h.HostWorkdirParent() + "/")) << workdir;
  EXPECT_FALSE(fs::exists(workdir)) << workdir;
  EXPECT_EQ(h.LeftoverWorkDirs(), std::vector<std::string>{});
}

// `daemon --once` and an ephemeral registration each take one task, run it and exit without
// a signal; a second queued task stays with the forge.
TEST(Daemon, OnceAndEphemeralRunExactlyOneTask) {
  struct Case {
    const char* name;
    bool once_flag;
    bool ephemeral;
  } cases[] = {{"--once", true, false}, {"ephemeral", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonHarness h;
    h.WriteConfig({});
    h.Register("linux:host", c.ephemeral);
    auto reg = config::LoadRegistration(h.RegistrationPath());
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->Ephemeral, c.ephemeral);

    std::string payload = ScriptPayload("linux", {"echo only one"});
    int64_t first = h.Queue(1, payload);
    int64_t second = h.Queue(2, payload);
    auto d = h.StartDaemon(c.once_flag);
    ExpectCleanExit(*d);
    ASSERT_TRUE(h.WaitForEnd(first)) << d->Log();
    EXPECT_EQ(h.forge().LastTaskState(first).result(), v1::RESULT_SUCCESS) << h.LogText(first);
    EXPECT_NE(h.LogText(first).find("\nonly one\n"), std::string::npos);
    EXPECT_EQ(h.forge().PendingTasks(), 1u);
    EXPECT_FALSE(h.forge().TaskRunner(second).has_value());
    EXPECT_TRUE(h.forge().TaskStates(second).empty());
  }
}

// `daemon --once` with nothing to do polls until it is told to stop, then exits 0.
TEST(Daemon, OnceEndsOnSigtermWhileWaitingForATask) {
  DaemonHarness h;
  h.WriteConfig({});
  h.Register("linux:host");
  auto d = h.StartDaemon(/*once=*/true);
  ASSERT_TRUE(
      h.forge().WaitFor([&] { return h.forge().Requests("FetchTask").size() >= 2; }, kPatience))
      << d->Log();
  d->Signal(SIGTERM);
  ExpectCleanExit(*d);
}

// The forge cancels a running task: the job is stopped and reported cancelled, and the daemon
// goes on to the next task.
TEST(Daemon, AForgeSideCancelStopsTheJobAndTheDaemonGoesOn) {
  DaemonHarness h;
  h.WriteConfig({});
  h.Register("linux:host");
  auto d = h.StartDaemon();
  int64_t held = h.Queue(1, HoldingPayload("linux", h.dir(), 1, "never"));
  ASSERT_TRUE(WaitForFiles(h, {"started-1"})) << d->Log();
  h.forge().CancelTask(held);
  ASSERT_TRUE(h.WaitForEnd(held)) << d->Log();
  EXPECT_EQ(h.forge().LastTaskState(held).result(), v1::RESULT_CANCELLED) << h.LogText(held);
  EXPECT_EQ(h.LogText(held).find("\njob 1 released\n"), std::string::npos) << h.LogText(held);
  EXPECT_FALSE(ProcessExists(h.Path("pid-1"))) << "the step's shell outlived the cancel";

  int64_t next = h.Queue(2, ScriptPayload("linux", {"echo next task"}));
  ASSERT_TRUE(h.WaitForEnd(next)) << d->Log();
  EXPECT_EQ(h.forge().LastTaskState(next).result(), v1::RESULT_SUCCESS) << h.LogText(next);
  d->Signal(SIGTERM);
  ExpectCleanExit(*d);
  EXPECT_EQ(h.LeftoverWorkDirs(), std::vector<std::string>{});
}

// A step reaches the daemon's cache server with its runtime token; once the task has ended
// the token is no longer accepted.
TEST(Daemon, TheRuntimeTokenOpensTheCacheOnlyWhileItsTaskRuns) {
  DaemonHarness h;
  h.WriteConfig({});
  h.Register("linux:host");
  auto d = h.StartDaemon();
  // curl prints the status of a find on the cache API with the given bearer token.
  auto find = [](const std::string& token) {
    return "$(curl --noproxy '*' -s -o /dev/null -w '%{http_code}' -H \"Authorization: Bearer " +
           token + "\" \"${ACTIONS_CACHE_URL}_apis/artifactcache/cache?keys=k1&version=v1\")";
  };
  int64_t id = h.Queue(
      1, ScriptPayload(
             "linux",
             {
                 "printf '%s' \"$ACTIONS_RUNTIME_TOKEN\" > '" + h.Path("token") + "'",
                 "printf '%s' \"$ACTIONS_CACHE_URL\" > '" + h.Path("cache_url") + "'",
                 "echo \"token is $ACTIONS_RUNTIME_TOKEN\"",
                 "echo \"find with the token answered " + find("$ACTIONS_RUNTIME_TOKEN") + "\"",
                 "echo \"find with another token answered " + find("not-the-token") + "\"",
             }));
  ASSERT_TRUE(h.WaitForEnd(id)) << d->Log();
  std::string log = h.LogText(id);
  EXPECT_EQ(h.forge().LastTaskState(id).result(), v1::RESULT_SUCCESS) << log;
  EXPECT_NE(log.find("find with the token answered 204"), std::string::npos) << log;
  EXPECT_NE(log.find("find with another token answered 401"), std::string::npos) << log;
  // The token is a secret of the job.
  EXPECT_NE(log.find("\ntoken is ***\n"), std::string::npos) << log;

  std::string token = testing::ReadFile(h.Path("token"));
  std::string cache_url = testing::ReadFile(h.Path("cache_url"));
  EXPECT_EQ(token, DaemonHarness::RuntimeToken(1));
  ASSERT_TRUE(cache_url.starts_with("http://127.0.0.1:")) << cache_url;
  ASSERT_TRUE(cache_url.ends_with("/")) << cache_url;

  base::http::ClientOptions o;
  o.proxy = base::http::ProxyConfig{};
  base::http::Client client(o);
  base::http::Request req;
  req.url = cache_url + "_apis/artifactcache/cache?keys=k1&version=v1";
  req.headers.Set("Authorization", "Bearer " + token);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  auto resp = client.Do(ctx, req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 401) << resp->body;
  EXPECT_NE(resp->body.find("unknown bearer token"), std::string::npos) << resp->body;

  d->Signal(SIGTERM);
  ExpectCleanExit(*d, {"msg=\"GET /_apis/artifactcache/cache: unknown bearer token\""});
  EXPECT_EQ(d->Log().find(token), std::string::npos) << d->Log();
}

// A task the forge gives no runtime token of its own falls back to its GIT_TOKEN secret, which
// other repositories may share: that token never opens the cache. The step reaches the cache
// through a URL holding a secret of its own, which its log masks, the daemon's log never
// shows, and which stops working when the task ends.
TEST(Daemon, AFallBackTokenGetsTheCacheThroughASecretOfItsOwn) {
  DaemonHarness h;
  h.WriteConfig({});
  h.Register("linux:host");
  auto d = h.StartDaemon();
  auto status = [](const std::string& headers, const std::string& base) {
    return "$(curl --noproxy '*' -s -o /dev/null -w '%{http_code}' " + headers + " \"" + base +
           "_apis/artifactcache/cache?keys=k1&version=v1\")";
  };
  runner::v1::Task task = DaemonHarness::NewTask(
      1, ScriptPayload("linux",
                       {
                           "printf '%s' \"$ACTIONS_CACHE_URL\" > '" + h.Path("cache_url") + "'",
                           "echo \"url $ACTIONS_CACHE_URL\"",
                           "echo \"find through the url answered " +
                               status("", "${ACTIONS_CACHE_URL}") + "\"",
                           "echo \"find with the shared token answered " +
                               status("-H \"Authorization: Bearer $ACTIONS_RUNTIME_TOKEN\"",
                                      "${ACTIONS_CACHE_URL%%_job/*}") +
                               "\"",
                       }));
  task.mutable_context()->mutable_fields()->erase("tarvo_runtime_token");
  (*task.mutable_secrets())["GIT_TOKEN"] = "shared-e2e-token";
  int64_t id = h.forge().AddTask(task);
  ASSERT_TRUE(h.WaitForEnd(id)) << d->Log();
  std::string log = h.LogText(id);
  EXPECT_EQ(h.forge().LastTaskState(id).result(), v1::RESULT_SUCCESS) << log;
  EXPECT_NE(log.find("find through the url answered 204"), std::string::npos) << log;
  EXPECT_NE(log.find("find with the shared token answered 401"), std::string::npos) << log;

  std::string cache_url = testing::ReadFile(h.Path("cache_url"));
  ASSERT_TRUE(cache_url.starts_with("http://127.0.0.1:")) << cache_url;
  size_t at = cache_url.find("/_job/");
  ASSERT_NE(at, std::string::npos) << cache_url;
  std::string secret = cache_url.substr(at + 6, cache_url.size() - at - 7);
  EXPECT_EQ(secret.size(), 64u) << cache_url;
  EXPECT_NE(log.find("\nurl " + cache_url.substr(0, at) + "/_job/***/\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;

  base::http::ClientOptions o;
  o.proxy = base::http::ProxyConfig{};
  base::http::Client client(o);
  base::http::Request req;
  req.url = cache_url + "_apis/artifactcache/cache?keys=k1&version=v1";
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  auto resp = client.Do(ctx, req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 401) << resp->body;

  d->Signal(SIGTERM);
  ExpectCleanExit(*d, {"msg=\"GET /_apis/artifactcache/cache: unknown bearer token\"",
                       "msg=\"GET /_job/***/_apis/artifactcache/cache: unknown job secret\""});
  EXPECT_NE(d->Log().find("GET /_job/***/_apis/artifactcache/cache: unknown job secret"),
            std::string::npos)
      << d->Log();
  EXPECT_EQ(d->Log().find(secret), std::string::npos) << d->Log();
}

// The forge refuses connections for a while, then answers every fetch with an error; the
// daemon backs off, keeps going and runs a task queued after the forge has come back.
TEST(Daemon, OutlivesAForgeThatGoesAwayAndComesBack) {
  DaemonHarness h;
  h.WriteConfig({.fetch_interval = "100ms", .fetch_interval_max = "400ms"});
  h.Register("linux:host");
  auto d = h.StartDaemon();
  ASSERT_TRUE(
      h.forge().WaitFor([&] { return !h.forge().Requests("FetchTask").empty(); }, kPatience))
      << d->Log();

  h.forge().Stop();
  ASSERT_TRUE(d->WaitForLog("msg=\"failed to fetch task\"", 3)) << d->Log();

  h.forge().ClearRequests();
  h.forge().InjectFault("FetchTask", support::Fault::Error("unavailable", "forge is restarting"));
  ASSERT_FALSE(h.forge().Restart());
  constexpr size_t kFailures = 4;
  ASSERT_TRUE(h.forge().WaitFor([&] { return h.forge().Requests("FetchTask").size() >= kFailures; },
                                kPatience))
      << d->Log();
  // More than three failures in a row wait the ceiling of 400ms, less at most a fifth.
  auto failed = h.forge().Requests("FetchTask");
  for (size_t i = 1; i < kFailures; i++) {
    EXPECT_EQ(failed[i].code, "unavailable");
    auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(failed[i].at - failed[i - 1].at);
    std::printf("failed fetch %zu came %lld ms after the one before\n", i,
                static_cast<long long>(gap.count()));
    EXPECT_GE(gap, 300ms);
  }

  h.forge().ClearFaults();
  int64_t id = h.Queue(1, ScriptPayload("linux", {"echo after the outage"}));
  ASSERT_TRUE(h.WaitForEnd(id)) << d->Log();
  EXPECT_EQ(h.forge().LastTaskState(id).result(), v1::RESULT_SUCCESS) << h.LogText(id);
  EXPECT_NE(h.LogText(id).find("\nafter the outage\n"), std::string::npos);
  EXPECT_TRUE(d->Running());
  EXPECT_EQ(h.forge().Requests("Declare").size(), 0u) << "no new start-up";
  d->Signal(SIGTERM);
  ExpectCleanExit(*d, {"msg=\"failed to fetch task\""});
}

// The forge goes away while a job runs, and when it comes back it first refuses the reports:
// the final upload is retried, and the rows and states the job produced in the meantime and
// its final result all arrive.
TEST(Daemon, ATaskThatEndsWhileTheForgeIsAwayIsReportedInFull) {
  DaemonHarness h;
  h.WriteConfig({});
  h.Register("linux:host");
  auto d = h.StartDaemon();
  int64_t id = h.Queue(
      1, ScriptPayload("linux", {
                                    "touch '" + h.Path("started") + "'",
                                    "while [ ! -e '" + h.Path("go") + "' ]; do sleep 0.05; done",
                                    "echo 'written while the forge was away'",
                                    "touch '" + h.Path("done") + "'",
                                }));
  ASSERT_TRUE(WaitForFiles(h, {"started"})) << d->Log();
  h.forge().Stop();
  h.Touch("go");
  ASSERT_TRUE(WaitForFiles(h, {"done"})) << d->Log();
  for (const char* procedure : {"UpdateLog", "UpdateTask"}) {
    h.forge().InjectFault(procedure, support::Fault::Error("unavailable", "forge is busy"));
  }
  ASSERT_FALSE(h.forge().Restart());
  // The last upload of the log (no_more) was refused at least once.
  ASSERT_TRUE(h.forge().WaitFor(
      [&] {
        for (const auto& r : h.forge().Requests("UpdateLog")) {
          if (r.code == "unavailable" && r.Decode<v1::UpdateLogRequest>().no_more()) return true;
        }
        return false;
      },
      kPatience))
      << d->Log();
  h.forge().ClearFaults();

  ASSERT_TRUE(h.WaitForEnd(id)) << d->Log();
  v1::TaskState state = h.forge().LastTaskState(id);
  EXPECT_EQ(state.result(), v1::RESULT_SUCCESS) << h.LogText(id);
  ASSERT_EQ(state.steps_size(), 1);
  EXPECT_EQ(state.steps(0).result(), v1::RESULT_SUCCESS);
  EXPECT_NE(h.StepLog(id, 0).find("\nwritten while the forge was away\n"), std::string::npos)
      << h.LogText(id);
  EXPECT_NE(h.LogText(id).find("\nJob succeeded\n"), std::string::npos) << h.LogText(id);
  EXPECT_TRUE(d->Running());
  d->Signal(SIGTERM);
  ExpectCleanExit(*d);
}

}  // namespace
}  // namespace tarvo::e2e
