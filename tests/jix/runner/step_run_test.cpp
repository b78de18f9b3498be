/*
 * Runs run steps end to end and checks their parts: which shells execute scripts, where the shell
 * and working directory come from, and what script file and argv each shell gets. It also covers
 * how the {0} placeholder is expanded, how step IDs and composite parents become script names, and
 * which step class the factory builds. The shell test runs twice, once with the per-job directory
 * reached directly and once through an archive, chosen by the FileAccess parameter. Cases that
 * need a program missing from PATH are skipped, with a note printed, rather than failed.
 */
#include "jix/runner/step_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>

#include "jix/lookpath/lookpath.h"
#include "jix/runner/step_action_local.h"
#include "jix/runner/step_action_remote.h"
#include "jix/runner/step_docker.h"
#include "step_test_util.h"

namespace jix::runner {
namespace {

using tarvo::testing::TempDir;
using testing::FileAccess;
using testing::StepJob;

// Builds an environment holding only this process's PATH (empty when unset) and asks LookPath
// whether the program resolves in it.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> env{{"PATH", path ? path : ""}};
  return lookpath::LookPath(program, lookpath::localEnv(env)).has_value();
}

class StepRunShellTest : public ::testing::TestWithParam<FileAccess> {};

// The name generator turns each parameter into "local" or "archive" for the test names.
INSTANTIATE_TEST_SUITE_P(Access, StepRunShellTest,
                         ::testing::Values(FileAccess::kLocal, FileAccess::kArchive),
                         [](const auto& info) { return testing::AccessName(info.param); });

// Every shell the machine has runs its script; a shell that is not there fails its step.
TEST_P(StepRunShellTest, ShellsRunTheirScripts) {
  // Each script is one that only its shell accepts, so the expected output shows which interpreter
  // ran. The default case uses [[ ]], which needs bash, and the bash case greps set -o to prove
  // pipefail is on.
  struct Case {
    std::string shell;  // empty: the default
    std::string script;
    std::string want_output;
    std::string needs;  // the program the case needs
  } cases[] = {
      {"", "[[ 1 == 1 ]] && echo default-ok", "default-ok", "bash"},
      {"bash", "set -o | grep -q 'pipefail.*on' && echo bash-ok", "bash-ok", "bash"},
      {"sh", "echo sh-ok; false; echo not-reached", "sh-ok", "sh"},
      {"python", "import sys\nprint('python-ok', file=sys.stdout)", "python-ok", "python"},
      {"python3 {0}", "print('python3-ok')", "python3-ok", "python3"},
      {"perl {0}", "print \"perl-ok\\n\";", "perl-ok", "perl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    if (!OnPath(c.needs)) {
      std::cout << "no " << c.needs << " on this machine; case skipped\n";
      continue;
    }
    std::string yaml = R"Y(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: s
)Y";
    // An empty shell leaves the key out so the default applies; a shell holding "{0}" marks where
    // the script path goes on its command line.
    if (!c.shell.empty()) yaml += "        shell: " + c.shell + "\n";
    yaml += "        run: |\n";
    std::istringstream lines(c.script);
    // Each script line is indented under the block scalar "run: |", so multi-line scripts such as
    // the python one stay a single YAML value.
    for (std::string line; std::getline(lines, line);) yaml += "          " + line + "\n";
    StepJob job(yaml, GetParam());
    ASSERT_TRUE(job.ok());
    auto errors = job.RunSteps();
    ASSERT_EQ(errors.size(), 1u);
    // The sh script runs "false" before "echo not-reached". Since sh runs with -e, the step fails
    // and the last echo never appears, while the earlier "sh-ok" is still expected.
    if (c.shell == "sh") {
      EXPECT_TRUE(errors[0]) << "sh runs with -e";
      EXPECT_FALSE(job.Logged("not-reached"));
    } else {
      EXPECT_FALSE(errors[0]) << errors[0].message() << job.Log();
    }
    EXPECT_TRUE(job.Logged(c.want_output)) << job.Log();
  }
}

TEST(StepRunShell, MissingShellFailsTheStep) {
  StepJob job(R"Y(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: s
        shell: no-such-shell-here {0}
        run: echo hi
)Y");
  ASSERT_TRUE(job.ok());
  auto errors = job.RunSteps();
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_TRUE(errors[0]);
  // The error names the missing program, and the step's recorded conclusion is failure.
  EXPECT_NE(errors[0].message().find("no-such-shell-here"), std::string::npos)
      << errors[0].message();
  EXPECT_EQ(job.Result("s").Conclusion, model::StepStatusFailure);
}

