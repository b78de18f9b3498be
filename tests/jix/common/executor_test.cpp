/*
 * Tests Executor, a copyable callable that maps a context to an error, and its combinators: Then
 * and pipelines for sequencing, conditions, Finally, and the worker pool built by
 * NewParallelExecutor. Trace records executor names under a mutex so the order a combination ran
 * in can be compared. Every table case builds into a fresh Trace and first checks that building
 * ran nothing. Cancelled() supplies already-cancelled contexts. StdLogCapture swaps the process
 * logger's output and level while it lives, so log text can be matched.
 */
#include "jix/common/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "jix/common/context_values.h"

namespace jix::common {
namespace {

using namespace std::chrono_literals;

// Records the order in which executors ran; safe across worker threads.
struct Trace {
  std::mutex mu;
  std::vector<std::string> steps;

  // Returns an executor that appends name, then returns result. The lambda captures this, so the
  // Trace must outlive every executor built from it.
  Executor Step(std::string name, base::Error result = {}) {
    return Executor([this, name, result](const base::Context&) {
      std::lock_guard lock(mu);
      steps.push_back(name);
      return result;
    });
  }
  // Returns a copy taken under the lock, so the caller never reads the vector while a worker
  // thread appends to it.
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu);
    return steps;
  }
};

// Captures the process-wide logger's output for the life of the object.
class StdLogCapture {
 public:
  // Saves the current output and level before replacing them, and raises the level to debug so
  // debug-level messages reach the string writer.
  StdLogCapture() : out_(std::make_shared<base::log::StringWriter>()) {
    auto& l = base::log::Std();
    old_out_ = l->output();
    old_level_ = l->level();
    l->SetOutput(out_);
    l->SetLevel(base::log::Level::kDebug);
  }
  // Restores the saved output and level, so later tests see the process logger as it was.
  ~StdLogCapture() {
    base::log::Std()->SetOutput(old_out_);
    base::log::Std()->SetLevel(old_level_);
  }
  std::string Text() const { return out_->Contents(); }

 private:
  std::shared_ptr<base::log::StringWriter> out_;
  std::shared_ptr<base::log::Writer> old_out_;
  base::log::Level old_level_;
};

// The context is cancelled before any executor sees it, which lets cases test how combinators
// react to a context that is already done.
base::Context Cancelled() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  return ctx;
}

// Shared errors; tests compare their messages, such as "boom" and "last failed".
const base::Error kBoom = base::Error::New("boom");
const base::Error kLast = base::Error::New("last failed");

// Each case holds a builder, whether the run context is already cancelled, the expected message
// ("" for success) and the names in the order they ran.
TEST(Executor, CombinatorsTable) {
  struct Case {
    std::string name;
    std::function<Executor(Trace&)> build;
    bool cancelled;
    std::string want_err;  // "" for success
    std::vector<std::string> want_steps;
  };
  // Fixed conditions; yes.Not().Not() must behave like yes.
  const Conditional yes([](const base::Context&) { return true; });
  const Conditional no([](const base::Context&) { return false; });
  // With a cancelled context, Then and pipelines still run their first executor and report
  // "cancelled" before the next one. Finally runs its second executor regardless. A failing
  // Finally reports both errors, e.g. "last failed (original error: boom)", with <nil> when the
  // first executor succeeded. An empty parallel executor on a cancelled context still returns
  // "cancelled".
  std::vector<Case> cases = {
      {"then runs both",
       [](Trace& t) { return t.Step("a").Then(t.Step("b")); },
       false,
       "",
       {"a", "b"}},
      {"then stops at first error",
       [](Trace& t) { return t.Step("a", kBoom).Then(t.Step("b")); },
       false,
       "boom",
       {"a"}},
      {"then on a cancelled context stops before next",
       [](Trace& t) { return t.Step("a").Then(t.Step("b")); },
       true,
       "cancelled",
       {"a"}},
      {"if true", [&](Trace& t) { return t.Step("a").If(yes); }, false, "", {"a"}},
      {"if false", [&](Trace& t) { return t.Step("a", kBoom).If(no); }, false, "", {}},
      {"ifnot false", [&](Trace& t) { return t.Step("a").IfNot(no); }, false, "", {"a"}},
      {"ifnot true", [&](Trace& t) { return t.Step("a").IfNot(yes); }, false, "", {}},
      {"ifbool true", [](Trace& t) { return t.Step("a").IfBool(true); }, false, "", {"a"}},
      {"ifbool false", [](Trace& t) { return t.Step("a").IfBool(false); }, false, "", {}},
      {"not negates", [&](Trace& t) { return t.Step("a").If(yes.Not().Not()); }, false, "", {"a"}},
      {"finally both succeed",
       [](Trace& t) { return t.Step("a").Finally(t.Step("z")); },
       false,
       "",
       {"a", "z"}},
      {"finally keeps first error",
       [](Trace& t) { return t.Step("a", kBoom).Finally(t.Step("z")); },
       false,
       "boom",
       {"a", "z"}},
      {"finally runs on a cancelled context",
       [](Trace& t) { return t.Step("a").Finally(t.Step("z")); },
       true,
       "",
       {"a", "z"}},
      {"finally fails after success",
       [](Trace& t) { return t.Step("a").Finally(t.Step("z", kLast)); },
       false,
       "Error occurred running finally: last failed (original error: <nil>)",
       {"a", "z"}},
      {"finally fails after failure",
       [](Trace& t) { return t.Step("a", kBoom).Finally(t.Step("z", kLast)); },
       false,
       "Error occurred running finally: last failed (original error: boom)",
       {"a", "z"}},
      {"empty pipeline", [](Trace&) { return NewPipelineExecutor(); }, false, "", {}},
      {"pipeline in order",
       [](Trace& t) { return NewPipelineExecutor(t.Step("a"), t.Step("b"), t.Step("c")); },
       false,
       "",
       {"a", "b", "c"}},
      {"pipeline stops at error",
       [](Trace& t) { return NewPipelineExecutor(t.Step("a"), t.Step("b", kBoom), t.Step("c")); },
       false,
       "boom",
       {"a", "b"}},
      {"pipeline on a cancelled context runs only the first",
       [](Trace& t) { return NewPipelineExecutor(t.Step("a"), t.Step("b")); },
       true,
       "cancelled",
       {"a"}},
      {"error executor", [](Trace&) { return NewErrorExecutor(kBoom); }, false, "boom", {}},
      {"empty executor succeeds", [](Trace&) { return Executor(); }, false, "", {}},
      {"empty parallel", [](Trace&) { return NewParallelExecutor(3); }, false, "", {}},
      {"empty parallel on a cancelled context",
       [](Trace&) { return NewParallelExecutor(3); },
       true,
       "cancelled",
       {}},
      {"parallel of one on a cancelled context still runs",
       [](Trace& t) { return NewParallelExecutor(1, t.Step("a")); },
       true,
       "cancelled",
       {"a"}},
  };
  for (const auto& c : cases) {
    Trace trace;
    Executor e = c.build(trace);
    // Builders must only compose; a step recorded here would mean an executor ran while it was
    // being built.
    EXPECT_TRUE(trace.Steps().empty()) << c.name << ": building ran something";
    base::Error err = e(c.cancelled ? Cancelled() : base::Background());
    // Success maps to "" so one string field can express both outcomes.
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want_err) << c.name;
    EXPECT_EQ(trace.Steps(), c.want_steps) << c.name;
  }
}

