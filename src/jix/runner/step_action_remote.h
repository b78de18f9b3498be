// A step that runs a remote action (uses: owner/repo[/path]@ref, optionally behind a scheme and
// host): fetched with Git into the action cache, one directory per distinct `uses` text, then
// read and run like any action. A checkout of the job's own repository in a run whose working
// copy is already there is not fetched: the working copy is copied into the job environment.
//
// Thread safety: a step belongs to one job run. Several jobs may use the same action directory
// at once; its clone lock guards every fetch, read and copy of it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "jix/model/action.h"
#include "jix/model/workflow.h"
#include "jix/runner/action.h"
#include "jix/runner/action_composite.h"
#include "jix/runner/remote_action.h"

namespace jix::runner {

class stepActionRemote : public actionStep {
 public:
  stepActionRemote(model::Step step_model, RunContext* rc, actionReader reader, actionRunner runner)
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
  std::optional<jix::runner::remoteAction> remote;
  std::string cacheDir;     // with an engine ActionCache only
  std::string resolvedSha;  // with an engine ActionCache only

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
  const jix::runner::remoteAction* getRemoteAction() const override {
    return remote ? &*remote : nullptr;
  }
  std::pair<std::string, std::string> getActionCacheRef() const override {
    return {cacheDir, resolvedSha};
  }

  // Parses `uses`, fetches the action and reads its metadata; does nothing once both are
  // known, and reads nothing for a local checkout that is skipped.
  base::Error prepareActionExecutor(const base::Context& ctx);
  // Whether the TLS checks of the clone are skipped: only for the forge itself, and only when
  // the configuration asks for it.
  bool cloneSkipTLS() const;
  // The directory the action's repository is fetched into.
  std::string actionDir() const;

 private:
  compositeHolder composite_;  // the child run context of a composite action
  // A checkout of the job's own repository that the working copy stands in for.
  bool skipsLocalCheckout(const base::Context& ctx);
  base::Error fetchWithActionCache(const base::Context& ctx, const std::string& token);
  base::Error runMain(const base::Context& ctx);
};

}  // namespace jix::runner
