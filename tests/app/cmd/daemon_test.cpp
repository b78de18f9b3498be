// The daemon command run in-process against the fake forge: the registration file and its
// labels, Docker only when needed, Declare, once mode, metrics and the two-phase shutdown.
// Jobs run on the host (host labels), so no Docker Engine is needed.
#include "app/cmd/daemon.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/cmd/daemon_fixture.h"
#include "base/http_client.h"
#include "base/signals.h"
#include "pkg/client/client.h"
#include "pkg/config/config.h"
#include "pkg/ver/ver.h"
#include "support/fake_forge.h"
#include "support/temp_dir.h"

namespace tarvo::cmd {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::LogRecorder;
using testing::PingServer;

// The upper bound for every wait on the forge, the log and runDaemon in these tests.
constexpr auto kWait = 60s;

// Builds a one-job push workflow whose run step is script, indented ten spaces to sit inside the
// block scalar. This holds only for a single-line script. runs-on linux matches the host label the
// tests register.
std::string HostJob(const std::string& script) {
  return "on: push\njobs:\n  build:\n    runs-on: linux\n    steps:\n      - run: |\n" +
         std::string("          ") + script + "\n";
}

// True when any line contains part as a substring.
bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// A loopback port nothing listens on right now.
int FreePort() {
  // Port zero makes the kernel choose a free port. getsockname reads it back, and close releases
  // it, so the metrics server can bind it later.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// What a test changes in the configuration file.
struct DaemonSetup {
  std::vector<std::string> labels;  // runner.labels
  // Written into container.docker_host as a quoted string; empty by default.
  std::string docker_host;
  bool require_docker = false;
  // Spelled as in the configuration file. 0s gives no grace time, so running jobs are cancelled as
  // soon as shutdown begins.
  std::string shutdown_timeout = "0s";
  // The number of jobs the runner may run at once. The metrics test uses 2 so that one running job
  // gives a ratio of 0.5.
  int capacity = 1;
  std::string metrics_addr;  // metrics enabled when set
};

// runDaemon on a thread of its own, with a context the test ends.
class DaemonRun {
 public:
  // Uses two contexts. ctx goes to runDaemon and is ended by Stop. returned is ended by the thread
  // right after runDaemon gives its error, so Wait and Returned can see that runDaemon has
  // finished without joining.
  DaemonRun(std::string config_file, daemonArgs args) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto [returned, mark_returned] = base::WithCancel(base::Background());
    cancel_ = cancel;
    returned_ = returned;
    thread_ =
        std::jthread([this, ctx = ctx, mark = mark_returned, file = std::move(config_file), args] {
          // err_ is written before mark(), and Wait reads it only after join, so the read never
          // races the write.
          err_ = runDaemon(ctx, file, args);
          mark();
        });
  }
  // Stopping before the jthread member's own join keeps a failed test from hanging on a daemon
  // that is still running.
  ~DaemonRun() { Stop(); }

  // The process context ends, as on SIGINT or SIGTERM.
  void Stop() { cancel_(); }
  // Waits for runDaemon to return (ending it when it takes too long) and gives its error.
  base::Error Wait() {
    // After a time-out it still cancels, so the join below only blocks until runDaemon honours the
    // cancel.
    if (!returned_.WaitFor(kWait)) {
      ADD_FAILURE() << "the daemon did not return";
      Stop();
    }
    thread_.join();
    return err_;
  }
  // Does not block: it is true once runDaemon has returned.
  bool Returned() const { return returned_.Done(); }

 private:
  base::CancelFunc cancel_;
  base::Context returned_;
  base::Error err_;
  // Declared last, so it is destroyed, and joined, first, while cancel_, returned_ and err_, which
  // the thread uses, still exist.
  std::jthread thread_;
};

// Each test gets a fresh fake forge and scratch folder. DOCKER_HOST is set to a sentinel so tests
// can see whether the daemon touched Docker, and env_ restores it afterwards.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogRecorder::Get().Clear();
    env_.Set("DOCKER_HOST", "unix:///untouched.sock");
    auto forge = support::FakeForge::Start();
    ASSERT_TRUE(forge) << forge.error().message();
    forge_ = std::move(*forge);
  }

  // Registers a runner with the forge and writes its registration file.
  void Register(std::vector<std::string> labels, bool ephemeral = false) {
    // Keeps the forge's runner in fr_, so tests can compare the saved file's UUID with it.
    fr_ = forge_->AddRunner("test-runner", {}, ephemeral);
    config::Registration reg;
    reg.ID = fr_.id;
    reg.UUID = fr_.uuid;
    reg.Name = fr_.name;
    reg.Token = fr_.token;
    reg.Address = forge_->Address();
    reg.Labels = std::move(labels);
    reg.Ephemeral = ephemeral;
    ASSERT_FALSE(config::SaveRegistration(RegistrationFile(), reg));
  }

  std::string RegistrationFile() const { return dir_ / ".runner"; }

  // Short fetch and report intervals keep the tests quick. The cache is off, and host jobs work
  // under dir_/host. Labels and docker_host are quoted so values with colons stay strings.
  std::string WriteConfig(const DaemonSetup& s) {
    std::string yaml = "log:\n  level: info\nrunner:\n";
    yaml += "  file: " + RegistrationFile() + "\n";
    yaml += "  capacity: " + std::to_string(s.capacity) + "\n";
    yaml += "  shutdown_timeout: " + s.shutdown_timeout + "\n";
    yaml +=
        "  fetch_interval: 50ms\n  fetch_interval_max: 100ms\n"
        "  log_report_interval: 100ms\n  log_report_max_latency: 50ms\n"
        "  state_report_interval: 100ms\n  report_close_timeout: 5s\n";
    // The labels key is written only when there are labels.
    if (!s.labels.empty()) {
      yaml += "  labels:\n";
      for (const auto& l : s.labels) yaml += "    - \"" + l + "\"\n";
    }
    yaml += "cache:\n  enabled: false\n";
    yaml += "container:\n  docker_host: \"" + s.docker_host + "\"\n";
    yaml += std::string("  require_docker: ") + (s.require_docker ? "true" : "false") + "\n";
    yaml += "host:\n  workdir_parent: " + (dir_ / "host") + "\n";
    // The metrics section appears only when an address is given.
    if (!s.metrics_addr.empty()) {
      yaml += "metrics:\n  enabled: true\n  addr: \"" + s.metrics_addr + "\"\n";
    }
    std::string path = dir_ / "config.yaml";
    tarvo::testing::WriteFile(path, yaml);
    return path;
  }

  // Queues a host job whose context names a repository and returns the forge's task id.
  int64_t AddTask(const std::string& script) {
    runner::v1::Task task;
    task.set_workflow_payload(HostJob(script));
    (*task.mutable_context()->mutable_fields())["repository"].set_string_value("owner/repo");
    return forge_->AddTask(task);
  }

  // Polls the forge's collected log lines for task until one contains part, or kWait passes.
  bool WaitForLogLine(int64_t task, const std::string& part) {
    return forge_->WaitFor([&] { return Contains(forge_->LogLines(task), part); }, kWait);
  }
  // Any result other than RESULT_UNSPECIFIED means the task has finished.
  bool WaitForFinalState(int64_t task) {
    return forge_->WaitFor(
        [&] { return forge_->LastTaskState(task).result() != runner::v1::RESULT_UNSPECIFIED; },
        kWait);
  }

  tarvo::testing::TempDir dir_;
  EnvGuard env_;
  std::unique_ptr<support::FakeForge> forge_;
  support::FakeRunner fr_;
};

