/*
 * Runs a `run:` step. main() wraps runScriptStep in the common step sequence and clears env before
 * each run. runScriptStep calls setupShellCommand, which picks the shell and working directory,
 * evaluates the script, wraps it for the shell and expands the command template with the script's
 * path below the per-job directory. The script is then put into the job environment, the details
 * are logged and the command runs there. The helpers name the script file from the step ID and
 * composite nesting, and split the shell template into one text and words.
 */
#include "jix/runner/step_run.h"

#include <functional>

#include "base/format.h"
#include "jix/common/context_values.h"
#include "jix/container/host_environment.h"
#include "jix/container/options_flags.h"
#include "jix/lookpath/lookpath.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_command_files.h"
#include "jix/runner/step_env.h"
#include "jix/runner/step_executor.h"
#include "jix/runner/step_path.h"
#include "jix/runner/step_print.h"

namespace jix::runner {

namespace {

constexpr int kScriptMode = 0755;
constexpr std::string_view kScriptPlaceholder = "{0}";

// The script file's extension and the lines around its body, by shell.
struct scriptWrapper {
  std::string_view extension;
  std::string_view before;
  std::string_view after;
};

// An unknown shell gets no extension and no wrapper lines, so its script is the body between an
// empty first and last line.
scriptWrapper wrapperFor(std::string_view shell) {
  if (shell == "bash" || shell == "sh") return {".sh", "", ""};
  if (shell == "cmd") return {".cmd", "@echo off", ""};
  if (shell == "pwsh" || shell == "powershell") {
    // The PowerShell lines stop at the first error and exit with the last native command's exit
    // code.
    return {".ps1", "$ErrorActionPreference = 'stop'",
            "if ((Test-Path -LiteralPath variable:/LASTEXITCODE)) { exit $LASTEXITCODE }"};
  }
  if (shell == "python") return {".py", "", ""};
  return {"", "", ""};
}

// Empty for a missing or non-scalar node, so an `if` given as a mapping reads as an empty
// condition.
std::string scalarText(const base::yaml::Node& node) {
  const base::yaml::Node* content = node.Content();
  if (!content || content->kind != base::yaml::Kind::kScalar) return "";
  return content->value;
}

// The text with its expressions evaluated by the evaluator `make` gives. Evaluators are made
// only for texts that hold an expression: making one is not free (in a container job it asks
// the engine for the runner context).
base::Result<std::string> interpolate(const base::Context& ctx,
                                      const std::function<ExpressionEvaluatorPtr()>& make,
                                      std::string_view what, const std::string& text) {
  if (!hasExpression(text)) return text;
  auto value = make()->InterpolateChecked(ctx, text);
  if (!value) return base::Fail(base::Errorf("evaluating the step's %s: %w", what, value.error()));
  return std::move(*value);
}

}  // namespace

model::GithubContext stepRun::getGithubContext(const base::Context& ctx) {
  return rc->getGithubContext(ctx);
}

std::string stepRun::getIfExpression(const base::Context&, stepStage) {
  return scalarText(Step.If);
}

common::Executor stepRun::main() {
  common::Executor own([this](const base::Context& ctx) { return runScriptStep(ctx); });
  common::Executor sequence = runStepExecutor(this, stepStageMain, own);
  return common::Executor([this, sequence](const base::Context& ctx) {
    // Cleared before the sequence composes the step's environment, so nothing from an earlier run
    // of this object carries over.
    env.clear();
    return sequence(ctx);
  });
}

base::Error stepRun::runScriptStep(const base::Context& ctx) {
  if (!rc->JobContainer) return base::Error::New("the job has no environment to run the step in");
  auto script = setupShellCommand(ctx);
  if (!script) return script.error();

  container::FileEntry file{script->name, kScriptMode, script->text};
  // Without command files in the context, the script is copied into the per-job directory on its
  // own, and a dry run skips the copy.
  if (stepCommandFilesPtr files = stepCommandFilesOf(ctx)) {
    // One put carries the script and the fresh command files.
    if (base::Error err = files->put(ctx, {std::move(file)})) return err;
  } else if (!common::Dryrun(ctx)) {
    if (base::Error err = rc->JobContainer->Copy(rc->JobContainer->GetJixPath(), {file})(ctx)) {
      return err;
    }
  }

  // Applied after the script is in place and before the command runs, so the command sees the
  // extra path entries.
  rc->ApplyExtraPath(ctx, env);
  printRunScriptActionDetails(ctx, *this);

  if (auto* host = dynamic_cast<container::HostEnvironment*>(rc->JobContainer.get())) {
    // The host's own execution already words a cancelled step.
    return host->ExecWithCmdLine(cmd, cmdline, env, "", WorkingDirectory)(ctx);
  }
  base::Error err = rc->JobContainer->Exec(cmd, env, "", WorkingDirectory)(ctx);
  // Only an error that arrives while the context is done is reworded as a cancellation; the cause
  // stays wrapped with %w.
  if (err && ctx.Done()) return base::Errorf("this step has been cancelled: %w", err);
  return err;
}

base::Error stepRun::setupShell(const base::Context& ctx) {
  model::Job* job = rc->Run.Job();
  std::string shell = Step.Shell;
  // Precedence is the step's shell, then the job default, then the workflow default only after
  // interpolation; an expression that evaluates to empty falls through to the workflow default.
  if (shell.empty() && job) shell = job->Defaults.Run.Shell;
  auto evaluated = interpolate(
      ctx, [&] { return rc->NewExpressionEvaluator(ctx); }, "shell", shell);
  if (!evaluated) return evaluated.error();
  shell = std::move(*evaluated);
  if (shell.empty() && rc->Run.Workflow) shell = rc->Run.Workflow->Defaults.Run.Shell;
  if (shell.empty()) {
    if (dynamic_cast<container::HostEnvironment*>(rc->JobContainer.get())) {
      EnvMap search = env;
      rc->ApplyExtraPath(ctx, search);
      // On the host, bash is chosen when it is found on the step's PATH with the extra entries
      // applied, and sh otherwise.
      shell = lookpath::LookPath("bash", lookpath::localEnv(search)) ? "bash" : "sh";
    } else if (!rc->containerImage(ctx).empty()) {
      shell = "sh";
    }
    // Otherwise the image comes from runs-on and the bash template is used as it is.
  }
  // Written back into the model because wrapperFor below reads the shell from Step.Shell.
  Step.Shell = shell;
  return {};
}

base::Error stepRun::setupWorkingDirectory(const base::Context& ctx) {
  model::Job* job = rc->Run.Job();
  std::string dir = Step.WorkingDirectory;
  if (dir.empty() && job) dir = job->Defaults.Run.WorkingDirectory;
  auto evaluated = interpolate(
      ctx, [&] { return rc->NewExpressionEvaluator(ctx); }, "working-directory", dir);
  if (!evaluated) return evaluated.error();
  dir = std::move(*evaluated);
  // Same order as for the shell: step, job default, interpolation, then the workflow default while
  // still empty.
  if (dir.empty() && rc->Run.Workflow) dir = rc->Run.Workflow->Defaults.Run.WorkingDirectory;
  WorkingDirectory = dir;
  return {};
}

base::Result<runScript> stepRun::setupShellCommand(const base::Context& ctx) {
  if (base::Error err = setupShell(ctx)) return base::Fail(err);
  if (base::Error err = setupWorkingDirectory(ctx)) return base::Fail(err);

  auto body = interpolate(
      ctx, [&] { return rc->NewStepExpressionEvaluator(ctx, this); }, "run script", Step.Run);
  if (!body) return base::Fail(body.error());
  interpolatedScript = std::move(*body);
  shellCommand = Step.ShellCommand();

  const scriptWrapper wrapper = wrapperFor(Step.Shell);
  runScript script;
  script.name = getScriptName(rc, Step) + std::string(wrapper.extension);
  script.text = base::Sprintf("%s\n%s\n%s", wrapper.before, interpolatedScript, wrapper.after);

  auto log = common::Logger(ctx);
  const bool insecure = rc->Config && rc->Config->InsecureSecrets;
  // With InsecureSecrets set, or an add-mask command in the script, only the file name goes to the
  // debug log; otherwise the whole text does.
  if (insecure || script.text.find("::add-mask::") != std::string::npos) {
    log.Debugf("Wrote add-mask command to '%s'", script.name);
  } else {
    log.Debugf("Wrote command \n%s\n to '%s'", script.text, script.name);
  }

  // The name comes from the step's ID: it must stay inside the per-job directory.
  const std::string jix_path = rc->JobContainer ? rc->JobContainer->GetJixPath() : "";
  auto script_path = joinBelow(jix_path, script.name);
  if (!script_path) {
    return base::Fail(base::Errorf("the script of step %q: %w", Step.ID, script_path.error()));
  }
  auto command = expandShellCommand(shellCommand, *script_path);
  if (!command) return base::Fail(command.error());
  cmdline = std::move(command->cmdline);
  cmd = std::move(command->cmd);
  return script;
}

std::string getScriptName(RunContext* rc, const model::Step& step) {
  std::string name = step.ID;
  // Walks outward through the parents. A step s that runs as step b of a composite, which itself
  // runs as step a, becomes a-composite-b-composite-s after kStepFilesDir and "/".
  for (RunContext* r = rc; r && r->Parent; r = r->Parent) {
    name = base::Sprintf("%s-composite-%s", r->Parent->CurrentStep, name);
  }
  return std::string(kStepFilesDir) + "/" + name;
}

std::string runScriptGroupTitle(std::string_view script) {
  size_t start = script.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "";
  std::string_view rest = script.substr(start);
  return std::string(rest.substr(0, rest.find_first_of("\r\n")));
}

base::Result<shellCommandLine> expandShellCommand(std::string_view shell_template,
                                                  const std::string& script_path) {
  shellCommandLine out;
  out.cmdline = std::string(shell_template);
  if (auto at = out.cmdline.find(kScriptPlaceholder); at != std::string::npos) {
    out.cmdline.replace(at, kScriptPlaceholder.size(), script_path);
  }
  // The words come from the unexpanded template, so a path with spaces is never split; a quoting
  // error in the template fails here.
  auto words = container::SplitShellWords(shell_template);
  if (!words) return base::Fail(words.error());
  out.cmd = std::move(*words);
  for (std::string& word : out.cmd) {
    if (auto at = word.find(kScriptPlaceholder); at != std::string::npos) {
      word.replace(at, kScriptPlaceholder.size(), script_path);
      // Only the first word holding {0} gets the path.
      break;
    }
  }
  return out;
}

}  // namespace jix::runner
