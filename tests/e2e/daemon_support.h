// The built binary's `register` and `daemon` commands against the fake forge: a scratch
// directory with the configuration and registration files, the daemon process with its log,
// tasks queued at the forge and what the forge learnt about them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "runner/v1/messages.pb.h"
#include "support/fake_forge.h"
#include "support/temp_dir.h"

namespace tarvo::e2e {

using namespace std::chrono_literals;

inline constexpr char kRegistrationToken[] = "daemon-e2e-registration-token";
inline constexpr char kSecretValue[] = "hush-hush-4711";
// Long enough for a job on a busy machine; every wait ends as soon as its condition holds.
inline constexpr auto kPatience = 120s;

// How many times `needle` occurs in `haystack`.
inline size_t CountOf(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// One run of the binary whose standard error (its log) is watched while it runs. A process
// still running at destruction gets SIGTERM (so it cleans up after its jobs) and, when that
// does not end it in time, SIGKILL.
class DaemonProcess {
 public:
  DaemonProcess(std::vector<std::string> args, const std::string& home) {
    const char* bin = std::getenv("TARVO_RUNNER_BIN");
    EXPECT_NE(bin, nullptr) << "TARVO_RUNNER_BIN is set by ctest";
    args.insert(args.begin(), bin ? bin : "tarvo-runner");
    base::process::Options o;
    o.argv = std::move(args);
    o.dir = home;
    o.inherit_env = true;
    o.env = {"HOME=" + home, "XDG_CACHE_HOME=" + home + "/.cache"};
    o.on_stdout = [this](std::string_view s) { Append(s); };
    o.on_stderr = [this](std::string_view s) { Append(s); };
    auto p = base::process::Spawn(std::move(o));
    if (!p) {
      ADD_FAILURE() << p.error().message();
      exited_ = true;
      return;
    }
    proc_.emplace(std::move(*p));
    waiter_ = std::thread([this] {
      auto st = proc_->Wait(base::Background());
      std::lock_guard lock(mu_);
      status_ = st ? *st : base::process::ExitStatus{.code = -2};
      exited_ = true;
      cv_.notify_all();
    });
  }
  ~DaemonProcess() {
    if (proc_ && !WaitExit(0s)) {
      proc_->Signal(SIGTERM);
      if (!WaitExit(60s)) proc_->Signal(SIGKILL);
    }
    if (waiter_.joinable()) waiter_.join();
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return proc_ ? proc_->pid() : 0; }
  void Signal(int sig) {
    if (proc_) proc_->Signal(sig);
  }

  // Waits until the log holds `text` `times` times; false when the process ended first or
  // the patience ran out.
  bool WaitForLog(std::string_view text, size_t times = 1, std::chrono::seconds limit = kPatience) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return CountOf(out_, text) >= times || exited_; });
    return CountOf(out_, text) >= times;
  }
  // The exit status once the process has ended; nothing when it is still running after
  // `limit`.
  std::optional<base::process::ExitStatus> WaitExit(std::chrono::seconds limit = kPatience) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return exited_; })) return std::nullopt;
    return status_;
  }
  bool Running() {
    std::lock_guard lock(mu_);
    return !exited_;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  void Append(std::string_view s) {
    std::lock_guard lock(mu_);
    out_.append(s);
    cv_.notify_all();
  }

  std::optional<base::process::Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool exited_ = false;
  base::process::ExitStatus status_;
};

// Waits for the daemon's end: exit status 0, and no error in its log other than lines that
// hold one of `expected`.
inline void ExpectCleanExit(DaemonProcess& d, const std::vector<std::string>& expected = {}) {
  auto st = d.WaitExit();
  ASSERT_TRUE(st) << "the daemon did not end\n" << d.Log();
  EXPECT_TRUE(st->ok()) << st->String() << "\n" << d.Log();
  std::istringstream lines(d.Log());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("level=error") == std::string::npos &&
        line.find("level=fatal") == std::string::npos && line.find("panic") == std::string::npos) {
      continue;
    }
    // A fetch in flight when shutdown begins is cancelled and logged as a failed fetch.
    bool known = line.find("msg=\"failed to fetch task\" error=\"canceled: ") != std::string::npos;
    for (const auto& e : expected) known = known || line.find(e) != std::string::npos;
    EXPECT_TRUE(known) << "unexpected error in the daemon's log: " << line;
  }
}

