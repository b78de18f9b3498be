/*
 * Tests Step, the decoded form of one entry in a job's `steps`. The step's kind comes from its
 * `run` and `uses` text. The file also checks its display string, its shell command template, how
 * input names become environment variable names, and how `env` and `with` merge into one
 * environment. StepFrom builds each step through the real decoder by wrapping a YAML body in a
 * one-job workflow.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jix/model/model_test_util.h"
#include "jix/model/workflow.h"

namespace jix::model {
namespace {

using testing::DecodeErrors;
using testing::JobFrom;

using StringMap = std::map<std::string, std::string>;

// JobFrom indents every line by four blanks and the "  - " puts the first key under a list item.
// So continuation lines in `body` must start with four blanks to belong to the same step mapping.
Step StepFrom(std::string_view body) {
  Job job = JobFrom("steps:\n  - " + std::string(body));
  EXPECT_EQ(job.Steps.size(), 1u) << body;
  return job.Steps.empty() ? Step{} : job.Steps[0];
}

TEST(StepTest, Type) {
  struct Case {
    std::string run;
    std::string uses;
    StepType type;
    std::string_view text;
  };
  // Setting both run and uses makes a step invalid. A local `uses` is a reusable workflow only
  // under ./.github/workflows/ with a .yml or .yaml ending; otherwise, even in that folder, it is
  // a local action. Remote paths split the same way on the workflow-file part.
  const Case cases[] = {
      {"", "", StepTypeInvalid, "invalid"},
      {"echo", "", StepTypeRun, "run"},
      {"echo", "actions/checkout@v4", StepTypeInvalid, "invalid"},
      {"", "docker://alpine:3", StepTypeUsesDockerURL, "docker"},
      {"", "./.github/workflows/x.yaml", StepTypeReusableWorkflowLocal, "local-reusable-workflow"},
      {"", "./.github/workflows/x.yml", StepTypeReusableWorkflowLocal, "local-reusable-workflow"},
      {"", "owner/repo/.github/workflows/x.yml@v1", StepTypeReusableWorkflowRemote,
       "remote-reusable-workflow"},
      {"", "owner/repo/.github/workflows/x.yaml@main", StepTypeReusableWorkflowRemote,
       "remote-reusable-workflow"},
      {"", "./my-action", StepTypeUsesActionLocal, "local-action"},
      {"", "./.github/workflows/helper", StepTypeUsesActionLocal, "local-action"},
      {"", "owner/repo@v1", StepTypeUsesActionRemote, "remote-action"},
      {"", "owner/repo/path@v1", StepTypeUsesActionRemote, "remote-action"},
  };
  for (const Case& c : cases) {
    Step s;
    s.Run = c.run;
    s.Uses = c.uses;
    EXPECT_EQ(s.Type(), c.type) << c.run << " " << c.uses;
    EXPECT_EQ(ToString(s.Type()), c.text);
  }
  // Values outside the known step types print "unknown", not the empty text that out-of-range
  // StepStatus values give.
  EXPECT_EQ(ToString(static_cast<StepType>(7)), "unknown");
  EXPECT_EQ(ToString(static_cast<StepType>(-1)), "unknown");
}

// Each assignment must win over the ones before it, so display precedence runs Name, then Uses,
// then Run, then ID.
TEST(StepTest, String) {
  Step s;
  s.ID = "id";
  EXPECT_EQ(s.String(), "id");
  s.Run = "make";
  EXPECT_EQ(s.String(), "make");
  s.Uses = "actions/x@v1";
  EXPECT_EQ(s.String(), "actions/x@v1");
  s.Name = "Named";
  EXPECT_EQ(s.String(), "Named");
}

TEST(StepTest, ShellCommand) {
  struct Case {
    std::string shell;
    std::string command;
  };
  // Empty and "bash" give the same template. Names are matched case-sensitively, and an
  // unrecognized value, such as "Bash" or one already containing {0}, is returned unchanged as the
  // template.
  const Case cases[] = {
      {"", "bash --noprofile --norc -e -o pipefail {0}"},
      {"bash", "bash --noprofile --norc -e -o pipefail {0}"},
      {"pwsh", "pwsh -command . '{0}'"},
      {"python", "python {0}"},
      {"sh", "sh -e {0}"},
      {"cmd", "cmd /D /E:ON /V:OFF /S /C \"CALL \"{0}\"\""},
      {"powershell", "powershell -command . '{0}'"},
      {"perl {0}", "perl {0}"},
      {"Bash", "Bash"},
  };
  for (const Case& c : cases) {
    Step s;
    s.Shell = c.shell;
    EXPECT_EQ(s.ShellCommand(), c.command) << c.shell;
  }
  Step cmd;
  cmd.Shell = "cmd";
  // 38 characters confirms that each escaped quote in the expected cmd template is a single
  // character.
  EXPECT_EQ(cmd.ShellCommand().size(), 38u);
}

TEST(StepTest, UsesHash) {
  Step s;
  s.Uses = "actions/checkout@v4";
  // The digest is a fixed 64-character hex string of the Uses text. It is defined for an empty
  // Uses too, so callers need not special-case it.
  EXPECT_EQ(s.UsesHash(), "c3fe249fe73091a17d6638fe1341e7bd0bcc3466ce52323c0688e83e2463a4ab");
  s.Uses = "";
  EXPECT_EQ(s.UsesHash(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(StepTest, InputEnvName) {
  struct Case {
    std::string input;
    std::string name;
  };
  // Letters are upper-cased and hyphens kept; blanks, dots and slashes become underscores. So
  // "a.b/c_d" gives INPUT_A_B_C_D. Upper-casing comes before replacement, so a non-ASCII letter
  // whose upper case is ASCII survives as a letter.
  const Case cases[] = {
      {"node-version", "INPUT_NODE-VERSION"},
      {"my input", "INPUT_MY_INPUT"},
      {"token", "INPUT_TOKEN"},
      {"a.b/c_d", "INPUT_A_B_C_D"},
      {"ver2", "INPUT_VER2"},
      {"größe", "INPUT_GR__E"},  // one "_" per character, not per byte
      {"\xff"
       "x",
       "INPUT__X"},             // a byte that starts no character is one
      {"\xc4\xb1", "INPUT_I"},  // dotless i upper-cases to I
      {"", "INPUT_"},
  };
  for (const Case& c : cases) EXPECT_EQ(InputEnvName(c.input), c.name) << c.input;
}

TEST(StepTest, EnvironmentAndGetEnv) {
  Step s = StepFrom(R"(uses: ./x
    env:
      A: "1"
      INPUT_TOKEN: from-env
    with:
      token: secret
      node-version: 20
      my input: v)");
  // Environment holds only the step's `env`. GetEnv adds one INPUT_ variable for each `with`
  // entry, and on a clash the input wins: INPUT_TOKEN ends as "secret", not "from-env".
  EXPECT_EQ(s.Environment(), (StringMap{{"A", "1"}, {"INPUT_TOKEN", "from-env"}}));
  EXPECT_EQ(s.GetEnv(), (StringMap{{"A", "1"},
                                   {"INPUT_TOKEN", "secret"},
                                   {"INPUT_NODE-VERSION", "20"},
                                   {"INPUT_MY_INPUT", "v"}}));

  EXPECT_EQ(StepFrom("run: x").GetEnv(), StringMap{});
  // An `env` written as a list is read as an empty map rather than as a failure.
  EXPECT_EQ(StepFrom("run: x\n    env: [A]").Environment(), StringMap{});

  DecodeErrors errors;
  // A nested mapping value makes Environment fail as a whole and report through the hook. GetEnv
  // still returns the `with` inputs alone.
  Step bad = StepFrom("run: x\n    env: {A: {B: c}}\n    with: {v: 1}");
  EXPECT_EQ(bad.Environment(), std::nullopt);
  EXPECT_EQ(bad.GetEnv(), (StringMap{{"INPUT_V", "1"}}));
  EXPECT_FALSE(errors.reports().empty());
}

TEST(StepTest, CloneIsIndependent) {
  Step original = StepFrom(R"(uses: ./x
    if: ${{ always() }}
    env: {A: "1"}
    with: {k: v})");
  Step copy = original.Clone();
  copy.If.value = "changed";
  // A mapping node's children run key, value, key, value, so index 1 is the value of A, as the
  // copy's Environment confirms.
  copy.Env.children[1].value = "2";
  copy.Env.Add("B", base::yaml::Node::Scalar("3"));
  copy.With["k"] = "changed";
  copy.With["new"] = "x";

  // Every edit made through the clone, to If, the Env node tree and the With map, leaves the
  // original untouched, so Clone copies all three in depth.
  EXPECT_EQ(original.If.value, "${{ always() }}");
  EXPECT_EQ(original.Environment(), (StringMap{{"A", "1"}}));
  EXPECT_EQ(original.With, (StringMap{{"k", "v"}}));
  EXPECT_EQ(copy.Environment(), (StringMap{{"A", "2"}, {"B", "3"}}));

  Step empty;
  Step empty_copy = empty.Clone();
  // A default Step has an If of kind kNone, and cloning keeps that rather than producing an empty
  // scalar.
  EXPECT_EQ(empty_copy.If.kind, base::yaml::Kind::kNone);
  EXPECT_TRUE(empty_copy.With.empty());
}

}  // namespace
}  // namespace jix::model
