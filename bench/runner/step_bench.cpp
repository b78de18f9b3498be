// The cost of run steps on the runner's own machine: a job of 50 `run: true` steps through the
// whole step sequence (environment, condition, command files, script, one command, take-over),
// against running the same 50 scripts with `bash -e` directly. Both run several times in
// alternation and the fastest run of each counts, so that load from other processes on the
// machine distorts the ratio less. Prints the ratio at the end, once with the per-job directory
// reached directly and once through archives.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "jix/common/context_values.h"
#include "jix/model/workflow.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_factory.h"
#include "jix/runner/step_run.h"

namespace {

constexpr int kSteps = 50;

std::string workflowText() {
  std::string yaml = "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n";
  for (int i = 0; i < kSteps; ++i)
    yaml += "      - id: s" + std::to_string(i) + "\n        run: \"true\"\n";
  return yaml;
}

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "step-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One job's run context on the host, started, with the job log discarded.
struct HostJob {
  BenchDir dir;
  base::Context ctx;
  std::unique_ptr<jix::runner::RunContext> rc;
  std::vector<std::shared_ptr<jix::runner::step>> steps;
  bool ok = false;

  explicit HostJob(bool archive) {
    auto logger = base::log::Logger::New();
    logger->SetOutput(std::make_shared<base::log::StringWriter>());
    logger->SetLevel(base::log::Level::kInfo);
    ctx = jix::common::WithLogger(base::Background(), base::log::Entry(logger));
    auto config = std::make_shared<jix::runner::Config>();
    config->Workdir = dir.path() + "/work";
    config->ActionCacheDir = dir.path() + "/cache";
    config->EventName = "push";
    config->Platforms = {{"self-hosted", "-self-hosted"}};
    auto preset = std::make_shared<jix::model::GithubContext>();
    preset->Ref = "refs/heads/main";
    preset->Repository = "org/repo";
    config->PresetGitHubContext = preset;
    std::filesystem::create_directories(config->Workdir);
    auto wf = jix::model::ReadWorkflow(workflowText(), "bench.yml");
    if (!wf) return;
    rc = std::make_unique<jix::runner::RunContext>();
    rc->Config = config;
    rc->Run = jix::model::Run{std::make_shared<jix::model::Workflow>(std::move(*wf)), "j"};
    rc->JobName = rc->Name = "j";
    rc->ExprEval = rc->NewExpressionEvaluator(ctx);
    if (rc->startContainer()(ctx)) return;
    if (archive) rc->LocalJixPath.clear();
    jix::runner::stepFactoryImpl factory;
    for (auto& model : rc->steps()) {
      auto s = factory.newStep(model, rc.get());
      if (!s) return;
      steps.push_back(*s);
    }
    ok = true;
  }
  ~HostJob() {
    if (rc && rc->JobContainer) rc->stopContainer()(ctx);
  }

  base::Error RunSteps() {
    int index = 0;
    for (auto& s : steps) {
      rc->CurrentStepIndex = index++;
      if (base::Error err = s->main()(ctx)) return err;
    }
    return {};
  }
};

// The same scripts, each run by bash -e as its own process.
base::Error RunBashScripts(const std::string& script) {
  std::string bash = "/bin/bash";
  char* argv[] = {bash.data(), const_cast<char*>("-e"), const_cast<char*>(script.c_str()), nullptr};
  char path_var[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path_var, nullptr};
  for (int i = 0; i < kSteps; ++i) {
    pid_t pid;
    if (::posix_spawn(&pid, bash.c_str(), nullptr, nullptr, argv, envp) != 0) {
      return base::Error::New("posix_spawn failed");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Error::New("bash failed");
  }
  return {};
}

// Fastest job: local files, archives, plain bash, the steps' own commands alone.
double fastest[4] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};

void Record(int slot, benchmark::State& state, std::chrono::steady_clock::duration d) {
  double seconds = std::chrono::duration<double>(d).count();
  fastest[slot] = std::min(fastest[slot], seconds);
  state.SetIterationTime(seconds);
}

void BM_StepJob(benchmark::State& state) {
  const bool archive = state.range(0) == 1;
  HostJob job(archive);
  if (!job.ok) {
    state.SkipWithError("the job could not start");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (base::Error err = job.RunSteps()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    Record(archive ? 1 : 0, state, std::chrono::steady_clock::now() - start);
  }
}

void BM_BashScripts(benchmark::State& state) {
  BenchDir dir;
  std::string script = dir.path() + "/step.sh";
  std::ofstream(script) << "\ntrue\n\n";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (base::Error err = RunBashScripts(script)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    Record(2, state, std::chrono::steady_clock::now() - start);
  }
}

// The floor the step sequence adds to: the 50 commands the steps ran, each through the host
// environment's Exec alone.
void BM_StepCommandsOnly(benchmark::State& state) {
  HostJob job(false);
  if (!job.ok || job.RunSteps()) {
    state.SkipWithError("the job could not run");
    return;
  }
  std::vector<jix::common::Executor> commands;
  for (auto& s : job.steps) {
    auto* run = dynamic_cast<jix::runner::stepRun*>(s.get());
    commands.push_back(job.rc->JobContainer->Exec(run->cmd, run->env, "", run->WorkingDirectory));
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (auto& command : commands) {
      if (base::Error err = command(job.ctx)) {
        state.SkipWithError(err.message().c_str());
        return;
      }
    }
    Record(3, state, std::chrono::steady_clock::now() - start);
  }
}

}  // namespace

BENCHMARK(BM_StepJob)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);
BENCHMARK(BM_BashScripts)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_StepCommandsOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "\n%d run steps, fastest job: %.1f ms local, %.1f ms archives; bash -e of the same "
      "%d scripts: %.1f ms\n",
      kSteps, fastest[0] * 1e3, fastest[1] * 1e3, kSteps, fastest[2] * 1e3);
  std::printf("the same %d commands through Exec alone: %.1f ms\n", kSteps, fastest[3] * 1e3);
  std::printf("ratio: %.2fx local, %.2fx archives (goal <= 2x)\n", fastest[0] / fastest[2],
              fastest[1] / fastest[2]);
  return 0;
}
