// The task reporter against the fake forge over loopback:
// - rows per second from the job logger, through the job's masking (10 secrets) and the
//   reporter, until the forge has acknowledged the final upload (batch size 100);
// - the latency a lone row gets on top of log_report_max_latency.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "jix/common/context_values.h"
#include "jix/runner/config.h"
#include "jix/runner/job_logger.h"
#include "pkg/client/http_client.h"
#include "pkg/report/reporter.h"
#include "support/fake_forge.h"

namespace tarvo::report {
namespace {

namespace v1 = runner::v1;

// The number of secrets set both in the task and in the job config.
constexpr int kSecrets = 10;

class NullLoggerFactory : public jix::runner::JobLoggerFactory {
 public:
  // Gives job loggers that discard their output. The trace level means no entry is filtered out by
  // level.
  std::shared_ptr<base::log::Logger> WithJobLogger() override {
    auto logger = base::log::Logger::New();
    logger->SetOutput(base::log::DiscardWriter());
    logger->SetFormatter(nullptr);  // nothing is written, so nothing is formatted
    logger->SetLevel(base::log::Level::kTrace);
    return logger;
  }
};

// A forge, a registered runner and its client.
struct Forge {
  Forge() {
    // The result of Start is dereferenced directly. The client is built from the forge's address
    // and the uuid and token of the runner registered as "bench".
    forge = std::move(*support::FakeForge::Start());
    support::FakeRunner runner = forge->AddRunner("bench");
    client = client::New(forge->Address(), false, runner.uuid, runner.token);
  }
  v1::Task Assign(v1::Task task) {
    forge->AddTask(std::move(task));
    // The task is queued on the forge, then fetched through the client, so the caller gets the
    // task as the forge assigned it, id included.
    return client->FetchTask(base::Background(), v1::FetchTaskRequest{})->msg.task();
  }
  std::unique_ptr<support::FakeForge> forge;
  std::unique_ptr<client::HTTPClient> client;
};

// CPU seconds used by the whole process so far (the forge's serving threads included).
double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Converts a timeval to seconds: for example, 2 s plus 500,000 µs gives 2.5.
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

Options BenchOptions() {
  Options o;
  o.LogReportInterval = std::chrono::seconds(5);
  o.LogReportMaxLatency = std::chrono::seconds(3);
  // Log rows are uploaded in batches of 100.
  o.LogReportBatchSize = 100;
  o.StateReportInterval = std::chrono::seconds(5);
  o.ReportCloseTimeout = std::chrono::seconds(10);
  return o;
}

void BM_RowsToForge(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  Forge f;
  v1::Task task;
  jix::runner::Config cfg;
  for (int i = 0; i < kSecrets; ++i) {
    std::string value = "secret-value-" + std::to_string(i * 7919);
    (*task.mutable_secrets())["SECRET_" + std::to_string(i)] = value;
    cfg.Secrets["SECRET_" + std::to_string(i)] = value;
  }
  double logging_seconds = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    // CPU is measured across the whole iteration: the task fetch, logging, the final upload and
    // Close.
    const double cpu_start = ProcessCPUSeconds();
    v1::Task t = f.Assign(task);
    auto [job_ctx, cancel] = base::WithCancel(base::Background());
    auto reporter = NewReporter(job_ctx, cancel, *f.client, t, BenchOptions());
    reporter->RunDaemon();
    // Declares one step, which matches step index 0 given to withStepLogger below.
    reporter->ResetSteps(1);
    // The context is layered in order: the reporter as logger hook, the discarding factory, the
    // job logger carrying cfg's secrets, then the step logger.
    base::Context ctx = jix::common::WithLoggerHook(job_ctx, reporter);
    ctx = jix::runner::WithJobLoggerFactory(ctx, std::make_shared<NullLoggerFactory>());
    ctx = jix::runner::WithJobLogger(ctx, "build", "build", cfg, nullptr, {});
    ctx = jix::runner::withStepLogger(ctx, 0, "0", "build", "Main");
    base::log::Entry out = jix::common::Logger(ctx).WithField("raw_output", true);

    const auto start = base::Clock::now();
    // Every row carries one configured secret value, secret-value-((i % 10) × 7919). For example,
    // i = 13 gives secret-value-23757, the value of SECRET_3.
    for (int i = 0; i < rows; ++i) {
      out.Infof("compiling src/module_%d/file_%d.cpp with secret-value-%d -O2 -Wall", i % 97, i,
                (i % kSecrets) * 7919);
    }
    // Only the emitting loop counts here. Upload and Close are left out of logged_rows/s.
    logging_seconds += std::chrono::duration<double>(base::Clock::now() - start).count();
    jix::common::Logger(ctx).WithField("stepResult", "success").Info("done");
    jix::common::Logger(ctx).WithField("jobResult", "success").Info("Job succeeded");
    // Close is done before cancel, and a failed Close skips the benchmark with its message.
    if (auto err = reporter->Close("")) state.SkipWithError(err.message().c_str());
    cancel();
    cpu_seconds += ProcessCPUSeconds() - cpu_start;
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["logged_rows/s"] =
      benchmark::Counter(static_cast<double>(rows) * state.iterations() / logging_seconds);
  // Independent of how busy the machine is: rows per CPU second of the runner and the forge.
  state.counters["rows/process_cpu_s"] =
      benchmark::Counter(static_cast<double>(rows) * state.iterations() / cpu_seconds);
}
// Real time is used because the forge's serving threads do part of the work.
BENCHMARK(BM_RowsToForge)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoneRowLatency(benchmark::State& state) {
  Forge f;
  Options o = BenchOptions();
  o.LogReportMaxLatency = std::chrono::milliseconds(100);
  // The intervals are raised to 30 s, beyond the 10 s wait below, so only the 100 ms latency bound
  // is in play.
  o.LogReportInterval = std::chrono::seconds(30);
  o.StateReportInterval = std::chrono::seconds(30);
  std::vector<double> added_ms;
  for (auto _ : state) {
    v1::Task t = f.Assign({});
    auto [job_ctx, cancel] = base::WithCancel(base::Background());
    auto reporter = NewReporter(job_ctx, cancel, *f.client, t, o);
    reporter->RunDaemon();
    base::log::Record r;
    r.message = "lonely row";
    r.time = std::chrono::system_clock::now();
    const auto start = base::Clock::now();
    // The record goes straight to the reporter, with no logger in between.
    reporter->Fire(r);
    // Polls until the forge holds exactly one row for this task, waiting at most 10 s.
    f.forge->WaitFor([&] { return f.forge->LogRows(t.id()).size() == 1; },
                     std::chrono::seconds(10));
    // The configured latency is subtracted. For example, a row seen after 112 ms counts as 12 ms
    // added. The result can be negative if the row arrives sooner.
    added_ms.push_back(std::chrono::duration<double, std::milli>(base::Clock::now() - start -
                                                                 o.LogReportMaxLatency)
                           .count());
    reporter->StopHeartbeats();
    (void)reporter->Close("");
    cancel();
  }
  // After sorting, back() is the largest of the values.
  std::sort(added_ms.begin(), added_ms.end());
  double sum = 0;
  for (double v : added_ms) sum += v;
  // The mean is taken over the fixed 20 iterations.
  state.counters["added_ms_mean"] = sum / static_cast<double>(added_ms.size());
  state.counters["added_ms_max"] = added_ms.back();
}
BENCHMARK(BM_LoneRowLatency)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvo::report
BENCHMARK_MAIN();
