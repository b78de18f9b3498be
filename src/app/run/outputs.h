// The outputs a finished job hands to the jobs that need it.
#pragma once

#include <map>
#include <string>

namespace tarvo::run {

// The job's outputs as the engine left them, without those it never evaluated: a job that is
// skipped or fails before its end keeps the `${{ }}` text of its output templates, which
// must not reach the needing jobs as if it were a value.
std::map<std::string, std::string> interpolatedOutputs(
    const std::map<std::string, std::string>& templates,
    const std::map<std::string, std::string>& outputs);

}  // namespace tarvo::run