// Register is not called, so there is no registration file. The error is kNotFound, names the
// file, and the forge gets no request.
TEST_F(DaemonTest, NoRegistrationFile) {
  DaemonRun run(WriteConfig({.labels = {"linux:host"}}), {});
  base::Error err = run.Wait();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsKind(err, base::ErrorKind::kNotFound)) << err.message();
  EXPECT_NE(err.message().find(RegistrationFile()), std::string::npos) << err.message();
  auto line =
      LogRecorder::Get().Find("registration file not found, please register the runner first");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, base::log::Level::kError);
  EXPECT_TRUE(forge_->Requests().empty());
}

TEST_F(DaemonTest, BadConfigurationOrRegistrationFile) {
  // A missing config file fails before the registration file is read.
  DaemonRun missing_config(dir_ / "none.yaml", {});
  base::Error err = missing_config.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("invalid configuration: open config file ", 0), 0u)
      << err.message();

  std::string config = WriteConfig({});
  // Malformed JSON in the registration file stops the start as well.
  tarvo::testing::WriteFile(RegistrationFile(), "{not json");
  DaemonRun broken(config, {});
  err = broken.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to load registration file: ", 0), 0u) << err.message();
  EXPECT_TRUE(forge_->Requests().empty());
}

// Configuration labels win over the file's; invalid ones are skipped with a warning; the file
// is rewritten with the labels as the runner understands them.
TEST_F(DaemonTest, ConfigurationLabelsRewriteTheRegistration) {
  Register({"old:docker://img"});
  // linux gets the host schema added, bad:vm has an unknown schema, and mac:host:x keeps its extra
  // part.
  std::string config = WriteConfig({.labels = {"linux", "bad:vm", "mac:host:x"}});
  DaemonRun run(config, {});
  // Declare comes before the first FetchTask, so once a fetch is seen, start-up, including any
  // file rewrite, is over.
  ASSERT_TRUE(forge_->WaitFor([&] { return !forge_->Requests("FetchTask").empty(); }, kWait));
  run.Stop();
  ASSERT_FALSE(run.Wait());

  auto reg = config::LoadRegistration(RegistrationFile());
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->Labels, (std::vector<std::string>{"linux:host", "mac:host:x"}));
  EXPECT_EQ(reg->UUID, fr_.uuid);

  auto& log = LogRecorder::Get();
  auto ignored = log.Find("ignored invalid label \"bad:vm\"");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->level, base::log::Level::kWarn);
  EXPECT_EQ(ignored->fields.Text("error"), "unsupported schema: vm");
  EXPECT_TRUE(log.Find("labels updated to: [linux:host mac:host:x]"));
  EXPECT_TRUE(log.Find("runner: test-runner, with version: " + ver::Version() +
                       ", with labels: [linux mac], declare successfully"));

  // Declare sends only the label names, without schema or extra parts.
  auto declares = forge_->Requests("Declare");
  ASSERT_EQ(declares.size(), 1u);
  auto declare = declares[0].Decode<runner::v1::DeclareRequest>();
  EXPECT_EQ(std::vector<std::string>(declare.labels().begin(), declare.labels().end()),
            (std::vector<std::string>{"linux", "mac"}));
  // A label that needs Docker was there only in the file: Docker is not looked at.
  EXPECT_EQ(EnvGuard::Get("DOCKER_HOST"), "unix:///untouched.sock");

  // The labels now agree: a second start leaves the file alone.
  auto before = std::filesystem::last_write_time(RegistrationFile());
  LogRecorder::Get().Clear();
  forge_->ClearRequests();
  DaemonRun again(config, {});
  ASSERT_TRUE(forge_->WaitFor([&] { return !forge_->Requests("FetchTask").empty(); }, kWait));
  again.Stop();
  ASSERT_FALSE(again.Wait());
  EXPECT_FALSE(LogRecorder::Get().Find("labels updated to: [linux:host mac:host:x]"));
  // An unchanged write time proves the second start did not save the file again.
  EXPECT_EQ(std::filesystem::last_write_time(RegistrationFile()), before);
}

