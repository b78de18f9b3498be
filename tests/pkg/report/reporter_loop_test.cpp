// The background loop: it ends cleanly with the job context, and keeps serving state reports
// and forge-side cancellation while the log is busy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/report/reporter.h"
#include "reporter_fixture.h"

namespace tarvo::report::testing {
namespace {

// Runs `fn` on a thread of its own and waits for it at most `limit`. A call that is still
// running then is a hang the test cannot recover from (its locks stay held, so neither the
// reporter nor the fixture could be torn down): the test program ends there, failed.
void MustReturnWithin(base::Duration limit, const char* what, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) == std::future_status::ready) return;
  std::fprintf(
      stderr, "FAILED: %s did not return within %lld ms; the reporter is hung\n", what,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  std::fflush(stderr);
  std::_Exit(1);
}

// Holds the process-wide deadline timer: a context whose deadline passes soon has a callback
// that blocks until Release, so every later deadline is noticed by whichever thread looks at
// its context first.
class DeadlineTimerBlocker {
 public:
  DeadlineTimerBlocker() {
    std::tie(ctx_, cancel_) = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
    sub_ = ctx_.OnDone([this] {
      std::unique_lock lock(mu_);
      entered_ = true;
      on_timer_thread_ = std::this_thread::get_id() != owner_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [this] { return entered_; });
  }
  ~DeadlineTimerBlocker() { Release(); }
  bool Blocking() {
    std::lock_guard lock(mu_);
    return entered_ && on_timer_thread_ && !released_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
  bool on_timer_thread_ = false;
  const std::thread::id owner_ = std::this_thread::get_id();
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Subscription sub_;
};

TEST_F(ReporterTest, AJobDeadlineNoticedByTheLoopEndsItAndCloseReturns) {
  DeadlineTimerBlocker blocker;
  ASSERT_TRUE(blocker.Blocking());

  Options o = FastOptions();
  o.StateReportInterval = std::chrono::milliseconds(100);
  o.ReportCloseTimeout = std::chrono::seconds(2);
  task_ = Assign({});
  constexpr auto kJobTimeout = std::chrono::milliseconds(300);
  const auto deadline = base::Clock::now() + kJobTimeout;
  std::tie(jobCtx_, cancelJob_) = base::WithDeadline(base::Background(), deadline);
  reporter_ = NewReporter(jobCtx_, cancelJob_, *client_, task_, o);
  reporter_->RunDaemon();
  Fire("working");

  // With the timer held, the loop's own wake-ups are the first to find the deadline passed.
  // Nothing observable marks that moment, so wait out a few state intervals past it.
  std::this_thread::sleep_until(deadline + 3 * o.StateReportInterval);

  base::Error err;
  MustReturnWithin(o.ReportCloseTimeout, "Close", [&] { err = reporter_->Close(""); });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(LastState().result(), v1::RESULT_FAILURE);
  EXPECT_EQ(Lines().back(), "Early termination");
  MustReturnWithin(o.ReportCloseTimeout, "the reporter's destructor", [&] { reporter_.reset(); });
  blocker.Release();
}

TEST_F(ReporterTest, StateReportsAndTheForgesCancellationGetThroughABusyLog) {
  Options o = FastOptions();
  o.LogReportBatchSize = 10;
  o.LogReportInterval = std::chrono::hours(1);
  o.LogReportMaxLatency = std::chrono::hours(1);
  o.StateReportInterval = std::chrono::milliseconds(50);
  Start({}, o);
  // Slow uploads: rows pile up during each one, so the next is due the moment it ends.
  forge_->InjectFault("UpdateLog", support::Fault::Delay(std::chrono::milliseconds(30)));
  constexpr auto kPatience = std::chrono::seconds(5);
  int row = 0;
  // Rows keep every batch full, so a log upload is always due.
  auto fire_while = [&](const std::function<bool()>& pred) {
    const auto give_up = base::Clock::now() + kPatience;
    while (pred() && base::Clock::now() < give_up) Fire("row " + std::to_string(row++));
  };

  fire_while([&] { return forge_->Requests("UpdateTask").size() < 3; });
  EXPECT_GE(forge_->Requests("UpdateTask").size(), 3u) << "no heartbeats while the log is busy";
  EXPECT_FALSE(forge_->Requests("UpdateLog").empty());

  forge_->CancelTask(task_.id());
  fire_while([&] { return !jobCtx_.Done(); });
  EXPECT_TRUE(jobCtx_.Done()) << "the forge's cancellation went unnoticed";
}

}  // namespace
}  // namespace tarvo::report::testing
