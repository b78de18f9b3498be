// Removal of a host environment: what the steps left running is killed, then the scratch
// trees are deleted. A stuck or very slow file system must not hold a job open, so every
// deletion runs on a task of its own that is waited for only up to a limit. A task that
// passes its limit is left to finish in the background: it owns copies of everything it
// touches, so it may safely outlive the environment (it cannot be stopped, as a blocked
// unlink cannot be interrupted).
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "jix/common/context_values.h"
#include "jix/container/fs_util.h"
#include "jix/container/host_environment.h"

namespace jix::container {
namespace {

struct TaskState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Error err;
};

std::shared_ptr<TaskState> RunInBackground(std::function<base::Error()> fn) {
  auto state = std::make_shared<TaskState>();
  std::thread([state, fn = std::move(fn)] {
    base::Error err = fn();
    std::lock_guard lock(state->mu);
    state->done = true;
    state->err = err;
    state->cv.notify_all();
  }).detach();
  return state;
}

// Deletes `path` on a background task and waits for it until `ctx` ends; the context's error
// is the result then.
base::Error RemoveBounded(const base::Context& ctx,
                          const std::function<base::Error(const std::string&)>& remove_tree,
                          const std::string& path) {
  if (path.empty()) return {};
  auto state = RunInBackground([remove_tree, path] { return remove_tree(path); });
  base::Subscription wake = ctx.OnDone([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done || ctx.Done(); });
  if (state->done) return state->err;
  return ctx.Err();
}

}  // namespace

common::Executor HostEnvironment::Remove() {
  return [this](const base::Context& ctx) { return remove(ctx); };
}

base::Error HostEnvironment::remove(const base::Context& ctx) {
  auto log = common::Logger(ctx);
  // First, so that nothing a step left running still writes into the trees deleted below.
  std::vector<base::Error> failures = killGroups(log);
  if (CleanUp) {
    log.Debug("running host environment cleanup callback");
    std::function<void()> cleanup = CleanUp;
    auto state = RunInBackground([cleanup] {
      cleanup();
      return base::Error();
    });
    std::unique_lock lock(state->mu);
    if (state->cv.wait_for(lock, Removal.CleanupTimeout, [&] { return state->done; })) {
      log.Debug("host environment cleanup callback finished");
    } else {
      log.Warnf(
          "host environment cleanup did not finish within %s; continuing job completion, "
          "scratch state may be leaked and is reclaimed by the idle stale-dir sweep",
          Removal.CleanupTimeout);
    }
  }

  // Independent of the job's context, so that a cancelled job is still cleaned up.
  auto [remove_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), Removal.RemoveTimeout);
  std::function<base::Error(const std::string&)> remove_tree =
      Removal.RemoveTree ? Removal.RemoveTree : RemoveAll;

  if (base::Error err = RemoveBounded(remove_ctx, remove_tree, Path)) {
    log.Warnf("failed to remove host misc state %s: %v", Path, err);
    failures.push_back(err);
  }
  if (CleanWorkdir) {
    if (base::Error err = RemoveBounded(remove_ctx, remove_tree, Workdir)) {
      log.Warnf("failed to remove host workspace %s: %v", Workdir, err);
      failures.push_back(err);
    }
  }
  cancel();

  bool only_time_limits = true;
  for (const base::Error& err : failures) {
    if (!base::IsKind(err, base::ErrorKind::kDeadlineExceeded)) only_time_limits = false;
  }
  if (only_time_limits) return {};
  std::string joined;
  for (const base::Error& err : failures) {
    if (!joined.empty()) joined += '\n';
    joined += err.message();
  }
  return base::Error::Wrap(std::move(joined), failures.front());
}

}  // namespace jix::container
