// The cost of one host command: HostEnvironment::Exec running /bin/true (program search,
// process group, output pipe, cancellation hook, exit status) against a bare posix_spawn and
// waitpid of the same program. Both run several times in alternation and the fastest run of
// each counts, so that load from other processes on the machine distorts the ratio less.
// Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <string>

#include "base/context.h"
#include "jix/container/host_environment.h"

namespace {

constexpr char kProgram[] = "/bin/true";

class Discard : public jix::common::Writer {
 public:
  base::Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

void BM_HostExec(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "exec-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  jix::container::HostEnvironment env;
  env.Path = tmpl;
  env.StdOut = std::make_shared<Discard>();
  jix::common::Executor run = env.Exec({kProgram}, {{"PATH", "/usr/bin:/bin"}}, "", "");
  for (auto _ : state) {
    if (base::Error err = run(base::Background())) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  std::filesystem::remove_all(tmpl);
}

void BM_PosixSpawn(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  char path_var[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path_var, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawn(&pid, kProgram, nullptr, nullptr, argv, envp) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("/bin/true failed");
      break;
    }
  }
}

// Alternating registrations: spawn, exec, spawn, exec, ...
constexpr int kRounds = 5;
void Register() {
  for (int i = 0; i < kRounds; ++i) {
    benchmark::RegisterBenchmark("BM_PosixSpawn", BM_PosixSpawn)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->MinTime(0.5);
    benchmark::RegisterBenchmark("BM_HostExec", BM_HostExec)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->MinTime(0.5);
  }
}

// Keeps the fastest real time per iteration of each benchmark to print their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred) {
        std::string name = r.benchmark_name();
        name = name.substr(0, name.find('/'));
        auto [it, fresh] = best.emplace(name, std::numeric_limits<double>::infinity());
        it->second = std::min(it->second, r.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> best;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Register();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double exec = reporter.best["BM_HostExec"], spawn = reporter.best["BM_PosixSpawn"];
  if (exec > 0 && spawn > 0) {
    std::printf("fastest per command: Exec %.1f us, posix_spawn+wait %.1f us\n", exec, spawn);
    std::printf("Exec / posix_spawn+wait time ratio: %.2f (goal: at most 1.30)\n", exec / spawn);
  }
  benchmark::Shutdown();
  return 0;
}
