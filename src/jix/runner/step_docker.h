// A step that runs a container image directly (uses: docker://image), with the step's `args`
// as its command and its `entrypoint` as the entry point.
//
// Thread safety: a step belongs to one job run.
#pragma once

#include <map>
#include <string>

#include "jix/model/workflow.h"
#include "jix/runner/step.h"

namespace jix::runner {

class stepDocker : public step {
 public:
  stepDocker(model::Step step_model, RunContext* rc) : Step(std::move(step_model)), rc(rc) {}

  model::Step Step;
  RunContext* rc;
  std::map<std::string, std::string> env;

  std::map<std::string, std::string>& getEnv() override { return env; }
  model::GithubContext getGithubContext(const base::Context& ctx) override;
  std::string getIfExpression(const base::Context& ctx, stepStage stage) override;
  RunContext* getRunContext() override { return rc; }
  model::Step* getStepModel() override { return &Step; }
  common::Executor main() override;
  common::Executor post() override { return {}; }
  common::Executor pre() override { return {}; }

 private:
  base::Error runUsesContainer(const base::Context& ctx);
};

}  // namespace jix::runner
