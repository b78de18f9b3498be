// The records the engine keeps per job and per step while a job runs. They are what the `job`
// and `steps` expression contexts show, so each has a JSON form (to_json, found by
// nlohmann::json through argument-dependent lookup; include <nlohmann/json.hpp> to use it).
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace jix::model {

// How a step ended.
enum StepStatus : int {
  StepStatusSuccess = 0,
  StepStatusFailure = 1,
  StepStatusSkipped = 2,
};
// "success", "failure", "skipped"; "" for any other value.
std::string_view ToString(StepStatus status);
// Accepts exactly "success", "failure" and "skipped"; otherwise fails with
// "invalid step status %q".
base::Result<StepStatus> ParseStepStatus(std::string_view text);

// The outcome of one step: `outcome` before continue-on-error is applied, `conclusion` after.
struct StepResult {
  std::map<std::string, std::string> Outputs;  // outputs
  StepStatus Conclusion = StepStatusSuccess;   // conclusion
  StepStatus Outcome = StepStatusSuccess;      // outcome
};

// The job's own container, as the `job` context shows it.
struct JobContainerContext {
  std::string ID;       // id
  std::string Network;  // network
};

// A service container, as the `job` context shows it.
struct JobServiceContext {
  std::string ID;  // id
};

// The `job` expression context.
struct JobContext {
  std::string Status;                                 // status
  JobContainerContext Container;                      // container
  std::map<std::string, JobServiceContext> Services;  // services
};

void to_json(nlohmann::json& j, StepStatus status);
void to_json(nlohmann::json& j, const StepResult& result);
void to_json(nlohmann::json& j, const JobContext& context);

}  // namespace jix::model
