#include "jix/runner/action_composite.h"

#include "base/error.h"

namespace jix::runner {

namespace {

// Running the steps of a composite action is not part of this runner yet; every stage of such
// an action fails with this error rather than doing nothing.
common::Executor notYet() {
  return common::Executor([](const base::Context&) {
    return base::Error::New("composite actions cannot be run by this runner yet");
  });
}

}  // namespace

common::Executor execAsComposite(actionStep*) { return notYet(); }
common::Executor execCompositePre(actionStep*) { return notYet(); }
common::Executor execCompositePost(actionStep*) { return notYet(); }

}  // namespace jix::runner
