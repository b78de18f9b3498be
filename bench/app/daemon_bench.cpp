// The built binary as a daemon against the fake forge on loopback, registered with a host
// label and configured as an operator would (local cache server on, metrics off):
// - resident memory while idle: the daemon polls an empty queue for a few seconds; VmRSS and
//   VmHWM come from /proc/<pid>/status (goal: at most 10 MiB), shown beside two floors: the
//   binary started with --version, and a program that only makes libcurl requests;
// - overhead per task: one-step host jobs (`run: true`) queued together and run one after
//   another; for each, the time from the forge handing it out to the forge receiving its final
//   state, less the step's own run time as its step state reports it (goal: median at most
//   50 ms).
// A timed driver rather than a Google Benchmark loop: each figure needs the whole program.
//
//   daemon_bench [--tasks N] [--idle-seconds S] [--cache off]
// (--cache off leaves the daemon's own cache server out, to show what it costs.)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/process.h"
#include "runner/v1/messages.pb.h"
#include "support/fake_forge.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace v1 = runner::v1;

constexpr char kToken[] = "bench-registration-token";
constexpr double kMemoryGoalMiB = 10;
constexpr double kOverheadGoalMs = 50;
constexpr auto kPatience = 300s;

// The fields of /proc/<pid>/status that tell where resident memory goes.
std::map<std::string, std::string> ProcStatus(pid_t pid) {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    out[line.substr(0, colon)] = value;
  }
  return out;
}

double KiBField(const std::map<std::string, std::string>& status, const std::string& key) {
  auto it = status.find(key);
  return it == status.end() ? 0 : std::strtod(it->second.c_str(), nullptr);
}

double Millis(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

base::Duration Between(const google::protobuf::Timestamp& from,
                       const google::protobuf::Timestamp& to) {
  return std::chrono::seconds(to.seconds() - from.seconds()) +
         std::chrono::nanoseconds(to.nanos() - from.nanos());
}

// Runs the binary with `args`; its output is kept for failure messages.
class Binary {
 public:
  Binary(std::vector<std::string> args, const std::string& home) {
    args.insert(args.begin(), TARVO_RUNNER_BIN);
    base::process::Options o;
    o.argv = std::move(args);
    o.dir = home;
    o.inherit_env = true;
    o.env = {"HOME=" + home, "XDG_CACHE_HOME=" + home + "/.cache"};
    o.on_stdout = [this](std::string_view s) { Append(s); };
    o.on_stderr = [this](std::string_view s) { Append(s); };
    auto p = base::process::Spawn(std::move(o));
    if (!p) {
      std::fprintf(stderr, "cannot start %s: %s\n", TARVO_RUNNER_BIN, p.error().message().c_str());
      std::exit(1);
    }
    proc_.emplace(std::move(*p));
  }
  pid_t pid() const { return proc_->pid(); }
  void Signal(int sig) { proc_->Signal(sig); }
  int Wait() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kPatience);
    auto st = proc_->Wait(ctx);
    return st && st->ok() ? 0 : 1;
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  void Append(std::string_view s) {
    std::lock_guard lock(mu_);
    out_.append(s);
  }
  std::optional<base::process::Process> proc_;
  std::mutex mu_;
  std::string out_;
};

[[noreturn]] void Fail(const std::string& what, Binary* daemon = nullptr) {
  std::fprintf(stderr, "daemon_bench: %s\n", what.c_str());
  if (daemon) std::fprintf(stderr, "%s\n", daemon->Output().c_str());
  std::exit(1);
}

void WriteConfig(const tarvo::testing::TempDir& dir, bool cache) {
  std::string text = "log:\n  level: info\nrunner:\n";
  text += "  file: " + dir.Join("runner.json") + "\n";
  text += "  capacity: 1\n";
  text += "  fetch_interval: 500ms\n";
  text += "  fetch_interval_max: 1s\n";
  text += "cache:\n  dir: " + dir.Join("cache") + "\n  host: 127.0.0.1\n";
  text += std::string("  enabled: ") + (cache ? "true" : "false") + "\n";
  text += "container:\n  workdir_parent: " + dir.Join("work") + "\n";
  text += "host:\n  workdir_parent: " + dir.Join("host") + "\n";
  text += "metrics:\n  enabled: false\n";
  tarvo::testing::WriteFile(dir.Join("config.yaml"), text);
}

