// The executor of a run context: decides whether the job runs at all, then runs it by its kind.
#include "base/format.h"
#include "jix/common/context_values.h"
#include "jix/runner/job_executor.h"
#include "jix/runner/reusable_workflow.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_factory.h"

namespace jix::runner {

// Resolves the job and chooses its runner when the executor is built, so a job missing from the
// workflow or one with an invalid type fails here as the Result's error, before anything runs.
base::Result<common::Executor> RunContext::Executor() {
  model::Job* job = Run.Job();
  if (!job) return base::Fail(base::Errorf("job %q is not in the workflow", Run.JobID));
  auto [type, type_err] = job->Type();
  if (type_err) return base::Fail(type_err);
  common::Executor run;
  switch (type) {
    case model::JobTypeDefault:
      run = newJobExecutor(this, std::make_shared<stepFactoryImpl>());
      break;
    case model::JobTypeReusableWorkflowLocal:
      run = newLocalReusableWorkflowExecutor(this);
      break;
    case model::JobTypeReusableWorkflowRemote:
      run = newRemoteReusableWorkflowExecutor(this);
      break;
    default:
      return base::Fail(base::Errorf("job %q has an invalid type", Run.JobID));
  }
  // The executor captures this, so the run context must outlive it. An isEnabled error also
  // reports "failure" for the job to the calling workflow; a false result skips the job with no
  // error.
  return common::Executor([this, run](const base::Context& ctx) -> base::Error {
    auto enabled = isEnabled(ctx);
    if (!enabled) {
      if (caller) caller->setReusedWorkflowJobResult(JobName, "failure");
      return enabled.error();
    }
    if (!*enabled) return {};
    return run(ctx);
  });
}

}  // namespace jix::runner
