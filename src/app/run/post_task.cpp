#include "app/run/post_task.h"

#include <signal.h>

#include <atomic>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "pkg/process/killer.h"
#include "runner/v1/messages.pb.h"

namespace tarvo::run {

namespace {

std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string jobStatus(runner::v1::Result result) {
  switch (result) {
    case runner::v1::RESULT_SUCCESS:
      return "success";
    case runner::v1::RESULT_FAILURE:
      return "failure";
    case runner::v1::RESULT_CANCELLED:
      return "cancelled";
    case runner::v1::RESULT_SKIPPED:
      return "skipped";
    default:
      return "unknown";
  }
}

std::map<std::string, std::string> postTaskScriptEnv(const std::map<std::string, std::string>& envs,
                                                     const PostTaskFacts& facts) {
  std::map<std::string, std::string> env = envs;
  env["GIT_TASK_ID"] = std::to_string(facts.TaskID);
  env["GIT_WORKSPACE"] = facts.Workspace;
  env["GIT_JOB_RESULT"] = facts.JobResult;
  if (!facts.RunID.empty()) env["GIT_RUN_ID"] = facts.RunID;
  if (!facts.Repository.empty()) env["GIT_REPOSITORY"] = facts.Repository;
  return env;
}

void runPostTaskScript(const base::Context& job_ctx, const std::string& path,
                       base::Duration timeout, const std::map<std::string, std::string>& env,
                       int64_t task_id, const base::log::Entry& log) {
  if (path.empty()) return;
  if (timeout <= base::Duration::zero()) timeout = kDefaultPostTaskScriptTimeout;
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(job_ctx), timeout);

  log.Infof("running post-task script %q for task %d", path, task_id);

  auto line_logger = [&log](std::string_view stream) {
    return [&log, stream](std::string_view line) {
      log.Infof("post-task script %s: %s", stream, TrimLineEnd(line));
    };
  };
  base::process::LineSplitter out(line_logger("stdout"));
  base::process::LineSplitter err(line_logger("stderr"));

  base::process::Options options;
  options.argv = {path};
  for (const auto& [name, value] : env) options.env.push_back(name + "=" + value);
  options.new_process_group = true;
  options.on_stdout = out.Sink();
  options.on_stderr = err.Sink();
  options.output_wait = kPostTaskOutputDrain;
  options.cancel_output_wait = kPostTaskKilledOutputDrain;
  // The ended script stays a zombie until the kill below can no longer fire, so its group's id
  // cannot have passed to someone else when the kill signals it.
  options.defer_reap = true;

  auto proc = base::process::Spawn(std::move(options));
  if (!proc) {
    log.Warnf("post-task script %q for task %d: %v", path, task_id, proc.error());
    return;
  }

  tarvo::process::TreeKill tree;
  if (base::Error capture_err = tree.Capture(*proc)) {
    log.Warnf(
        "post-task script %q for task %d: process tree kill setup failed, falling back to "
        "single-process kill: %v",
        path, task_id, capture_err);
  }
  std::shared_ptr<const tarvo::process::Killer> killer = tree.killer();
  base::process::Process* child = &*proc;
  std::atomic<bool> killed{false};
  base::Subscription kill_on_limit = ctx.OnDone([&, killer, child] {
    killed.store(true);
    base::Error kill_err = killer ? killer->Kill() : child->Signal(SIGKILL);
    if (!kill_err) return;
    log.Warnf("post-task script %q for task %d: could not kill it at its time limit: %v", path,
              task_id, kill_err);
    if (!killer) return;
    if (base::Error lone = child->Signal(SIGKILL)) {
      log.Warnf("post-task script %q for task %d: could not kill it at its time limit: %v", path,
                task_id, lone);
    }
  });
  // Wait ends the group too when the limit passes, and waits kPostTaskKilledOutputDrain after
  // that at most: a script the kill did not reach is given up on rather than waited for.
  auto status = child->Wait(ctx);
  kill_on_limit.Reset();
  // Nothing signals the group any more: the zombie can go, and what the script left running
  // after a normal end stays (only a destroyed, unreleased process has its group killed).
  if (status) child->Release();
  cancel();
  out.Flush();
  err.Flush();

  bool by_limit = killed.load() && status && status->signal != 0;
  if (!status) {
    log.Warnf("post-task script %q for task %d: %v", path, task_id, status.error());
  } else if (by_limit) {
    log.Warnf("post-task script %q for task %d: %v", path, task_id, ctx.Err());
  } else if (!status->ok()) {
    log.Warnf("post-task script %q for task %d exited with code %d", path, task_id,
              status->signal != 0 ? -1 : status->code);
  }
  if (status && status->output_cut) {
    log.Warnf(
        "post-task script %q for task %d: its output was still open %v after it %s; stopped "
        "reading it",
        path, task_id, by_limit ? kPostTaskKilledOutputDrain : kPostTaskOutputDrain,
        by_limit ? "was killed" : "ended");
  }
}

}  // namespace tarvo::run
