/*
 * Implements Context cancellation: each cancellable context owns a shared CancelState with its
 * error, cause, fixed deadline and registered done-callbacks. Cancel records the error once, wakes
 * waiters, runs the callbacks outside the lock, then drops its own registration with the parent. A
 * child state subscribes to its parent through OnDone, so a parent's cancellation cascades down
 * with its error and cause. Deadlines are enforced both by one process-wide timer thread and
 * lazily by CurrentErr, and Subscription::Reset uses running_id to wait for a callback in flight
 * on another thread.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

// The sentinels are never destroyed: the deadline timer (and any thread still running while
// the process exits) may use them after static destruction has begun.
const Error& ErrCancelled() {
  static const Error& e = *new Error(Error::New("cancelled", ErrorKind::kCancelled));
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error& e = *new Error(Error::New("deadline exceeded", ErrorKind::kDeadlineExceeded));
  return e;
}

namespace internal {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;                          // REQUIRES: mu held
  Error cause;                        // REQUIRES: mu held
  std::optional<TimePoint> deadline;  // fixed at construction
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // REQUIRES: mu held
  uint64_t running_id = 0;                              // callback being run, 0 when none
  // Reset compares against this thread so that unregistering from inside a callback on the
  // cancelling thread does not wait on itself.
  std::thread::id running_thread;
  std::condition_variable callbacks_done;
  Subscription parent_sub;  // our registration with the parent

  // Returns the error, noticing an expired deadline even before the timer fires.
  Error CurrentErr() {
    std::unique_lock lock(mu);
    // The lock is dropped because Cancel takes mu itself; if another thread cancels in between,
    // Cancel returns early and err holds whichever error came first.
    if (!err && deadline && Clock::now() >= *deadline) {
      lock.unlock();
      Cancel(ErrDeadlineExceeded(), {});
      lock.lock();
    }
    return err;
  }

  void Cancel(const Error& why, const Error& with_cause) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      // Only the first cancel counts; a later deadline or cancel leaves err and cause unchanged.
      if (err) return;
      err = why;
      // Without a cause, Cause() reports the error itself, e.g. ErrDeadlineExceeded() for a
      // timer-fired cancel.
      cause = with_cause ? with_cause : why;
      // Once the map is emptied and err is set, a concurrent OnDone calls back at once instead of
      // registering.
      cbs.swap(callbacks);
      running_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, cb] : cbs) {
      {
        std::lock_guard lock(mu);
        running_id = id;
      }
      cb();
      {
        std::lock_guard lock(mu);
        running_id = 0;
      }
      callbacks_done.notify_all();
    }
    {
      std::lock_guard lock(mu);
      running_thread = {};
    }
    callbacks_done.notify_all();
    // The parent subscription is moved out under this lock but reset outside it, since Reset takes
    // the parent's lock and may wait on the parent's callbacks.
    Subscription sub;
    {
      std::lock_guard lock(mu);
      sub = std::move(parent_sub);
    }
    sub.Reset();
  }
};

namespace {

// One process-wide thread fires deadlines. Contexts also check their deadline lazily, so a
// late timer never makes an expired context look alive.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }
  void Add(TimePoint t, std::weak_ptr<CancelState> s) {
    {
      std::lock_guard lock(mu_);
      // The thread starts on the first deadline added, so a process that never sets a deadline
      // never creates it.
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
      queue_.emplace(t, std::move(s));
    }
    cv_.notify_all();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop(std::stop_token) {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        // Wakes early when Add inserts an entry; the loop then re-reads the earliest one.
        cv_.wait_until(lock, it->first);
        continue;
      }
      // Weak pointers keep a dropped context from being held alive until its deadline; its entry
      // is just erased.
      auto state = it->second.lock();
      queue_.erase(it);
      if (state) {
        // Cancel runs without the timer lock, so callbacks that make new deadlines can call Add.
        lock.unlock();
        state->Cancel(ErrDeadlineExceeded(), {});
        state.reset();
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::weak_ptr<CancelState>> queue_;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace
}  // namespace internal

using internal::CancelState;

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Subscription::Reset() {
  // state_ is cleared first, so a second Reset, or the destructor after a move, does nothing.
  auto s = state_.lock();
  state_.reset();
  if (!s || id_ == 0) return;
  std::unique_lock lock(s->mu);
  s->callbacks.erase(id_);
  // If the callback is running on another thread, wait for it so that the caller may free
  // what the callback touches.
  if (s->running_thread != std::this_thread::get_id()) {
    // Erasing first guarantees the callback will not start later; this only waits for a run
    // already in progress.
    s->callbacks_done.wait(lock, [&] { return s->running_id != id_; });
  }
  id_ = 0;
}

Error Context::Err() const { return state_ ? state_->CurrentErr() : Error(); }

Error Context::Cause() const {
  if (!state_) return {};
  // Called so that an expired deadline becomes a cancellation before the cause is read.
  state_->CurrentErr();
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<TimePoint> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d - Clock::now());
}

bool Context::WaitUntil(TimePoint t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(state_->mu);
  TimePoint until = t;
  // Capping the wait at the deadline lets Done() notice expiry through CurrentErr even when the
  // timer thread is late.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  state_->cv.wait_until(lock, until, [&] { return static_cast<bool>(state_->err); });
  lock.unlock();
  return Done();
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

Subscription Context::OnDone(std::function<void()> callback) const {
  if (!state_) return {};
  // The second check under the lock covers a Cancel that runs between Done() and taking the lock.
  if (Done()) {
    callback();
    return {};
  }
  std::unique_lock lock(state_->mu);
  if (state_->err) {
    lock.unlock();
    callback();
    return {};
  }
  // Ids start at 1 because 0 means no subscription and no callback running.
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return Subscription(state_, id);
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCancelled(), {});
}

void CancelFunc::operator()(const Error& cause) const {
  if (state_) state_->Cancel(ErrCancelled(), cause);
}

namespace {

// A cancellable state below `parent` whose deadline is the earlier of the parent's and `own`.
std::shared_ptr<CancelState> NewChildState(const Context& parent,
                                           const std::shared_ptr<CancelState>& parent_state,
                                           std::optional<TimePoint> own) {
  auto state = std::make_shared<CancelState>();
  std::optional<TimePoint> deadline = own;
  // The child takes the earlier deadline: parent at 10s and own at 20s gives 10s; with no own
  // deadline it inherits the parent's.
  if (parent_state && parent_state->deadline &&
      (!deadline || *parent_state->deadline < *deadline)) {
    deadline = parent_state->deadline;
  }
  state->deadline = deadline;
  if (parent_state) {
    std::weak_ptr<CancelState> weak_child = state;
    std::weak_ptr<CancelState> weak_parent = parent_state;
    // Only weak pointers are captured, so the parent's callback map does not keep the child alive.
    auto sub = parent.OnDone([weak_child, weak_parent] {
      auto child = weak_child.lock();
      auto p = weak_parent.lock();
      if (!child || !p) return;
      Error perr, pcause;
      {
        std::lock_guard lock(p->mu);
        perr = p->err;
        pcause = p->cause;
      }
      // The child copies the parent's error and cause, so a parent that timed out makes its
      // children report deadline exceeded.
      child->Cancel(perr ? perr : ErrCancelled(), pcause);
    });
    std::lock_guard lock(state->mu);
    // Once the child is cancelled, its Cancel has already taken parent_sub, so a subscription
    // stored now would stay registered; it is dropped here instead.
    if (!state->err) state->parent_sub = std::move(sub);
  }
  if (deadline) internal::DeadlineTimer::Get().Add(*deadline, state);
  return state;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context c;
  // Values are shared with the parent; only the cancellation state is new.
  c.values_ = parent.values_;
  c.state_ = NewChildState(parent, parent.state_, std::nullopt);
  return {c, CancelFunc(c.state_)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  Context c;
  c.values_ = parent.values_;
  c.state_ = NewChildState(parent, parent.state_, deadline);
  return {c, CancelFunc(c.state_)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  Context c;
  c.values_ = parent.values_;
  return c;
}

Error SleepContext(const Context& ctx, Duration d) {
  // ctx.Err() is returned, so a passed deadline reports ErrDeadlineExceeded rather than a plain
  // cancel.
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace base