// The shell and working directory come from the step, else the job's defaults, else the
// workflow's; the shell of the defaults is interpolated at job level.
TEST(StepRunDefaults, StepThenJobThenWorkflow) {
  // Real directories are needed because each step prints pwd from its working directory.
  TempDir dirs;
  for (const char* d : {"wf", "job", "step"}) std::filesystem::create_directories(dirs / d);
  // Job j's default shell "${{ env.SHELL_NAME }}" is evaluated with the job env to bash, and
  // from-step overrides both shell and directory. ${BASH_VERSION:+bash} prints "bash" only under
  // bash, which tells the shells apart in the log.
  StepJob job(R"Y(
on: push
defaults:
  run: {shell: sh, working-directory: )Y" +
              dirs / "wf" + R"Y(}
jobs:
  j:
    runs-on: self-hosted
    env: {SHELL_NAME: bash}
    defaults:
      run: {shell: "${{ env.SHELL_NAME }}", working-directory: )Y" +
              dirs / "job" + R"Y(}
    steps:
      - id: from-job
        run: echo "dir=$(pwd) shell=${BASH_VERSION:+bash}"
      - id: from-step
        shell: sh
        working-directory: )Y" +
              dirs / "step" + R"Y(
        run: echo "dir=$(pwd) shell=${BASH_VERSION:+bash}"
  k:
    runs-on: self-hosted
    steps:
      - id: from-workflow
        run: echo "dir=$(pwd) shell=${BASH_VERSION:+bash}"
)Y");
  ASSERT_TRUE(job.ok());
  auto errors = job.RunSteps();
  // Only job j's two steps run here; job k is exercised by the second StepJob, which selects "k".
  ASSERT_EQ(errors.size(), 2u);
  for (auto& e : errors) EXPECT_FALSE(e) << e.message() << job.Log();
  EXPECT_TRUE(job.Logged("dir=" + dirs / "job" + " shell=bash")) << job.Log();
  EXPECT_TRUE(job.Logged("dir=" + dirs / "step" + " shell=")) << job.Log();

  // Job k has no defaults of its own, so the workflow's sh and its wf directory apply.
  StepJob other(R"Y(
on: push
defaults:
  run: {shell: sh, working-directory: )Y" +
                    dirs / "wf" + R"Y(}
jobs:
  k:
    runs-on: self-hosted
    steps:
      - id: from-workflow
        run: echo "dir=$(pwd) shell=${BASH_VERSION:+bash}"
)Y",
                FileAccess::kLocal, nullptr, "k");
  ASSERT_TRUE(other.ok());
  auto other_errors = other.RunSteps();
  ASSERT_EQ(other_errors.size(), 1u);
  EXPECT_FALSE(other_errors[0]) << other_errors[0].message();
  EXPECT_TRUE(other.Logged("dir=" + dirs / "wf" + " shell=")) << other.Log();
}

