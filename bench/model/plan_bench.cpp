// Loading a directory of 200 workflow files and planning them, as local execution does for a
// repository's .github/workflows. Reported as plans per second (load + plan of every file).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "jix/model/planner.h"

namespace {

// This is the number of files written, and also half the expected width of the first plan stage,
// which is checked in BM_LoadAndPlanDirectory.
constexpr int kWorkflows = 200;

// A workflow of six jobs in four stages: a fan-out and a fan-in behind a setup job.
std::string WorkflowText(int i) {
  // The id appears only in the workflow name and the artifact name, so the 200 files differ in
  // text but plan to the same shape.
  std::string id = std::to_string(i);
  return "name: Workflow " + id + "\n"
         "on: [push, pull_request]\n"
         "jobs:\n"
         "  setup:\n    runs-on: ubuntu-latest\n    steps: [{run: make setup}]\n"
         "  unit:\n    needs: setup\n    runs-on: ubuntu-latest\n"
         "    strategy: {matrix: {node: [18, 20]}}\n    steps: [{run: make unit}]\n"
         "  lint:\n    needs: setup\n    runs-on: ubuntu-latest\n    steps: [{run: make lint}]\n"
         "  e2e:\n    needs: [unit, lint]\n    runs-on: ubuntu-latest\n"
         "    services: {db: {image: postgres}}\n    steps: [{uses: ./.github/actions/e2e}]\n"
         "  package:\n    needs: [setup, e2e]\n    runs-on: ubuntu-latest\n"
         "    steps: [{uses: actions/upload-artifact@v4, with: {name: pkg" + id + "}}]\n"
         "  docs:\n    runs-on: ubuntu-latest\n    steps: [{run: make docs}]\n";
}

class WorkflowDir {
 public:
  WorkflowDir() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. Without a
    // directory no benchmark can run, hence the abort.
    char tmpl[] = "/tmp/plan_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
    for (int i = 0; i < kWorkflows; ++i) {
      char name[32];
      // Gives /wf000.yml through /wf199.yml. The leading slash joins the name to root_, which has
      // no trailing slash.
      std::snprintf(name, sizeof name, "/wf%03d.yml", i);
      if (!base::fs::WriteFile(root_ + name, WorkflowText(i)).ok()) std::abort();
    }
  }
  // Removes the directory with all 200 files when the benchmark function returns.
  ~WorkflowDir() { std::filesystem::remove_all(root_); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

void BM_LoadAndPlanDirectory(benchmark::State& state) {
  WorkflowDir dir;
  for (auto _ : state) {
    // A new planner is built on every iteration, so reading and parsing all 200 files falls inside
    // the timed loop.
    auto planner = jix::model::NewWorkflowPlanner(dir.root(), /*no_recursion=*/true);
    if (!planner) {
      state.SkipWithError(planner.error().message().c_str());
      return;
    }
    auto [plan, err] = (*planner)->PlanEvent("push");
    // Per file, setup and docs need nothing and form stage 0, giving 2 × 200 = 400 runs. unit and
    // lint follow in stage 1, e2e in stage 2, and package (after e2e) in stage 3, for four stages.
    if (err || plan.Stages.size() != 4 || plan.Stages[0].Runs.size() != 2 * kWorkflows) {
      state.SkipWithError("unexpected plan");
      return;
    }
    benchmark::DoNotOptimize(plan);
  }
  state.counters["plans/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  // Each plan covers all 200 files, so workflows per second is 200 times plans per second.
  state.counters["workflows/s"] =
      benchmark::Counter(state.iterations() * kWorkflows, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadAndPlanDirectory)->Unit(benchmark::kMillisecond);

// Planning alone, on a planner loaded once: staging and merging of 200 workflows.
void BM_PlanLoadedDirectory(benchmark::State& state) {
  WorkflowDir dir;
  // Loaded once, outside the loop: only PlanAll is timed, hence the microsecond unit.
  auto planner = jix::model::NewWorkflowPlanner(dir.root(), /*no_recursion=*/true);
  if (!planner) {
    state.SkipWithError(planner.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto [plan, err] = (*planner)->PlanAll();
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(plan);
  }
  state.counters["plans/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlanLoadedDirectory)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
