// Context: cancellation (with a cause), an optional deadline and typed values, passed to
// every blocking operation. Cheap to copy; safe to share between threads. Derived contexts
// inherit cancellation and values from their parent; cancelling a parent cancels its children.
//
// Blocking code either polls Done()/WaitFor() in short steps or registers an OnDone callback
// that interrupts its I/O; either way it must return within ~100 ms of cancellation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace base {

// The error of a cancelled context ("cancelled", kind kCancelled).
const Error& ErrCancelled();
// The error of a context whose deadline passed ("deadline exceeded", kind kDeadlineExceeded).
const Error& ErrDeadlineExceeded();

// A typed key for a context value. Keys are compared by identity: define each as a
// namespace-scope `inline const ContextKey<T> kSomething;`.
template <class T>
class ContextKey {};

namespace internal {
struct CancelState;
struct ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> parent;
};
}  // namespace internal

// Unregisters an OnDone callback when destroyed. Move-only.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  // Unregisters now. After it returns, the callback is not running and will not run.
  void Reset();

 private:
  std::weak_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context() = default;

  // The context's error: success while live, ErrCancelled() or ErrDeadlineExceeded() after.
  Error Err() const;
  // The cause given to the cancel function, or Err() when none was given.
  Error Cause() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<TimePoint> Deadline() const;
  // Time left until the deadline (nullopt without one; zero or negative once passed).
  std::optional<Duration> Remaining() const;

  // Blocks until the context is done or `d` has elapsed. Returns true when done.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;
  // Blocks until the context is done. Never returns for the background context.
  void Wait() const;

  // Runs `callback` once when the context becomes done (at once, on this thread, when it
  // already is). The callback runs on the cancelling thread and must not block.
  [[nodiscard]] Subscription OnDone(std::function<void()> callback) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    for (auto* n = values_.get(); n; n = n->parent.get()) {
      if (n->key == &key) return static_cast<const T*>(n->value.get());
    }
    return nullptr;
  }

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context& parent, TimePoint t);
  friend Context WithoutCancel(const Context& parent);
  template <class T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

  std::shared_ptr<internal::CancelState> state_;
  std::shared_ptr<const internal::ValueNode> values_;
};

// Cancels the context it was made with. Copyable; calling it more than once is harmless.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<internal::CancelState> s) : state_(std::move(s)) {}
  void operator()() const;
  // Cancels with a cause that Context::Cause reports (Err() stays ErrCancelled()).
  void operator()(const Error& cause) const;

 private:
  std::shared_ptr<internal::CancelState> state_;
};

inline Context Background() { return Context(); }
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// Keeps the parent's values but neither its cancellation nor its deadline.
Context WithoutCancel(const Context& parent);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  Context c = parent;
  auto node = std::make_shared<internal::ValueNode>();
  node->key = &key;
  node->value = std::make_shared<const T>(std::move(value));
  node->parent = parent.values_;
  c.values_ = std::move(node);
  return c;
}

// Sleeps for `d` unless the context ends first; returns the context's error in that case.
Error SleepContext(const Context& ctx, Duration d);

}  // namespace base
