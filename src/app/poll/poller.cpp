#include "app/poll/poller.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/client/client.h"
#include "pkg/metrics/metrics.h"
#include "runner/v1/messages.pb.h"

namespace tarvo::poll {

namespace {

// The doubling of the back-off stops after this many steps (a factor of 32).
constexpr int kMaxBackoffExponent = 5;

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

std::string Label(std::string_view v) { return std::string(v); }

void CountFetch(std::string_view result) {
  metrics::PollFetchTotal().WithLabelValues({Label(result)}).Inc();
}

inline const base::ContextKey<std::shared_ptr<TaskProgress>> kTaskProgressKey;

}  // namespace

base::Context TaskProgress::With(const base::Context& ctx, std::shared_ptr<TaskProgress> progress) {
  return base::WithValue(ctx, kTaskProgressKey, std::move(progress));
}

TaskProgress* TaskProgress::From(const base::Context& ctx) {
  const std::shared_ptr<TaskProgress>* p = ctx.Value(kTaskProgressKey);
  return p ? p->get() : nullptr;
}

void TaskProgress::FinalReportBegun() {
  int expected = kRunning;
  state_.compare_exchange_strong(expected, jobs_.Done() ? kSettledAfterCancel : kSettled);
}

bool TaskProgress::CancelledWhileRunning() const {
  switch (state_.load()) {
    case kSettled:
      return false;
    case kSettledAfterCancel:
      return true;
    default:
      return jobs_.Done();
  }
}

base::Duration backoffInterval(base::Duration interval, base::Duration max, int n) {
  if (n <= 1) return interval;
  int64_t factor = int64_t{1} << std::min(n - 1, kMaxBackoffExponent);
  // A huge configured interval must not wrap around into a negative (immediate) wait.
  if (interval.count() > std::numeric_limits<int64_t>::max() / factor) return max;
  base::Duration d = interval * factor;
  return d > max ? max : d;
}

base::Duration addJitter(base::Duration d) {
  if (d.count() <= 0) return d;
  int64_t range = d.count() / 5 * 2 + d.count() % 5 * 2 / 5;  // ⌊2·d/5⌋ without overflow
  if (range <= 0) return d;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, range - 1);
  return base::Duration(d.count() - range / 2 + dist(rng));
}

// Counting semaphore whose acquisition also ends when a context ends.
class Poller::Semaphore {
 public:
  explicit Semaphore(int slots) : free_(slots) {}

  // Takes a slot; false when `ctx` ended first.
  bool Acquire(const base::Context& ctx) {
    base::Subscription sub = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
    if (ctx.Done()) return false;
    --free_;
    return true;
  }

