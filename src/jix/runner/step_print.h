// How a step presents itself in the job log: the run script's group with its lines, shell and
// environment, and the header of an action step.
//
// Every line goes out at info level with raw_output set, so the log shows it undecorated;
// secret values in it are hidden by the job's masker.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "jix/model/workflow.h"

namespace jix::runner {

struct RunContext;
class stepRun;

// "::group::Run <title>", the script's lines, "shell: <template>", the environment block and
// "::endgroup::".
void printRunScriptActionDetails(const base::Context& ctx, const stepRun& step);

// "::group::Run <name or uses>", the `with` inputs in key order and the environment block.
// Nothing without a step. The caller ends the group.
void printRunActionHeader(const base::Context& ctx, const model::Step* step,
                          const std::map<std::string, std::string>& env, RunContext* rc);

// "env:" and "  NAME: value" for each name the step's own `env` declares, in document order,
// leaving out internal ones; nothing when none remain. Values come from `env` (the step's
// evaluated environment).
void printStepEnvBlock(const base::Context& ctx, const model::Step& step,
                       const std::map<std::string, std::string>& env, RunContext* rc);

// The scalar keys of the step's `env` mapping in document order, each once, without merge keys.
std::vector<std::string> stepDeclaredEnvKeysInOrder(const model::Step& step);

// CI, HOME, PATH and names beginning with GITHUB_, GIT_, RUNNER_ or INPUT_ (compared in upper
// case when the environment ignores case).
bool isInternalEnvKey(std::string_view name, bool case_insensitive);

}  // namespace jix::runner