// The only label has an unsupported schema, so none is left. The daemon warns but keeps running,
// and the saved file has an empty list.
TEST_F(DaemonTest, NoValidLabels) {
  Register({"x:vm"});
  DaemonRun run(WriteConfig({}), {});
  ASSERT_TRUE(forge_->WaitFor([&] { return !forge_->Requests("FetchTask").empty(); }, kWait));
  run.Stop();
  ASSERT_FALSE(run.Wait());
  auto warned =
      LogRecorder::Get().Find("no labels configured, runner may not be able to pick up jobs");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->level, base::log::Level::kWarn);
  auto reg = config::LoadRegistration(RegistrationFile());
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->Labels.empty());
}

TEST_F(DaemonTest, DockerOnlyWhenNeeded) {
  PingServer engine;
  Register({"linux:host"});

  // Host labels and no requirement: the configured engine is never contacted.
  {
    DaemonRun run(WriteConfig({.docker_host = engine.TCPHost()}), {});
    ASSERT_TRUE(forge_->WaitFor([&] { return !forge_->Requests("FetchTask").empty(); }, kWait));
    run.Stop();
    ASSERT_FALSE(run.Wait());
    EXPECT_EQ(engine.requests(), 0);
    EXPECT_EQ(EnvGuard::Get("DOCKER_HOST"), "unix:///untouched.sock");
  }

  // Required: checked at the configured address before the forge hears from the runner.
  forge_->ClearRequests();
  DaemonRun run(WriteConfig({.docker_host = engine.TCPHost(), .require_docker = true}), {});
  ASSERT_TRUE(forge_->WaitFor([&] { return !forge_->Requests("FetchTask").empty(); }, kWait));
  // Checked while the daemon still runs. The configured address is also exported to DOCKER_HOST.
  EXPECT_GE(engine.requests(), 1);
  EXPECT_EQ(EnvGuard::Get("DOCKER_HOST"), engine.TCPHost());
  run.Stop();
  ASSERT_FALSE(run.Wait());
}

