/*
 * Maps step statuses to and from their lower-case texts and gives the step and job records their
 * JSON forms. ParseStepStatus tries each status through ToString, so parsing stays the exact
 * inverse of printing, and StepResult writes both of its statuses as those same texts.
 */
#include "jix/model/results.h"

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace jix::model {

std::string_view ToString(StepStatus status) {
  switch (status) {
    case StepStatusSuccess:
      return "success";
    case StepStatusFailure:
      return "failure";
    case StepStatusSkipped:
      return "skipped";
    default:
      return "";
  }
}

base::Result<StepStatus> ParseStepStatus(std::string_view text) {
  // Only the three named statuses are tried, so text that ToString would give for any other value
  // never parses.
  for (StepStatus s : {StepStatusSuccess, StepStatusFailure, StepStatusSkipped}) {
    if (text == ToString(s)) return s;
  }
  return base::Fail(base::Errorf("invalid step status %q", text));
}

void to_json(nlohmann::json& j, StepStatus status) { j = std::string(ToString(status)); }

void to_json(nlohmann::json& j, const StepResult& result) {
  j = nlohmann::json{{"outputs", result.Outputs},
                     {"conclusion", ToString(result.Conclusion)},
                     {"outcome", ToString(result.Outcome)}};
}

void to_json(nlohmann::json& j, const JobContext& context) {
  // Starts as an empty object, so a job with no services shows {} rather than null.
  nlohmann::json services = nlohmann::json::object();
  for (const auto& [name, service] : context.Services) services[name] = {{"id", service.ID}};
  j = nlohmann::json{
      {"status", context.Status},
      {"container", {{"id", context.Container.ID}, {"network", context.Container.Network}}},
      {"services", std::move(services)}};
}

}  // namespace jix::model
