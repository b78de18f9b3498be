#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kName;
const ContextKey<int> kNumber;

TEST(Context, BackgroundIsNeverDone) {
  Context ctx = Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Deadline());
  EXPECT_FALSE(ctx.WaitFor(1ms));
}

TEST(Context, CancelPropagatesToChildrenOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [other, cancel_other] = WithCancel(Background());
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(Is(parent.Err(), ErrCancelled()));
  EXPECT_EQ(parent.Err().message(), "cancelled");
  EXPECT_FALSE(other.Done());
  cancel_other();
}

TEST(Context, ChildOfCancelledParentIsBornDone) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(IsKind(child.Err(), ErrorKind::kCancelled));
}

TEST(Context, CauseIsKept) {
  auto [ctx, cancel] = WithCancel(Background());
  Error why = Error::New("forge cancelled the task");
  cancel(why);
  EXPECT_TRUE(Is(ctx.Err(), ErrCancelled()));
  EXPECT_TRUE(ctx.Cause().SameAs(why));
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(child.Cause().SameAs(why));
}

TEST(Context, DeadlineExpiresAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  ASSERT_TRUE(ctx.Deadline());
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().message(), "deadline exceeded");
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  auto [parent, c1] = WithTimeout(Background(), 40ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(IsKind(child.Err(), ErrorKind::kDeadlineExceeded));
  auto [late, c3] = WithTimeout(Background(), 1h);
  auto [early, c4] = WithTimeout(late, 1ms);
  EXPECT_LT(*early.Deadline(), *late.Deadline());
}

TEST(Context, ExpiredDeadlineIsSeenWithoutTheTimer) {
  auto [ctx, cancel] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(IsKind(ctx.Err(), ErrorKind::kDeadlineExceeded));
}

TEST(Context, WithoutCancelKeepsValuesDropsCancellation) {
  Context base = WithValue(Background(), kName, std::string("job"));
  auto [ctx, cancel] = WithTimeout(base, 1ms);
  cancel();
  Context detached = WithoutCancel(ctx);
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  ASSERT_NE(detached.Value(kName), nullptr);
  EXPECT_EQ(*detached.Value(kName), "job");
}

TEST(Context, ValuesShadowAndInherit) {
  Context a = WithValue(Background(), kName, std::string("a"));
  Context b = WithValue(a, kName, std::string("b"));
  Context c = WithValue(b, kNumber, 3);
  EXPECT_EQ(*a.Value(kName), "a");
  EXPECT_EQ(*c.Value(kName), "b");
  EXPECT_EQ(*c.Value(kNumber), 3);
  EXPECT_EQ(a.Value(kNumber), nullptr);
  auto [d, cancel] = WithCancel(c);
  EXPECT_EQ(*d.Value(kNumber), 3);
}

TEST(Context, OnDoneRunsOnceAndUnsubscribes) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> fired = 0, dropped = 0;
  auto sub = ctx.OnDone([&] { ++fired; });
  {
    auto gone = ctx.OnDone([&] { ++dropped; });
  }
  std::thread t([c = cancel] { c(); });
  t.join();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int now = 0;
  auto late = ctx.OnDone([&] { ++now; });
  EXPECT_EQ(now, 1);
}

TEST(Context, ManyThreadsCancelAndWait) {
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::jthread> waiters;
  std::atomic<int> woke = 0;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, c = ctx] {
      auto [child, cc] = WithCancel(c);
      if (child.WaitFor(10s)) ++woke;
    });
  }
  std::this_thread::sleep_for(20ms);
  cancel();
  waiters.clear();
  EXPECT_EQ(woke, 8);
}

TEST(Context, SleepContextStopsEarly) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto start = Clock::now();
  Error err = SleepContext(ctx, 10s);
  EXPECT_TRUE(IsKind(err, ErrorKind::kDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(SleepContext(Background(), 1ms));
}

}  // namespace
}  // namespace base
