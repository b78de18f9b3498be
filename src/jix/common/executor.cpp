#include "jix/common/executor.h"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "base/log.h"
#include "jix/common/context_values.h"

namespace jix::common {
namespace {

constexpr int kMaxStackFrames = 64;

// The stack of the thread that caught a failure, one frame per line. C++ cannot recover the
// stack at the throw site once it has unwound, so this shows the worker that caught it.
std::string CurrentStack() {
  void* frames[kMaxStackFrames];
  int n = ::backtrace(frames, kMaxStackFrames);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (symbols) {
      out += symbols[i];
    } else {
      out += base::Sprintf("%#x", reinterpret_cast<uintptr_t>(frames[i]));
    }
    out += '\n';
  }
  std::free(symbols);
  return out;
}

// The text of an exception in flight; call only inside a catch block.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

// Runs one executor of a parallel group, turning a thrown failure into an error.
base::Error RunGuarded(const Executor& e, const base::Context& ctx) {
  try {
    return e(ctx);
  } catch (...) {
    std::string what = CurrentExceptionText();
    base::log::StdEntry().Errorf("panic in executor: %v\n%s", what, CurrentStack());
    return base::Error::New(base::Sprintf("panic: %v", what), base::ErrorKind::kPanic);
  }
}

// The state shared by the workers of one run of a parallel executor.
struct ParallelRun {
  explicit ParallelRun(const std::vector<Executor>& executors) : work(executors) {
    results.reserve(executors.size());
  }

  const std::vector<Executor>& work;
  std::atomic<size_t> next{0};  // the work queue: every executor is queued up front, in order

  std::mutex mu;
  std::vector<base::Error> results;  // in order of arrival

  void Worker(int id, const base::Context& ctx) {
    auto log = base::log::StdEntry();
    log.Debugf("Worker %d started", id);
    int tasks = 0;
    for (size_t i = next++; i < work.size(); i = next++) {
      ++tasks;
      log.Debugf("Worker %d executing task %d", id, tasks);
      base::Error err = RunGuarded(work[i], ctx);
      std::lock_guard lock(mu);
      results.push_back(std::move(err));
    }
    log.Debugf("Worker %d finished (%d tasks executed)", id, tasks);
  }
};

base::Error RunParallel(int parallel, const std::vector<Executor>& executors,
                        const base::Context& ctx) {
  auto log = base::log::StdEntry();
  if (parallel < 1) {
    log.Debugf("Parallel tasks (%d) below minimum, setting to 1", parallel);
    parallel = 1;
  }
  // Workers beyond the number of executors would only start and stop again; not starting
  // them keeps a huge `max-parallel` from exhausting the process's threads.
  int workers = static_cast<int>(std::min<size_t>(parallel, executors.size()));
  log.Infof("NewParallelExecutor: Creating %d workers for %d executors", workers, executors.size());

  ParallelRun run(executors);
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  base::Error start_err;
  for (int id = 0; id < workers; ++id) {
    try {
      threads.emplace_back([&run, id, &ctx] { run.Worker(id, ctx); });
    } catch (const std::system_error& e) {
      // The workers already started drain the whole queue, so fewer threads only cost time.
      log.Warnf("unable to start parallel worker %d: %s", id, e.what());
      if (threads.empty())
        start_err = base::Errorf("unable to start parallel worker: %s", e.what());
      break;
    }
  }
  for (auto& t : threads) t.join();

  if (base::Error err = ctx.Err()) return err;
  if (start_err) return start_err;
  for (const auto& r : run.results) {
    if (r) return r;
  }
  return {};
}

}  // namespace

Conditional Conditional::Not() const {
  Conditional self = *this;
  return Conditional([self](const base::Context& ctx) { return !self(ctx); });
}

Executor Executor::Then(Executor next) const {
  Executor self = *this;
  return Executor([self, next = std::move(next)](const base::Context& ctx) -> base::Error {
    if (base::Error err = self(ctx)) return err;
    if (base::Error err = ctx.Err()) return err;
    return next(ctx);
  });
}

Executor Executor::If(Conditional cond) const {
  Executor self = *this;
  return Executor([self, cond = std::move(cond)](const base::Context& ctx) -> base::Error {
    if (cond(ctx)) return self(ctx);
    return {};
  });
}

Executor Executor::IfNot(Conditional cond) const { return If(cond.Not()); }

Executor Executor::IfBool(bool flag) const {
  return If(Conditional([flag](const base::Context&) { return flag; }));
}

Executor Executor::Finally(Executor last) const {
  Executor self = *this;
  return Executor([self, last = std::move(last)](const base::Context& ctx) -> base::Error {
    base::Error err;
    try {
      err = self(ctx);
    } catch (...) {
      // Clean-up comes first, also when the work failed by throwing; the failure itself
      // goes on to whoever turns it into "panic: %v".
      (void)last(ctx);
      throw;
    }
    base::Error last_err = last(ctx);
    if (last_err) {
      return base::Error::New(
          base::Sprintf("Error occurred running finally: %v (original error: %v)", last_err, err));
    }
    return err;
  });
}

Executor NewPipelineExecutor(std::vector<Executor> executors) {
  if (executors.empty()) return Executor([](const base::Context&) { return base::Error(); });
  // A loop instead of nested Then calls: the same behaviour without a call depth that grows
  // with the length of the pipeline.
  return Executor([executors = std::move(executors)](const base::Context& ctx) -> base::Error {
    for (size_t i = 0; i < executors.size(); ++i) {
      if (i > 0) {
        if (base::Error err = ctx.Err()) return err;
      }
      if (base::Error err = executors[i](ctx)) return err;
    }
    return {};
  });
}

Executor NewParallelExecutor(int parallel, std::vector<Executor> executors) {
  if (executors.empty()) {
    return Executor([](const base::Context& ctx) { return ctx.Err(); });
  }
  return Executor([parallel, executors = std::move(executors)](const base::Context& ctx) {
    return RunParallel(parallel, executors, ctx);
  });
}

Executor NewErrorExecutor(base::Error err) {
  return Executor([err = std::move(err)](const base::Context&) { return err; });
}

namespace internal {

Executor NewLogExecutor(bool debug, std::string message) {
  return Executor([debug, message = std::move(message)](const base::Context& ctx) {
    auto log = Logger(ctx);
    if (debug) {
      log.Debug(message);
    } else {
      log.Info(message);
    }
    return base::Error();
  });
}

}  // namespace internal
}  // namespace jix::common