// The docker label makes Docker needed even though require_docker is false. The socket does not
// exist, so the start fails before any request reaches the forge.
TEST_F(DaemonTest, UnreachableDockerStopsTheStart) {
  Register({"linux:host", "ubuntu:docker://img"});
  DaemonRun run(WriteConfig({.docker_host = "unix://" + (dir_ / "none.sock")}), {});
  base::Error err = run.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("cannot ping the docker daemon, is it running? ", 0), 0u)
      << err.message();
  EXPECT_TRUE(forge_->Requests().empty());
}

// Each Declare fault code gets its own error line, and each makes runDaemon return that code
// without fetching.
TEST_F(DaemonTest, DeclareFailures) {
  Register({"linux:host"});
  struct Case {
    std::string code;
    std::string logged;
  } cases[] = {
      {"unimplemented",
       "Your Zelvo Git version is too old to support runner declare, please upgrade to v1.21 or "
       "later"},
      {"internal", "fail to invoke Declare"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    LogRecorder::Get().Clear();
    // Faults, requests and the log are reset, so each case sees only its own Declare.
    forge_->ClearFaults();
    forge_->ClearRequests();
    forge_->InjectFault("Declare", support::Fault::Error(c.code, "no declare here"));
    DaemonRun run(WriteConfig({}), {});
    base::Error err = run.Wait();
    ASSERT_TRUE(err);
    EXPECT_EQ(client::CodeOf(err), c.code) << err.message();
    auto line = LogRecorder::Get().Find(c.logged);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, base::log::Level::kError);
    EXPECT_TRUE(forge_->Requests("FetchTask").empty());
  }
}

// --once and an ephemeral registration both run exactly one task, then end by themselves.
TEST_F(DaemonTest, OnceModeRunsOneTask) {
  for (bool ephemeral : {false, true}) {
    SCOPED_TRACE(ephemeral ? "ephemeral" : "--once");
    LogRecorder::Get().Clear();
    Register({"linux:host"}, ephemeral);
    int64_t first = AddTask("echo first-task");
    int64_t second = AddTask("echo second-task");
    // Once is set only in the non-ephemeral round, so the ephemeral round shows that the
    // registration alone ends the daemon after one task.
    DaemonRun run(WriteConfig({}), {.Once = !ephemeral});
    ASSERT_FALSE(run.Wait());

    EXPECT_EQ(forge_->LastTaskState(first).result(), runner::v1::RESULT_SUCCESS);
    EXPECT_TRUE(Contains(forge_->LogLines(first), "first-task"));
    // The second task was never handed to a runner and stays queued.
    EXPECT_FALSE(forge_->TaskRunner(second));
    EXPECT_EQ(forge_->PendingTasks(), 1u);
    // A run that ends by itself still goes through the shutdown path, with the configured 0s grace
    // time.
    EXPECT_TRUE(LogRecorder::Get().Find(
        "runner: test-runner shutdown initiated, waiting 0s for running jobs to complete before "
        "shutting down"));
    EXPECT_FALSE(
        LogRecorder::Get().Find("runner: test-runner cancelled in progress jobs during shutdown"));

    // Leave the queue empty for the next round.
    DaemonRun drain(WriteConfig({}), {.Once = true});
    // One task remained, and a run with Once takes exactly one, so the queue is empty again.
    ASSERT_FALSE(drain.Wait());
    ASSERT_EQ(forge_->PendingTasks(), 0u);
  }
}

