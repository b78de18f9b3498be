/*
 * Runs an action stored in the job's working copy. The main stage reads the action's metadata from
 * the job environment and hands it to the action runner; pre only resets the step's env, and post
 * is the shared post stage.
 */
#include "jix/runner/step_action_local.h"

#include "jix/common/context_values.h"
#include "jix/filecollector/path_util.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_action.h"
#include "jix/runner/step_executor.h"
#include "jix/runner/step_path.h"
#include "jix/runner/step_print.h"

namespace jix::runner {

model::GithubContext stepActionLocal::getGithubContext(const base::Context& ctx) {
  return rc->getGithubContext(ctx);
}

std::string stepActionLocal::getIfExpression(const base::Context&, stepStage stage) {
  switch (stage) {
    case stepStageMain:
      return stepIfText(Step);
    case stepStagePost:
      // Before the main stage has read the action there is no post condition, so the empty
      // expression is returned.
      return action ? action->Runs.PostIf : "";
    default:
      return "";
  }
}

base::Result<RunContext*> stepActionLocal::getCompositeRunContext(const base::Context& ctx) {
  const containerActionPaths paths =
      getContainerActionPaths(Step, filecollector::JoinPath(rc->Config->Workdir, Step.Uses), rc);
  // The composite context is not refreshed on later calls, unlike that of a remote action.
  return composite_.get(ctx, this, paths.containerActionDir, /*refresh=*/false);
}

common::Executor stepActionLocal::pre() {
  return common::Executor([this](const base::Context&) -> base::Error {
    // Each run of the step starts from an empty env, so values left by an earlier run do not carry
    // over.
    env.clear();
    return {};
  });
}

common::Executor stepActionLocal::main() {
  return runStepExecutor(this, stepStageMain, common::Executor([this](const base::Context& ctx) {
                           return runMain(ctx);
                         }));
}

base::Error stepActionLocal::runMain(const base::Context& ctx) {
  // A dry run returns before the header is printed, so no group is opened and none has to be
  // closed.
  if (common::Dryrun(ctx)) return {};
  printRunActionHeader(ctx, &Step, env, rc);
  struct endGroup {
    const base::Context& ctx;
    ~endGroup() { common::Logger(ctx).WithField("raw_output", true).Info("::endgroup::"); }
  } end_group{ctx};

  if (!rc->JobContainer)
    return base::Error::New("the job has no environment to read the action from");
  // A local action is a directory of the working copy; a path that climbs out of it is
  // refused rather than read from wherever it leads.
  auto below = joinBelow(rc->Config->Workdir, Step.Uses);
  if (!below) {
    return base::Errorf("the local action %q is outside the working copy of the job", Step.Uses);
  }
  const std::string action_dir = std::move(*below);
  const containerActionPaths paths = getContainerActionPaths(Step, action_dir, rc);
  std::shared_ptr<container::ExecutionsEnvironment> job = rc->JobContainer;
  const std::string dir = paths.containerActionDir;
  // Reads and writes go through the job environment at the action's directory there, not through
  // the runner's own copy of the working directory.
  tarOpener open = [&ctx, job, dir](const std::string& name) {
    return job->GetContainerArchive(ctx, filecollector::JoinPath(dir, name));
  };
  auto read = [&open](const std::string& name) { return readFileFromTar(open, name); };
  auto write = [&ctx, job, dir](const std::string& name, const std::string& data, int mode) {
    return job->Copy(dir, {container::FileEntry{name, mode, data}})(ctx);
  };
  auto read_action = readAction(ctx, Step, action_dir, "", read, write);
  if (!read_action) return read_action.error();
  action = std::move(*read_action);
  // No remote action is passed, since the files came from the working copy.
  return runAction(this, action_dir, nullptr)(ctx);
}

common::Executor stepActionLocal::post() { return actionPostStage(this); }

}  // namespace jix::runner
