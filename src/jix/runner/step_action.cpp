/*
 * Holds the stage runners that remote and local action steps share through the actionStep
 * interface, plus reading single files out of tar streams. runPreStep and runPostStep locate the
 * action with actionLocationOf, pick a branch by the action's kind and, for node and Go actions,
 * run the entry point through runEntryPoint. actionPostStage gates the post runner on the recorded
 * result of the main stage. readFileFromTar pulls one file through a tarOpener, following links by
 * reopening the link's target, and actionCacheOpener builds such an opener over the engine's
 * action cache.
 */
#include "jix/runner/step_action.h"

#include "base/format.h"
#include "jix/common/context_values.h"
#include "jix/container/tar_stream.h"
#include "jix/filecollector/path_util.h"
#include "jix/runner/action_composite.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_executor.h"
#include "jix/runner/step_path.h"

namespace jix::runner {

namespace {

// Runs the pre or post entry point `entry` of a node or Go action whose files are at `dir`
// in the job environment: node runs the script; a Go program is built there, then run.
base::Error runEntryPoint(const base::Context& ctx, RunContext* rc, const EnvMap& env,
                          const model::ActionRunsUsing& kind, const std::string& dir,
                          const std::string& entry) {
  // Every kind other than node is taken as Go here; the callers only reach this for node or Go
  // actions.
  if (kind.IsNode()) {
    return execActionCommand(ctx, rc, {"node", filecollector::JoinPath(dir, entry)}, env, "");
  }
  goCommands go = goActionCommands(dir, entry);
  // The Go program is built with `dir` as its working directory, and the run is only started when
  // the build succeeds.
  if (base::Error err = execActionCommand(ctx, rc, go.build, env, dir)) return err;
  return execActionCommand(ctx, rc, go.run, env, "");
}

base::Error readAll(container::Reader* reader, std::string* out) {
  // Reads in 32 KiB chunks until Read reports zero bytes, which marks the end; a read error ends
  // the loop with that error, leaving what was appended so far in `out`.
  char buf[32 * 1024];
  for (;;) {
    auto n = reader->Read(buf, sizeof(buf));
    if (!n) return n.error();
    if (*n == 0) return {};
    out->append(buf, *n);
  }
}

// Tagged kNotFound so callers can tell a missing file from other failures, e.g. "read action.yml:
// no such file".
base::Error notFound(const std::string& name, const std::string& why) {
  return base::Error::New(base::Sprintf("read %s: %s", name, why), base::ErrorKind::kNotFound);
}

}  // namespace

actionLocation actionLocationOf(actionStep* step) {
  RunContext* rc = step->getRunContext();
  model::Step* model = step->getStepModel();
  // A fetched action lives in the cache directory named by the hash of its `uses` text, with the
  // action at remote->Path inside it; a local action is its `uses` path joined to the working
  // copy, with an empty inner path.
  if (const remoteAction* remote = step->getRemoteAction()) {
    return {rc->ActionCacheDir() + "/" + model->UsesHash(), remote->Path};
  }
  return {filecollector::JoinPath(rc->Config->Workdir, model->Uses), ""};
}

common::Executor runPreStep(actionStep* step) {
  return common::Executor([step](const base::Context& ctx) -> base::Error {
    common::Logger(ctx).Debugf("run pre step for '%s'", step->getStepModel()->String());
    RunContext* rc = step->getRunContext();
    model::Action* action = step->getActionModel();
    // A step whose action metadata was never read has no pre stage to run.
    if (!action) return {};
    const actionLocation where = actionLocationOf(step);
    const containerActionPaths paths = getContainerActionPaths(
        *step->getStepModel(), filecollector::JoinPath(where.dir, where.path), rc);
    EnvMap& env = step->getEnv();
    const auto& kind = action->Runs.Using;
    // Composite actions hand their pre stage to their child steps; the inputs and copying below
    // are for node and Go only, and any other kind has nothing to run.
    if (kind.IsComposite()) return execCompositePre(step)(ctx);
    if (!kind.IsNode() && !(kind == model::ActionRunsUsingGo)) return {};
    // Order matters: inputs go into env, the action's files are copied to where the command will
    // look, and the extra PATH entries are applied to env just before the entry point runs.
    populateEnvsFromInput(ctx, step);
    if (base::Error err =
            maybeCopyToActionDir(ctx, step, where.dir, where.path, paths.containerActionDir)) {
      return err;
    }
    rc->ApplyExtraPath(ctx, env);
    return runEntryPoint(ctx, rc, env, kind, paths.containerActionDir, action->Runs.Pre);
  });
}

common::Executor runPostStep(actionStep* step) {
  return common::Executor([step](const base::Context& ctx) -> base::Error {
    common::Logger(ctx).Debugf("run post step for '%s'", step->getStepModel()->String());
    RunContext* rc = step->getRunContext();
    model::Action* action = step->getActionModel();
    if (!action) return {};
    const actionLocation where = actionLocationOf(step);
    const containerActionPaths paths = getContainerActionPaths(
        *step->getStepModel(), filecollector::JoinPath(where.dir, where.path), rc);
    EnvMap& env = step->getEnv();
    const auto& kind = action->Runs.Using;
    // A composite post stage copies the action's files first, then runs the children's post
    // stages.
    if (kind.IsComposite()) {
      if (base::Error err =
              maybeCopyToActionDir(ctx, step, where.dir, where.path, paths.containerActionDir)) {
        return err;
      }
      return execCompositePost(step)(ctx);
    }
    if (!kind.IsNode() && !(kind == model::ActionRunsUsingGo)) return {};
    // Node and Go post stages take their env from the state saved by earlier stages rather than
    // from inputs, and copy no files before running.
    populateEnvsFromSavedState(step);
    rc->ApplyExtraPath(ctx, env);
    return runEntryPoint(ctx, rc, env, kind, paths.containerActionDir, action->Runs.Post);
  });
}

common::Executor actionPostStage(actionStep* step) {
  return common::Executor([step](const base::Context& ctx) -> base::Error {
    RunContext* rc = step->getRunContext();
    model::Step* model = step->getStepModel();
    auto log = common::Logger(ctx);
    // The checks run in order: no recorded result for the step's ID, a skipped conclusion, no
    // action model, then no post entry point; each one ends the stage without error.
    auto result = rc->StepResults.find(model->ID);
    if (result == rc->StepResults.end()) {
      log.Debugf("skipping post step for '%s'; step was not executed", model->String());
      return {};
    }
    if (result->second.Conclusion == model::StepStatusSkipped) {
      log.Debugf("skipping post step for '%s'; main step was skipped", model->String());
      return {};
    }
    if (!step->getActionModel()) {
      log.Debugf("skipping post step for '%s': no action model available", model->String());
      return {};
    }
    if (!hasPostStep(step->getActionModel())) return {};
    // The post runner goes through runStepExecutor with the post stage, so it gets the same common
    // sequence as the other stages.
    return runStepExecutor(step, stepStagePost, runPostStep(step))(ctx);
  });
}

base::Result<std::string> readFileFromTar(const tarOpener& open, std::string name) {
  const std::string requested = name;
  // Each round opens one name: a chain of kMaxSymlinkDepth links takes one round more to reach
  // its file.
  for (int links = 0;; ++links) {
    auto stream = open(name);
    if (!stream) return base::Fail(notFound(name, stream.error().message()));
    std::unique_ptr<container::ReadCloser> owned = std::move(*stream);
    container::TarReader tar(owned.get());
    auto header = tar.Next();
    if (!header) {
      owned->Close();
      return base::Fail(notFound(name, header.error().message()));
    }
    // An archive with no entries at all means the file does not exist.
    if (!*header) {
      owned->Close();
      return base::Fail(notFound(name, "no such file"));
    }
    if ((*header)->IsDir()) {
      owned->Close();
      return base::Fail(notFound(name, "is a directory"));
    }
    // A link's stream is closed before its target is opened, so at most one stream is open at a
    // time.
    if (!(*header)->linkname.empty()) {
      owned->Close();
      if (links == kMaxSymlinkDepth) {
        return base::Fail(base::Errorf("max depth %d of symlinks exceeded while reading %s",
                                       kMaxSymlinkDepth, requested));
      }
      // The link target is resolved relative to the link's own name, and the joined name replaces
      // `name` for the next round.
      auto next = symlinkJoin(name, (*header)->linkname, ".");
      if (!next) return base::Fail(next.error());
      name = std::move(*next);
      continue;
    }
    std::string content;
    base::Error err = readAll(tar.Content(), &content);
    owned->Close();
    if (err) return base::Fail(err);
    return content;
  }
}

tarOpener actionCacheOpener(const base::Context& ctx, std::shared_ptr<ActionCache> cache,
                            std::string key, std::string sha, std::string prefix) {
  // `ctx` is captured by reference while the cache, key, sha and prefix are moved into the lambda,
  // so the opener may outlive this call but not `ctx`.
  return [&ctx, cache = std::move(cache), key = std::move(key), sha = std::move(sha),
          prefix = std::move(prefix)](
             const std::string& name) -> base::Result<std::unique_ptr<container::ReadCloser>> {
    auto reader = cache->GetTarArchive(ctx, key, sha, filecollector::JoinPath(prefix, name));
    if (!reader) return base::Fail(reader.error());
    // The cache hands out a plain reader; the caller closes what it gets.
    struct owned : container::ReadCloser {
      std::unique_ptr<filecollector::Reader> r;
      base::Result<size_t> Read(char* buf, size_t n) override { return r->Read(buf, n); }
      void Close() override {}
    };
    auto out = std::make_unique<owned>();
    out->r = std::move(*reader);
    return std::unique_ptr<container::ReadCloser>(std::move(out));
  };
}

}  // namespace jix::runner
