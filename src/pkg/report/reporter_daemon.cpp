// The background loop: when to upload rows and state.
#include <algorithm>

#include "pkg/report/reporter.h"

namespace tarvo::report {

namespace {

// The next tick of a ticker that started at `next` and ticks every `interval`; ticks that
// were missed while an upload ran are dropped, as a ticker does.
base::TimePoint NextTick(base::TimePoint next, base::Duration interval, base::TimePoint now) {
  while (next <= now) next += interval;
  return next;
}

}  // namespace

size_t Reporter::bufferedRows() const {
  std::shared_lock lock(stateMu_);
  return logRows_.size();
}

bool Reporter::logWakeNeeded() const {
  // A wake-up is only needed when a row may arm the latency timer or fill a batch; the loop
  // re-arms the timer itself for rows left behind by an upload.
  size_t n = logRows_.size();
  return n == 1 || n >= static_cast<size_t>(options_.LogReportBatchSize) || closed_;
}

void Reporter::notify(bool urgent, bool log) {
  // The exchanges make any number of notifications between two wake-ups count as one, so a
  // busy log costs an atomic operation per row.
  bool wake = log && !logNotify_.exchange(true);
  if (urgent) wake = !stateNotify_.exchange(true) || wake;
  if (!wake) return;
  { std::lock_guard lock(loopMu_); }
  loopCv_.notify_all();
}

void Reporter::RunDaemon() {
  {
    std::lock_guard lock(loopMu_);
    if (daemonStarted_) return;
    daemonStarted_ = true;
  }
  // The callback runs on whichever thread first notices that the job context ended, which
  // may be the loop itself. It only raises a flag and wakes the loop; the loop never calls
  // into the context while it holds the loop lock, so taking that lock here cannot deadlock.
  // Registered without the loop lock: for an ended context the callback runs at once.
  ctxDone_ = ctx_.OnDone([this] {
    jobDone_.store(true);
    { std::lock_guard l(loopMu_); }
    loopCv_.notify_all();
  });
  daemon_ = std::jthread([this] { runLoop(); });
}

void Reporter::StopHeartbeats() {
  {
    std::lock_guard lock(loopMu_);
    heartbeatStop_ = true;
  }
  loopCv_.notify_all();
}

void Reporter::runLoop() {
  const base::Duration latency = options_.LogReportMaxLatency;
  base::TimePoint now = base::Clock::now();
  base::TimePoint nextLog = now + options_.LogReportInterval;
  base::TimePoint nextState = now + options_.StateReportInterval;
  std::optional<base::TimePoint> timer;  // the max-latency timer, when armed

  while (true) {
    {
      std::unique_lock lock(loopMu_);
      base::TimePoint until = std::min(nextLog, nextState);
      if (timer) until = std::min(until, *timer);
      loopCv_.wait_until(lock, until, [&] {
        return heartbeatStop_ || jobDone_.load() || logNotify_.load() || stateNotify_.load() ||
               logBacklog_.load();
      });
      if (heartbeatStop_ || jobDone_.load()) break;
    }
    // A passed deadline nobody has noticed yet is noticed here, outside the loop lock: the
    // noticing thread runs the context's callbacks, ours among them.
    if (ctx_.Done()) break;
    now = base::Clock::now();
    // Every event that is due is served in this round, so that a busy log cannot keep the
    // state reports (heartbeats, and the forge's cancellation in their answers) waiting.
    // Upload errors are left to the next event: rows stay buffered, state stays changed.
    bool log = false;
    bool state = false;
    if (stateNotify_.exchange(false)) {
      // A step transition goes out with the rows it refers to.
      logNotify_.store(false);
      log = state = true;
    }
    if (timer && now >= *timer) log = true;
    if (logBacklog_.exchange(false)) log = true;  // rows left out by an upload's limits
    if (logNotify_.exchange(false)) {
      size_t n = bufferedRows();
      if (n >= static_cast<size_t>(options_.LogReportBatchSize)) {
        log = true;
      } else if (!timer && n > 0) {
        timer = now + latency;
      }
    }
    if (now >= nextState) {
      nextState = NextTick(nextState, options_.StateReportInterval, now);
      state = true;
    }
    if (now >= nextLog) {
      nextLog = NextTick(nextLog, options_.LogReportInterval, now);
      log = true;
    }
    if (log) {
      timer.reset();
      (void)ReportLog(false);
    }
    if (state) (void)ReportState(false);
    {
      std::shared_lock lock(stateMu_);
      if (closed_) break;
    }
    if (!timer && bufferedRows() > 0) timer = base::Clock::now() + latency;
  }

  std::lock_guard lock(loopMu_);
  daemonDone_ = true;
  loopCv_.notify_all();
}

}  // namespace tarvo::report
