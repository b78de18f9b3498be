// Reading an action's metadata: action.yml, else action.yaml, else a bare Dockerfile (a
// container action built from it), else, for a step that gives `args`, a node trampoline
// that runs them with /bin/sh.
#include <string>
#include <vector>

#include "base/format.h"
#include "jix/common/context_values.h"
#include "jix/filecollector/path_util.h"
#include "jix/runner/action.h"

namespace jix::runner {

namespace {

constexpr char kSyntheticName[] = "(Synthetic)";
constexpr char kTrampolineFile[] = "trampoline.js";
// Octal 0400 gives the owner read permission only, which is enough for node to load the script.
constexpr int kTrampolineMode = 0400;

}  // namespace

// The script takes its command from INPUT_COMMAND and its working directory from INPUT_CWD, the
// environment names the synthetic action below gives its `command` and `cwd` inputs. A spawn
// error, or a child killed by a signal (null status), exits with 1; otherwise the shell's own exit
// status is passed on.
const char kTrampolineScript[] =
    "const { spawnSync } = require('child_process');\n"
    "const result = spawnSync('/bin/sh', ['-c', process.env.INPUT_COMMAND || ''], {\n"
    "  cwd: process.env.INPUT_CWD, stdio: 'inherit' });\n"
    "if (result.error) { console.error(result.error.message); process.exit(1); }\n"
    "process.exit(result.status === null ? 1 : result.status);\n";

base::Result<model::Action> readActionImpl(const base::Context& ctx, const model::Step& step,
                                           const std::string& action_dir,
                                           const std::string& action_path,
                                           const actionFileReader& read,
                                           const actionFileWriter& write) {
  auto log = common::Logger(ctx);
  std::vector<std::string> errors;
  // Each failed read is collected with its cause, so the final error names every file tried, one
  // per line.
  auto failed = [&](const std::string& file, const base::Error& cause) {
    errors.push_back(base::Errorf("failed to read '%s' from action '%s' with path '%s' of step %w",
                                  file, step.String(), action_path, cause)
                         .message());
  };
  auto joined = [&] { return base::Error::New(base::Join(errors, "\n")); };

  for (const char* file : {"action.yml", "action.yaml"}) {
    auto text = read(file);
    if (text) return model::ReadAction(*text, file);
    failed(file, text.error());
    // Only a missing file moves on to the next candidate; any other read failure ends the search
    // with the failures gathered so far.
    if (!base::IsKind(text.error(), base::ErrorKind::kNotFound)) return base::Fail(joined());
  }

  auto dockerfile = read("Dockerfile");
  if (dockerfile) {
    model::Action action;
    action.Name = kSyntheticName;
    action.Runs.Using = *model::ActionRunsUsing::Parse(model::ActionRunsUsingDocker);
    // Naming "Dockerfile" as the image has the container action built from the action's own build
    // file instead of pulling one.
    action.Runs.Image = "Dockerfile";
    action.Runs.PreIf = action.Runs.PostIf = "always()";
    log.Debugf("Using synthetic action %v for Dockerfile", action.Name);
    return action;
  }
  failed("Dockerfile", dockerfile.error());

  // The trampoline is used only when the step's `with` holds `args`; their text becomes the
  // default of the `command` input.
  if (auto args = step.With.find("args"); args != step.With.end()) {
    // The script is written before the action is returned; a write failure is returned alone,
    // without the collected read errors.
    if (base::Error err = write(kTrampolineFile, kTrampolineScript, kTrampolineMode)) {
      return base::Fail(err);
    }
    model::Action action;
    action.Name = kSyntheticName;
    action.Runs.Using = *model::ActionRunsUsing::Parse(model::ActionRunsUsingNode12);
    action.Runs.Main = kTrampolineFile;
    action.Runs.PreIf = action.Runs.PostIf = "always()";
    action.Inputs["cwd"] =
        model::Input{.Description = "(Actual working directory)",
                     .Default = filecollector::JoinPath(action_dir, action_path)};
    action.Inputs["command"] =
        model::Input{.Description = "(Actual program)", .Default = args->second};
    log.Debugf("Using synthetic action %v", action.Name);
    return action;
  }
  // With no metadata file, no Dockerfile and no `args`, the error lists the three failed reads.
  return base::Fail(joined());
}

}  // namespace jix::runner
