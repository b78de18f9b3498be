// Uploads of rows and state, and the final report of Close.
#include <algorithm>
#include <random>

#include "pkg/client/client.h"
#include "pkg/metrics/metrics.h"
#include "pkg/report/reporter.h"
#include "pkg/report/timestamp.h"

namespace tarvo::report {

namespace v1 = runner::v1;

namespace {

// Close's wait for the background loop.
constexpr base::Duration kDaemonStopWait = std::chrono::seconds(60);
// flushFinal: attempts, overall limit in close time-outs, and back-off between attempts.
constexpr int kFinalAttempts = 10;
constexpr int kFinalTimeoutFactor = 3;
constexpr base::Duration kFinalBackoffBase = std::chrono::milliseconds(100);
constexpr int64_t kFinalJitterMillis = 100;

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

void Count(metrics::CounterVec& total, std::string_view method, const base::Error& err) {
  if (err) {
    total.WithLabelValues({std::string(metrics::kLabelResultError)}).Inc();
    metrics::ClientErrors().WithLabelValues({std::string(method)}).Inc();
  } else {
    total.WithLabelValues({std::string(metrics::kLabelResultSuccess)}).Inc();
  }
}

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now().time_since_epoch())
      .count();
}

// How long to wait for the RPC lock: a holder lets go within one bounded call.
base::Duration LockWait(base::Duration closeTimeout, const base::Context& limit) {
  base::Duration wait = closeTimeout;
  if (auto left = limit.Remaining()) wait = std::min(wait, std::max(*left, base::Duration{0}));
  return wait;
}

// Upper bound of the bytes that frame one row in a request: field tag and length prefix.
constexpr size_t kRowFramingBytes = 6;

base::Error BusyError() {
  return base::Error::New("another forge call of this task is still in progress");
}

}  // namespace

std::pair<base::Context, base::CancelFunc> Reporter::rpcContext(const base::Context& limit) const {
  // While the job runs its context carries the calls; once it has ended, reports still go
  // out on a fresh context. Either way each call is bounded.
  base::Context parent = ctx_.Done() ? base::Background() : ctx_;
  base::Duration timeout = closeTimeout_;
  if (auto left = limit.Remaining()) timeout = std::min(timeout, *left);
  return base::WithTimeout(parent, timeout);
}

base::Error Reporter::ReportLog(bool noMore) { return reportLog(noMore, base::Background()); }

base::Error Reporter::ReportState(bool reportResult) {
  return reportState(reportResult, base::Background());
}

base::Error Reporter::reportLog(bool noMore, const base::Context& limit) {
  while (true) {
    bool more = false;
    base::Error err = uploadLogChunk(noMore, limit, more);
    if (err || !more) return err;
    if (!noMore) {
      // The loop sends the rest in its next round, after anything else that is due.
      logBacklog_.store(true);
      return {};
    }
    if (limit.Done()) return base::Error::New(std::string(kErrLogsNotSubmitted));
  }
}

base::Error Reporter::uploadLogChunk(bool noMore, const base::Context& limit, bool& more) {
  std::unique_lock client_lock(clientM_, std::defer_lock);
  if (!client_lock.try_lock_for(LockWait(closeTimeout_, limit))) return BusyError();

  v1::UpdateLogRequest req;
  int64_t offset = 0;
  bool capped = false;
  {
    std::shared_lock lock(stateMu_);
    req.set_task_id(state_.id());
    offset = logOffset_;
    req.mutable_rows()->Reserve(
        static_cast<int>(std::min(logRows_.size(), static_cast<size_t>(kMaxRowsPerUpload))));
    size_t bytes = 0;
    for (const auto& row : logRows_) {
      // A row's share of the request: its encoding, a field tag and a length prefix.
      const size_t row_bytes = row.ByteSizeLong() + kRowFramingBytes;
      if (req.rows_size() == kMaxRowsPerUpload ||
          (req.rows_size() > 0 && bytes + row_bytes > kMaxUploadBytes)) {
        capped = true;
        break;
      }
      bytes += row_bytes;
      *req.add_rows() = row;
    }
  }
  const auto sent = static_cast<int64_t>(req.rows_size());
  if (!noMore && sent == 0) return {};
  req.set_index(offset);
  req.set_no_more(noMore && !capped);

  auto [rpc_ctx, cancel] = rpcContext(limit);
  const auto start = base::Clock::now();
  auto resp = client_.UpdateLog(rpc_ctx, req);
  cancel();
  metrics::ReportLogDuration().Observe(Seconds(base::Clock::now() - start));
  Count(metrics::ReportLogTotal(), metrics::kLabelMethodUpdateLog,
        resp ? base::Error{} : resp.error());
  if (!resp) return resp.error();

  int64_t ack = resp->msg.ack_index();
  if (ack < offset) return base::Error::New(std::string(kErrLogsLost));
  // A forge that claims more rows than it was sent cannot hold rows this reporter never
  // sent; taking the claim as "all sent rows" keeps every later row and index in place.
  ack = std::min(ack, offset + sent);

  int64_t left = 0;
  {
    std::unique_lock lock(stateMu_);
    auto drop = static_cast<size_t>(ack - logOffset_);
    logRows_.erase(logRows_.begin(), logRows_.begin() + std::min(drop, logRows_.size()));
    logOffset_ = ack;
    left = static_cast<int64_t>(logRows_.size());
  }
  if (left != lastLogBufferRows_) {
    metrics::ReportLogBufferRows().Set(static_cast<double>(left));
    lastLogBufferRows_ = left;
  }
  if (capped) {
    more = ack > offset;
    if (noMore && !more) return base::Error::New(std::string(kErrLogsNotSubmitted));
    return {};
  }
  if (noMore && ack < offset + sent) return base::Error::New(std::string(kErrLogsNotSubmitted));
  return {};
}