// The peak resident size of `tarvo-runner --version`: the shared libraries loaded and their
// initialisers run, nothing else. No daemon can be smaller than this.
double StartupFloorKiB() {
  char* argv[] = {const_cast<char*>(TARVO_RUNNER_BIN), const_cast<char*>("--version"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, TARVO_RUNNER_BIN, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 0;
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) return 0;
  return static_cast<double>(ru.ru_maxrss);
}

// What the HTTP library alone holds resident after three requests to `url` (the http_floor
// program's "<VmRSS> <RssFile> <RssAnon>" in KiB), or "" when that program failed.
std::string HttpFloor(const std::string& url) {
  std::string out;
  base::process::Options o;
  o.argv = {HTTP_FLOOR_BIN, url};
  o.inherit_env = true;
  o.on_stdout = [&out](std::string_view s) { out.append(s); };
  auto p = base::process::Spawn(std::move(o));
  if (!p) return "";
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kPatience);
  auto st = p->Wait(ctx);
  return st && st->ok() ? out : "";
}

// Fields of /proc/<pid>/smaps_rollup (in KiB): what of the resident memory is the process's
// own and what it shares with every other user of the same libraries.
std::map<std::string, double> SmapsRollup(pid_t pid) {
  std::map<std::string, double> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || line.find(" kB") == std::string::npos) continue;
    out[line.substr(0, colon)] = std::strtod(line.c_str() + colon + 1, nullptr);
  }
  return out;
}

void MeasureIdleMemory(Binary& daemon, int idle_seconds, tarvo::support::FakeForge& forge) {
  if (!forge.WaitFor([&] { return !forge.Requests("FetchTask").empty(); }, kPatience)) {
    Fail("the daemon never polled", &daemon);
  }
  size_t fetches_before = forge.Requests("FetchTask").size();
  double max_rss = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(idle_seconds);
  while (std::chrono::steady_clock::now() < end) {
    max_rss = std::max(max_rss, KiBField(ProcStatus(daemon.pid()), "VmRSS"));
    std::this_thread::sleep_for(100ms);
  }
  auto status = ProcStatus(daemon.pid());
  size_t fetches = forge.Requests("FetchTask").size() - fetches_before;
  std::printf("idle memory: %d s idle, %zu fetches of an empty queue\n", idle_seconds, fetches);
  std::printf("  VmRSS   %8.0f KiB (%.2f MiB; highest seen %.2f MiB)\n", KiBField(status, "VmRSS"),
              KiBField(status, "VmRSS") / 1024, max_rss / 1024);
  std::printf("  VmHWM   %8.0f KiB (%.2f MiB)   goal <= %.0f MiB: %s\n", KiBField(status, "VmHWM"),
              KiBField(status, "VmHWM") / 1024, kMemoryGoalMiB,
              KiBField(status, "VmHWM") / 1024 <= kMemoryGoalMiB ? "met" : "missed");
  for (const char* key : {"RssAnon", "RssFile", "RssShmem", "VmData", "VmStk", "VmSize"}) {
    std::printf("  %-7s %8.0f KiB\n", key, KiBField(status, key));
  }
  std::printf("  Threads %8s\n", status["Threads"].c_str());
  auto rollup = SmapsRollup(daemon.pid());
  std::printf(
      "  of the resident memory: %.0f KiB shared with other processes (libraries), "
      "%.0f KiB private clean (code), %.0f KiB private dirty; Pss %.0f KiB\n",
      rollup["Shared_Clean"] + rollup["Shared_Dirty"], rollup["Private_Clean"],
      rollup["Private_Dirty"], rollup["Pss"]);
  std::printf(
      "  start-up floor (tarvo-runner --version, libraries loaded, nothing run): "
      "%.0f KiB (%.2f MiB)\n",
      StartupFloorKiB(), StartupFloorKiB() / 1024);
  double rss = 0, file = 0, anon = 0;
  if (std::sscanf(HttpFloor(forge.Address()).c_str(), "%lf %lf %lf", &rss, &file, &anon) == 3) {
    std::printf(
        "  HTTP library floor (a program that only makes three libcurl requests to the forge): "
        "VmRSS %.0f KiB (%.2f MiB), RssFile %.0f KiB, RssAnon %.0f KiB\n",
        rss, rss / 1024, file, anon);
  } else {
    std::printf("  HTTP library floor: the http_floor program failed\n");
  }
}