// Script names, extensions, wrapper lines and command words by shell.
TEST(StepRunCommand, ScriptsAndCommandsByShell) {
  StepJob job(R"Y(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps: [{run: "true"}]
)Y");
  ASSERT_TRUE(job.ok());
  // Expected commands embed the per-job directory path as the job environment reports it.
  const std::string jix = job.rc().JobContainer->GetJixPath();
  // bash and sh get a .sh file starting with a line feed. pwsh is wrapped in ErrorActionPreference
  // and an exit on $LASTEXITCODE. cmd gets "@echo off" and is started through CALL. python gets
  // .py, while the custom "perl {0}" gets no extension.
  struct Case {
    std::string shell;
    std::string want_name;
    std::string want_text;
    std::vector<std::string> want_cmd;
  } cases[] = {
      {"bash",
       "workflow/s.sh",
       "\necho hi\n",
       {"bash", "--noprofile", "--norc", "-e", "-o", "pipefail", jix + "/workflow/s.sh"}},
      {"sh", "workflow/s.sh", "\necho hi\n", {"sh", "-e", jix + "/workflow/s.sh"}},
      {"pwsh",
       "workflow/s.ps1",
       "$ErrorActionPreference = 'stop'\necho hi\nif ((Test-Path -LiteralPath "
       "variable:/LASTEXITCODE)) { exit $LASTEXITCODE }",
       {"pwsh", "-command", ".", jix + "/workflow/s.ps1"}},
      {"cmd",
       "workflow/s.cmd",
       "@echo off\necho hi\n",
       {"cmd", "/D", "/E:ON", "/V:OFF", "/S", "/C", "CALL " + jix + "/workflow/s.cmd"}},
      {"python", "workflow/s.py", "\necho hi\n", {"python", jix + "/workflow/s.py"}},
      {"perl {0}", "workflow/s", "\necho hi\n", {"perl", jix + "/workflow/s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    model::Step m;
    m.ID = "s";
    m.Run = "echo hi";
    m.Shell = c.shell;
    // The step is built directly so that setupShellCommand can run without executing anything; it
    // fills s.cmd and returns the script name and text.
    stepRun s(m, &job.rc());
    auto script = s.setupShellCommand(job.ctx());
    ASSERT_TRUE(script.has_value()) << script.error().message();
    EXPECT_EQ(script->name, c.want_name);
    EXPECT_EQ(script->text, c.want_text);
    EXPECT_EQ(s.cmd, c.want_cmd);
  }
}

TEST(StepRunCommand, PlaceholderIsReplacedAfterSplitting) {
  // The line is split into words first and {0} is then replaced within its word, so a path holding
  // a space and a quote stays one argument; cmdline keeps the original quoting.
  auto line = expandShellCommand("bash -e '{0}' --flag", "/tmp/a dir/it's.sh");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->cmd, (std::vector<std::string>{"bash", "-e", "/tmp/a dir/it's.sh", "--flag"}));
  EXPECT_EQ(line->cmdline, "bash -e '/tmp/a dir/it's.sh' --flag");
  // An unclosed quote makes splitting fail, so no command is produced.
  EXPECT_FALSE(expandShellCommand("bash 'unclosed {0}", "x").has_value());
}

// A step ID with a space gives a script path with a space, which still runs; an ID that climbs
// out of the per-job directory is refused before anything is written.
TEST(StepRunCommand, ScriptPathsFromStepIDs) {
  // if: always() lets the second step be tried whatever the first did. Its ID gives the script
  // name workflow/../../escape.sh, which climbs out of the per-job directory.
  StepJob job(R"Y(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: two words
        run: echo spaced-ok
      - id: ../../escape
        if: always()
        run: echo escaped
)Y");
  ASSERT_TRUE(job.ok());
  auto errors = job.RunSteps();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_FALSE(errors[0]) << errors[0].message() << job.Log();
  EXPECT_TRUE(job.Logged("spaced-ok"));
  ASSERT_TRUE(errors[1]);
  EXPECT_NE(errors[1].message().find("leaves the directory"), std::string::npos)
      << errors[1].message();
  EXPECT_FALSE(job.Logged("escaped"));
  const std::string jix = job.rc().JobContainer->GetJixPath();
  // workflow/../../escape.sh resolves to ../escape.sh relative to the per-job directory; the file
  // must not exist there.
  EXPECT_FALSE(std::filesystem::exists(jix + "/../escape.sh"));
}

TEST(StepRunCommand, CompositeScriptNames) {
  // getScriptName takes names only from a context's ancestors, outermost first, joined with
  // "-composite-". outer has no parent, so its own CurrentStep is not used and the name is just
  // workflow/leaf.
  RunContext outer, middle, inner;
  outer.CurrentStep = "outer";
  middle.Parent = &outer;
  middle.CurrentStep = "middle";
  inner.Parent = &middle;
  model::Step m;
  m.ID = "leaf";
  EXPECT_EQ(getScriptName(&outer, m), "workflow/leaf");
  EXPECT_EQ(getScriptName(&inner, m), "workflow/outer-composite-middle-composite-leaf");
}

TEST(StepRunCommand, GroupTitle) {
  // Leading spaces, tabs and blank lines are skipped, and the title stops at the first line end,
  // CR included; input that is all whitespace gives an empty title.
  EXPECT_EQ(runScriptGroupTitle("\n \t echo one\r\necho two"), "echo one");
  EXPECT_EQ(runScriptGroupTitle(" \n\t"), "");
}

TEST(StepFactory, KindsAndErrors) {
  // The factory chooses the step class from Run and Uses; a step with both is refused, and the
  // message names the job.
  RunContext rc;
  stepFactoryImpl factory;
  model::Step run;
  run.ID = "r";
  run.Run = "true";
  auto s = factory.newStep(run, &rc);
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(dynamic_cast<stepRun*>(s->get()), nullptr);

  model::Step invalid;
  invalid.ID = "bad";
  invalid.Run = "true";
  invalid.Uses = "actions/checkout@v4";
  auto bad = factory.newStep(invalid, &rc);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("Invalid run/uses syntax for job:"))
      << bad.error().message();

  struct Kind {
    std::string uses;
    std::function<bool(step*)> is;
  };
  for (const Kind& k : std::vector<Kind>{
           {"docker://alpine", [](step* p) { return dynamic_cast<stepDocker*>(p) != nullptr; }},
           {"./local", [](step* p) { return dynamic_cast<stepActionLocal*>(p) != nullptr; }},
           {"o/r@v1", [](step* p) { return dynamic_cast<stepActionRemote*>(p) != nullptr; }},
       }) {
    model::Step uses;
    uses.ID = "u";
    uses.Uses = k.uses;
    auto made = factory.newStep(uses, &rc);
    ASSERT_TRUE(made.has_value()) << k.uses << ": " << made.error().message();
    EXPECT_TRUE(k.is(made->get())) << k.uses;
  }
}

}  // namespace
}  // namespace jix::runner
