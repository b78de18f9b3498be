// What users feel of the engine, each as a ratio to the plainest way of doing the same work in
// the same run:
//   - job start and finish of a container job with one `run: true` step (image present),
//     against `docker run --rm IMAGE true` through the Docker command line; once with the job's
//     own network and once with a configured network; beside them the engine's own floor for
//     a job with its own network (the calls such a job cannot do without, nothing else);
//   - per step: a job of 50 `run: true` steps in a container, against `docker exec C true`
//     through the command line (with the per-job directory reached directly, and through
//     archives), and the same job on the host against `bash -e` of each step's script;
//   - a plan of 20 independent host jobs with MaxParallel 4, against the 20 scripts run four at
//     a time from a shell.
// Every measurement runs several times in alternation with its baseline and the fastest of
// each counts, so that other load on the machine distorts the ratios less.
//
// Needs a Docker Engine, the docker command line and the offline Debian test image.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "jix/common/context_values.h"
#include "jix/container/docker_container.h"
#include "jix/container/docker_engine.h"
#include "jix/container/docker_images.h"
#include "jix/model/planner.h"
#include "jix/runner/job_logger.h"
#include "jix/runner/plan_executor.h"
#include "support/test_images.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs a program (no shell) and waits; true on exit status 0.
bool Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Job loggers that write nowhere: the benchmark measures the engine, not a terminal.
struct QuietFactory : jix::runner::JobLoggerFactory {
  std::shared_ptr<base::log::Logger> WithJobLogger() override {
    auto logger = base::log::Logger::New();
    logger->SetOutput(base::log::DiscardWriter());
    return logger;
  }
};

base::Context QuietContext() {
  auto logger = base::log::Logger::New();
  logger->SetOutput(base::log::DiscardWriter());
  logger->SetLevel(base::log::Level::kError);
  base::Context ctx = jix::common::WithLogger(base::Background(), base::log::Entry(logger));
  return jix::runner::WithJobLoggerFactory(ctx, std::make_shared<QuietFactory>());
}

struct Workspace {
  std::string dir;
  Workspace() {
    char tmpl[] = "/tmp/tarvo-jobbench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/repo");
  }
  ~Workspace() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Runs `yaml` (event push) through the engine; returns the wall time, or a negative value on
// failure.
double RunWorkflow(const std::string& yaml, const std::function<void(jix::runner::Config&)>& tune) {
  Workspace ws;
  auto config = std::make_shared<jix::runner::Config>();
  config->Workdir = ws.dir + "/repo";
  config->ActionCacheDir = ws.dir + "/cache";
  config->EventName = "push";
  config->ContainerDaemonSocket = "-";
  config->ContainerNamePrefix = "tarvo-jobbench-" + std::to_string(::getpid());
  config->Platforms = {{"linux", tarvo::test::kDebianImage}, {"host", "-self-hosted"}};
  tune(*config);
  auto planner = jix::model::NewSingleWorkflowPlanner("bench.yml", yaml);
  if (!planner) {
    std::fprintf(stderr, "plan: %s\n", planner.error().message().c_str());
    return -1;
  }
  auto [plan, plan_err] = (*planner)->PlanEvent("push");
  auto runner = jix::runner::New(config);
  if (!runner || plan_err) return -1;
  base::Context ctx = QuietContext();
  auto t0 = Clock::now();
  base::Error err = (*runner)->NewPlanExecutor(plan)(ctx);
  double took = Seconds(Clock::now() - t0);
  if (err) {
    std::fprintf(stderr, "run: %s\n", err.message().c_str());
    return -1;
  }
  return took;
}

class Discard : public jix::common::Writer {
 public:
  base::Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

// The engine calls a job with its own network cannot do without, through the project's Docker
// layer with every overlap the engine allows and nothing else (no volumes, job files, image
// check or search for leftovers): the network's creation; the container's creation and start
// on it; an exec of `true`; then the container's removal beside its detach from the network and
// the network's removal. Read against `docker run --rm`, it shows what the engine itself spends
// on a network of a job's own. Returns the wall time, or a negative value on failure.
double EngineFloor(const std::string& image) {
  const std::string name = "tarvo-jobbench-floor-" + std::to_string(::getpid());
  const std::string network = name + "-network";
  auto input = std::make_shared<jix::container::NewContainerInput>();
  input->Image = image;
  input->Name = name;
  input->Entrypoint = {"/bin/sleep", "600"};
  input->NetworkMode = network;
  input->Stdout = std::make_shared<Discard>();
  input->Stderr = input->Stdout;
  auto env = jix::container::NewContainer(input);
  base::Context ctx = QuietContext();
  auto t0 = Clock::now();
  base::Error err = jix::common::NewPipelineExecutor(
      jix::container::NewDockerNetworkCreateExecutor(network, {}), env->Create({}, {}),
      env->Start(false), env->Exec({"true"}, {}, "", ""))(ctx);
  jix::common::Executor detach_and_remove = [&](const base::Context& c) -> base::Error {
    auto cli = jix::container::GetDockerClient(c);
    if (!cli) return cli.error();
    (void)(*cli)->NetworkDisconnect(c, network, name, true);
    base::Error removed = (*cli)->NetworkRemove(c, network);
    (void)(*cli)->Close();
    return removed;
  };
  base::Error end = jix::common::NewParallelExecutor(2, env->Remove(), detach_and_remove)(ctx);
  double took = Seconds(Clock::now() - t0);
  (void)env->Close()(ctx);
  if (err || end) {
    std::fprintf(stderr, "engine floor: %s\n", (err ? err : end).message().c_str());
    return -1;
  }
  return took;
}

double Best(const std::function<double()>& fn) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    double t = fn();
    if (t < 0) return -1;
    best = std::min(best, t);
  }
  return best;
}

