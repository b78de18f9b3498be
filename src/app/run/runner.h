// The task runner: turns each forge task into an engine run with a reporter attached, and
// owns what every job of this runner shares (the runner-wide job environment, the local cache
// server, the set of running tasks).
//
// Thread safety: Run is called concurrently for different tasks. The configuration, labels,
// environment and cache server are read-only after construction; the running-task set and
// counters are guarded or atomic. SetCapabilitiesFromDeclare is called before polling starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/poll/poller.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "pkg/client/client.h"
#include "pkg/config/config.h"
#include "pkg/labels/labels.h"

namespace jix::artifactcache {
class Handler;
}  // namespace jix::artifactcache
namespace tarvo::report {
class Reporter;
}  // namespace tarvo::report

namespace tarvo::run {

class Runner : public poll::TaskRunner, public poll::IdleRunner {
 public:
  // `client` must outlive the runner. Starts the local cache server unless the cache is
  // disabled or an external one is configured; a server that cannot start only disables the
  // cache (with an error in the log).
  Runner(const config::Config& cfg, const config::Registration& reg, client::Client& client);
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Declares the runner's version and labels to the forge.
  base::Result<client::Response<runner::v1::DeclareResponse>> Declare(
      const base::Context& ctx, const std::vector<std::string>& labels);
  // Keeps the capabilities the forge listed in a Declare answer (none: nothing changes).
  void SetCapabilitiesFromDeclare(const client::Response<runner::v1::DeclareResponse>* resp);

  // Runs the task to its end; its outcome goes to the forge through its reporter. Fails only
  // when the same task is running already.
  base::Error Run(const base::Context& ctx, const runner::v1::Task& task) override;

  // Idle cleanup: removes stale task folders (bound working copies, host scratch trees) that
  // are older than `workdir_cleanup_age`, at most once per `idle_cleanup_interval`, and only
  // while no task runs. Called by the poller after a poll that brought no task.
  void OnIdle(const base::Context& ctx) override;

  // The number of tasks between the start and the end of Run (refused duplicates never count).
  int64_t RunningCount() const { return runningCount_.load(); }
  const std::map<std::string, std::string>& envs() const { return envs_; }
  const std::string& capabilities() const { return capabilities_; }
  // The local cache server, or nullptr.
  const std::shared_ptr<jix::artifactcache::Handler>& cacheHandler() const { return cacheHandler_; }

 private:
  base::Error run(const base::Context& ctx, const runner::v1::Task& task,
                  const std::shared_ptr<report::Reporter>& reporter);
  // True when idle cleanup is on, no task runs and none ran within the interval; the caller
  // then owns this interval's cleanup.
  bool shouldRunIdleCleanup();
  // True when jobs are registered with an external cache server.
  bool externalCache() const;
  // The base URL of the cache server that jobs are registered with; empty when none is.
  std::string cacheURL() const;
  // Lets the job's cache credential (its forge-issued runtime token, or the secret made for
  // it) use the cache of `repository`; returns the release, or nullptr when nothing is held.
  std::function<void()> registerCacheForTask(const std::string& credential,
                                             const std::string& repository,
                                             report::Reporter& reporter);
  std::function<void()> registerExternalCacheJob(const std::string& token,
                                                 const std::string& repository,
                                                 report::Reporter& reporter);

  const std::string name_;
  const config::Config cfg_;
  client::Client& client_;
  std::shared_ptr<const labels::Labels> labels_;
  std::map<std::string, std::string> envs_;
  std::shared_ptr<jix::artifactcache::Handler> cacheHandler_;
  std::string capabilities_;

  std::mutex mu_;
  std::set<int64_t> runningTasks_;  // GUARDED_BY(mu_)
  std::atomic<int64_t> runningCount_{0};
  std::atomic<int64_t> lastIdleCleanupUnixNano_{0};
};

// Runs `fn`; whatever it throws becomes the error "panic: %v", so that a crashing task ends
// as a failed task instead of ending the daemon.
base::Error runWithRecover(const std::function<base::Error()>& fn);

// Posts `body` as JSON to an internal endpoint of an external cache server with the shared
// secret as bearer token, within 5s. Any 2xx status is success; others fail with "status %d".
// The status of the answer, when one came, goes to `status` if given.
base::Error postInternalCache(const std::string& url, const std::string& secret,
                              const std::map<std::string, std::string>& body,
                              int* status = nullptr);

}  // namespace tarvo::run
