// The job executor: runs one job run from start to end. It starts the job's environment, runs
// every step's pre stage, then every main stage, then every post stage in reverse order, and
// always finishes with the clean-up and the job's result, going on through step failures,
// cancellation and time-outs the way workflow users expect.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jix/common/executor.h"
#include "jix/runner/run_context.h"

namespace jix::runner {

class stepFactory;

// Budget of the steps that still run after a cancellation or time-out, and of the post phase.
inline constexpr base::Duration kInterruptedStepsBudget = std::chrono::minutes(5);
// Budget of the container stop and summary upload at the end of a job.
inline constexpr base::Duration kJobCleanupBudget = std::chrono::seconds(60);
// The longest a job may still use its environment after its deadline: the step running then
// stopping (seconds), the remaining main steps and the post phase, each within its own
// budget, then the clean-up.
inline constexpr base::Duration kAfterDeadlineBudget =
    std::chrono::seconds(30) + 2 * kInterruptedStepsBudget + kJobCleanupBudget;

// The executor of the job run `rc` (which must outlive it), with steps made by `factory`.
common::Executor newJobExecutor(RunContext* rc, std::shared_ptr<stepFactory> factory);

// Runs the pre executors as a pipeline, then the main executors whatever the pre phase
// returned; returns the pre phase's error.
common::Executor newStepsExecutor(RunContext* rc, std::vector<common::Executor> pre,
                                  std::vector<common::Executor> main);
// Runs the remaining main executors after the job's context ended, on a context that keeps
// its values but not its end, within kInterruptedStepsBudget; returns the interruption.
base::Error runMainStepsAfterInterrupt(const base::Context& ctx, RunContext* rc,
                                       const std::vector<common::Executor>& remaining);
// The context of the post phase: the job's own while it lives; after a cancellation or
// time-out one that keeps its values (a fresh job-error slot after a cancellation) but not
// its end, within kInterruptedStepsBudget.
std::pair<base::Context, base::CancelFunc> postStepsContext(const base::Context& ctx);

// Logs the error, records it as the job's error and marks the job failed.
void reportStepError(const base::Context& ctx, RunContext* rc, const base::Error& err);
// Records the job's result (under the job's lock) and logs it, or hands it to the caller of a
// called workflow.
void setJobResult(const base::Context& ctx, RunContext* rc, bool success);
// Hands a called workflow's outputs to the calling job.
void setJobOutputs(const base::Context& ctx, RunContext* rc);
// The job's `continue-on-error`; an evaluation error is logged and counts as false.
bool evaluateJobContinueOnError(const base::Context& ctx, RunContext* rc);

// The job's `timeout-minutes` as a deadline on `ctx` (none when it is not an integer).
std::pair<base::Context, base::CancelFunc> applyJobTimeout(const base::Context& ctx,
                                                           RunContext* rc);

// Step summaries (job_summary.cpp).
inline constexpr size_t kJobSummaryLimit = 1024 * 1024;
inline constexpr base::Duration kJobSummaryPhaseBudget = std::chrono::seconds(15);
inline constexpr base::Duration kJobSummaryRequestTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kJobSummaryRetryDelay = std::chrono::seconds(1);
inline constexpr int kJobSummaryAttempts = 2;

void tryUploadJobSummary(const base::Context& ctx, RunContext* rc);
bool hasJobSummaryCapability(std::string_view capabilities);
int64_t extractJobIDFromRuntimeToken(std::string_view token);
bool archiveEntryMatchesPath(std::string_view entry, std::string_view requested);
// The file at `path` in the environment, cut to `limit` bytes with a notice; nullopt when it
// cannot be read.
std::optional<std::string> readSingleFileFromContainerArchive(const base::Context& ctx,
                                                              container::ExecutionsEnvironment& env,
                                                              const std::string& path,
                                                              size_t limit);

}  // namespace jix::runner
