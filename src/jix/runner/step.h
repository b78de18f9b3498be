// The step interface every kind of step implements (run scripts, actions, called workflows),
// and the stage a step runs in.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "jix/common/executor.h"
#include "jix/model/github_context.h"
#include "jix/model/workflow.h"

namespace jix::runner {

struct RunContext;

enum stepStage : int {
  stepStagePre = 0,
  stepStageMain = 1,
  stepStagePost = 2,
};
// "Pre", "Main", "Post"; "Unknown" for any other value.
std::string_view ToString(stepStage stage);

class step {
 public:
  virtual ~step() = default;
  // The step's own environment; evaluators made for the step share it.
  virtual std::map<std::string, std::string>& getEnv() = 0;
  virtual model::GithubContext getGithubContext(const base::Context& ctx) = 0;
  virtual std::string getIfExpression(const base::Context& ctx, stepStage stage) = 0;
  virtual RunContext* getRunContext() = 0;
  virtual model::Step* getStepModel() = 0;
  virtual common::Executor main() = 0;
  virtual common::Executor post() = 0;
  virtual common::Executor pre() = 0;
  // True for a step whose own work puts the fresh command files into the job environment
  // together with its own files (stepCommandFiles::put, step_command_files.h) before it runs
  // anything; the common sequence puts them for every other step.
  virtual bool putsCommandFiles() const { return false; }
};

}  // namespace jix::runner
