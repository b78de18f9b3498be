#include "jix/model/action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace jix::model {
namespace {

using ::testing::ElementsAre;

TEST(ActionRunsUsingTest, Parse) {
  struct Case {
    std::string text;
    std::string value;  // "" when refused
    bool node, docker, composite;
  };
  const Case cases[] = {
      {"node12", "node12", true, false, false}, {"Node16", "node16", true, false, false},
      {"NODE20", "node20", true, false, false}, {"node24", "node24", true, false, false},
      {"docker", "docker", false, true, false}, {"Composite", "composite", false, false, true},
      {"go", "go", false, false, false},        {"node18", "", false, false, false},
      {"node", "", false, false, false},        {"bash", "", false, false, false},
  };
  for (const Case& c : cases) {
    auto u = ActionRunsUsing::Parse(c.text);
    if (c.value.empty()) {
      ASSERT_FALSE(u.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(u.has_value()) << c.text;
    EXPECT_EQ(u->String(), c.value);
    EXPECT_EQ(u->IsNode(), c.node) << c.text;
    EXPECT_EQ(u->IsDocker(), c.docker) << c.text;
    EXPECT_EQ(u->IsComposite(), c.composite) << c.text;
  }
  EXPECT_THAT(ActionRunsUsingValues(),
              ElementsAre("composite", "docker", "node12", "node16", "node20", "node24", "go"));
}

TEST(ReadActionTest, NodeAction) {
  auto a = ReadAction(R"(
name: Hello
author: Someone
description: Says hello
inputs:
  who:
    description: Whom to greet
    required: true
    default: ${{ github.actor }}
  times:
    default: 3
outputs:
  time:
    description: When
runs:
  using: Node16
  main: dist/index.js
  pre: dist/pre.js
  post: dist/post.js
  post-if: failure()
branding:
  icon: award
  color: green
)");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->Name, "Hello");
  EXPECT_EQ(a->Author, "Someone");
  EXPECT_EQ(a->Description, "Says hello");
  EXPECT_TRUE(a->Inputs.at("who").Required);
  EXPECT_EQ(a->Inputs.at("who").Default, "${{ github.actor }}");
  EXPECT_EQ(a->Inputs.at("times").Default, "3");
  EXPECT_FALSE(a->Inputs.at("times").Required);
  EXPECT_EQ(a->Outputs.at("time").Description, "When");
  EXPECT_EQ(a->Runs.Using, "node16");
  EXPECT_TRUE(a->Runs.Using.IsNode());
  EXPECT_EQ(a->Runs.Main, "dist/index.js");
  EXPECT_EQ(a->Runs.Pre, "dist/pre.js");
  EXPECT_EQ(a->Runs.PreIf, "always()");
  EXPECT_EQ(a->Runs.Post, "dist/post.js");
  EXPECT_EQ(a->Runs.PostIf, "failure()");
  EXPECT_EQ(a->Branding.Icon, "award");
  EXPECT_EQ(a->Branding.Color, "green");
}

TEST(ReadActionTest, DockerAndGoActions) {
  auto docker = ReadAction(R"(
runs:
  using: docker
  image: docker://alpine:3.20
  entrypoint: /entry.sh
  args: [--flag, "${{ inputs.x }}", 3]
  env:
    MODE: fast
    LEVEL: 2
)");
  ASSERT_TRUE(docker.has_value()) << docker.error().message();
  EXPECT_TRUE(docker->Runs.Using.IsDocker());
  EXPECT_EQ(docker->Runs.Image, "docker://alpine:3.20");
  EXPECT_EQ(docker->Runs.Entrypoint, "/entry.sh");
  EXPECT_THAT(docker->Runs.Args, ElementsAre("--flag", "${{ inputs.x }}", "3"));
  EXPECT_EQ(docker->Runs.Env,
            (std::map<std::string, std::string>{{"LEVEL", "2"}, {"MODE", "fast"}}));
  EXPECT_EQ(docker->Runs.PreIf, "always()");
  EXPECT_EQ(docker->Runs.PostIf, "always()");

  std::istringstream in("runs: {using: go, main: main.go}\n");
  auto go = ReadAction(in);
  ASSERT_TRUE(go.has_value());
  EXPECT_EQ(go->Runs.Using, "go");
  EXPECT_FALSE(go->Runs.Using.IsNode() || go->Runs.Using.IsDocker() ||
               go->Runs.Using.IsComposite());
  EXPECT_EQ(go->Runs.Main, "main.go");
}

TEST(ReadActionTest, CompositeStepsAreFullSteps) {
  auto a = ReadAction(R"(
runs:
  using: composite
  steps:
    - id: one
      if: ${{ inputs.enabled }}
      name: First
      run: echo one
      shell: bash
      working-directory: sub
      env: {A: "1"}
      continue-on-error: true
      timeout-minutes: 5
    - uses: actions/cache@v4
      with: {path: ~/.cache, key: k}
)");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_EQ(a->Runs.Steps.size(), 2u);
  const Step& one = a->Runs.Steps[0];
  EXPECT_EQ(one.ID, "one");
  EXPECT_EQ(one.If.value, "${{ inputs.enabled }}");
  EXPECT_EQ(one.Name, "First");
  EXPECT_EQ(one.Run, "echo one");
  EXPECT_EQ(one.Shell, "bash");
  EXPECT_EQ(one.WorkingDirectory, "sub");
  EXPECT_EQ(one.Environment(), (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(one.RawContinueOnError, "true");
  EXPECT_EQ(one.TimeoutMinutes, "5");
  EXPECT_EQ(one.Type(), StepTypeRun);
  const Step& two = a->Runs.Steps[1];
  EXPECT_EQ(two.Uses, "actions/cache@v4");
  EXPECT_EQ(two.With.at("path"), "~/.cache");
  EXPECT_EQ(two.Type(), StepTypeUsesActionRemote);
}

TEST(ReadActionTest, Failures) {
  auto bad_using = ReadAction("runs:\n  using: node18\n", "action.yml");
  ASSERT_FALSE(bad_using.has_value());
  EXPECT_EQ(bad_using.error().message(),
            "The runs.using key in action.yml must be one of: [composite docker node12 node16 "
            "node20 node24 go], got node18");
  EXPECT_EQ(ReadAction("runs: {using: Bash}").error().message(),
            "The runs.using key in action.yml must be one of: [composite docker node12 node16 "
            "node20 node24 go], got bash");

  auto missing = ReadAction("name: no runs.using\nruns:\n  main: x.js\n");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->Runs.Using.empty());

  EXPECT_TRUE(base::Is(ReadAction("# nothing\n").error(), ErrEOF()));

  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"inputs: [a]", "action.yml: yaml: line 1: column 9: inputs: expected a mapping, got a list"},
      {"inputs:\n  a:\n    required: maybe",
       "action.yml: yaml: line 3: column 15: inputs.a.required: expected true or false, got the "
       "text \"maybe\""},
      {"runs:\n  using: [docker]",
       "action.yml: yaml: line 2: column 10: runs.using: expected a string, got a list"},
      {"runs:\n  args: {a: b}",
       "action.yml: yaml: line 2: column 9: runs.args: expected a list, got a mapping"},
      {"runs:\n  steps:\n    - run: [x]",
       "action.yml: yaml: line 3: column 12: runs.steps[0].run: expected a string, got a list"},
      {"runs: x",
       "action.yml: yaml: line 1: column 7: runs: expected a mapping, got the text \"x\""},
      {"name: [", "action.yml: yaml: line 1: column "},
  };
  for (const Case& c : cases) {
    auto a = ReadAction(c.yaml, "action.yml");
    ASSERT_FALSE(a.has_value()) << c.yaml;
    EXPECT_THAT(a.error().message(), ::testing::StartsWith(c.error)) << c.yaml;
  }
}

}  // namespace
}  // namespace jix::model
