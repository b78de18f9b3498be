// The sequence every step stage runs through, whatever the kind of step: compose the step's
// environment, evaluate its `if`, announce it, make its command files, run its own work under
// its timeout, apply `continue-on-error`, take over what it wrote to the command files and
// record its outcome and conclusion.
//
// Thread safety: steps of one job run one at a time on the job's thread.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "jix/common/executor.h"
#include "jix/model/workflow.h"
#include "jix/runner/expression_evaluator.h"
#include "jix/runner/step.h"

namespace jix::runner {

// The common sequence around `executor`, the step's own work for `stage`. The step's own work
// runs with a context that carries the step's command files (step_command_files.h).
common::Executor runStepExecutor(step* s, stepStage stage, common::Executor executor);

// The step's condition, with the status check "always" in the post stage and "success"
// otherwise. Errors: "if-expression %q evaluation failed: %s".
base::Result<bool> isStepEnabled(const base::Context& ctx, const std::string& expression, step* s,
                                 stepStage stage);

// False for an empty condition. Errors: "continue-on-error expression %q evaluation failed: %s".
base::Result<bool> isContinueOnError(const base::Context& ctx, const std::string& expression,
                                     step* s, stepStage stage);

// A context whose deadline is the step's `timeout-minutes` after now (interpolated with
// `evaluator`); the context itself when the value is empty or not a whole number. The cancel
// function releases the deadline.
std::pair<base::Context, base::CancelFunc> evaluateStepTimeout(const base::Context& ctx,
                                                               ExpressionEvaluator* evaluator,
                                                               const model::Step& step);

// The length of one unit of `timeout-minutes`: a minute, unless a test shortens it.
base::Duration stepTimeoutUnit();
void setStepTimeoutUnitForTesting(base::Duration unit);

}  // namespace jix::runner
