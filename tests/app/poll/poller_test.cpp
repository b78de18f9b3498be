#include "app/poll/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "pkg/client/http_client.h"
#include "pkg/metrics/metrics.h"
#include "runner/v1/messages.pb.h"
#include "support/fake_forge.h"

namespace tarvo::poll {
namespace {

namespace v1 = runner::v1;
using namespace std::chrono_literals;
using support::FakeForge;
using support::Fault;
using ::testing::ElementsAre;

constexpr base::Duration kWait = 10s;  // upper bound for things that should happen quickly

// A task runner driven by the test: each task id can be made to block until released, to
// fail, or to throw.
class ScriptedRunner : public TaskRunner, public IdleRunner {
 public:
  base::Error Run(const base::Context& ctx, const v1::Task& task) override {
    // Subscribed before the lock is taken and released after it is dropped: the callback
    // takes the lock itself.
    base::Subscription sub = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // A task past its final report that is still winding down.
    if (settled_.contains(task.id())) {
      TaskProgress* progress = TaskProgress::From(ctx);
      EXPECT_NE(progress, nullptr);
      if (progress) progress->FinalReportBegun();
    }
    started_.push_back(task.id());
    running_++;
    max_running_ = std::max(max_running_, running_);
    cv_.notify_all();
    // A blocked task waits for release or for the jobs context to end, as a real job would.
    cv_.wait(lock, [&] { return !blocked_.contains(task.id()) || ctx.Done(); });
    if (ctx.Done()) cancelled_.push_back(task.id());
    running_--;
    finished_.push_back(task.id());
    cv_.notify_all();
    if (throws_.contains(task.id())) throw std::runtime_error("boom");
    if (fails_.contains(task.id())) return base::Error::New("job broke");
    return {};
  }

  void OnIdle(const base::Context& ctx) override {
    std::lock_guard lock(mu_);
    idle_calls_++;
    idle_ctx_cancelled_ = idle_ctx_cancelled_ || ctx.Done();
    idle_ctx_ = ctx;
    cv_.notify_all();
  }

  void Block(int64_t id) {
    std::lock_guard lock(mu_);
    blocked_.insert(id);
  }
  void Release(int64_t id) {
    std::lock_guard lock(mu_);
    blocked_.erase(id);
    cv_.notify_all();
  }
  void Settle(int64_t id) {
    std::lock_guard lock(mu_);
    settled_.insert(id);
  }
  void Throw(int64_t id) {
    std::lock_guard lock(mu_);
    throws_.insert(id);
  }
  void Fail(int64_t id) {
    std::lock_guard lock(mu_);
    fails_.insert(id);
  }

  // Waits until `n` tasks have started.
  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return started_.size() >= n; });
  }
  bool WaitFinished(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return finished_.size() >= n; });
  }
  std::vector<int64_t> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<int64_t> finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  std::vector<int64_t> cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  int max_running() const {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  int idle_calls() const {
    std::lock_guard lock(mu_);
    return idle_calls_;
  }
  bool WaitIdleCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return idle_calls_ >= n; });
  }
  // Whether any idle call got an already ended context.
  bool idle_ctx_cancelled() const {
    std::lock_guard lock(mu_);
    return idle_ctx_cancelled_;
  }
  // The context of the last idle call.
  base::Context idle_ctx() const {
    std::lock_guard lock(mu_);
    return idle_ctx_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<int64_t> blocked_, throws_, fails_, settled_;
  std::vector<int64_t> started_, finished_, cancelled_;
  int running_ = 0, max_running_ = 0, idle_calls_ = 0;
  bool idle_ctx_cancelled_ = false;
  base::Context idle_ctx_;
};

// Keeps every record the poller logs.
class CaptureHook : public base::log::Hook {
 public:
  base::Error Fire(base::log::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back({r.level, r.message, r.fields.GetString("error").value_or("")});
    return {};
  }
  struct Entry {
    base::log::Level level;
    std::string message, error;
  };
  std::vector<Entry> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> records_;
};

// A client that passes every call to the real HTTP client and notes, for each fetch, when it
// was sent, the tasks version it carried and the back-off gauge at that moment (the interval
// the poller chose before it, without jitter).
class RecordingClient : public client::Client {
 public:
  struct Fetch {
    base::TimePoint at;
    int64_t tasks_version;
    double backoff;
  };
  explicit RecordingClient(std::unique_ptr<client::HTTPClient> inner) : inner_(std::move(inner)) {}

