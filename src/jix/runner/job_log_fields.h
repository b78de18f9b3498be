// Names of the log fields that job loggers set and that the formatters, the masker and the
// forge reporter read.
#pragma once

#include <string_view>

namespace jix::runner {

inline constexpr std::string_view kFieldJob = "job";      // job name
inline constexpr std::string_view kFieldJobID = "jobID";  // job ID
inline constexpr std::string_view kFieldDryrun = "dryrun";
inline constexpr std::string_view kFieldMatrix = "matrix";          // the run's combination
inline constexpr std::string_view kFieldStepNumber = "stepNumber";  // step position
inline constexpr std::string_view kFieldStep = "step";              // step display name
inline constexpr std::string_view kFieldStepID = "stepID";          // step IDs, outermost first
inline constexpr std::string_view kFieldStage = "stage";            // "Pre", "Main", "Post"
// Lines shown without decoration (script output, group markers).
inline constexpr std::string_view kFieldRawOutput = "raw_output";
inline constexpr std::string_view kFieldScriptLineCyan = "script_line_cyan";
inline constexpr std::string_view kFieldStepResult = "stepResult";
inline constexpr std::string_view kFieldJobResult = "jobResult";

}  // namespace jix::runner
