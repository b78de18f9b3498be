// Whole workflows through the plan runner, on the host environment.
#include "jix/runner/plan_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "jix/common/context_values.h"
#include "jix/model/planner.h"
#include "jix/runner/job_logger.h"
#include "jix/runner/step_executor.h"
#include "support/temp_dir.h"

namespace jix::runner {
namespace {

using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;

// One workflow run through the engine on the host, with its whole log captured.
struct HostRun {
  // Runs whole workflows through the plan runner on the host platform and checks job results,
  // outputs, matrix scheduling, cancellation and timeouts through files the steps leave behind.
  // HostRun plans the YAML in its constructor and builds a context whose engine logger and job
  // loggers write into one StringWriter, so every message can be searched afterwards. Run creates
  // a fresh runner from the shared config on each call and executes the plan, optionally under a
  // caller's context. Job finds a planned job so its Result can be read after the run. Steps
  // report by writing under $OUT, which Out reads back.
  TempDir dir{"tarvo-plan"};
  std::shared_ptr<Config> config = std::make_shared<Config>();
  std::shared_ptr<base::log::StringWriter> log = std::make_shared<base::log::StringWriter>();
  base::Context ctx;
  model::Plan plan;
  std::shared_ptr<model::Workflow> workflow;

  explicit HostRun(const std::string& yaml) {
    config->Workdir = dir / "repo";
    config->ActionCacheDir = dir / "cache";
    config->EventName = "push";
    config->Platforms = {{"host", "-self-hosted"}};
    // Steps write their evidence to $OUT. That directory is created below, so a step can append to
    // it without creating it first.
    config->Env = {{"OUT", dir / "out"}};
    std::filesystem::create_directories(config->Workdir);
    std::filesystem::create_directories(dir / "out");
    auto planner = model::NewSingleWorkflowPlanner("wf.yml", yaml);
    // When planning fails, plan stays default-constructed, and Run then has no stages to execute.
    EXPECT_TRUE(planner.has_value()) << (planner ? "" : planner.error().message());
    if (planner) {
      auto [p, err] = (*planner)->PlanEvent("push");
      EXPECT_FALSE(err) << err.message();
      plan = p;
    }
    auto logger = base::log::Logger::New();
    logger->SetOutput(log);
    // Debug level lets the engine's lower-level messages into the capture as well.
    logger->SetLevel(base::log::Level::kDebug);
    ctx = common::WithLogger(base::Background(), base::log::Entry(logger));
    // Replaces the job logger factory so each job's output lands in the same capture as the
    // engine's messages.
    ctx = WithJobLoggerFactory(ctx, std::make_shared<Factory>(log));
  }

  // Job logs go to the same capture as the engine's own messages.
  struct Factory : JobLoggerFactory {
    std::shared_ptr<base::log::StringWriter> out;
    explicit Factory(std::shared_ptr<base::log::StringWriter> o) : out(std::move(o)) {}
    // Every job gets a new logger, but all of them share the single writer.
    std::shared_ptr<base::log::Logger> WithJobLogger() override {
      auto logger = base::log::Logger::New();
      logger->SetOutput(out);
      return logger;
    }
  };