// A copy, and the value it was moved into, each run the whole pipeline again, giving a, b twice.
TEST(Executor, ValuesCanBeCopiedAndRunAgain) {
  Trace trace;
  Executor e = NewPipelineExecutor(trace.Step("a"), trace.Step("b"));
  Executor copy = e;
  Executor moved = std::move(copy);
  // An Error tests true when it is a failure, so EXPECT_FALSE asserts success.
  EXPECT_FALSE(e(base::Background()));
  EXPECT_FALSE(moved(base::Background()));
  EXPECT_EQ(trace.Steps(), (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST(Executor, PipelineStopsWhenCancelledMidway) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Trace trace;
  // Cancels the pipeline's context but succeeds itself, recording its own step through a
  // background context. The kCancelled result therefore comes from the pipeline's check between
  // steps, and b is skipped.
  auto canceller = Executor([&, cancel = cancel](const base::Context&) {
    cancel();
    return trace.Step("cancel")(base::Background());
  });
  base::Error err = NewPipelineExecutor(trace.Step("a"), canceller, trace.Step("b"))(ctx);
  EXPECT_TRUE(base::IsKind(err, base::ErrorKind::kCancelled)) << err.String();
  EXPECT_EQ(trace.Steps(), (std::vector<std::string>{"a", "cancel"}));
}

// The parallel executor must wait for every worker even after one has failed. third spins until
// second has failed, then sleeps 50ms, so returning early would leave third_done false.
TEST(ParallelExecutor, SecondFailsWhileThirdStillRuns) {
  std::atomic<bool> third_done{false};
  std::atomic<bool> second_failed{false};
  auto first = Executor([](const base::Context&) { return base::Error(); });
  auto second = Executor([&](const base::Context&) {
    second_failed = true;
    return kBoom;
  });
  auto third = Executor([&](const base::Context&) {
    // Still working after the second executor has failed.
    while (!second_failed) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    third_done = true;
    return base::Error();
  });
  base::Error err = NewParallelExecutor(3, first, second, third)(base::Background());
  EXPECT_TRUE(third_done) << "returned before the third executor finished";
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "boom");
}

// With one worker, "one" fails before "two" runs, and the first failure to arrive is kept.
TEST(ParallelExecutor, KeepsFirstFailureInArrivalOrder) {
  // One worker runs the executors in their given order, so arrival order is known.
  auto fail = [](std::string msg) {
    return Executor([msg](const base::Context&) { return base::Error::New(msg); });
  };
  base::Error err = NewParallelExecutor(1, fail("one"), fail("two"))(base::Background());
  EXPECT_EQ(err.String(), "one");
}

// A parallel count of 0 or below is raised to 1 and logged. Four executors on 2 workers keep at
// most 2 running. A request for 8 workers with 3 executors creates 3, the smaller of the two.
TEST(ParallelExecutor, WorkerCounts) {
  struct Case {
    int parallel;
    int executors;
    int want_workers;
    bool want_below_minimum;
  } cases[] = {{0, 3, 1, true}, {-2, 1, 1, true}, {2, 4, 2, false}, {8, 3, 3, false}};
  for (const auto& c : cases) {
    StdLogCapture log;
    std::mutex mu;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0}, max_running{0};
    std::vector<Executor> work;
    for (int i = 0; i < c.executors; ++i) {
      work.push_back(Executor([&](const base::Context&) {
        // Records peak concurrency. compare_exchange_weak reloads prev when it fails, so the loop
        // ends once max_running is at least now.
        int now = ++running;
        int prev = max_running.load();
        while (now > prev && !max_running.compare_exchange_weak(prev, now)) {
        }
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        // The sleep keeps runs overlapping whenever the worker count allows, so the peak reaches
        // the worker count.
        std::this_thread::sleep_for(20ms);
        --running;
        return base::Error();
      }));
    }
    EXPECT_FALSE(NewParallelExecutor(c.parallel, work)(base::Background()));
    // Only an upper bound is checked, since scheduling may give less overlap than the worker count
    // allows.
    EXPECT_LE(max_running.load(), c.want_workers) << c.parallel;
    EXPECT_LE(static_cast<int>(threads.size()), c.want_workers) << c.parallel;
    std::string text = log.Text();
    EXPECT_NE(text.find(base::Sprintf("NewParallelExecutor: Creating %d workers for %d executors",
                                      c.want_workers, c.executors)),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(base::Sprintf("Parallel tasks (%d) below minimum, setting to 1",
                                      c.parallel)) != std::string::npos,
              c.want_below_minimum)
        << text;
    // Workers are numbered from 0 and tasks from 1.
    EXPECT_NE(text.find("Worker 0 executing task 1"), std::string::npos) << text;
  }
}