// What a test changes in the daemon's configuration; everything else is fixed by
// DaemonHarness::WriteConfig (short intervals, scratch directories, metrics off).
struct DaemonSettings {
  int capacity = 1;
  std::string shutdown_timeout;  // "" leaves the key out (the default, 0)
  std::string fetch_interval = "50ms";
  std::string fetch_interval_max = "200ms";
  std::string report_close_timeout = "5s";
  bool cache = true;
};

// A scratch directory, a fake forge that accepts kRegistrationToken, and helpers to register,
// start the daemon and hand it tasks.
class DaemonHarness {
 public:
  DaemonHarness() : dir_("tarvo-daemon-e2e") {
    auto forge = support::FakeForge::Start();
    EXPECT_TRUE(forge) << forge.error().message();
    if (forge) forge_ = std::move(*forge);
    forge_->AddRegistrationToken(kRegistrationToken);
  }

  support::FakeForge& forge() { return *forge_; }
  const std::string& dir() const { return dir_.path(); }
  std::string Path(const std::string& rel) const { return dir_.Join(rel); }
  std::string ConfigPath() const { return dir_.Join("config.yaml"); }
  std::string RegistrationPath() const { return dir_.Join("runner.json"); }
  std::string HostWorkdirParent() const { return dir_.Join("host"); }
  std::string ContainerWorkdirParent() const { return dir_.Join("work"); }

  void WriteConfig(const DaemonSettings& s) {
    std::string text = "log:\n  level: info\nrunner:\n";
    text += "  file: " + RegistrationPath() + "\n";
    text += base::Sprintf("  capacity: %d\n", s.capacity);
    if (!s.shutdown_timeout.empty()) text += "  shutdown_timeout: " + s.shutdown_timeout + "\n";
    text += "  fetch_timeout: 5s\n";
    text += "  fetch_interval: " + s.fetch_interval + "\n";
    text += "  fetch_interval_max: " + s.fetch_interval_max + "\n";
    text += "  log_report_interval: 200ms\n";
    text += "  log_report_max_latency: 50ms\n";
    text += "  state_report_interval: 500ms\n";
    text += "  report_close_timeout: " + s.report_close_timeout + "\n";
    text += "cache:\n";
    text += std::string("  enabled: ") + (s.cache ? "true" : "false") + "\n";
    text += "  dir: " + dir_.Join("cache") + "\n";
    text += "  host: 127.0.0.1\n";
    text += "container:\n";
    text += "  workdir_parent: " + ContainerWorkdirParent() + "\n";
    // Job containers get no Docker socket.
    text += "  docker_host: \"-\"\n";
    text += "  force_pull: false\n";
    text += "host:\n";
    text += "  workdir_parent: " + HostWorkdirParent() + "\n";
    text += "metrics:\n  enabled: false\n";
    testing::WriteFile(ConfigPath(), text);
  }

  // `register --no-interactive` with the given labels; fails the test unless it succeeds.
  void Register(const std::string& labels, bool ephemeral = false) {
    std::vector<std::string> args = {
        "register", "--no-interactive", "--config", ConfigPath(), "--instance", forge_->Address(),
        "--token",  kRegistrationToken, "--name",   "e2e-runner", "--labels",   labels};
    if (ephemeral) args.push_back("--ephemeral");
    DaemonProcess reg(args, dir());
    auto st = reg.WaitExit();
    ASSERT_TRUE(st && st->ok()) << reg.Log();
    ASSERT_TRUE(std::filesystem::exists(RegistrationPath())) << reg.Log();
  }

  std::unique_ptr<DaemonProcess> StartDaemon(bool once = false) {
    std::vector<std::string> args = {"daemon", "--config", ConfigPath()};
    if (once) args.push_back("--once");
    return std::make_unique<DaemonProcess>(std::move(args), dir());
  }

