// Running an action once its files have been located: reading its metadata (action.yml,
// action.yaml, a bare Dockerfile, or the trampoline for a step that only gives `args`), the
// environment common to every kind (github variables, saved state, inputs), where its files
// live inside the job environment, and the executor of its main stage by kind (node, "go",
// container, composite).
//
// Thread safety: steps of one job run one at a time on the job's thread; nothing here locks
// except the clone lock of a fetched action's directory while it is read or copied.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jix/common/executor.h"
#include "jix/model/action.h"
#include "jix/model/workflow.h"
#include "jix/runner/remote_action.h"
#include "jix/runner/step.h"

namespace jix::runner {

struct RunContext;
struct compositeSteps;
using EnvMap = std::map<std::string, std::string>;

// A step that runs an action (remote or local).
class actionStep : public step {
 public:
  // The action's metadata; nullptr while it has not been read.
  virtual model::Action* getActionModel() = 0;
  // The run context a composite action's steps run in, made on first use.
  virtual base::Result<RunContext*> getCompositeRunContext(const base::Context& ctx) = 0;
  // The composite action's step lists; nullptr when there are none.
  virtual compositeSteps* getCompositeSteps() = 0;
  // The fetched action, for remote action steps; nullptr otherwise.
  virtual const remoteAction* getRemoteAction() const { return nullptr; }
  // With an engine ActionCache: the cache directory and the commit the action resolved to.
  virtual std::pair<std::string, std::string> getActionCacheRef() const { return {}; }
};

// Reads the file `name` of the action's location; a missing file is an error of kind
// kNotFound.
using actionFileReader = std::function<base::Result<std::string>(const std::string& name)>;
// Writes the file `name` into the action's location with permission bits `mode`.
using actionFileWriter =
    std::function<base::Error(const std::string& name, const std::string& data, int mode)>;

// Reads the action's metadata, see action_read.cpp for the order of files tried.
using actionReader = std::function<base::Result<model::Action>(
    const base::Context& ctx, const model::Step& step, const std::string& action_dir,
    const std::string& action_path, const actionFileReader& read, const actionFileWriter& write)>;
// Builds the executor of an action's main stage.
using actionRunner = std::function<common::Executor(actionStep* step, std::string action_dir,
                                                    const remoteAction* remote)>;

base::Result<model::Action> readActionImpl(const base::Context& ctx, const model::Step& step,
                                           const std::string& action_dir,
                                           const std::string& action_path,
                                           const actionFileReader& read,
                                           const actionFileWriter& write);
common::Executor runActionImpl(actionStep* step, std::string action_dir,
                               const remoteAction* remote);

// The script that runs the step's `args` with /bin/sh -c in the action directory.
extern const char kTrampolineScript[];

// Where an action's files are inside the job environment.
struct containerActionPaths {
  std::string actionName;
  std::string containerActionDir;
};
containerActionPaths getContainerActionPaths(const model::Step& step, const std::string& action_dir,
                                             RunContext* rc);

// Github variables, saved state (STATE_*) and input defaults (INPUT_*) in the step's
// environment.
void setupActionEnv(const base::Context& ctx, actionStep* step, const remoteAction* remote);
void populateEnvsFromSavedState(actionStep* step);
void populateEnvsFromInput(const base::Context& ctx, actionStep* step);

// Copies a fetched action into the job environment below the container action directory
// (nothing for local actions, which live in the working copy already).
base::Error maybeCopyToActionDir(const base::Context& ctx, actionStep* step,
                                 const std::string& action_dir, const std::string& action_path,
                                 const std::string& container_action_dir);

// Whether the action has a pre or a post stage: composite actions always, node and "go"
// actions when `pre` / `post` names a script.
bool hasPreStep(const model::Action* action);
bool hasPostStep(const model::Action* action);

// The words "go", "build", "-o", <entry>.out, <entry> (run in the container action directory)
// and then the built program.
struct goCommands {
  std::vector<std::string> build;
  std::vector<std::string> run;
};
goCommands goActionCommands(const std::string& container_action_dir, const std::string& entry);

// Runs one command of an action in the job environment with `env`, the default user and
// `workdir` (the environment's default when empty).
base::Error execActionCommand(const base::Context& ctx, RunContext* rc,
                              std::vector<std::string> command, const EnvMap& env,
                              const std::string& workdir);

// The step's `if` as text.
std::string stepIfText(const model::Step& step);

}  // namespace jix::runner
