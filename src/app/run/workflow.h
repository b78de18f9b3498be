// The one-job workflow a forge task describes.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "jix/model/workflow.h"

namespace runner::v1 {
class Task;
}  // namespace runner::v1

namespace tarvo::run {

// Reads the task's workflow payload, which must hold exactly one job, and adds a finished
// placeholder job for every job the task needs (its outputs and result as the forge reports
// them), so that `needs.<id>.outputs` and `needs.<id>.result` resolve. The single job's
// `needs` lists those ids in ascending order. Returns the workflow and the single job's id.
base::Result<std::pair<std::shared_ptr<jix::model::Workflow>, std::string>> generateWorkflow(
    const runner::v1::Task& task);

// "RESULT_CANCELLED" → "cancelled": the result name a needing job sees.
std::string needResultName(int result);

}  // namespace tarvo::run
