// Cost of the metric updates made on hot paths (every fetch, every log batch) and of a scrape.
#include <benchmark/benchmark.h>

#include "pkg/metrics/exposition.h"
#include "pkg/metrics/metrics.h"

namespace tarvo::metrics {
namespace {

void BM_CounterInc(benchmark::State& state) {
  static Counter c(Opts{"", "", "bench_total", "b"});
  for (auto _ : state) c.Inc();
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(2);

void BM_VecLookupInc(benchmark::State& state) {
  for (auto _ : state) PollFetchTotal().WithLabelValues({"empty"}).Inc();
}
BENCHMARK(BM_VecLookupInc)->Threads(1)->Threads(2);

void BM_HistogramObserve(benchmark::State& state) {
  double v = 0;
  for (auto _ : state) {
    JobDuration().Observe(v);
    v = v > 9000 ? 0 : v + 17;
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(2);

void BM_Scrape(benchmark::State& state) {
  Init();
  for (auto s : {"success", "failure", "cancelled", "skipped", "unknown"}) {
    JobTotal().WithLabelValues({s}).Inc();
  }
  for (auto _ : state) benchmark::DoNotOptimize(WriteText(RunnerRegistry().Gather()));
}
BENCHMARK(BM_Scrape);

}  // namespace
}  // namespace tarvo::metrics
BENCHMARK_MAIN();
