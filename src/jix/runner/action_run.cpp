// The main stage of an action by its kind, and what every kind shares: the step environment
// and the place of the action's files inside the job environment.
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "jix/common/context_values.h"
#include "jix/common/git/git.h"
#include "jix/filecollector/path_util.h"
#include "jix/runner/action.h"
#include "jix/runner/action_composite.h"
#include "jix/runner/action_docker.h"
#include "jix/runner/run_context.h"

namespace jix::runner {

namespace {

// `text` without the directory `prefix` (when it starts with it as a whole path: "/w/repo" is
// no prefix of "/w/repo-other") and then without one leading "/".
std::string stripPrefix(std::string text, const std::string& prefix) {
  // For text "/w/repo/act" and prefix "/w/repo", the character after the prefix is '/', so "/act"
  // remains and its leading slash is dropped, giving "act". For "/w/repo-other" that character is
  // '-', nothing is cut and the result is "w/repo-other". An empty prefix only drops a leading
  // slash.
  if (!prefix.empty() && text.starts_with(prefix) &&
      (text.size() == prefix.size() || prefix.ends_with('/') || text[prefix.size()] == '/')) {
    text.erase(0, prefix.size());
  }
  if (text.starts_with('/')) text.erase(0, 1);
  return text;
}

std::string baseName(const std::string& path) {
  std::string clean = filecollector::CleanPath(path);
  auto slash = clean.rfind('/');
  // A cleaned path without any '/' is returned whole.
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// "[docker node12 node16 node20 node24 composite go]": the kinds runActionImpl knows.
constexpr char kRunnableKinds[] = "[docker node12 node16 node20 node24 composite go]";

// Called under the clone lock from maybeCopyToActionDir, since it deletes from the fetched clone
// itself. symlink_status makes a dangling link count as present; if the status cannot be read,
// exists is false and nothing is done.
base::Error removeGitIgnore(const base::Context& ctx, const std::string& dir) {
  const std::string path = filecollector::JoinPath(dir, ".gitignore");
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  common::Logger(ctx).Debugf("Removing %s before docker cp", path);
  if (!std::filesystem::remove(path, ec) && ec) {
    return base::Errorf("remove %s: %s", path, ec.message());
  }
  return {};
}

}  // namespace

base::Error execActionCommand(const base::Context& ctx, RunContext* rc,
                              std::vector<std::string> command, const EnvMap& env,
                              const std::string& workdir) {
  // Without a job environment nothing runs; the Exec executor is otherwise built and invoked at
  // once with `ctx`.
  if (!rc->JobContainer) return base::Error::New("the job has no environment to run the action in");
  common::Logger(ctx).Debugf("executing remote job container: %s", base::Join(command, " "));
  return rc->JobContainer->Exec(std::move(command), env, "", workdir)(ctx);
}

std::string stepIfText(const model::Step& step) {
  const base::yaml::Node* content = step.If.Content();
  // A missing `if` or one that is not a plain scalar (a mapping, a sequence) gives the empty
  // string.
  if (!content || content->kind != base::yaml::Kind::kScalar) return "";
  return content->value;
}

bool hasPreStep(const model::Action* action) {
  if (!action) return false;
  const auto& using_ = action->Runs.Using;
  // A composite action always counts as having a pre stage; node and go ones only when runs.pre is
  // set. Container actions and a null action never do.
  return using_.IsComposite() ||
         ((using_.IsNode() || using_ == model::ActionRunsUsingGo) && !action->Runs.Pre.empty());
}

bool hasPostStep(const model::Action* action) {
  if (!action) return false;
  const auto& using_ = action->Runs.Using;
  // Same rule as hasPreStep, with runs.post.
  return using_.IsComposite() ||
         ((using_.IsNode() || using_ == model::ActionRunsUsingGo) && !action->Runs.Post.empty());
}

// For entry "main.go" the build is `go build -o main.go.out main.go`, which runActionImpl runs
// inside the action's directory; the run command is then "<dir>/main.go.out".
goCommands goActionCommands(const std::string& container_action_dir, const std::string& entry) {
  return goCommands{
      .build = {"go", "build", "-o", entry + ".out", entry},
      .run = {filecollector::JoinPath(container_action_dir, entry + ".out")},
  };
}

containerActionPaths getContainerActionPaths(const model::Step& step, const std::string& action_dir,
                                             RunContext* rc) {
  containerActionPaths out;
  // For a remote action, cache dir "/c" and action dir "/c/org/act" give name "org/act" and
  // "<jix>/actions/org/act"; with no job environment the jix path is empty. A local action under
  // workdir "/w" at "/w/sub" gives "./sub" and "<translated /w>/sub".
  if (step.Type() == model::StepTypeUsesActionRemote) {
    out.actionName = stripPrefix(action_dir, rc->ActionCacheDir());
    const std::string jix = rc->JobContainer ? rc->JobContainer->GetJixPath() : "";
    out.containerActionDir = jix + "/actions/" + out.actionName;
  } else {
    const std::string& workdir = rc->Config->Workdir;
    out.actionName = stripPrefix(action_dir, workdir);
    const std::string translated =
        rc->JobContainer ? rc->JobContainer->ToContainerPath(workdir) : workdir;
    out.containerActionDir = translated + "/" + out.actionName;
    out.actionName = "./" + out.actionName;
  }
  // Only the remote branch can reach this, e.g. when the action dir equals the cache dir; local
  // names always start with "./".
  if (out.actionName.empty()) out.actionName = baseName(action_dir);
  return out;
}

void populateEnvsFromSavedState(actionStep* step) {
  RunContext* rc = step->getRunContext();
  auto state = rc->IntraActionState.find(step->getStepModel()->ID);
  if (state == rc->IntraActionState.end()) return;
  EnvMap& env = step->getEnv();
  // State saved by this step's earlier stages comes back as STATE_<name>, overwriting any variable
  // of that name.
  for (const auto& [name, value] : state->second) env["STATE_" + name] = value;
}

void populateEnvsFromInput(const base::Context& ctx, actionStep* step) {
  model::Action* action = step->getActionModel();
  if (!action) return;
  RunContext* rc = step->getRunContext();
  EnvMap& env = step->getEnv();
  for (const auto& [name, input] : action->Inputs) {
    const std::string key = model::InputEnvName(name);
    // Values already in the step environment win; only the missing inputs get their defaults,
    // interpolated when an evaluator exists and taken verbatim otherwise.
    if (env.count(key)) continue;
    env[key] = rc->ExprEval ? rc->ExprEval->Interpolate(ctx, input.Default) : input.Default;
  }
}

void setupActionEnv(const base::Context& ctx, actionStep* step, const remoteAction*) {
  RunContext* rc = step->getRunContext();
  // The GitHub variables go in first, so state and input defaults are added on top of them.
  rc->withGithubEnv(ctx, step->getGithubContext(ctx), step->getEnv());
  populateEnvsFromSavedState(step);
  populateEnvsFromInput(ctx, step);
}

base::Error maybeCopyToActionDir(const base::Context& ctx, actionStep* step,
                                 const std::string& action_dir, const std::string& action_path,
                                 const std::string& container_action_dir) {
  // Only remote actions are copied; local ones are reached through the translated workdir.
  if (step->getStepModel()->Type() != model::StepTypeUsesActionRemote) return {};
  RunContext* rc = step->getRunContext();
  if (!rc->JobContainer)
    return base::Error::New("the job has no environment to copy the action to");
  // The repository's top: the action's directory without its path (whole components only).
  std::string target = container_action_dir;
  const std::string path = action_path.empty() ? "" : filecollector::CleanPath(action_path);
  // For "<jix>/actions/org/act/sub" and path "sub", the repository top "<jix>/actions/org/act/" is
  // the target. A path of "." or empty keeps the whole directory, and a path matching no whole
  // final component leaves it unchanged.
  if (!path.empty() && path != "." && target.ends_with("/" + path)) {
    target.erase(target.size() - path.size());
  }
  if (!target.ends_with('/')) target += '/';

  // With an action cache, the archive of the step's cache ref is streamed into the job environment
  // instead of copying the host clone.
  if (rc->Config->ActionCache) {
    auto [cache_dir, sha] = step->getActionCacheRef();
    auto archive = rc->Config->ActionCache->GetTarArchive(ctx, cache_dir, sha, "");
    if (!archive) return archive.error();
    return rc->JobContainer->CopyTarStream(ctx, target, archive->get());
  }

  // The lock result stays alive in `lock` while .gitignore is removed and the directory is copied.
  auto lock = common::git::AcquireCloneLock(ctx, action_dir);
  if (!lock) return lock.error();
  if (base::Error err = removeGitIgnore(ctx, action_dir)) return err;
  return rc->JobContainer->CopyDir(target, action_dir + "/", rc->Config->UseGitIgnore)(ctx);
}

// The executor keeps `step` and `remote` as raw pointers, so both must still be alive when it
// runs.
common::Executor runActionImpl(actionStep* step, std::string action_dir,
                               const remoteAction* remote) {
  return common::Executor([step, action_dir = std::move(action_dir),
                           remote](const base::Context& ctx) -> base::Error {
    RunContext* rc = step->getRunContext();
    model::Step* model = step->getStepModel();
    model::Action* action = step->getActionModel();
    if (!action) return base::Errorf("the action of step %s was not read", model->String());
    const std::string action_path = remote ? remote->Path : "";

    setupActionEnv(ctx, step, remote);
    const containerActionPaths paths =
        getContainerActionPaths(*model, filecollector::JoinPath(action_dir, action_path), rc);
    common::Logger(ctx).Debugf(
        "type=%v actionDir=%s actionPath=%s workdir=%s actionCacheDir=%s actionName=%s "
        "containerActionDir=%s",
        model::ToString(model->Type()), action_dir, action_path, rc->Config->Workdir,
        rc->ActionCacheDir(), paths.actionName, paths.containerActionDir);

    EnvMap& env = step->getEnv();
    const model::ActionRunsUsing& kind = action->Runs.Using;
    if (kind.IsNode()) {
      if (base::Error err =
              maybeCopyToActionDir(ctx, step, action_dir, action_path, paths.containerActionDir)) {
        return err;
      }
      // Directories added by add-path are applied to the environment before node starts.
      rc->ApplyExtraPath(ctx, env);
      return execActionCommand(
          ctx, rc, {"node", filecollector::JoinPath(paths.containerActionDir, action->Runs.Main)},
          env, "");
    }
    if (kind.IsDocker()) {
      // Builds read the host copy of a fetched action, but the in-environment directory of a local
      // one; `local` is true exactly when there is no remote reference.
      const std::string base_dir =
          remote ? filecollector::JoinPath(action_dir, action_path) : paths.containerActionDir;
      return execAsDocker(ctx, step, paths.actionName, action_dir, remote == nullptr, base_dir);
    }
    if (kind.IsComposite()) {
      if (base::Error err =
              maybeCopyToActionDir(ctx, step, action_dir, action_path, paths.containerActionDir)) {
        return err;
      }
      return execAsComposite(step)(ctx);
    }
    if (kind == model::ActionRunsUsingGo) {
      if (base::Error err =
              maybeCopyToActionDir(ctx, step, action_dir, action_path, paths.containerActionDir)) {
        return err;
      }
      rc->ApplyExtraPath(ctx, env);
      goCommands go = goActionCommands(paths.containerActionDir, action->Runs.Main);
      // The build runs in the action's directory and a failure stops before the binary is run by
      // its absolute path.
      if (base::Error err = execActionCommand(ctx, rc, go.build, env, paths.containerActionDir))
        return err;
      return execActionCommand(ctx, rc, go.run, env, "");
    }
    // Reached for any kind none of the branches above handles.
    return base::Errorf("The runs.using key must be one of: %v, got %s", kRunnableKinds,
                        kind.String());
  });
}

}  // namespace jix::runner
