// A step that runs an action from the job's working copy (uses: ./path). Its files are read
// from the job environment, where the working copy lives.
//
// Thread safety: a step belongs to one job run.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "jix/model/action.h"
#include "jix/model/workflow.h"
#include "jix/runner/action.h"
#include "jix/runner/action_composite.h"

namespace jix::runner {

class stepActionLocal : public actionStep {
 public:
  stepActionLocal(model::Step step_model, RunContext* rc, actionReader reader, actionRunner runner)
      : Step(std::move(step_model)),
        rc(rc),
        readAction(std::move(reader)),
        runAction(std::move(runner)) {}

  model::Step Step;
  RunContext* rc;
  actionReader readAction;
  actionRunner runAction;
  std::optional<model::Action> action;
  std::map<std::string, std::string> env;

  std::map<std::string, std::string>& getEnv() override { return env; }
  model::GithubContext getGithubContext(const base::Context& ctx) override;
  std::string getIfExpression(const base::Context& ctx, stepStage stage) override;
  RunContext* getRunContext() override { return rc; }
  model::Step* getStepModel() override { return &Step; }
  common::Executor main() override;
  common::Executor post() override;
  common::Executor pre() override;

  model::Action* getActionModel() override { return action ? &*action : nullptr; }
  base::Result<RunContext*> getCompositeRunContext(const base::Context& ctx) override;
  compositeSteps* getCompositeSteps() override { return composite_.steps(); }

 private:
  compositeHolder composite_;  // the child run context of a composite action
  base::Error runMain(const base::Context& ctx);
};

}  // namespace jix::runner
