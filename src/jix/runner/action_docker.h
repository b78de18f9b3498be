// Container actions: the image (pulled from a "docker://" reference or built from the action's
// build file under a tag of its own), the command and entry point, and the step container that
// runs it beside the job.
//
// Thread safety: one step at a time on the job's thread; builds over a fetched action's
// directory hold its clone lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jix/container/container.h"
#include "jix/model/action.h"

namespace jix::runner {

class actionStep;
class step;

// Runs the container action of `step`. `base_dir` is where the build file is looked up: the
// host directory of a fetched action, or the action's directory inside the job environment for
// a local one (`local`).
base::Error execAsDocker(const base::Context& ctx, actionStep* step, const std::string& action_name,
                         const std::string& action_dir, bool local, const std::string& base_dir);

// Input values and the action's `env` in the step environment, and the action's `args`
// interpolated (used when the step gives no `args` of its own).
base::Error evalDockerArgs(const base::Context& ctx, step* s, const model::Action& action,
                           std::vector<std::string>* cmd);

// The container a container step runs in: named after the job container and the step, sharing
// the job container's network (the default network for host jobs), with the step environment.
// `config_options` says whether the configuration's container options apply.
std::unique_ptr<container::ExecutionsEnvironment> newStepContainer(
    const base::Context& ctx, step* s, const std::string& image, std::vector<std::string> cmd,
    std::vector<std::string> entrypoint, bool config_options);

// "jix-<name>-dockeraction:latest" for an action built from its build file; local actions get
// the repository in the name and a digest of repository and action name.
std::string dockerActionImageTag(const std::string& repository, const std::string& action_name,
                                 bool local);

// Pull (forced with `force_pull`), remove an old container of the name unless containers are
// reused, create, start attached; afterwards remove (unless reused) and close whatever
// happened.
base::Error runStepContainer(const base::Context& ctx, step* s,
                             std::shared_ptr<container::ExecutionsEnvironment> stepContainer,
                             bool force_pull, common::Executor before = {});

}  // namespace jix::runner