  const std::string& Address() const override { return inner_->Address(); }
  bool Insecure() const override { return inner_->Insecure(); }
  base::Result<client::Response<v1::FetchTaskResponse>> FetchTask(
      const base::Context& ctx, const client::Request<v1::FetchTaskRequest>& req) override {
    {
      std::lock_guard lock(mu_);
      fetches_.push_back(
          {base::Clock::now(), req.msg.tasks_version(), metrics::PollBackoffSeconds().Value()});
    }
    return inner_->FetchTask(ctx, req);
  }
  base::Result<client::Response<v1::DeclareResponse>> Declare(
      const base::Context& ctx, const client::Request<v1::DeclareRequest>& req) override {
    return inner_->Declare(ctx, req);
  }
  base::Result<client::Response<ping::v1::PingResponse>> Ping(
      const base::Context& ctx, const client::Request<ping::v1::PingRequest>& req) override {
    return inner_->Ping(ctx, req);
  }
  base::Result<client::Response<v1::RegisterResponse>> Register(
      const base::Context& ctx, const client::Request<v1::RegisterRequest>& req) override {
    return inner_->Register(ctx, req);
  }
  base::Result<client::Response<v1::UpdateLogResponse>> UpdateLog(
      const base::Context& ctx, const client::Request<v1::UpdateLogRequest>& req) override {
    return inner_->UpdateLog(ctx, req);
  }
  base::Result<client::Response<v1::UpdateTaskResponse>> UpdateTask(
      const base::Context& ctx, const client::Request<v1::UpdateTaskRequest>& req) override {
    return inner_->UpdateTask(ctx, req);
  }

  std::vector<Fetch> fetches() const {
    std::lock_guard lock(mu_);
    return fetches_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return fetches_.size();
  }

 private:
  std::unique_ptr<client::HTTPClient> inner_;
  mutable std::mutex mu_;
  std::vector<Fetch> fetches_;
};

double Counter(std::string_view result) {
  return metrics::PollFetchTotal().WithLabelValues({std::string(result)}).Value();
}
double FetchErrors() {
  return metrics::ClientErrors()
      .WithLabelValues({std::string(metrics::kLabelMethodFetchTask)})
      .Value();
}

