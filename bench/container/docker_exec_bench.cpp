// The cost of one command in a running container: the Docker environment's Exec of `true`
// (container lookup, exec create, attached start with the output stream, inspect) against the
// Docker command line's `docker exec CONTAINER true` doing the same in the same run. Both run
// several times in alternation and the fastest run of each counts, so that load from other
// processes on the machine distorts the ratio less. Prints the ratio at the end.
//
// Needs a Docker Engine, the docker command line and the offline busybox test image.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "jix/container/docker_container.h"
#include "support/test_images.h"

extern char** environ;

namespace {

class Discard : public jix::common::Writer {
 public:
  base::Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

const std::string& ContainerName() {
  static const std::string name = "tarvo-bench-exec-" + std::to_string(::getpid());
  return name;
}

// The container both benchmarks run their commands in; made once, removed at the end.
struct Fixture {
  std::shared_ptr<jix::container::NewContainerInput> input =
      std::make_shared<jix::container::NewContainerInput>();
  std::unique_ptr<jix::container::ExecutionsEnvironment> env;
  base::Error err;

  Fixture() {
    input->Image = tarvo::test::kBusyboxImage;
    input->Name = ContainerName();
    input->Cmd = {"sleep", "3600"};
    input->Stdout = std::make_shared<Discard>();
    input->Stderr = input->Stdout;
    env = jix::container::NewContainer(input);
    err = jix::common::NewPipelineExecutor(env->Create({}, {}),
                                           env->Start(false))(base::Background());
  }
  ~Fixture() {
    (void)env->Remove()(base::Background());
    (void)env->Close()(base::Background());
  }
};

Fixture* fixture = nullptr;

void BM_EnvironmentExec(benchmark::State& state) {
  if (fixture->err) {
    state.SkipWithError(fixture->err.message().c_str());
    return;
  }
  jix::common::Executor run = fixture->env->Exec({"true"}, {}, "", "");
  for (auto _ : state) {
    if (base::Error err = run(base::Background())) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
}

void BM_DockerCLIExec(benchmark::State& state) {
  if (fixture->err) {
    state.SkipWithError(fixture->err.message().c_str());
    return;
  }
  std::string name = ContainerName();
  char* argv[] = {const_cast<char*>("docker"), const_cast<char*>("exec"), name.data(),
                  const_cast<char*>("true"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawnp(&pid, "docker", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start the docker command line");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("docker exec failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

constexpr int kRounds = 3;
void Register() {
  for (int i = 0; i < kRounds; ++i) {
    benchmark::RegisterBenchmark("BM_DockerCLIExec", BM_DockerCLIExec)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("BM_EnvironmentExec", BM_EnvironmentExec)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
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
  base::log::Std()->SetLevel(base::log::Level::kWarn);  // one info line per command otherwise
  Fixture f;
  fixture = &f;
  Register();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = reporter.best["BM_EnvironmentExec"], cli = reporter.best["BM_DockerCLIExec"];
  if (ours > 0 && cli > 0) {
    std::printf("fastest per command: Exec %.1f ms, docker exec %.1f ms\n", ours, cli);
    std::printf("Exec / docker exec time ratio: %.2f (goal: at most 1.00)\n", ours / cli);
  }
  benchmark::Shutdown();
  return 0;
}
