/*
 * Holds the runner's metric objects in one lazily built, never-freed All instance, hands them out
 * through accessor functions, and adds them to the process-wide RunnerRegistry when Init runs.
 * Accessors work before Init, so earlier updates are kept and become visible once registered. The
 * scrape-time gauges for uptime, running jobs and utilization live in All slots guarded by
 * funcs_mu. Registering one of them again unregisters the previous function first, so its name
 * never collides.
 */
#include "pkg/metrics/metrics.h"

#include <memory>
#include <mutex>

#include "pkg/metrics/process_collector.h"

namespace tarvo::metrics {

namespace {

// Builds the namespace string for each Opts; BuildFQName then joins it with subsystem and name,
// e.g. "poll" and "fetch_total" give tarvo_runner_poll_fetch_total.
std::string Ns() { return std::string(kNamespace); }

// Every metric object of the runner. Built once and never destroyed, so threads still running
// at exit may keep updating them.
struct All {
  // The empty subsystem is skipped by BuildFQName, so this metric is named tarvo_runner_info.
  std::shared_ptr<GaugeVec> info = std::make_shared<GaugeVec>(
      Opts{Ns(), "", "info", "Runner metadata. Always 1. Labels carry version and name."},
      std::vector<std::string>{"version", "name"});
  std::shared_ptr<Gauge> capacity =
      std::make_shared<Gauge>(Opts{Ns(), "", "capacity", "Configured maximum concurrent jobs."});
  std::shared_ptr<CounterVec> poll_fetch_total = std::make_shared<CounterVec>(
      Opts{Ns(), "poll", "fetch_total",
           "Total number of FetchTask RPCs by result (task, empty, error)."},
      std::vector<std::string>{"result"});
  std::shared_ptr<Histogram> poll_fetch_duration = std::make_shared<Histogram>(
      Opts{Ns(), "poll", "fetch_duration_seconds",
           "Latency of FetchTask RPCs, excluding expected long-poll timeouts."},
      FetchDurationBuckets());
  std::shared_ptr<Gauge> poll_backoff = std::make_shared<Gauge>(
      Opts{Ns(), "poll", "backoff_seconds", "Last observed polling backoff interval in seconds."});
  std::shared_ptr<CounterVec> job_total = std::make_shared<CounterVec>(
      Opts{Ns(), "job", "total",
           "Total jobs processed by status (success, failure, cancelled, skipped, unknown)."},
      std::vector<std::string>{"status"});
  std::shared_ptr<Histogram> job_duration = std::make_shared<Histogram>(
      Opts{Ns(), "job", "duration_seconds", "Duration of job execution from start to finish."},
      JobDurationBuckets());
  std::shared_ptr<CounterVec> report_log_total = std::make_shared<CounterVec>(
      Opts{Ns(), "report", "log_total", "Total UpdateLog RPCs by result (success, error)."},
      std::vector<std::string>{"result"});
  std::shared_ptr<Histogram> report_log_duration = std::make_shared<Histogram>(
      Opts{Ns(), "report", "log_duration_seconds", "Latency of UpdateLog RPCs."},
      RPCDurationBuckets());
  std::shared_ptr<CounterVec> report_state_total = std::make_shared<CounterVec>(
      Opts{Ns(), "report", "state_total",
           "Total UpdateTask (state) RPCs by result (success, error)."},
      std::vector<std::string>{"result"});
  std::shared_ptr<Histogram> report_state_duration = std::make_shared<Histogram>(
      Opts{Ns(), "report", "state_duration_seconds", "Latency of UpdateTask RPCs."},
      RPCDurationBuckets());
  std::shared_ptr<Gauge> report_log_buffer_rows = std::make_shared<Gauge>(Opts{
      Ns(), "report", "log_buffer_rows", "Current number of buffered log rows awaiting send."});
  std::shared_ptr<CounterVec> client_errors = std::make_shared<CounterVec>(
      Opts{Ns(), "client", "errors_total", "Total client RPC errors by method."},
      std::vector<std::string>{"method"});