  void Release() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

Poller::Poller(const config::Config& cfg, client::Client& client, TaskRunner& runner,
               base::log::Entry log)
    : client_(client),
      runner_(runner),
      idle_(dynamic_cast<IdleRunner*>(&runner)),
      log_(std::move(log)),
      // The configuration defaults capacity to 1; a zero here would block polling for good.
      capacity_(std::max(cfg.Runner.Capacity, 1)),
      fetch_timeout_(cfg.Runner.FetchTimeout),
      fetch_interval_(cfg.Runner.FetchInterval),
      fetch_interval_max_(cfg.Runner.FetchIntervalMax) {
  std::tie(pollingCtx_, shutdownPolling_) = base::WithCancel(base::Background());
  std::tie(jobsCtx_, shutdownJobs_) = base::WithCancel(base::Background());
  std::tie(done_, closeDone_) = base::WithCancel(base::Background());
}

Poller::~Poller() {
  shutdownPolling_();
  shutdownJobs_();
}

void Poller::closeDone() { closeDone_(); }

void Poller::onIdle() {
  // A poll that Shutdown cut short is no sign of an idle runner, and maintenance would only
  // hold up the shutdown.
  if (idle_ && !pollingCtx_.Done()) idle_->OnIdle(jobsCtx_);
}

void Poller::Poll() {
  Semaphore sem(capacity_);
  // Task threads with a flag each sets as its very last act, so finished ones can be joined
  // (and dropped) while polling goes on.
  struct Worker {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::list<Worker> workers;
  workerState state;

  while (sem.Acquire(pollingCtx_)) {
    std::optional<runner::v1::Task> task = fetchTask(pollingCtx_, state);
    if (task) {
      state = {};
      std::erase_if(workers, [](Worker& w) { return w.finished->load(); });
      auto finished = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({finished, std::jthread([this, &sem, finished, task = std::move(*task)] {
                           runTaskWithRecover(jobsCtx_, task);
                           sem.Release();
                           finished->store(true);
                         })});
      continue;  // fill free slots at once
    }
    onIdle();
    sem.Release();
    if (!waitBackoff(state)) break;
  }
  workers.clear();  // joins every task thread
  closeDone();
}

void Poller::PollOnce() {
  workerState state;
  for (;;) {
    std::optional<runner::v1::Task> task = fetchTask(pollingCtx_, state);
    if (task) {
      state = {};
      runTaskWithRecover(jobsCtx_, *task);
      closeDone();
      return;
    }
    onIdle();
    if (!waitBackoff(state)) {
      closeDone();
      return;
    }
  }
}

std::optional<runner::v1::Task> Poller::fetchTask(const base::Context& ctx, workerState& state) {
  auto [fetch_ctx, cancel] = base::WithTimeout(ctx, fetch_timeout_);
  const int64_t v = tasksVersion_.load();
  const base::TimePoint start = base::Clock::now();
  runner::v1::FetchTaskRequest req;
  req.set_tasks_version(v);
  auto resp = client_.FetchTask(fetch_ctx, req);
  cancel();

  if (!resp && base::IsKind(resp.error(), base::ErrorKind::kDeadlineExceeded)) {
    // The long poll ran out of time: the forge simply had nothing for us.
    state.consecutiveEmpty++;
    state.consecutiveErrors = 0;
    CountFetch(metrics::kLabelResultEmpty);
    return std::nullopt;
  }
  metrics::PollFetchDuration().Observe(Seconds(base::Clock::now() - start));
  if (!resp) {
    log_.WithError(resp.error()).Error("failed to fetch task");
    state.consecutiveErrors++;
    CountFetch(metrics::kLabelResultError);
    metrics::ClientErrors().WithLabelValues({Label(metrics::kLabelMethodFetchTask)}).Inc();
    return std::nullopt;
  }
  state.consecutiveErrors = 0;

  const runner::v1::FetchTaskResponse& msg = resp->msg;
  const int64_t latest = msg.tasks_version();
  if (v < latest) {
    // Another thread may have moved the version meanwhile; its value then stands.
    int64_t expected = v;
    tasksVersion_.compare_exchange_strong(expected, latest);
  }
  if (msg.has_task()) {
    // More tasks may be queued: make the next request ask the forge to look again.
    int64_t expected = latest;
    tasksVersion_.compare_exchange_strong(expected, 0);
    CountFetch(metrics::kLabelResultTask);
    return msg.task();
  }
  state.consecutiveEmpty++;
  CountFetch(metrics::kLabelResultEmpty);
  return std::nullopt;
}

bool Poller::waitBackoff(workerState& state) {
  int n = std::max(state.consecutiveEmpty, state.consecutiveErrors);
  base::Duration interval = backoffInterval(fetch_interval_, fetch_interval_max_, n);
  if (interval != state.lastBackoff) {
    metrics::PollBackoffSeconds().Set(Seconds(interval));
    state.lastBackoff = interval;
  }
  return !pollingCtx_.WaitFor(addJitter(interval));
}

void Poller::runTaskWithRecover(const base::Context& ctx, const runner::v1::Task& task) {
  base::Error err;
  bool panicked = false;
  auto progress = std::make_shared<TaskProgress>(ctx);
  try {
    err = runner_.Run(TaskProgress::With(ctx, progress), task);
  } catch (const std::exception& e) {
    err = base::Error::New(base::Sprintf("panic: %v", e.what()), base::ErrorKind::kPanic);
    panicked = true;
  } catch (...) {
    err = base::Error::New("panic: unknown exception", base::ErrorKind::kPanic);
    panicked = true;
  }
  // Whether Shutdown cut this job short; a task that was only winding down after its final
  // report lost nothing.
  if (progress->CancelledWhileRunning()) jobCancelled_.store(true);
  if (panicked) {
    log_.WithError(err).Error("panic in runTaskWithRecover");
  } else if (err) {
    log_.WithError(err).Error("failed to run task");
  }
}

base::Error Poller::Shutdown(const base::Context& ctx) {
  shutdownPolling_();

  {
    // Wait for done or for the end of ctx, whichever comes first.
    auto [either, end_wait] = base::WithCancel(done_);
    base::Subscription sub = ctx.OnDone([end_wait] { end_wait(); });
    either.Wait();
  }
  if (done_.Done()) return {};

  shutdownJobs_();
  done_.Wait();
  // Polling may only have been winding down when time ran out; that cancels no job.
  if (!jobCancelled_.load()) return {};
  return ctx.Err();
}

}  // namespace tarvo::poll
