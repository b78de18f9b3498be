// The runner's own metrics. Every metric object exists from the first use on, so the poller,
// the task runner and the reporters update them unconditionally; they are registered in the
// runner's registry (and so exposed) only when the daemon calls Init, which it does only when
// metrics are enabled.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "pkg/metrics/registry.h"

namespace tarvo::metrics {

inline constexpr std::string_view kNamespace = "tarvo_runner";

// Values of the `result` label of poll fetches.
inline constexpr std::string_view kLabelResultTask = "task";
inline constexpr std::string_view kLabelResultEmpty = "empty";
inline constexpr std::string_view kLabelResultError = "error";
// Values of the `result` label of report RPCs.
inline constexpr std::string_view kLabelResultSuccess = "success";
// Values of the `status` label of jobs.
inline constexpr std::string_view kLabelStatusSuccess = "success";
inline constexpr std::string_view kLabelStatusFailure = "failure";
inline constexpr std::string_view kLabelStatusCancelled = "cancelled";
inline constexpr std::string_view kLabelStatusSkipped = "skipped";
inline constexpr std::string_view kLabelStatusUnknown = "unknown";
// Values of the `method` label of client errors.
inline constexpr std::string_view kLabelMethodFetchTask = "FetchTask";
inline constexpr std::string_view kLabelMethodUpdateLog = "UpdateLog";
inline constexpr std::string_view kLabelMethodUpdateTask = "UpdateTask";

// Upper bounds of the histograms, in seconds.
const std::vector<double>& FetchDurationBuckets();
const std::vector<double>& RPCDurationBuckets();
const std::vector<double>& JobDurationBuckets();

// The runner's registry, served by the metrics server.
Registry& RunnerRegistry();

GaugeVec& RunnerInfo();  // labels: version, name
Gauge& RunnerCapacity();
CounterVec& PollFetchTotal();  // labels: result
Histogram& PollFetchDuration();
Gauge& PollBackoffSeconds();
CounterVec& JobTotal();  // labels: status
Histogram& JobDuration();
CounterVec& ReportLogTotal();  // labels: result
Histogram& ReportLogDuration();
CounterVec& ReportStateTotal();  // labels: result
Histogram& ReportStateDuration();
Gauge& ReportLogBufferRows();
CounterVec& ClientErrors();  // labels: method

// Registers the runtime and process collectors and the metrics above, in that order, in the
// runner's registry. Only the first call does anything.
void Init();

// Registers tarvo_runner_uptime_seconds: the seconds since `start`, read at scrape time.
// Registering again replaces the earlier function.
void RegisterUptimeFunc(std::chrono::system_clock::time_point start);

// Registers tarvo_runner_job_running (= running()) and
// tarvo_runner_job_capacity_utilization_ratio (= running() / capacity, 0 when capacity is not
// positive), both read at scrape time. Registering again replaces the earlier functions.
void RegisterRunningJobsFunc(std::function<int64_t()> running, int capacity);

}  // namespace tarvo::metrics
