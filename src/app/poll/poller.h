// The daemon's main loop: asks the forge for tasks, runs each on a thread of its own with at
// most `capacity` running at once, backs off while the forge has nothing to hand out, lets the
// task runner do idle maintenance between polls, and shuts down in two phases (stop fetching,
// then give running jobs a bounded time before cancelling them).
//
// Thread safety: Poll or PollOnce runs on one thread (once per Poller); Shutdown is called
// from another. Task runs happen on threads the poller owns and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "pkg/config/config.h"

namespace runner::v1 {
class Task;
}  // namespace runner::v1

namespace tarvo::client {
class Client;
}  // namespace tarvo::client

namespace tarvo::poll {

// Runs one task to its end. Called concurrently for different tasks.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual base::Error Run(const base::Context& ctx, const runner::v1::Task& task) = 0;
};

// Optional second interface of a TaskRunner: maintenance done between polls.
class IdleRunner {
 public:
  virtual ~IdleRunner() = default;
  virtual void OnIdle(const base::Context& ctx) = 0;
};

// What the poller learns about one task while it runs: whether its job was still running
// when the jobs context was cancelled. The poller puts one into the context of each task's
// Run; a task runner marks the point from which a cancellation can no longer change the job
// (its final report), so that a shutdown arriving while the task merely winds down after it
// is not told as a cancelled job.
//
// Thread safety: FinalReportBegun and CancelledWhileRunning may be called from any thread.
class TaskProgress {
 public:
  // `jobs` is the context whose cancellation counts.
  explicit TaskProgress(base::Context jobs) : jobs_(std::move(jobs)) {}

  // `ctx` carrying `progress`, for the task's Run.
  static base::Context With(const base::Context& ctx, std::shared_ptr<TaskProgress> progress);
  // The progress carried by `ctx` (or a context derived from it), or null.
  static TaskProgress* From(const base::Context& ctx);

  // The task's final report begins: the job's outcome is settled. Only the first call counts.
  void FinalReportBegun();
  // Whether the jobs context was cancelled before the final report began, or, when the runner
  // never marked it, by now.
  bool CancelledWhileRunning() const;

 private:
  enum State : int { kRunning, kSettled, kSettledAfterCancel };
  base::Context jobs_;
  std::atomic<int> state_{kRunning};
};

// The wait before the next fetch after `n` consecutive empty answers or errors: `interval`,
// doubled for every further one (at most five times, a factor of 32), capped at `max`.
base::Duration backoffInterval(base::Duration interval, base::Duration max, int n);

// `d` moved by up to a fifth either way: a value in [0.8·d, 1.2·d), so that many runners
// restarted together do not poll in lockstep. Non-positive and tiny values come back as is.
base::Duration addJitter(base::Duration d);

class Poller {
 public:
  // `client` and `runner` must outlive the poller. When `runner` also implements IdleRunner,
  // its OnIdle runs between polls. Both contexts (polling, jobs) start live and independent of
  // any other context; only Shutdown ends them.
  Poller(const config::Config& cfg, client::Client& client, TaskRunner& runner,
         base::log::Entry log = base::log::StdEntry());
  // REQUIRES: Poll or PollOnce has returned, or neither was started.
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Polls until Shutdown; returns when polling has stopped and every task started has ended.
  void Poll();
  // Polls until one task arrives, runs it on the calling thread and returns; returns early
  // when Shutdown stops polling first.
  void PollOnce();

  // Stops fetching, then waits until polling has ended and running tasks have finished, or
  // until `ctx` ends. In the latter case running tasks are cancelled, waited for, and ctx's
  // error is returned. Success when nothing had to be cancelled.
  // REQUIRES: Poll or PollOnce is running, has run, or will run.
  base::Error Shutdown(const base::Context& ctx);

 private:
  // Owned by the polling thread.
  struct workerState {
    int consecutiveEmpty = 0;
    int consecutiveErrors = 0;
    base::Duration lastBackoff{0};
  };
  class Semaphore;

  std::optional<runner::v1::Task> fetchTask(const base::Context& ctx, workerState& state);
  bool waitBackoff(workerState& state);
  void runTaskWithRecover(const base::Context& ctx, const runner::v1::Task& task);
  void onIdle();
  void closeDone();

  client::Client& client_;
  TaskRunner& runner_;
  IdleRunner* idle_;  // runner_ when it implements IdleRunner, else null
  base::log::Entry log_;
  const int capacity_;
  const base::Duration fetch_timeout_;
  const base::Duration fetch_interval_;
  const base::Duration fetch_interval_max_;

  std::atomic<int64_t> tasksVersion_{0};
  base::Context pollingCtx_;
  base::CancelFunc shutdownPolling_;
  base::Context jobsCtx_;
  base::CancelFunc shutdownJobs_;
  // Ended (never with an error of its own) once polling stopped and every task ended.
  base::Context done_;
  base::CancelFunc closeDone_;
  // Set when a task's job was still running (before its final report) when the jobs context
  // was cancelled.
  std::atomic<bool> jobCancelled_{false};
};

}  // namespace tarvo::poll
