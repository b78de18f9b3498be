// Picks the kind of a step from its `run` and `uses` and makes the step object that runs it.
#pragma once

#include <memory>

#include "base/error.h"
#include "jix/model/workflow.h"
#include "jix/runner/step.h"

namespace jix::runner {

struct RunContext;

class stepFactory {
 public:
  virtual ~stepFactory() = default;
  // A step for `step_model` in the job run `rc`, which must outlive it.
  virtual base::Result<std::shared_ptr<step>> newStep(model::Step step_model, RunContext* rc) = 0;
};

// The standard factory.
class stepFactoryImpl : public stepFactory {
 public:
  base::Result<std::shared_ptr<step>> newStep(model::Step step_model, RunContext* rc) override;
};

}  // namespace jix::runner