// The end of the process context with no grace time cancels the running job at once; the
// daemon still ends with success. Meanwhile the metrics show the running job.
TEST_F(DaemonTest, ShutdownWithoutGraceCancelsRunningJobs) {
  Register({"linux:host"});
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  int64_t task = AddTask("echo job-started; sleep 300");
  // Capacity 2 with one running job gives the 0.5 utilization ratio checked below.
  DaemonRun run(WriteConfig({.capacity = 2, .metrics_addr = addr}), {});
  // The first echo shows the job has started, and sleep 300 keeps it running until shutdown.
  ASSERT_TRUE(WaitForLogLine(task, "job-started"));

  base::http::Client http;
  base::http::Request req;
  req.url = "http://" + addr + "/metrics";
  auto scrape = http.Do(base::Background(), req);
  ASSERT_TRUE(scrape) << scrape.error().message();
  EXPECT_NE(scrape->body.find("tarvo_runner_job_running 1\n"), std::string::npos);
  EXPECT_NE(scrape->body.find("tarvo_runner_job_capacity_utilization_ratio 0.5\n"),
            std::string::npos);
  EXPECT_NE(scrape->body.find("tarvo_runner_capacity 2\n"), std::string::npos);
  EXPECT_NE(scrape->body.find("name=\"test-runner\""), std::string::npos);
  EXPECT_NE(scrape->body.find("tarvo_runner_uptime_seconds "), std::string::npos);

  // With shutdown_timeout 0s, Stop cancels the job at once, yet runDaemon returns no error.
  run.Stop();
  ASSERT_FALSE(run.Wait());
  ASSERT_TRUE(WaitForFinalState(task));
  EXPECT_EQ(forge_->LastTaskState(task).result(), runner::v1::RESULT_CANCELLED);
  auto warned =
      LogRecorder::Get().Find("runner: test-runner cancelled in progress jobs during shutdown");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->level, base::log::Level::kWarn);
  // The metrics server went with the process context.
  EXPECT_FALSE(http.Do(base::Background(), req));
}

// With a grace time, fetching stops but the running job may finish.
TEST_F(DaemonTest, ShutdownWaitsForRunningJobsWithinTheGraceTime) {
  Register({"linux:host"});
  // The job loops until this file exists, so the test decides when the job ends.
  std::string flag = dir_ / "finish";
  int64_t task =
      AddTask("echo job-started; while [ ! -e " + flag + " ]; do sleep 0.05; done; echo job-done");
  DaemonRun run(WriteConfig({.shutdown_timeout = "5m"}), {});
  ASSERT_TRUE(WaitForLogLine(task, "job-started"));

  run.Stop();
  // Waiting for the shutdown line makes sure fetching has stopped before the fetches are counted.
  ASSERT_TRUE(LogRecorder::Get().WaitFor(
      "runner: test-runner shutdown initiated, waiting 5m0s for running jobs to complete before "
      "shutting down",
      kWait));
  size_t fetches = forge_->Requests("FetchTask").size();
  // Within the grace time, runDaemon keeps waiting for the running job.
  EXPECT_FALSE(run.Returned());
  // Creating the flag lets the job finish, after which runDaemon returns.
  tarvo::testing::WriteFile(flag, "");
  ASSERT_FALSE(run.Wait());

  EXPECT_EQ(forge_->LastTaskState(task).result(), runner::v1::RESULT_SUCCESS);
  EXPECT_TRUE(Contains(forge_->LogLines(task), "job-done"));
  EXPECT_FALSE(
      LogRecorder::Get().Find("runner: test-runner cancelled in progress jobs during shutdown"));
  // No fetch was made after shutdown began.
  EXPECT_EQ(forge_->Requests("FetchTask").size(), fetches);
}

// SIGTERM ends the process context that the command line hands the daemon, which then shuts
// down as when any other context ends.
TEST_F(DaemonTest, TerminationSignalStopsTheDaemon) {
  Register({"linux:host"});
  // Install gives the context that the signal ends, as the command line does.
  base::Context root = base::signals::Install();
  base::Error err;
  std::jthread daemon([&] { err = runDaemon(root, WriteConfig({}), {}); });
  ASSERT_TRUE(forge_->WaitFor([&] { return !forge_->Requests("FetchTask").empty(); }, kWait));
  // The signal is sent to this test process. With the signal handling installed, it ends root
  // rather than the process.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  daemon.join();
  base::signals::Stop();
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(LogRecorder::Get().Find(
      "runner: test-runner shutdown initiated, waiting 0s for running jobs to complete before "
      "shutting down"));
}

}  // namespace
}  // namespace tarvo::cmd