// A std::exception thrown on a worker becomes a kPanic error "panic: " followed by what(), and the
// other executor still runs. Any other thrown value gives "panic: unknown exception".
TEST(ParallelExecutor, ThrownFailureBecomesPanicError) {
  StdLogCapture log;
  std::atomic<bool> other_ran{false};
  auto thrower = Executor(
      [](const base::Context&) -> base::Error { throw std::runtime_error("index out of range"); });
  auto other = Executor([&](const base::Context&) {
    other_ran = true;
    return base::Error();
  });
  auto odd = Executor([](const base::Context&) -> base::Error { throw 42; });

  base::Error err = NewParallelExecutor(2, thrower, other)(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "panic: index out of range");
  EXPECT_TRUE(base::IsKind(err, base::ErrorKind::kPanic));
  EXPECT_TRUE(other_ran);
  std::string text = log.Text();
  // The escaped line break right after the message shows that more text follows inside the quoted
  // msg.
  EXPECT_NE(text.find("level=error msg=\"panic in executor: index out of range\\n"),
            std::string::npos)
      << text;

  EXPECT_EQ(NewParallelExecutor(1, odd)(base::Background()).String(), "panic: unknown exception");
}

// canceller cancels the context and fails, and the other executor fails too. The result is still
// kCancelled, so a cancelled context takes precedence over the executors' errors.
TEST(ParallelExecutor, CancelledContextWinsOverFailures) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto canceller = Executor([cancel = cancel](const base::Context&) {
    cancel();
    return kBoom;
  });
  base::Error err = NewParallelExecutor(2, canceller, NewErrorExecutor(kLast))(ctx);
  EXPECT_TRUE(base::IsKind(err, base::ErrorKind::kCancelled)) << err.String();
}

// Log executors format their text when run, not when built, and write through the logger stored in
// the context. %q wraps its argument in escaped quotes.
TEST(LogExecutors, WriteToTheContextLogger) {
  auto logger = base::log::Logger::New();
  auto out = std::make_shared<base::log::StringWriter>();
  logger->SetOutput(out);
  auto f = std::make_shared<base::log::TextFormatter>();
  f->disable_timestamp = true;
  logger->SetFormatter(f);
  logger->SetLevel(base::log::Level::kDebug);
  base::Context ctx = WithLogger(base::Background(), base::log::Entry(logger));

  Executor e = NewPipelineExecutor(NewInfoExecutor("hello %s %d", "world", 3),
                                   NewDebugExecutor("detail %q", "x"));
  // Building the pipeline writes nothing; output appears only after e runs.
  EXPECT_TRUE(out->Contents().empty());
  EXPECT_FALSE(e(ctx));
  EXPECT_EQ(out->Lines(), (std::vector<std::string>{R"(level=info msg="hello world 3")",
                                                    R"(level=debug msg="detail \"x\"")"}));
}

}  // namespace
}  // namespace jix::common