  // A task id unique to this process, so that the Docker object names of test programs that
  // run side by side never meet.
  static int64_t TaskID(int n) { return int64_t{::getpid()} * 1000 + n; }

  // A task of the repository owner/repo with a secret and, when asked for, a finished need
  // "prev" (result cancelled, output v=42).
  static runner::v1::Task NewTask(int n, const std::string& payload, bool with_need = false) {
    runner::v1::Task task;
    task.set_id(TaskID(n));
    task.set_workflow_payload(payload);
    auto set = [&](const std::string& key, const std::string& value) {
      (*task.mutable_context()->mutable_fields())[key].set_string_value(value);
    };
    set("repository", "owner/repo");
    set("repository_owner", "owner");
    set("job", "build");
    set("event_name", "push");
    set("run_id", std::to_string(n));
    set("tarvo_runtime_token", RuntimeToken(n));
    (*task.mutable_secrets())["MY_SECRET"] = kSecretValue;
    if (!with_need) return task;
    runner::v1::TaskNeed prev;
    (*prev.mutable_outputs())["v"] = "42";
    prev.set_result(runner::v1::RESULT_CANCELLED);
    (*task.mutable_needs())["prev"] = prev;
    return task;
  }
  static std::string RuntimeToken(int n) { return base::Sprintf("runtime-token-%d-e2e", n); }

  // Queues a task made by NewTask and returns its id.
  int64_t Queue(int n, const std::string& payload, bool with_need = false) {
    return forge_->AddTask(NewTask(n, payload, with_need));
  }

  // Waits until the forge holds the task's final state and its whole log.
  bool WaitForEnd(int64_t id) {
    return forge_->WaitFor(
        [&] {
          return forge_->LastTaskState(id).result() != runner::v1::RESULT_UNSPECIFIED &&
                 forge_->LogFinished(id);
        },
        kPatience);
  }
  // Waits until a log row of the task holds `text`.
  bool WaitForRow(int64_t id, const std::string& text) {
    return forge_->WaitFor([&] { return LogText(id).find(text) != std::string::npos; }, kPatience);
  }
  // The task's log rows as the forge holds them, one per line.
  std::string LogText(int64_t id) const {
    std::string text;
    for (const auto& line : forge_->LogLines(id)) text += line + "\n";
    return text;
  }
  // The rows of one step, by the slice its state points at.
  std::string StepLog(int64_t id, int step) const {
    auto state = forge_->LastTaskState(id);
    auto lines = forge_->LogLines(id);
    if (step >= state.steps_size()) return "";
    const auto& s = state.steps(step);
    std::string text;
    for (int64_t i = s.log_index(); i < s.log_index() + s.log_length(); i++) {
      if (i >= 0 && i < static_cast<int64_t>(lines.size())) text += lines[i] + "\n";
    }
    return text;
  }

  // Directories jobs left below the host working-directory parent: everything but the tool
  // cache, which jobs share on purpose.
  std::vector<std::string> LeftoverWorkDirs() const {
    std::vector<std::string> left;
    for (const auto& parent : {HostWorkdirParent(), ContainerWorkdirParent()}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
        if (e.path().filename() == "tool_cache") continue;
        left.push_back(e.path().string());
      }
    }
    return left;
  }

  // Creates an empty file (a signal to a waiting job).
  void Touch(const std::string& rel) const { testing::WriteFile(Path(rel), ""); }

 private:
  testing::TempDir dir_;
  std::unique_ptr<support::FakeForge> forge_;
};

// A one-job workflow whose job runs on `runs_on`: two steps, job outputs from a step and from
// the need "prev", the need's result and the secret in the log. Queue it with the need.
inline std::string RoadPayload(const std::string& runs_on) {
  return "name: ci\non: push\njobs:\n  build:\n    runs-on: " + runs_on + R"yaml(
    if: ${{ always() }}
    outputs:
      greeting: ${{ steps.say.outputs.greeting }}
      fromneed: ${{ needs.prev.outputs.v }}
    steps:
      - id: say
        run: |
          echo "needed job was ${{ needs.prev.result }}"
          echo "secret is ${{ secrets.MY_SECRET }}"
          echo "greeting=hi-from-$(uname -s)" >> "$GITHUB_OUTPUT"
      - name: second
        run: |
          echo "second step line 1"
          echo "second step line 2"
)yaml";
}

