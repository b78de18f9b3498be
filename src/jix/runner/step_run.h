// A `run:` step: its script is written into the job environment's per-job directory and run
// with the step's shell, in its working directory, with the step's environment.
//
// Thread safety: a step object belongs to one job run and runs on the job's thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jix/common/executor.h"
#include "jix/model/workflow.h"
#include "jix/runner/step.h"

namespace jix::runner {

struct RunContext;

// The script a run step writes: its name below the per-job directory and its text.
struct runScript {
  std::string name;
  std::string text;
};

class stepRun : public step {
 public:
  stepRun(model::Step step_model, RunContext* rc) : Step(std::move(step_model)), rc(rc) {}

  model::Step Step;                        // the step model; Shell holds the shell chosen for it
  RunContext* rc;                          // the job run it belongs to
  std::vector<std::string> cmd;            // the command as words
  std::string cmdline;                     // the command as one text
  std::map<std::string, std::string> env;  // rebuilt at every main()
  std::string WorkingDirectory;
  std::string interpolatedScript;  // the `run` text with its expressions evaluated
  std::string shellCommand;        // the command template, "{0}" standing for the script

  std::map<std::string, std::string>& getEnv() override { return env; }
  model::GithubContext getGithubContext(const base::Context& ctx) override;
  std::string getIfExpression(const base::Context& ctx, stepStage stage) override;
  RunContext* getRunContext() override { return rc; }
  model::Step* getStepModel() override { return &Step; }
  common::Executor main() override;
  common::Executor post() override { return {}; }
  common::Executor pre() override { return {}; }
  bool putsCommandFiles() const override { return true; }

  // Picks the shell into Step.Shell.
  base::Error setupShell(const base::Context& ctx);
  // Picks the working directory into WorkingDirectory.
  base::Error setupWorkingDirectory(const base::Context& ctx);
  // Shell, working directory, script and command; fills the fields above.
  base::Result<runScript> setupShellCommand(const base::Context& ctx);

 private:
  base::Error runScriptStep(const base::Context& ctx);
};

// "workflow/" and the step ID; inside composite actions each enclosing run context puts
// "<its current step>-composite-" in front of the ID.
std::string getScriptName(RunContext* rc, const model::Step& step);

// The first line of the script that has text (leading blanks and line breaks skipped).
std::string runScriptGroupTitle(std::string_view script);

// The template's first "{0}" replaced by `script_path`: as one text, and as the template's
// words (split by shell quoting first, so a path with spaces stays one word).
struct shellCommandLine {
  std::string cmdline;
  std::vector<std::string> cmd;
};
base::Result<shellCommandLine> expandShellCommand(std::string_view shell_template,
                                                  const std::string& script_path);

}  // namespace jix::runner