  // with overrides the stored context. The cancellation test uses it to pass a cancellable child
  // context. A failure to build the runner is returned as the run's error.
  base::Error Run(const base::Context* with = nullptr) {
    auto runner = New(config);
    if (!runner) return runner.error();
    return (*runner)->NewPlanExecutor(plan)(with ? *with : ctx);
  }
  // Linear search over every stage and run. It returns the first run with a matching JobID, or
  // nullptr when none matches.
  model::Job* Job(const std::string& id) {
    for (auto& stage : plan.Stages) {
      for (auto& run : stage.Runs) {
        if (run.JobID == id) return run.Job();
      }
    }
    return nullptr;
  }
  std::string Out(const std::string& name) { return ReadFile(dir / ("out/" + name)); }
  std::string Log() { return log->Contents(); }
};

// Matrix count: a×b gives 3×2 = 6, the exclude removes 1x to leave 5, and the include adds 4z for
// 6. Each combination logs start and end around a 0.2 s sleep, so overlap shows up in the order
// file.
TEST(PlanExecutor, StagesOutputsAndMatrix) {
  HostRun run(R"(
on: push
jobs:
  first:
    runs-on: host
    outputs:
      greeting: ${{ steps.say.outputs.text }}
    steps:
      - id: say
        run: echo "text=hello from first" >> "$GITHUB_OUTPUT"
  second:
    needs: first
    runs-on: host
    strategy:
      max-parallel: 2
      matrix:
        a: [1, 2, 3]
        b: [x, y]
        exclude: [{a: 1, b: x}]
        include: [{a: 4, b: z}]
    steps:
      - run: |
          echo "start ${{ matrix.a }}${{ matrix.b }}" >> "$OUT/order"
          sleep 0.2
          echo "end ${{ matrix.a }}${{ matrix.b }}" >> "$OUT/order"
  third:
    needs: [first, second]
    runs-on: host
    steps:
      - run: echo "${{ needs.first.outputs.greeting }}/${{ needs.second.result }}" > "$OUT/third"
)");
  // The needs chain first → second → third forces three separate stages.
  ASSERT_EQ(run.plan.Stages.size(), 3u);
  base::Error err = run.Run();
  ASSERT_FALSE(err) << err.message() << "\n" << run.Log();
  // third reads first's job output through needs, and second's overall result, which is success
  // only if every combination passed.
  EXPECT_EQ(run.Out("third"), "hello from first/success\n");

  // Six combinations, never more than two at once.
  std::istringstream order(run.Out("order"));
  std::string word, combo;
  int running = 0, most = 0, started = 0;
  std::set<std::string> seen;
  // Replays the start and end lines in order. running is the number of combinations in flight and
  // most is its peak.
  while (order >> word >> combo) {
    if (word == "start") {
      most = std::max(most, ++running);
      ++started;
      seen.insert(combo);
    } else {
      --running;
    }
  }
  EXPECT_EQ(started, 6);
  EXPECT_EQ(seen, (std::set<std::string>{"1y", "2x", "2y", "3x", "3y", "4z"}));
  EXPECT_LE(most, 2);
  EXPECT_NE(run.Log().find("Running job with maxParallel=2 for 6 matrix combinations"),
            std::string::npos);
}

// forgiven fails under continue-on-error. Its own Result is failure, but it reports success to
// dependants, and the plan error names only bad.
TEST(PlanExecutor, FailedJobFailsThePlanAndSkipsDependants) {
  HostRun run(R"(
on: push
jobs:
  bad:
    runs-on: host
    steps:
      - run: exit 3
      - run: echo not reached > "$OUT/after"
      - if: always()
        run: echo always > "$OUT/always"
  forgiven:
    runs-on: host
    continue-on-error: true
    steps:
      - run: exit 1
  next:
    needs: bad
    runs-on: host
    steps:
      - run: echo ran > "$OUT/next"
)");
  base::Error err = run.Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Job 'bad' failed");
  EXPECT_EQ(run.Job("bad")->Result, "failure");
  EXPECT_EQ(run.Job("forgiven")->Result, "failure");
  EXPECT_EQ(run.Job("forgiven")->NeedsResult(), "success");
  // After the failing step, a default step is skipped, an always() step still runs, and the job
  // that needs bad never starts.
  EXPECT_FALSE(std::filesystem::exists(run.dir / "out/after"));
  EXPECT_EQ(run.Out("always"), "always\n");
  EXPECT_FALSE(std::filesystem::exists(run.dir / "out/next"));
  EXPECT_NE(run.Log().find("Process completed with exit code 3."), std::string::npos);
}

// With max-parallel 1 the combinations run one at a time. n=1 fails first, and the remaining
// combinations are cancelled before they start, so the ran file holds only 1.
TEST(PlanExecutor, FailFastCancelsTheOtherCombinations) {
  HostRun run(R"(
on: push
jobs:
  m:
    runs-on: host
    strategy:
      max-parallel: 1
      matrix:
        n: [1, 2, 3]
    steps:
      - run: |
          echo ${{ matrix.n }} >> "$OUT/ran"
          test ${{ matrix.n }} != 1
)");
  base::Error err = run.Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Job 'm' failed");
  EXPECT_EQ(run.Out("ran"), "1\n") << run.Log();
}

// include must be a list. A scalar makes matrix expansion fail, which fails the job with a logged
// error.
TEST(PlanExecutor, MatrixThatCannotBeExpandedFailsTheJob) {
  HostRun run(R"(
on: push
jobs:
  m:
    runs-on: host
    strategy:
      matrix:
        include: 3
    steps:
      - run: "true"
)");
  base::Error err = run.Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Job 'm' failed");
  EXPECT_NE(run.Log().find("Error while get job's matrix"), std::string::npos);
}

TEST(PlanExecutor, CancellationRunsAlwaysStepsAndEndsCancelled) {
  HostRun run(R"(
on: push
jobs:
  c:
    runs-on: host
    steps:
      - run: echo started > "$OUT/started"; sleep 60; echo done > "$OUT/done"
      - run: echo default > "$OUT/default"
      - if: always()
        run: echo always > "$OUT/always"
      - if: cancelled()
        run: echo cancelled > "$OUT/cancelled"
)");
  // The canceller polls up to 3000 × 10 ms = 30 s for the first step's marker, then cancels while
  // that step sleeps.
  auto [ctx, cancel] = base::WithCancel(run.ctx);
  std::thread canceller([&, cancel = cancel] {
    // Await the first step, then cancel it.
    for (int i = 0; i < 3000 && !std::filesystem::exists(run.dir / "out/started"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  base::Error err = run.Run(&ctx);
  canceller.join();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(err);
  // If the sleeping step had not been stopped, its 60 s sleep would push the run past this bound.
  EXPECT_LT(took, std::chrono::seconds(30)) << "the sleeping step was not stopped";
  EXPECT_FALSE(std::filesystem::exists(run.dir / "out/done"));
  // After cancellation, a default step is skipped, while always() and cancelled() steps both run,
  // and the job ends as cancelled.
  EXPECT_FALSE(std::filesystem::exists(run.dir / "out/default"));
  EXPECT_EQ(run.Out("always"), "always\n");
  EXPECT_EQ(run.Out("cancelled"), "cancelled\n");
  EXPECT_EQ(run.Job("c")->Result, "cancelled");
  // The host environment's scratch directories are gone.
  std::error_code ec;
  // The cache directory must be empty afterwards. A stat error, such as the directory not
  // existing, also passes.
  EXPECT_TRUE(std::filesystem::is_empty(run.dir / "cache", ec) || ec);
}

TEST(PlanExecutor, JobDeadlineFailsTheJobAndRunsTheRest) {
  // Shrinks one timeout-minutes unit to 300 ms, so the one-minute job deadline fires quickly. It
  // is restored right after Run, before any check, so later tests see the normal unit.
  setStepTimeoutUnitForTesting(std::chrono::milliseconds(300));
  HostRun run(R"(
on: push
jobs:
  t:
    runs-on: host
    timeout-minutes: 1
    steps:
      - run: sleep 60; echo done > "$OUT/done"
      - if: always()
        run: echo always > "$OUT/always"
)");
  base::Error err = run.Run();
  setStepTimeoutUnitForTesting(std::chrono::minutes(1));
  EXPECT_TRUE(err);
  EXPECT_FALSE(std::filesystem::exists(run.dir / "out/done"));
  EXPECT_EQ(run.Out("always"), "always\n");
  EXPECT_EQ(run.Job("t")->Result, "failure");
}

TEST(PlanExecutor, SelectMatrixes) {
  std::vector<model::MatrixCombination> combos = {
      {{"os", "x"}, {"n", 1}}, {{"os", "y"}, {"n", 2}}, {{"n", 3}}, {{"os", "x"}, {"n", true}}};
  // Filtering by os keeps the two combinations with os x and also {n:3}, which has no os key,
  // giving 3.
  auto kept = selectMatrixes(combos, {{"os", {"x"}}});
  EXPECT_EQ(kept.size(), 3u);
  // Values are compared as strings, so "1" matches the number 1 and "true" matches the boolean
  // true. An empty filter keeps everything.
  kept = selectMatrixes(combos, {{"n", {"1", "true"}}});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].at("n"), true);
  EXPECT_EQ(selectMatrixes(combos, {}).size(), 4u);
}

// A configured event path that does not exist makes New fail. With no event path, inputs alone are
// enough to build a runner.
TEST(PlanExecutor, EventPayloadSources) {
  TempDir dir;
  auto config = std::make_shared<Config>();
  config->EventPath = dir / "missing.json";
  EXPECT_FALSE(New(config).has_value());
  config->EventPath.clear();
  config->Inputs = {{"a", "1"}};
  EXPECT_TRUE(New(config).has_value());
}

}  // namespace
}  // namespace jix::runner
