// Executors: deferred units of work that run against a Context and return an error (empty on
// success). The whole engine is built by composing them; composing never runs anything, and a
// composed executor may be run any number of times.
//
// Thread safety: an Executor is an immutable value; copies share the wrapped function. Running
// the same executor on several threads at once is as safe as the wrapped function is.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace jix::common {

// A predicate over the execution context, used to decide whether an executor runs.
class Conditional {
 public:
  using Fn = std::function<bool(const base::Context&)>;

  // An empty conditional; it evaluates to false.
  Conditional() = default;
  template <class F>
    requires(std::is_invocable_r_v<bool, F&, const base::Context&> &&
             !std::same_as<std::decay_t<F>, Conditional>)
  Conditional(F fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

  bool operator()(const base::Context& ctx) const { return fn_ && *fn_ && (*fn_)(ctx); }
  explicit operator bool() const { return fn_ != nullptr; }

  // A conditional that returns the negation of this one.
  Conditional Not() const;

 private:
  std::shared_ptr<const Fn> fn_;
};

// A deferred unit of work. Cheap to copy.
class Executor {
 public:
  using Fn = std::function<base::Error(const base::Context&)>;

  // An empty executor; running it succeeds at once.
  Executor() = default;
  template <class F>
    requires(std::is_invocable_r_v<base::Error, F&, const base::Context&> &&
             !std::same_as<std::decay_t<F>, Executor>)
  Executor(F fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

  base::Error operator()(const base::Context& ctx) const {
    return fn_ && *fn_ ? (*fn_)(ctx) : base::Error();
  }
  explicit operator bool() const { return fn_ != nullptr; }

  // Runs this, then `next` unless this failed or the context ended in between (the context's
  // error is returned then).
  Executor Then(Executor next) const;
  // Runs this only when `cond` holds; succeeds without running otherwise.
  Executor If(Conditional cond) const;
  Executor IfNot(Conditional cond) const;
  Executor IfBool(bool flag) const;
  // Runs this, then always `last`. A failing `last` is reported together with this one's
  // result: "Error occurred running finally: %v (original error: %v)".
  Executor Finally(Executor last) const;

 private:
  std::shared_ptr<const Fn> fn_;
};

// Runs the executors one after another, stopping at the first error or when the context ends
// between two of them. With none it succeeds at once.
Executor NewPipelineExecutor(std::vector<Executor> executors);
template <class... E>
  requires(std::convertible_to<E, Executor> && ...)
Executor NewPipelineExecutor(E... executors) {
  return NewPipelineExecutor(std::vector<Executor>{Executor(std::move(executors))...});
}

// Runs the executors on up to `parallel` worker threads (at least one), all with the caller's
// context, and waits for every one of them. Returns the context's error when it ended,
// otherwise the first failure in the order the results arrived. An exception thrown by an
// executor is logged with a stack trace and becomes the error "panic: %v". With no executors
// it returns the context's error.
Executor NewParallelExecutor(int parallel, std::vector<Executor> executors);
template <class... E>
  requires(std::convertible_to<E, Executor> && ...)
Executor NewParallelExecutor(int parallel, E... executors) {
  return NewParallelExecutor(parallel, std::vector<Executor>{Executor(std::move(executors))...});
}

namespace internal {
Executor NewLogExecutor(bool debug, std::string message);
}  // namespace internal

// Writes the formatted message to the context's logger at info level (the text is formatted
// when the executor is built) and succeeds.
template <class... A>
Executor NewInfoExecutor(std::string_view format, const A&... args) {
  return internal::NewLogExecutor(false, base::Sprintf(format, args...));
}
// As NewInfoExecutor, at debug level.
template <class... A>
Executor NewDebugExecutor(std::string_view format, const A&... args) {
  return internal::NewLogExecutor(true, base::Sprintf(format, args...));
}

// Returns `err` when run; defers an error found while building work until the work runs.
Executor NewErrorExecutor(base::Error err);

}  // namespace jix::common
