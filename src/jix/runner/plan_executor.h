// The engine's entry point: a caller fills an engine configuration, creates a Runner with New
// and asks it for the executor of a plan. Running that executor runs the plan's stages one
// after another, the jobs of a stage side by side, and each job's matrix combinations side by
// side up to the job's parallel limit, one run context per combination.
//
// Thread safety: a Runner is immutable after New; its plan executors may run on any thread.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jix/common/executor.h"
#include "jix/model/planner.h"
#include "jix/model/workflow.h"
#include "jix/runner/config.h"
#include "jix/runner/run_context.h"

namespace jix::runner {

class Runner {
 public:
  virtual ~Runner() = default;
  // REQUIRES: the runner outlives the executor it returns.
  virtual common::Executor NewPlanExecutor(const model::Plan& plan) = 0;
};

// A runner for `config`, which must not change while the runner is used. With `called_by`
// the runner runs a called workflow for that caller.
base::Result<std::shared_ptr<Runner>> New(std::shared_ptr<const Config> config,
                                          std::shared_ptr<jix::runner::caller> called_by = nullptr);

// The runner of the workflow that the job `rc` calls: the caller's configuration and event
// payload, and a new caller record for `rc` (which must outlive the runner).
base::Result<std::shared_ptr<Runner>> NewReusableWorkflowRunner(RunContext* rc);

// The combinations whose values for the keys `selection` names are among the selected values.
std::vector<model::MatrixCombination> selectMatrixes(
    const std::vector<model::MatrixCombination>& combinations,
    const std::map<std::string, std::set<std::string>>& selection);

// The result of a called workflow's jobs, handed to the calling job once none is pending.
common::Executor setReusedWorkflowCallerResult(RunContext* rc, std::shared_ptr<Runner> runner);

}  // namespace jix::runner