v1::Task NewTask(int64_t id) {
  v1::Task t;
  t.set_id(id);
  return t;
}

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto forge = FakeForge::Start();
    ASSERT_TRUE(forge) << forge.error().message();
    forge_ = std::move(*forge);
    auto r = forge_->AddRunner("runner-1");
    client_ =
        std::make_unique<RecordingClient>(client::New(forge_->Address(), false, r.uuid, r.token));
    cfg_.Runner.Capacity = 1;
    cfg_.Runner.FetchTimeout = 2s;
    cfg_.Runner.FetchInterval = 20ms;
    cfg_.Runner.FetchIntervalMax = 50ms;
    logger_ = base::log::Logger::New();
    logger_->SetOutput(base::log::DiscardWriter());
    hook_ = std::make_shared<CaptureHook>();
    logger_->AddHook(hook_);
  }

  void TearDown() override {
    if (poller_) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 0s);
      poller_->Shutdown(ctx);
    }
    thread_ = {};
    poller_.reset();
  }

  void Start(bool once = false) {
    returned_ = false;
    poller_ = std::make_unique<Poller>(cfg_, *client_, runner_, base::log::Entry(logger_));
    thread_ = std::jthread([this, once] {
      if (once) {
        poller_->PollOnce();
      } else {
        poller_->Poll();
      }
      returned_ = true;
    });
  }

  bool WaitFetches(size_t n) {
    return WaitUntil([&] { return client_->count() >= n; });
  }
  static bool WaitUntil(const std::function<bool()>& pred, base::Duration limit = kWait) {
    auto end = base::Clock::now() + limit;
    while (!pred()) {
      if (base::Clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  base::Error ShutdownWithin(base::Duration d) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
    base::Error err = poller_->Shutdown(ctx);
    cancel();
    return err;
  }

  std::vector<std::string> Logged(std::string_view message) const {
    std::vector<std::string> errors;
    for (const auto& r : hook_->records()) {
      if (r.message == message) {
        EXPECT_EQ(r.level, base::log::Level::kError) << message;
        errors.push_back(r.error);
      }
    }
    return errors;
  }

  std::unique_ptr<FakeForge> forge_;
  std::unique_ptr<RecordingClient> client_;
  config::Config cfg_;
  ScriptedRunner runner_;
  std::shared_ptr<base::log::Logger> logger_;
  std::shared_ptr<CaptureHook> hook_;
  std::unique_ptr<Poller> poller_;
  std::jthread thread_;
  std::atomic<bool> returned_{false};
};

TEST(PollerBackoffTest, IntervalGrowsDoublesAndIsCapped) {
  struct Case {
    base::Duration interval, max;
    std::vector<base::Duration> want;  // for n = 1, 2, ...
  } cases[] = {
      {2s, 5s, {2s, 4s, 5s, 5s, 5s}},
      // The exponent stops at 5: 32 times the interval, even below a higher maximum.
      {1s, 60s, {1s, 2s, 4s, 8s, 16s, 32s, 32s, 32s}},
      // A maximum equal to the interval disables back-off.
      {3s, 3s, {3s, 3s, 3s, 3s}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(backoffInterval(c.interval, c.max, static_cast<int>(i + 1)), c.want[i])
          << base::FormatDuration(c.interval) << " n=" << i + 1;
    }
  }
  // An interval so large that 32 times it overflows still waits the maximum, not zero.
  base::Duration huge(std::numeric_limits<int64_t>::max() / 4);
  EXPECT_EQ(backoffInterval(huge, huge, 6), huge);
}

TEST(PollerBackoffTest, JitterStaysWithinAFifth) {
  for (base::Duration d : {base::Duration(1s), base::Duration(100ms), base::Duration(7)}) {
    base::Duration lo = d, hi = d;
    for (int i = 0; i < 20000; ++i) {
      base::Duration j = addJitter(d);
      ASSERT_GE(j.count() * 5, d.count() * 4) << j.count();  // >= 0.8 d
      ASSERT_LT(j.count() * 5, d.count() * 6) << j.count();  // < 1.2 d
      lo = std::min(lo, j);
      hi = std::max(hi, j);
    }
    if (d >= 100ms) {  // the whole range is used
      EXPECT_LT(lo.count() * 100, d.count() * 81);
      EXPECT_GT(hi.count() * 100, d.count() * 119);
    }
  }
  // Values whose fifth rounds to nothing come back unchanged.
  for (int64_t n : {-5, 0, 1, 2}) EXPECT_EQ(addJitter(base::Duration(n)).count(), n);
}

TEST_F(PollerTest, EmptyPollsBackOffToTheCap) {
  struct Case {
    base::Duration interval, max;
    std::vector<double> want;  // back-off chosen before fetch 2, 3, ...
  } cases[] = {
      {20ms, 50ms, {0.02, 0.04, 0.05, 0.05}},
      {1ms, 1s, {0.001, 0.002, 0.004, 0.008, 0.016, 0.032, 0.032}},
  };
  for (const auto& c : cases) {
    SetUp();
    cfg_.Runner.FetchInterval = c.interval;
    cfg_.Runner.FetchIntervalMax = c.max;
    Start();
    ASSERT_TRUE(WaitFetches(c.want.size() + 1));
    EXPECT_FALSE(ShutdownWithin(kWait));
    auto fetches = client_->fetches();
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_DOUBLE_EQ(fetches[i + 1].backoff, c.want[i]) << "fetch " << i + 2;
      // The wait is at least 0.8 times the interval.
      auto gap = fetches[i + 1].at - fetches[i].at;
      EXPECT_GE(gap.count(), c.want[i] * 0.8e9) << "fetch " << i + 2;
    }
    TearDown();
  }
}

TEST_F(PollerTest, TaskTriggersImmediateFetchWithVersionZero) {
  cfg_.Runner.FetchInterval = 30s;  // any back-off would outlast the test
  cfg_.Runner.FetchIntervalMax = 30s;
  forge_->AddTask(NewTask(11));
  forge_->AddTask(NewTask(12));  // the forge's version is now 2
  double tasks = Counter(metrics::kLabelResultTask);
  Start();
  ASSERT_TRUE(WaitFetches(3));
  ASSERT_TRUE(runner_.WaitFinished(2));
  EXPECT_FALSE(ShutdownWithin(kWait));
  std::vector<int64_t> sent;
  for (const auto& f : client_->fetches()) sent.push_back(f.tasks_version);
  // After each task the version goes back to 0; the empty answer then teaches 2.
  EXPECT_THAT(sent, ElementsAre(0, 0, 0));
  EXPECT_THAT(runner_.started(), ElementsAre(11, 12));
  EXPECT_EQ(Counter(metrics::kLabelResultTask) - tasks, 2);
}

