// Reading a 2,000-line workflow into the model, and the accessors the planner and plan runner
// call for every job. Reported as documents (or jobs) per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "base/yaml.h"
#include "jix/model/workflow.h"

namespace {

// One job of 20 lines: a matrix with include/exclude, services, env, outputs and four steps.
std::string JobText(int i) {
  std::string id = std::to_string(i);
  return "  job" + id + ":\n" + "    name: Job " + id +
         "\n"
         "    runs-on: [self-hosted, linux]\n"
         "    needs: [job" +
         std::to_string(std::max(0, i - 1)) +
         "]\n"
         "    timeout-minutes: 30\n"
         "    env: {STAGE: \"" +
         id +
         "\", LANG: C.UTF-8}\n"
         "    strategy:\n"
         "      fail-fast: false\n"
         "      matrix:\n"
         "        os: [debian-12, ubuntu-24.04]\n"
         "        node: [18, 20, 22]\n"
         "        exclude: [{os: debian-12, node: 18}]\n"
         "        include: [{os: ubuntu-24.04, coverage: true}]\n"
         "    outputs:\n"
         "      digest: ${{ steps.build.outputs.digest }}\n"
         "    steps:\n"
         "      - uses: ./.github/actions/setup\n"
         "        with: {node-version: \"${{ matrix.node }}\", cache: npm}\n"
         "      - id: build\n"
         "        run: make build JOBS=" +
         id + "\n";
}

// The header has push and workflow_dispatch triggers and a workflow-level env, and is exactly ten
// lines before the job texts are appended under jobs.
std::string BigWorkflow(int jobs) {
  std::string text =
      "name: big\n"
      "on:\n"
      "  push:\n"
      "    branches: [main]\n"
      "  workflow_dispatch:\n"
      "    inputs:\n"
      "      level: {type: choice, options: [info, debug], default: info}\n"
      "env:\n"
      "  CI: \"true\"\n"
      "jobs:\n";
  // Each JobText adds 20 lines, so the 100 jobs of Document() give 10 + 100 × 20 = 2,010 lines.
  for (int i = 0; i < jobs; ++i) text += JobText(i);
  return text;
}

const std::string& Document() {
  // The string is built on the first call and never deleted, so the reference stays valid until
  // the process exits, whatever the order of static destruction.
  static const std::string* text = new std::string(BigWorkflow(100));
  return *text;
}

void BM_ReadWorkflow(benchmark::State& state) {
  const std::string& text = Document();
  for (auto _ : state) {
    // The whole model read runs inside the timed loop, YAML parse included; BM_ParseOnly times
    // that parse alone for comparison.
    auto w = jix::model::ReadWorkflow(text);
    if (!w) state.SkipWithError(w.error().message().c_str());
    benchmark::DoNotOptimize(w);
  }
  // Counts newlines once, after the loop. For the 100-job document that is 2,010.
  state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
  // kIsRate divides the iteration count by the elapsed time, which turns documents read into
  // documents per second.
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadWorkflow)->Unit(benchmark::kMillisecond);

// The YAML parse alone, to show what the model adds on top of it.
void BM_ParseOnly(benchmark::State& state) {
  const std::string& text = Document();
  for (auto _ : state) {
    auto doc = base::yaml::Parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

// What planning and running touch per job: defaults, needs, labels and matrix expansion.
void BM_JobAccessors(benchmark::State& state) {
  // The model is read once, outside the timed loop, so only the per-job accessors below are
  // measured.
  auto w = jix::model::ReadWorkflow(Document());
  if (!w) {
    state.SkipWithError(w.error().message().c_str());
    return;
  }
  // The ID list is copied once so listing IDs is not part of each iteration. Each id comes from
  // this same workflow.
  std::vector<std::string> ids = w->GetJobIDs();
  size_t combos = 0;
  for (auto _ : state) {
    for (const std::string& id : ids) {
      jix::model::Job* job = w->GetJob(id);
      benchmark::DoNotOptimize(job->Needs());
      benchmark::DoNotOptimize(job->RunsOn());
      auto m = job->GetMatrixes();
      // A job without a matrix counts as zero. The running total is passed to DoNotOptimize at the
      // end so the matrix expansion cannot be optimized away.
      combos += m ? m->size() : 0;
      for (const jix::model::Step& step : job->Steps) benchmark::DoNotOptimize(step.GetEnv());
    }
  }
  // Each iteration visits all 100 jobs, so the rate counts iterations × ids.size() jobs per
  // second.
  state.counters["jobs/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * ids.size()), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(combos);
}
BENCHMARK(BM_JobAccessors)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
