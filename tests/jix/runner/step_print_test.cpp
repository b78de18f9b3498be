/*
 * Checks what steps print about themselves and which env keys they show. A run step opens a
 * "::group::" titled by its script's first nonblank line. It then prints the script, the shell
 * line and the env keys the step itself declares, in document order, with internal keys such as
 * GITHUB_TOKEN and INPUT_ names left out. An action step prints its "with" inputs sorted, then the
 * env it is handed. Other cases cover add-mask scripts, YAML merge keys, the internal-key rule and
 * the two path helpers that keep symlink targets and joined paths inside a parent directory.
 */
#include "jix/runner/step_print.h"

#include <gtest/gtest.h>

#include "jix/runner/step_path.h"
#include "jix/runner/step_run.h"
#include "step_test_util.h"

namespace jix::runner {
namespace {

using testing::StepJob;

TEST(StepPrint, RunScriptGroupWithEnvBlockInDocumentOrder) {
  // JOBONLY is set at job level and never shows below, so the env block lists only keys declared
  // on the step.
  StepJob job(R"Y(
on: push
jobs:
  j:
    runs-on: self-hosted
    env: {JOBONLY: j}
    steps:
      - id: s
        env:
          B: "${{ 'b' }}-value"
          A: a-value
          GITHUB_TOKEN: hidden
          INPUT_X: hidden
          Path_Like: p
        run: "\n  echo one\r\necho two\n\n"
)Y");
  ASSERT_TRUE(job.ok());
  auto errors = job.RunSteps();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(errors[0]) << errors[0].message();
  // The title is the first nonblank line with its leading spaces trimmed. The script keeps its
  // leading empty line, its CRLF becomes a line break and its trailing empty lines are dropped. B
  // shows its evaluated value. GITHUB_TOKEN and INPUT_X are hidden, while Path_Like is kept.
  std::vector<std::string> want = {
      "::group::Run echo one",
      "",
      "  echo one",
      "echo two",
      "shell: bash --noprofile --norc -e -o pipefail {0}",
      "env:",
      "  B: b-value",
      "  A: a-value",
      "  Path_Like: p",
      "::endgroup::",
  };
  std::vector<std::string> got;
  for (const auto& line : job.RawLines()) {
    // The step really runs, so the raw lines "one" and "two" it prints are mixed into the log and
    // must be filtered out before comparing.
    if (line.starts_with("one") || line.starts_with("two")) continue;  // the script's output
    got.push_back(line);
  }
  EXPECT_EQ(got, want) << job.Log();
  int cyan = 0;
  // Three entries are flagged cyan, one for each script line shown: the empty first line, "  echo
  // one" and "echo two".
  for (const auto& e : job.Entries()) cyan += e.value("script_line_cyan", false) ? 1 : 0;
  EXPECT_EQ(cyan, 3);
}

TEST(StepPrint, AddMaskScriptsStayOutOfTheDebugLog) {
  StepJob job(R"Y(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: s
        run: echo "::add-mask::very-secret-value"
)Y");
  ASSERT_TRUE(job.ok());
  auto errors = job.RunSteps();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(errors[0]) << errors[0].message();
  // A script holding an add-mask command is logged under a fixed label instead of its text; the
  // loop below checks that no debug entry contains the secret.
  EXPECT_TRUE(job.Logged("Wrote add-mask command to 'workflow/s.sh'")) << job.Log();
  EXPECT_TRUE(job.Logged("Run Main add-mask command"));
  EXPECT_TRUE(job.Logged("Success - Main add-mask command"));
  for (const auto& e : job.Entries()) {
    if (e.value("level", "") == "debug") {
      EXPECT_EQ(e.value("msg", "").find("very-secret-value"), std::string::npos) << e.dump();
    }
  }
}

TEST(StepPrint, ActionHeader) {
  StepJob job(R"Y(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - uses: org/act@v1
        with: {zeta: "1", alpha: "2"}
        env: {E: e}
)Y");
  ASSERT_TRUE(job.ok());
  auto steps = job.rc().steps();
  ASSERT_EQ(steps.size(), 1u);
  // The env map passed in wins over the step's declared E: e, so the header prints "shown". alpha
  // is listed before zeta although zeta comes first in the YAML. The call with a null step adds no
  // lines, as want holds only the first header.
  printRunActionHeader(job.ctx(), &steps[0], {{"E", "shown"}}, &job.rc());
  printRunActionHeader(job.ctx(), nullptr, {}, &job.rc());
  std::vector<std::string> want = {
      "::group::Run org/act@v1", "with:", "  alpha: 2", "  zeta: 1", "env:", "  E: shown"};
  EXPECT_EQ(job.RawLines(), want);
}

TEST(StepPrint, DeclaredKeysSkipMergeKeysAndRepeats) {
  // The "<<" merge key pulls M in from the anchor, but only keys written directly under the step
  // are returned, so M is absent.
  auto wf = model::ReadWorkflow(R"Y(
on: push
x-common: &common {M: merged}
jobs:
  j:
    runs-on: self-hosted
    steps:
      - run: "true"
        env:
          <<: *common
          Z: z
          Y: y
)Y",
                                "t.yml");
  ASSERT_TRUE(wf.has_value()) << wf.error().message();
  model::Job* job = wf->GetJob("j");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(stepDeclaredEnvKeysInOrder(job->Steps[0]), (std::vector<std::string>{"Z", "Y"}));
}

TEST(StepPrint, InternalKeys) {
  struct Case {
    std::string name;
    bool case_insensitive;
    bool internal;
  } cases[] = {
      {"CI", false, true},           {"HOME", false, true},      {"PATH", false, true},
      {"GITHUB_TOKEN", false, true}, {"GIT_ENV", false, true},   {"RUNNER_OS", false, true},
      {"INPUT_X", false, true},      {"Path", false, false},     {"Path", true, true},
      {"github_x", true, true},      {"github_x", false, false}, {"MY_VAR", false, false},
  };
  // In case-sensitive mode only the upper-case names match, so "Path" and "github_x" are not
  // internal; with case_insensitive set they are.
  for (const Case& c : cases) {
    EXPECT_EQ(isInternalEnvKey(c.name, c.case_insensitive), c.internal)
        << c.name << " " << c.case_insensitive;
  }
}

TEST(StepPath, SymlinkJoin) {
  struct Case {
    std::string file, target, parent;
    std::string want;  // empty: refused
  } cases[] = {
      {"action/dir/link", "../file", "action", "action/file"},
      {"action/link", "sub/./f", "action", "action/sub/f"},
      {"action/link", "../../etc/passwd", "action", ""},
      {"action/link", "../actionx/f", "action", ""},
      {"link", "a/b", ".", "a/b"},
      {"link", "../outside", ".", ""},
  };
  // The target is resolved from the link's own directory. "action/dir/link" with "../file" gives
  // "action/file". "../actionx/f" yields actionx/f, which starts with the same letters as "action"
  // but is not below it and is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " -> " + c.target);
    auto joined = symlinkJoin(c.file, c.target, c.parent);
    if (c.want.empty()) {
      ASSERT_FALSE(joined.has_value());
      EXPECT_TRUE(joined.error().message().starts_with("symlink tries to access file '"))
          << joined.error().message();
    } else {
      ASSERT_TRUE(joined.has_value()) << joined.error().message();
      EXPECT_EQ(*joined, c.want);
    }
  }
  // The reported path is the resolved one ("it's/../../x" becomes "../x"), and the single quote in
  // the parent name is doubled in the message.
  auto quoted = symlinkJoin("it's/link", "../../x", "it's");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().message(), "symlink tries to access file '../x' outside of 'it''s'");
}

TEST(StepPath, JoinBelow) {
  // The relative path is normalised before the check. "workflow/../x" stays below /jix as /jix/x,
  // "workflow/../../x" climbs above it, and an absolute path is refused outright.
  EXPECT_EQ(joinBelow("/jix", "workflow/a.sh").value_or(""), "/jix/workflow/a.sh");
  EXPECT_EQ(joinBelow("/jix", "workflow/../x").value_or(""), "/jix/x");
  EXPECT_FALSE(joinBelow("/jix", "workflow/../../x").has_value());
  EXPECT_FALSE(joinBelow("/jix", "/etc/passwd").has_value());
}

}  // namespace
}  // namespace jix::runner