TEST_F(PollerTest, HigherTasksVersionKeptLowerIgnored) {
  cfg_.Runner.FetchInterval = 5ms;
  cfg_.Runner.FetchIntervalMax = 5ms;
  forge_->SetTasksVersion(7);
  Start();
  ASSERT_TRUE(WaitFetches(3));
  forge_->SetTasksVersion(3);
  size_t lowered_at = client_->count();
  ASSERT_TRUE(WaitFetches(lowered_at + 3));
  EXPECT_FALSE(ShutdownWithin(kWait));
  auto fetches = client_->fetches();
  EXPECT_EQ(fetches[0].tasks_version, 0);
  for (size_t i = 1; i < fetches.size(); ++i) EXPECT_EQ(fetches[i].tasks_version, 7) << i;
}

TEST_F(PollerTest, FetchTimeoutIsAnEmptyAnswerWithoutObservation) {
  cfg_.Runner.FetchTimeout = 50ms;
  cfg_.Runner.FetchInterval = 5ms;
  cfg_.Runner.FetchIntervalMax = 1s;
  // Two fetches outlast their deadline (the forge answers only long after), the third
  // brings a task whose run holds the only slot, so the poller stays put while we look.
  Fault late = Fault::Error("unavailable", "too late", 2);
  late.delay = 5s;
  forge_->InjectFault("FetchTask", late);
  runner_.Block(9);
  forge_->AddTask(NewTask(9));
  double empty = Counter(metrics::kLabelResultEmpty);
  double errors = Counter(metrics::kLabelResultError);
  double tasks = Counter(metrics::kLabelResultTask);
  uint64_t observed = metrics::PollFetchDuration().Count();
  Start();
  ASSERT_TRUE(runner_.WaitStarted(1));
  EXPECT_EQ(Counter(metrics::kLabelResultEmpty) - empty, 2);
  EXPECT_EQ(Counter(metrics::kLabelResultTask) - tasks, 1);
  EXPECT_EQ(Counter(metrics::kLabelResultError), errors);
  EXPECT_EQ(metrics::PollFetchDuration().Count() - observed, 1u);  // the task's fetch only
  EXPECT_TRUE(Logged("failed to fetch task").empty());
  // Timeouts grow the back-off like empty answers.
  auto fetches = client_->fetches();
  ASSERT_EQ(fetches.size(), 3u);
  EXPECT_DOUBLE_EQ(fetches[1].backoff, 0.005);
  EXPECT_DOUBLE_EQ(fetches[2].backoff, 0.01);
  runner_.Release(9);
  EXPECT_FALSE(ShutdownWithin(kWait));
}

TEST_F(PollerTest, FetchErrorsAreCountedLoggedAndBackedOff) {
  cfg_.Runner.FetchInterval = 5ms;
  cfg_.Runner.FetchIntervalMax = 1s;
  forge_->InjectFault("FetchTask", Fault::Error("unavailable", "forge is down", 3));
  runner_.Block(4);
  forge_->AddTask(NewTask(4));  // ends the errors and parks the poller on its slot
  double errors = Counter(metrics::kLabelResultError);
  double client_errors = FetchErrors();
  uint64_t observed = metrics::PollFetchDuration().Count();
  Start();
  ASSERT_TRUE(runner_.WaitStarted(1));
  EXPECT_EQ(Counter(metrics::kLabelResultError) - errors, 3);
  EXPECT_EQ(FetchErrors() - client_errors, 3);
  // Failed fetches are timed like answered ones.
  EXPECT_EQ(metrics::PollFetchDuration().Count() - observed, 4u);
  auto logged = Logged("failed to fetch task");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_THAT(logged[0], ::testing::HasSubstr("forge is down"));
  auto fetches = client_->fetches();
  ASSERT_EQ(fetches.size(), 4u);
  EXPECT_DOUBLE_EQ(fetches[1].backoff, 0.005);
  EXPECT_DOUBLE_EQ(fetches[2].backoff, 0.01);
  EXPECT_DOUBLE_EQ(fetches[3].backoff, 0.02);
  runner_.Release(4);
  EXPECT_FALSE(ShutdownWithin(kWait));
}