// A one-job workflow whose job runs on `runs_on` and has one step that runs `lines`.
inline std::string ScriptPayload(const std::string& runs_on,
                                 const std::vector<std::string>& lines) {
  std::string text = "on: push\njobs:\n  job:\n    runs-on: " + runs_on + "\n";
  text += "    steps:\n      - run: |\n";
  for (const auto& line : lines) text += "          " + line + "\n";
  return text;
}

// A job that writes its shell's process id to pid-<n> and an empty started-<n> into `dir`,
// logs "job <n> holds in <its working directory>", and then waits until `dir`/<release>
// exists.
inline std::string HoldingPayload(const std::string& runs_on, const std::string& dir, int n,
                                  const std::string& release) {
  std::string num = std::to_string(n);
  return ScriptPayload(runs_on,
                       {
                           "echo $$ > '" + dir + "/pid-" + num + "'",
                           "touch '" + dir + "/started-" + num + "'",
                           "echo \"job " + num + " holds in $PWD\"",
                           "while [ ! -e '" + dir + "/" + release + "' ]; do sleep 0.05; done",
                           "echo \"job " + num + " released\"",
                       });
}

// What the forge must hold after a RoadPayload job: the final result, both step states with
// their slices of the log, every row (secret masked), and the job's outputs.
inline void ExpectRoadJob(const DaemonHarness& h, int64_t id) {
  auto& forge = const_cast<DaemonHarness&>(h).forge();
  std::string log = h.LogText(id);
  EXPECT_TRUE(forge.LogFinished(id)) << log;
  runner::v1::TaskState state = forge.LastTaskState(id);
  EXPECT_EQ(state.result(), runner::v1::RESULT_SUCCESS) << log;
  EXPECT_TRUE(state.has_started_at());
  EXPECT_TRUE(state.has_stopped_at());
  ASSERT_EQ(state.steps_size(), 2) << log;
  for (const auto& step : state.steps()) {
    EXPECT_EQ(step.result(), runner::v1::RESULT_SUCCESS) << log;
    EXPECT_GT(step.log_length(), 0) << log;
    EXPECT_TRUE(step.has_started_at());
    EXPECT_TRUE(step.has_stopped_at());
  }
  EXPECT_LT(state.steps(0).log_index(), state.steps(1).log_index());
  std::string first = h.StepLog(id, 0);
  EXPECT_NE(first.find("\nneeded job was cancelled\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\nsecret is ***\n"), std::string::npos) << first;
  std::string second = h.StepLog(id, 1);
  EXPECT_NE(second.find("second step line 1\nsecond step line 2\n"), std::string::npos) << second;
  EXPECT_NE(log.find("e2e-runner(version:"), std::string::npos) << log;
  EXPECT_NE(log.find("received task " + std::to_string(id) + " of job build"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(kSecretValue), std::string::npos) << log;
  EXPECT_EQ(forge.TaskOutputs(id), (std::map<std::string, std::string>{
                                       {"fromneed", "42"}, {"greeting", "hi-from-Linux"}}));
}

// The payload of two jobs, which the runner refuses.
inline constexpr char kTwoJobsPayload[] =
    "on: push\njobs:\n  b:\n    runs-on: linux\n    steps:\n      - run: echo b\n"
    "  a:\n    runs-on: linux\n    steps:\n      - run: echo a\n";

inline void ExpectTwoJobsRefused(const DaemonHarness& h, int64_t id) {
  auto& forge = const_cast<DaemonHarness&>(h).forge();
  EXPECT_TRUE(forge.LogFinished(id));
  EXPECT_EQ(forge.LastTaskState(id).result(), runner::v1::RESULT_FAILURE);
  auto lines = forge.LogLines(id);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "multiple jobs found: [a b]") << h.LogText(id);
}

}  // namespace tarvo::e2e