void MeasureTaskOverhead(Binary& daemon, int tasks, tarvo::support::FakeForge& forge) {
  std::vector<int64_t> ids;
  for (int n = 1; n <= tasks; n++) {
    v1::Task task;
    task.set_workflow_payload(
        "on: push\njobs:\n  job:\n    runs-on: linux\n    steps:\n"
        "      - run: 'true'\n");
    auto& ctx = *task.mutable_context()->mutable_fields();
    ctx["repository"].set_string_value("owner/repo");
    ctx["repository_owner"].set_string_value("owner");
    ctx["job"].set_string_value("job");
    ctx["event_name"].set_string_value("push");
    ctx["tarvo_runtime_token"].set_string_value("bench-runtime-token");
    ids.push_back(forge.AddTask(std::move(task)));
  }
  std::vector<double> overhead_ms;
  std::vector<double> step_ms;
  for (int64_t id : ids) {
    if (!forge.WaitFor([&] { return forge.Times(id).finished.has_value(); }, kPatience)) {
      Fail(base::Sprintf("task %d did not finish", id), &daemon);
    }
    auto times = forge.Times(id);
    v1::TaskState state = forge.LastTaskState(id);
    if (state.result() != v1::RESULT_SUCCESS || state.steps_size() != 1) {
      Fail(base::Sprintf("task %d ended with result %d", id, static_cast<int>(state.result())),
           &daemon);
    }
    base::Duration step = Between(state.steps(0).started_at(), state.steps(0).stopped_at());
    step_ms.push_back(Millis(step));
    overhead_ms.push_back(Millis(*times.finished - *times.fetched - step));
  }
  auto pct = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
  };
  std::printf("overhead per task (fetch to final state, less the step's run time), %d tasks:\n",
              tasks);
  std::printf("  min %.1f ms  median %.1f ms  p90 %.1f ms  p99 %.1f ms  max %.1f ms\n",
              pct(overhead_ms, 0), pct(overhead_ms, 50), pct(overhead_ms, 90), pct(overhead_ms, 99),
              pct(overhead_ms, 100));
  std::printf("  goal: median <= %.0f ms: %s\n", kOverheadGoalMs,
              pct(overhead_ms, 50) <= kOverheadGoalMs ? "met" : "missed");
  std::printf("  the step's own run time: median %.1f ms, max %.1f ms\n", pct(step_ms, 50),
              pct(step_ms, 100));
  std::printf("  daemon after the tasks: VmHWM %.2f MiB, VmRSS %.2f MiB\n",
              KiBField(ProcStatus(daemon.pid()), "VmHWM") / 1024,
              KiBField(ProcStatus(daemon.pid()), "VmRSS") / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  int tasks = 50;
  int idle_seconds = 5;
  bool cache = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--tasks") tasks = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--idle-seconds") idle_seconds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--cache") cache = std::string(argv[i + 1]) != "off";
  }

  tarvo::testing::TempDir dir("daemon-bench");
  auto started = tarvo::support::FakeForge::Start();
  if (!started) Fail(started.error().message());
  tarvo::support::FakeForge& forge = **started;
  forge.AddRegistrationToken(kToken);
  WriteConfig(dir, cache);

  Binary reg({"register", "--no-interactive", "--config", dir.Join("config.yaml"), "--instance",
              forge.Address(), "--token", kToken, "--name", "bench", "--labels", "linux:host"},
             dir.path());
  if (reg.Wait() != 0) Fail("register failed", &reg);

  Binary daemon({"daemon", "--config", dir.Join("config.yaml")}, dir.path());
  MeasureIdleMemory(daemon, idle_seconds, forge);
  MeasureTaskOverhead(daemon, tasks, forge);
  daemon.Signal(SIGTERM);
  if (daemon.Wait() != 0) Fail("the daemon did not exit cleanly", &daemon);
  return 0;
}