double TimeIt(const std::function<bool()>& fn) {
  auto t0 = Clock::now();
  if (!fn()) return -1;
  return Seconds(Clock::now() - t0);
}

void Report(const char* what, double ours, double base, double goal) {
  if (ours < 0 || base < 0) {
    std::printf("%-58s failed\n", what);
    return;
  }
  std::printf("%-58s %8.3f s vs %8.3f s = %5.2fx (goal <= %.1fx)\n", what, ours, base, ours / base,
              goal);
}

std::string Steps(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "      - run: \"true\"\n";
  return s;
}

}  // namespace

int main() {
  const std::string image = tarvo::test::kDebianImage;
  const std::string job1 = "on: push\njobs:\n  j:\n    runs-on: linux\n    steps:\n" + Steps(1);
  auto no_tune = [](jix::runner::Config&) {};

  // Job start and finish.
  double docker_run = Best([&] {
    return TimeIt([&] { return Spawn({"docker", "run", "--rm", image, "true"}); });
  });
  double own_network = Best([&] { return RunWorkflow(job1, no_tune); });
  Report("container job, own network, vs docker run --rm", own_network, docker_run, 2.0);
  double floor = Best([&] { return EngineFloor(image); });
  if (floor < 0 || docker_run < 0) {
    std::printf("%-58s failed\n", "  engine floor, own network");
  } else {
    std::printf("%-58s %8.3f s vs %8.3f s = %5.2fx\n", "  engine floor, own network", floor,
                docker_run, floor / docker_run);
  }
  double configured = Best([&] {
    return RunWorkflow(job1, [](jix::runner::Config& c) { c.ContainerNetworkMode = "bridge"; });
  });
  Report("container job, configured network, vs docker run --rm", configured, docker_run, 1.3);

  // Per step: 50 steps against 50 execs through the command line.
  const int kSteps = 50;
  const std::string job50 =
      "on: push\njobs:\n  j:\n    runs-on: linux\n    steps:\n" + Steps(kSteps);
  const std::string name = "tarvo-jobbench-exec-" + std::to_string(::getpid());
  double cli_execs = -1;
  if (Spawn({"docker", "run", "-d", "--name", name, image, "sleep", "600"})) {
    cli_execs = Best([&] {
      return TimeIt([&] {
        for (int i = 0; i < kSteps; ++i) {
          if (!Spawn({"docker", "exec", name, "true"})) return false;
        }
        return true;
      });
    });
    Spawn({"docker", "rm", "-f", name});
  }
  // A step's cost is what 49 more steps add to a one-step job.
  auto archives = [](jix::runner::Config& c) { c.ArchiveJobFiles = true; };
  double one_archive = Best([&] { return RunWorkflow(job1, archives); });
  double per_step_direct =
      (Best([&] { return RunWorkflow(job50, no_tune); }) - own_network) / (kSteps - 1);
  double per_step_archive =
      (Best([&] { return RunWorkflow(job50, archives); }) - one_archive) / (kSteps - 1);
  double per_exec = cli_execs < 0 ? -1 : cli_execs / kSteps;
  Report("one container step (direct files) vs one docker exec", per_step_direct, per_exec, 1.0);
  Report("one container step (archives) vs one docker exec", per_step_archive, per_exec, 2.5);

  // The same steps on the host against `bash -e` of each step's script.
  Workspace ws;
  std::string script = ws.dir + "/step.sh";
  {
    std::ofstream out(script);
    out << "true\n";
  }
  double bash_script = Best([&] {
    return TimeIt([&] {
      for (int i = 0; i < kSteps; ++i) {
        if (!Spawn({"bash", "-e", script})) return false;
      }
      return true;
    });
  });
  const std::string host50 =
      "on: push\njobs:\n  j:\n    runs-on: host\n    steps:\n" + Steps(kSteps);
  double host_steps = Best([&] { return RunWorkflow(host50, no_tune); });
  Report("50 host steps vs bash -e of each step's script", host_steps, bash_script, 2.0);

  // 20 independent host jobs, four at a time.
  std::string plan20 = "on: push\njobs:\n";
  for (int i = 0; i < 20; ++i) {
    plan20 +=
        "  j" + std::to_string(i) + ":\n    runs-on: host\n    steps:\n      - run: sleep 0.1\n";
  }
  std::string shell20 =
      "for i in $(seq 20); do echo 'sleep 0.1'; done | xargs -P4 -I{} bash -e -c {}";
  double shell = Best([&] { return TimeIt([&] { return Spawn({"bash", "-c", shell20}); }); });
  double plan =
      Best([&] { return RunWorkflow(plan20, [](jix::runner::Config& c) { c.MaxParallel = 4; }); });
  Report("20 host jobs, 4 at a time, vs the scripts from xargs -P4", plan, shell, 2.0);
  // The tool cache volume is kept between jobs on purpose; the benchmark's jobs are done.
  Spawn({"docker", "volume", "rm", "jix-toolcache"});
  return 0;
}
