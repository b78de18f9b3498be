// Composite actions (runs.using: composite): the action's steps run like the steps of a small
// job inside the calling step, in a child run context that shares the caller's job environment
// and exported variables, sees the action's inputs as `inputs` and INPUT_* variables and an
// empty `secrets` context, and hands its outputs, variables, PATH additions and masks back to
// the caller.
//
// Thread safety: a composite action runs on its job's thread, one step at a time, like every
// other step.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "jix/common/executor.h"
#include "jix/model/action.h"

namespace jix::runner {

class actionStep;
struct RunContext;
using EnvMap = std::map<std::string, std::string>;

// The pre, main and post lists of a composite action's steps; an absent executor (false when
// tested) is a list the action does not have.
struct compositeSteps {
  common::Executor pre;
  common::Executor main;
  common::Executor post;
};

// What the child run context of the step's composite action starts with: the calling step's
// variables without its INPUT_* ones, one INPUT_* variable per action input (the caller's value
// when the step gives the input with `with`, else the input's default evaluated for the calling
// step), and the calling step's GITHUB_ACTION_REPOSITORY and GITHUB_ACTION_REF.
EnvMap evaluateCompositeInputAndEnv(const base::Context& ctx, RunContext* parent, actionStep* step);

// The child run context of the step's composite action, whose files are at
// `container_action_dir` inside the job environment. `parent` must outlive it.
std::shared_ptr<RunContext> newCompositeRunContext(const base::Context& ctx, RunContext* parent,
                                                   actionStep* step,
                                                   const std::string& container_action_dir);

// The step lists of `action` in `child`, which must outlive them. A step that cannot be made
// leaves only a main list that fails with its error.
compositeSteps compositeExecutor(RunContext* child, const model::Action& action);

// The main stage of a composite action step: runs the action's main list, then hands the
// outputs, masks, PATH additions and exported variables back to the calling run context (also
// when an inner step failed); fails when an inner step failed.
common::Executor execAsComposite(actionStep* step);
// The pre and post stages of a composite action step: its pre and post lists. Like the main
// list, each runs every inner step it holds and then fails when one of them failed; the post
// list runs the inner post stages from the last step to the first.
common::Executor execCompositePre(actionStep* step);
common::Executor execCompositePost(actionStep* step);

// Gets the child run context and step lists of a composite action step, kept by the step:
// made on first use from the action at `container_action_dir` (at most kMaxCompositeDepth
// levels below the job: an action that uses itself fails instead of nesting without end); on
// later uses, when `refresh` is set, the child's variables are composed again for the calling
// step and it takes over the caller's current PATH additions.
inline constexpr int kMaxCompositeDepth = 10;
class compositeHolder {
 public:
  base::Result<RunContext*> get(const base::Context& ctx, actionStep* step,
                                const std::string& container_action_dir, bool refresh);
  compositeSteps* steps() { return steps_.get(); }

 private:
  std::shared_ptr<RunContext> rc_;
  std::shared_ptr<compositeSteps> steps_;
};

}  // namespace jix::runner
