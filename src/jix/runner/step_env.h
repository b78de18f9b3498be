// A step's environment: the job environment, the job container's variables, the GITHUB_*
// variables of the step and the step's own `env` and `with` inputs, merged in that order (a
// later source wins), then interpolated.
//
// Only values written in the workflow or action file (`env:` of the workflow, the job, the job
// container and the step, and the step's `with` inputs) are evaluated as expressions. Values
// that come from elsewhere at run time (the configuration's variables, GITHUB_* and RUNNER_*
// values, variables exported by earlier steps, the host's own variables) are taken as they
// are: a branch named `x${{ toJSON(secrets) }}` stays that text.
//
// Thread safety: one step at a time, on the job's thread.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jix/runner/step.h"

namespace jix::runner {

using EnvMap = std::map<std::string, std::string>;

// Composes and interpolates the step's environment (step.getEnv()). An expression that cannot
// be evaluated fails the step with the evaluator's error.
base::Error setupEnv(const base::Context& ctx, step& s);

// Merges the job environment, the job container's variables and the step's GITHUB_* variables
// into the step's environment.
void mergeEnv(const base::Context& ctx, step& s);

// The entry of `env` named `name` (ignoring case when `ci`), or nullptr.
const std::string* lookupEnv(const EnvMap& env, const std::string& name, bool ci);

// Whether interpolating `text` could change it: it holds both "${{" and "}}".
bool hasExpression(std::string_view text);

// Merges `maps` into `target` in order, ignoring the case of names when the job environment
// does.
void mergeIntoMap(step& s, EnvMap& target, std::initializer_list<const EnvMap*> maps);
// Every entry of each map in order; a later one replaces an earlier one.
void mergeIntoMapCaseSensitive(EnvMap& target, const std::vector<const EnvMap*>& maps);
// Names match regardless of case: the first spelling of a name stays, only its value changes.
void mergeIntoMapCaseInsensitive(EnvMap& target, const std::vector<const EnvMap*>& maps);

}  // namespace jix::runner
