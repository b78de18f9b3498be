// Parsing, copying and emitting a large workflow file: the YAML layer's hot paths.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/format.h"
#include "base/yaml.h"
#include "base/yaml_json.h"

namespace {

// About 20 lines per job: 100 jobs give a workflow of some 2,000 lines with anchors, merges,
// flow collections and block scalars.
std::string Workflow(int jobs) {
  // Each job merges the &env anchor through <<: *env, so every job exercises both anchors and
  // merges.
  std::string text = R"(name: big
on:
  push:
    branches: [main, 'release/*']
  pull_request:
env: &env
  GOFLAGS: -mod=vendor
  CI: "true"
jobs:
)";
  // Each job needs the one before it; job_0 needs itself because of i > 0 ? i - 1 : 0. For
  // example, job_5 needs job_4, and i fills the key, the name, INDEX and the echo text.
  for (int i = 0; i < jobs; ++i) {
    text += base::Sprintf(R"(  job_%d:
    name: Job %d
    runs-on: [self-hosted, linux, x64]
    timeout-minutes: 30
    needs: [job_%d]
    env:
      <<: *env
      INDEX: %d
    strategy:
      matrix:
        go: ["1.21", "1.22"]
        os: [ubuntu-latest, debian-12]
    steps:
      - uses: actions/checkout@v4
      - name: Build
        run: |
          go build ./...
          go test -race ./...
      - name: Report
        if: ${{ failure() }}
        run: echo "job %d failed"
)",
                          i, i, i > 0 ? i - 1 : 0, i, i);
  }
  return text;
}

void BM_Parse(benchmark::State& state) {
  // The argument is the job count: 10, 100 or 1000 jobs, about 200, 2,000 or 20,000 lines.
  std::string text = Workflow(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = base::yaml::Parse(text, "big.yml");
    benchmark::DoNotOptimize(doc);
  }
  // Bytes processed is iterations times the text length, giving parse throughput in bytes per
  // second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Arg(10)->Arg(100)->Arg(1000);

void BM_Copy(benchmark::State& state) {
  // Parsed once outside the loop, so only copying the node is timed.
  auto doc = base::yaml::Parse(Workflow(100));
  for (auto _ : state) {
    base::yaml::Node copy = *doc;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Copy);

void BM_Emit(benchmark::State& state) {
  auto doc = base::yaml::Parse(Workflow(100));
  // The document is parsed once, so only emitting is timed.
  for (auto _ : state) benchmark::DoNotOptimize(base::yaml::Emit(*doc));
}
BENCHMARK(BM_Emit);

void BM_ToJson(benchmark::State& state) {
  auto doc = base::yaml::Parse(Workflow(100));
  // The document is parsed once, so only the conversion to JSON is timed.
  for (auto _ : state) benchmark::DoNotOptimize(base::yaml::ToJson(*doc));
}
BENCHMARK(BM_ToJson);

}  // namespace

BENCHMARK_MAIN();
