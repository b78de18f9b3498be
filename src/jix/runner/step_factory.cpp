/*
 * Turns a step model into the object that runs it. The model's Type() picks a run, Docker, local
 * action or remote action step, each built from the model and the job run. The two action kinds
 * also get readActionImpl and runActionImpl. An invalid or unrecognised type fails with the job's
 * name and the step's fields.
 */
#include "jix/runner/step_factory.h"

#include "base/format.h"
#include "jix/runner/action.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_action_local.h"
#include "jix/runner/step_action_remote.h"
#include "jix/runner/step_docker.h"
#include "jix/runner/step_run.h"

namespace jix::runner {

namespace {

// The step's fields for error texts.
std::string describeStep(const model::Step& s) {
  // Puts the four fields in braces, e.g. {ID:build Name: Uses: Run:make} for an unnamed run step.
  return base::Sprintf("{ID:%s Name:%s Uses:%s Run:%s}", s.ID, s.Name, s.Uses, s.Run);
}

}  // namespace

base::Result<std::shared_ptr<step>> stepFactoryImpl::newStep(model::Step step_model,
                                                             RunContext* rc) {
  // Used only by the two error texts; a null rc gives an empty job name here instead of a
  // dereference.
  const std::string run = rc ? rc->Run.String() : std::string();
  switch (step_model.Type()) {
    case model::StepTypeRun:
      return std::make_shared<stepRun>(std::move(step_model), rc);
    case model::StepTypeUsesDockerURL:
      return std::make_shared<stepDocker>(std::move(step_model), rc);
    case model::StepTypeUsesActionLocal:
      return std::make_shared<stepActionLocal>(std::move(step_model), rc, readActionImpl,
                                               runActionImpl);
    case model::StepTypeUsesActionRemote:
      return std::make_shared<stepActionRemote>(std::move(step_model), rc, readActionImpl,
                                                runActionImpl);
    case model::StepTypeInvalid:
      return base::Fail(base::Errorf("Invalid run/uses syntax for job:%s step:%+v", run,
                                     describeStep(step_model)));
    default:
      return base::Fail(base::Errorf("Unable to determine how to run job:%s step:%+v", run,
                                     describeStep(step_model)));
  }
}

}  // namespace jix::runner