  // init_once makes Init's registrations happen once. funcs_mu serialises the Register*Func calls,
  // so two callers cannot both unregister a slot and then register duplicates.
  std::once_flag init_once;
  std::mutex funcs_mu;
  // Null until the matching Register*Func runs; Replace reads null as nothing to unregister.
  std::shared_ptr<GaugeFunc> uptime;
  std::shared_ptr<GaugeFunc> job_running;
  std::shared_ptr<GaugeFunc> utilization;
};

// The function-local static makes the first construction thread-safe. The object is never deleted,
// so no destructor runs during static teardown.
All& Get() {
  static All* all = new All();
  return *all;
}

// Swaps `slot` for `next` in the registry. REQUIRES: funcs_mu held.
void Replace(std::shared_ptr<GaugeFunc>& slot, std::shared_ptr<GaugeFunc> next) {
  // The old function must leave the registry first: the new one has the same name, and
  // MustRegister aborts on a duplicate name.
  if (slot) RunnerRegistry().Unregister(slot.get());
  slot = std::move(next);
  RunnerRegistry().MustRegister(slot);
}

}  // namespace

const std::vector<double>& FetchDurationBuckets() {
  // Bounds in seconds; the histogram keeps its own overflow slot for anything above 10.
  static const std::vector<double> b{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10};
  return b;
}

const std::vector<double>& RPCDurationBuckets() {
  static const std::vector<double> b{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2, 5};
  return b;
}

const std::vector<double>& JobDurationBuckets() {
  // Doubles from 1, giving the 14 bounds 1, 2, 4 and so on up to 8192 seconds.
  static const std::vector<double> b = ExponentialBuckets(1, 2, 14);
  return b;
}

Registry& RunnerRegistry() {
  // Never deleted, so the registry outlives static destruction like the metric objects.
  static Registry* r = new Registry();
  return *r;
}

GaugeVec& RunnerInfo() { return *Get().info; }
Gauge& RunnerCapacity() { return *Get().capacity; }
CounterVec& PollFetchTotal() { return *Get().poll_fetch_total; }
Histogram& PollFetchDuration() { return *Get().poll_fetch_duration; }
Gauge& PollBackoffSeconds() { return *Get().poll_backoff; }
CounterVec& JobTotal() { return *Get().job_total; }
Histogram& JobDuration() { return *Get().job_duration; }
CounterVec& ReportLogTotal() { return *Get().report_log_total; }
Histogram& ReportLogDuration() { return *Get().report_log_duration; }
CounterVec& ReportStateTotal() { return *Get().report_state_total; }
Histogram& ReportStateDuration() { return *Get().report_state_duration; }
Gauge& ReportLogBufferRows() { return *Get().report_log_buffer_rows; }
CounterVec& ClientErrors() { return *Get().client_errors; }

// Every call reaches call_once, but only the first runs the lambda. A second pass would abort in
// MustRegister on duplicate names, and it would also add fresh runtime and process collector
// instances.
void Init() {
  All& a = Get();
  std::call_once(a.init_once, [&a] {
    Registry& r = RunnerRegistry();
    r.MustRegister(NewRuntimeCollector());
    r.MustRegister(NewProcessCollector());
    r.MustRegister(a.info);
    r.MustRegister(a.capacity);
    r.MustRegister(a.poll_fetch_total);
    r.MustRegister(a.poll_fetch_duration);
    r.MustRegister(a.poll_backoff);
    r.MustRegister(a.job_total);
    r.MustRegister(a.job_duration);
    r.MustRegister(a.report_log_total);
    r.MustRegister(a.report_log_duration);
    r.MustRegister(a.report_state_total);
    r.MustRegister(a.report_state_duration);
    r.MustRegister(a.report_log_buffer_rows);
    r.MustRegister(a.client_errors);
  });
}

void RegisterUptimeFunc(std::chrono::system_clock::time_point start) {
  All& a = Get();
  std::lock_guard lock(a.funcs_mu);
  Replace(
      a.uptime,
      std::make_shared<GaugeFunc>(
          Opts{Ns(), "", "uptime_seconds", "Seconds since the runner daemon started."}, [start] {
            // Measured on system_clock, so wall-clock adjustments shift the value; a start 90 s
            // ago reads 90.0.
            std::chrono::duration<double> d = std::chrono::system_clock::now() - start;
            return d.count();
          }));
}

void RegisterRunningJobsFunc(std::function<int64_t()> running, int capacity) {
  All& a = Get();
  std::lock_guard lock(a.funcs_mu);
  Replace(a.job_running, std::make_shared<GaugeFunc>(
                             Opts{Ns(), "job", "running", "Number of jobs currently executing."},
                             [running] { return static_cast<double>(running()); }));
  // Both gauges are replaced while funcs_mu is held once, so a concurrent call cannot pair one
  // call's running gauge with another call's utilization gauge.
  Replace(a.utilization, std::make_shared<GaugeFunc>(
                             Opts{Ns(), "job", "capacity_utilization_ratio",
                                  "Ratio of running jobs to configured capacity (0.0-1.0)."},
                             [running, capacity] {
                               // Guards against dividing by zero. For example, running() = 3 with
                               // capacity 4 gives 0.75, and capacity 0 gives 0.
                               if (capacity <= 0) return 0.0;
                               return static_cast<double>(running()) /
                                      static_cast<double>(capacity);
                             }));
}

}  // namespace tarvo::metrics