base::Error Reporter::reportState(bool reportResult, const base::Context& limit) {
  std::unique_lock client_lock(clientM_, std::defer_lock);
  if (!client_lock.try_lock_for(LockWait(closeTimeout_, limit))) return BusyError();

  v1::UpdateTaskRequest req;
  {
    std::lock_guard lock(outputsMu_);
    for (const auto& [name, value] : outputs_) {
      if (value) (*req.mutable_outputs())[name] = *value;
    }
  }
  const int64_t last = lastReportedAtNanos_.load();
  const bool recent =
      last != 0 &&
      SteadyNanos() - last < std::chrono::nanoseconds(options_.StateReportInterval).count();
  {
    std::unique_lock lock(stateMu_);
    if (!reportResult && !stateChanged_ && req.outputs().empty() && recent) return {};
    *req.mutable_state() = state_;
    stateChanged_ = false;
  }
  if (!reportResult) req.mutable_state()->clear_result();

  auto [rpc_ctx, cancel] = rpcContext(limit);
  const auto start = base::Clock::now();
  auto resp = client_.UpdateTask(rpc_ctx, req);
  cancel();
  metrics::ReportStateDuration().Observe(Seconds(base::Clock::now() - start));
  Count(metrics::ReportStateTotal(), metrics::kLabelMethodUpdateTask,
        resp ? base::Error{} : resp.error());
  if (!resp) {
    std::unique_lock lock(stateMu_);
    stateChanged_ = true;
    return resp.error();
  }

  lastReportedAtNanos_.store(SteadyNanos());
  std::vector<std::string> pending;
  {
    std::lock_guard lock(outputsMu_);
    for (const auto& name : resp->msg.sent_outputs()) {
      if (auto it = outputs_.find(name); it != outputs_.end()) it->second.reset();
    }
    for (const auto& [name, value] : outputs_) {
      if (value) pending.push_back(name);
    }
  }
  if (resp->msg.state().result() == v1::RESULT_CANCELLED) cancel_();
  if (!pending.empty()) {
    return base::Errorf("there are still outputs that have not been sent: %v", pending);
  }
  return {};
}

base::Error Reporter::flushFinal(const std::function<base::Error(const base::Context&)>& call) {
  auto [overall, cancel] =
      base::WithTimeout(base::Background(), closeTimeout_ * kFinalTimeoutFactor);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> jitter(0, kFinalJitterMillis);
  base::Error err;
  for (int attempt = 1; attempt <= kFinalAttempts; ++attempt) {
    err = call(overall);
    if (!err || attempt == kFinalAttempts || overall.Done()) break;
    base::Duration wait =
        kFinalBackoffBase * (int64_t{1} << (attempt - 1)) + std::chrono::milliseconds(jitter(rng));
    if (overall.WaitFor(wait)) break;
  }
  cancel();
  return err;
}

base::Error Reporter::Close(std::string_view lastWords) {
  // Read before taking the state lock: the first reader of a passed deadline runs the job
  // context's callbacks, and those may log through this reporter.
  const bool cancelled = base::IsKind(ctx_.Err(), base::ErrorKind::kCancelled);
  {
    std::unique_lock lock(stateMu_);
    closed_ = true;
    const auto now = std::chrono::system_clock::now();
    if (state_.result() == v1::RESULT_UNSPECIFIED) {
      std::string text(lastWords);
      if (text.empty()) text = cancelled ? "Cancelled" : "Early termination";
      for (auto& step : *state_.mutable_steps()) {
        if (step.result() == v1::RESULT_UNSPECIFIED) step.set_result(v1::RESULT_CANCELLED);
      }
      state_.set_result(cancelled ? v1::RESULT_CANCELLED : v1::RESULT_FAILURE);
      appendRow(std::move(text), now);
      SetTime(state_.mutable_stopped_at(), now);
    } else if (!lastWords.empty()) {
      appendRow(std::string(lastWords), now);
    }
    stateChanged_ = true;
  }

  // Wake the loop so that it sees `closed_`, and give it a bounded time to finish its call.
  notify(false, true);
  {
    std::unique_lock lock(loopMu_);
    if (daemonStarted_ &&
        !loopCv_.wait_for(lock, kDaemonStopWait, [this] { return daemonDone_; })) {
      base::log::StdEntry().Error("No Response from RunDaemon for 60s, continue best effort");
    }
  }

  {
    std::unique_lock lock(stateMu_);
    if (logRows_.empty()) {
      v1::LogRow row;
      SetTime(row.mutable_time(), std::chrono::system_clock::now());
      logRows_.push_back(std::move(row));
    }
  }
  base::Error log_err =
      flushFinal([this](const base::Context& limit) { return reportLog(true, limit); });
  base::Error state_err =
      flushFinal([this](const base::Context& limit) { return reportState(true, limit); });
  if (log_err && state_err) return base::Error::New(log_err.message() + "\n" + state_err.message());
  return log_err ? log_err : state_err;
}

}  // namespace tarvo::report