TEST_F(PollerTest, NoFetchWhileEverySlotIsBusy) {
  cfg_.Runner.Capacity = 2;
  cfg_.Runner.FetchInterval = 5ms;
  cfg_.Runner.FetchIntervalMax = 5ms;
  for (int64_t id : {1, 2, 3}) {
    runner_.Block(id);
    forge_->AddTask(NewTask(id));
  }
  Start();
  ASSERT_TRUE(runner_.WaitStarted(2));
  // Both slots are taken: no fetch goes out however long the jobs run.
  size_t fetches = client_->count();
  EXPECT_EQ(fetches, 2u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client_->count(), fetches);
  runner_.Release(1);
  ASSERT_TRUE(runner_.WaitStarted(3));
  auto started = runner_.started();
  EXPECT_THAT(started, ::testing::UnorderedElementsAre(1, 2, 3));
  EXPECT_EQ(started.back(), 3);  // only once a slot came free
  runner_.Release(2);
  runner_.Release(3);
  ASSERT_TRUE(runner_.WaitFinished(3));
  EXPECT_FALSE(ShutdownWithin(kWait));
  EXPECT_EQ(runner_.max_running(), 2);
  EXPECT_TRUE(runner_.cancelled().empty());
}

TEST_F(PollerTest, FailingAndPanickingTasksDoNotStopTheLoop) {
  cfg_.Runner.Capacity = 1;
  runner_.Throw(1);
  runner_.Fail(2);
  for (int64_t id : {1, 2, 3}) forge_->AddTask(NewTask(id));
  Start();
  ASSERT_TRUE(runner_.WaitFinished(3));
  ASSERT_TRUE(WaitFetches(4));  // polling goes on after the third
  // The empty poll's idle hook runs after its answer; a shutdown begun before that skips it.
  ASSERT_TRUE(runner_.WaitIdleCalls(1));
  EXPECT_FALSE(ShutdownWithin(kWait));
  EXPECT_THAT(Logged("panic in runTaskWithRecover"), ElementsAre("panic: boom"));
  EXPECT_THAT(Logged("failed to run task"), ElementsAre("job broke"));
  EXPECT_GT(runner_.idle_calls(), 0);
}

TEST_F(PollerTest, ShutdownWithoutJobsSucceeds) {
  for (base::Duration timeout : {base::Duration(kWait), base::Duration(0)}) {
    SetUp();
    cfg_.Runner.FetchInterval = 30s;  // the poller sits in its back-off wait
    cfg_.Runner.FetchIntervalMax = 30s;
    Start();
    ASSERT_TRUE(WaitFetches(1));
    EXPECT_FALSE(ShutdownWithin(timeout)) << base::FormatDuration(timeout);
    EXPECT_TRUE(WaitUntil([&] { return returned_.load(); }));
    size_t fetches = client_->count();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client_->count(), fetches);
    TearDown();
  }
}

TEST_F(PollerTest, ShutdownWaitsForJobsThatFinishInTime) {
  runner_.Block(5);
  forge_->AddTask(NewTask(5));
  Start();
  ASSERT_TRUE(runner_.WaitStarted(1));
  std::jthread finisher([this] {
    std::this_thread::sleep_for(100ms);
    runner_.Release(5);
  });
  EXPECT_FALSE(ShutdownWithin(kWait));
  EXPECT_THAT(runner_.finished(), ElementsAre(5));
  EXPECT_TRUE(runner_.cancelled().empty());
  EXPECT_TRUE(WaitUntil([&] { return returned_.load(); }));
}

TEST_F(PollerTest, ShutdownTimeoutCancelsJobsAndReportsDeadline) {
  cfg_.Runner.Capacity = 2;
  for (int64_t id : {7, 8}) {
    runner_.Block(id);
    forge_->AddTask(NewTask(id));
  }
  Start();
  ASSERT_TRUE(runner_.WaitStarted(2));
  base::Error err = ShutdownWithin(0s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsKind(err, base::ErrorKind::kDeadlineExceeded)) << err.message();
  // Shutdown returned only after the cancelled jobs wound down.
  EXPECT_THAT(runner_.cancelled(), ::testing::UnorderedElementsAre(7, 8));
  EXPECT_EQ(runner_.finished().size(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return returned_.load(); }));
}

