#include "jix/runner/step_docker.h"

#include "jix/container/options_flags.h"
#include "jix/runner/action.h"
#include "jix/runner/action_docker.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_executor.h"

namespace jix::runner {

namespace {

constexpr std::string_view kDockerScheme = "docker://";

}  // namespace

model::GithubContext stepDocker::getGithubContext(const base::Context& ctx) {
  return rc->getGithubContext(ctx);
}

std::string stepDocker::getIfExpression(const base::Context&, stepStage) {
  return stepIfText(Step);
}

common::Executor stepDocker::main() {
  common::Executor sequence = runStepExecutor(
      this, stepStageMain,
      common::Executor([this](const base::Context& ctx) { return runUsesContainer(ctx); }));
  return common::Executor([this, sequence](const base::Context& ctx) {
    env.clear();
    return sequence(ctx);
  });
}

base::Error stepDocker::runUsesContainer(const base::Context& ctx) {
  std::string image = Step.Uses;
  // An image given without the prefix is used as written.
  if (image.starts_with(kDockerScheme)) image.erase(0, kDockerScheme.size());
  ExpressionEvaluatorPtr ee = rc->NewExpressionEvaluator(ctx);
  std::string args;
  if (auto it = Step.With.find("args"); it != Step.With.end())
    args = ee->Interpolate(ctx, it->second);
  auto cmd = container::SplitShellWords(args);
  // Unbalanced quoting in args fails the step before any container is made.
  if (!cmd) return cmd.error();
  std::vector<std::string> entrypoint;
  if (auto it = Step.With.find("entrypoint"); it != Step.With.end()) {
    std::string word = ee->Interpolate(ctx, it->second);
    // An entrypoint that interpolates to empty adds nothing to the list.
    if (!word.empty()) entrypoint.push_back(std::move(word));
  }
  std::shared_ptr<container::ExecutionsEnvironment> c =
      newStepContainer(ctx, this, image, std::move(*cmd), std::move(entrypoint), false);
  return runStepContainer(ctx, this, c, rc->Config->ForcePull);
}

}  // namespace jix::runner
