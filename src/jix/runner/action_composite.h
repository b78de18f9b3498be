// Where composite actions plug into the action runner: the step lists of a composite action
// and the executors that run its pre, main and post lists.
#pragma once

#include "jix/common/executor.h"

namespace jix::runner {

class actionStep;

// The three step lists of a composite action; any may be empty.
struct compositeSteps {
  common::Executor pre;
  common::Executor main;
  common::Executor post;
};

// The main stage of a composite action step.
common::Executor execAsComposite(actionStep* step);
// The pre and post stages of a composite action step.
common::Executor execCompositePre(actionStep* step);
common::Executor execCompositePost(actionStep* step);

}  // namespace jix::runner