// Idle maintenance runs after an empty poll, with the jobs context: live while polling winds
// down, ended only when the poller cancels its jobs.
TEST_F(PollerTest, IdleFollowsOnlyEmptyPollsWithTheJobsContext) {
  cfg_.Runner.FetchInterval = 30s;  // after the first empty poll the poller sits in its wait
  cfg_.Runner.FetchIntervalMax = 30s;
  forge_->AddTask(NewTask(31));
  Start();
  ASSERT_TRUE(runner_.WaitFinished(1));
  ASSERT_TRUE(runner_.WaitIdleCalls(1));
  // The fetch that brought the task was followed by the next fetch, not by idle work.
  EXPECT_EQ(client_->count(), 2u);
  EXPECT_EQ(runner_.idle_calls(), 1);
  EXPECT_FALSE(runner_.idle_ctx_cancelled());
  EXPECT_FALSE(ShutdownWithin(kWait));
  // Polling has stopped, the jobs context has not.
  EXPECT_FALSE(runner_.idle_ctx().Done());
  EXPECT_EQ(runner_.idle_calls(), 1);
  thread_ = {};
  poller_.reset();  // ends the jobs context
  EXPECT_TRUE(runner_.idle_ctx().Done());
}

// A fetch cut short by Shutdown is not an idle poll: no maintenance starts once shutdown has
// begun, in either mode.
TEST_F(PollerTest, NoIdleWorkOnceShutdownHasBegun) {
  for (bool once : {false, true}) {
    SCOPED_TRACE(once ? "once" : "poll");
    SetUp();
    cfg_.Runner.FetchTimeout = 60s;
    forge_->InjectFault("FetchTask", Fault::Delay(60s));
    Start(once);
    ASSERT_TRUE(WaitFetches(1));  // in flight, held by the forge
    EXPECT_FALSE(ShutdownWithin(kWait));
    EXPECT_TRUE(WaitUntil([&] { return returned_.load(); }));
    EXPECT_EQ(runner_.idle_calls(), 0);
    TearDown();
  }
}

// A task whose final report had begun when the jobs were cancelled was only winding down:
// the shutdown cancelled no job. One still before it was cut short.
TEST_F(PollerTest, ATaskPastItsFinalReportIsNoCancelledJob) {
  for (bool settled : {true, false}) {
    SCOPED_TRACE(settled ? "past its final report" : "still running");
    SetUp();
    const int64_t id = settled ? 41 : 42;
    runner_.Block(id);
    if (settled) runner_.Settle(id);
    forge_->AddTask(NewTask(id));
    Start();
    ASSERT_TRUE(
        WaitUntil([&] { return ::testing::Value(runner_.started(), ::testing::Contains(id)); }));
    base::Error err = ShutdownWithin(0s);
    // The jobs context did end in both cases.
    EXPECT_THAT(runner_.cancelled(), ::testing::Contains(id));
    if (settled) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_TRUE(base::IsKind(err, base::ErrorKind::kDeadlineExceeded)) << err.message();
    }
    TearDown();
  }
}

TEST_F(PollerTest, PollOnceRunsOneTaskOnTheCallingThread) {
  forge_->AddTask(NewTask(21));
  forge_->AddTask(NewTask(22));
  Start(/*once=*/true);
  ASSERT_TRUE(WaitUntil([&] { return returned_.load(); }));
  EXPECT_THAT(runner_.finished(), ElementsAre(21));
  EXPECT_EQ(client_->count(), 1u);
  EXPECT_FALSE(ShutdownWithin(0s));
  EXPECT_EQ(forge_->PendingTasks(), 1u);
}

TEST_F(PollerTest, PollOnceEndsWhenShutDownBeforeATask) {
  cfg_.Runner.FetchInterval = 30s;
  cfg_.Runner.FetchIntervalMax = 30s;
  Start(/*once=*/true);
  ASSERT_TRUE(WaitFetches(1));
  EXPECT_FALSE(ShutdownWithin(kWait));
  EXPECT_TRUE(WaitUntil([&] { return returned_.load(); }));
  EXPECT_TRUE(runner_.started().empty());
}

}  // namespace
}  // namespace tarvo::poll
