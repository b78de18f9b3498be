// The operator's post-task script: a host program the runner starts once after each task,
// after the job's own clean-up and before the final report, so that the machine can be reset
// between jobs. It runs with a time limit in a process group of its own; whatever it started
// in that group dies with it when the limit passes. Its output goes to the runner's log, and
// its outcome never changes the job's result.
//
// Thread safety: runPostTaskScript runs on the task's thread; several may run at once for
// different tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"

namespace runner::v1 {
enum Result : int;
}  // namespace runner::v1

namespace tarvo::run {

// The script's limit when the configuration gives none.
inline constexpr base::Duration kDefaultPostTaskScriptTimeout = std::chrono::minutes(5);
// How long the script's output is still read once it has ended by itself, and once it was
// killed at its limit. A background program the script left running may hold its output open
// for good; the task does not wait for it beyond this.
inline constexpr base::Duration kPostTaskOutputDrain = std::chrono::seconds(3);
inline constexpr base::Duration kPostTaskKilledOutputDrain = std::chrono::seconds(10);

// "success", "failure", "cancelled", "skipped", or "unknown" for a job without a result.
std::string jobStatus(runner::v1::Result result);

// What the script learns about the task it follows.
struct PostTaskFacts {
  int64_t TaskID = 0;
  std::string Workspace;   // the job's working directory
  std::string JobResult;   // as jobStatus names it
  std::string RunID;       // may be empty
  std::string Repository;  // may be empty
};

// The script's whole environment: the runner-wide job environment `envs` plus GIT_TASK_ID,
// GIT_WORKSPACE, GIT_JOB_RESULT, and GIT_RUN_ID and GIT_REPOSITORY when known. Nothing of the
// runner process's own environment is in it.
std::map<std::string, std::string> postTaskScriptEnv(const std::map<std::string, std::string>& envs,
                                                     const PostTaskFacts& facts);

// Runs the program at `path` (nothing when empty) with no arguments and exactly `env`, in a
// process group of its own, within `timeout` (kDefaultPostTaskScriptTimeout when not
// positive). The limit starts now and is independent of `job_ctx`'s cancellation and
// deadline, so a cancelled or timed-out job still gets its script; only the context's values
// are kept. When the limit passes the whole group is killed. Each output line is logged at
// info; failures are warnings. Returns when the script has ended and its output is drained
// (at most kPostTaskOutputDrain after its end, or kPostTaskKilledOutputDrain after the kill).
// What the script leaves running in its group after a normal end is left alone.
void runPostTaskScript(const base::Context& job_ctx, const std::string& path,
                       base::Duration timeout, const std::map<std::string, std::string>& env,
                       int64_t task_id, const base::log::Entry& log = base::log::StdEntry());

}  // namespace tarvo::run
