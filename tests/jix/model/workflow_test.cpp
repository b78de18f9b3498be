/*
 * Tests reading a workflow document into Workflow, Job and Step, and the accessors that interpret
 * it later. Fields fall into two groups: some are decoded at once into strings or string maps,
 * while others stay YAML nodes with their tags and positions until an accessor such as On,
 * OnEvent, RunsOn, Needs or Environment reads them. An accessor that meets a badly shaped node
 * reports through the decode-error hook, captured here by DecodeErrors, and returns an empty or
 * absent result. ReadWorkflow, by contrast, fails the whole read on a wrong kind or a syntax
 * error, naming file, line, column and key path.
 */
#include "jix/model/workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "jix/model/decode.h"
#include "jix/model/model_test_util.h"

namespace jix::model {
namespace {

using testing::DecodeErrors;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MustRead;
using ::testing::UnorderedElementsAre;

TEST(ReadWorkflowTest, DecodesEveryField) {
  Workflow w = MustRead(R"(
name: CI
on: push
env:
  GREETING: hi
  COUNT: 3
defaults:
  run:
    shell: sh
    working-directory: app
permissions: read-all
unknown-key: [ignored]
jobs:
  build:
    name: Build it
    runs-on: ubuntu-latest
    timeout-minutes: 10
    continue-on-error: true
    outputs:
      out: ${{ steps.s.outputs.v }}
    defaults:
      run:
        shell: bash
    with:
      text: abc
      number: 5
      list: [1, two]
    steps:
      - id: s
        name: step one
        if: github.ref == 'refs/heads/main'
        run: echo hi
        working-directory: sub
        shell: python
        env:
          A: 1
        with:
          depth: 0
          flag: false
        continue-on-error: ${{ true }}
        timeout-minutes: 2.5
)");
  // Numbers are kept as their source text ("3", "10", "2.5"), and unknown top-level keys are
  // ignored without error.
  EXPECT_EQ(w.Name, "CI");
  EXPECT_EQ(w.RawOn.value, "push");
  EXPECT_EQ(w.Env, (std::map<std::string, std::string>{{"COUNT", "3"}, {"GREETING", "hi"}}));
  EXPECT_EQ(w.Defaults.Run.Shell, "sh");
  EXPECT_EQ(w.Defaults.Run.WorkingDirectory, "app");
  EXPECT_EQ(w.RawPermissions.value, "read-all");
  EXPECT_FALSE(w.RawConcurrency.has_value());
  ASSERT_EQ(w.Jobs.size(), 1u);

  const Job& job = w.Jobs.at("build");
  EXPECT_EQ(job.Name, "Build it");
  EXPECT_EQ(job.RawRunsOn.value, "ubuntu-latest");
  EXPECT_EQ(job.TimeoutMinutes, "10");
  EXPECT_EQ(job.RawContinueOnError, "true");
  EXPECT_EQ(job.Outputs.at("out"), "${{ steps.s.outputs.v }}");
  EXPECT_EQ(job.Defaults.Run.Shell, "bash");
  ASSERT_EQ(job.With.size(), 3u);
  // A job's `with` keeps YAML nodes with their tags, while a step's `with` is flattened to
  // strings.
  EXPECT_EQ(job.With.at("number").tag, "!!int");
  EXPECT_EQ(job.With.at("list").kind, base::yaml::Kind::kSequence);
  EXPECT_TRUE(job.Result.empty());

  ASSERT_EQ(job.Steps.size(), 1u);
  const Step& s = job.Steps[0];
  EXPECT_EQ(s.ID, "s");
  EXPECT_EQ(s.Name, "step one");
  EXPECT_EQ(s.If.value, "github.ref == 'refs/heads/main'");
  EXPECT_EQ(s.Run, "echo hi");
  EXPECT_EQ(s.WorkingDirectory, "sub");
  EXPECT_EQ(s.Shell, "python");
  EXPECT_EQ(s.Env.kind, base::yaml::Kind::kMapping);
  EXPECT_EQ(s.With, (std::map<std::string, std::string>{{"depth", "0"}, {"flag", "false"}}));
  EXPECT_EQ(s.RawContinueOnError, "${{ true }}");
  EXPECT_EQ(s.TimeoutMinutes, "2.5");
  EXPECT_EQ(s.Env.line, 36);  // positions survive for later messages
}

TEST(ReadWorkflowTest, NoDocumentIsEndOfInput) {
  // Empty text, a lone comment and blank lines all hold no document. Each is reported as the EOF
  // error itself, matched by identity and not by text alone.
  for (std::string_view text : {"", "# only a comment\n", "\n\n"}) {
    auto w = ReadWorkflow(text);
    ASSERT_FALSE(w.has_value()) << text;
    EXPECT_TRUE(base::Is(w.error(), ErrEOF()));
    EXPECT_EQ(w.error().message(), "EOF");
  }
  std::istringstream empty("");
  EXPECT_TRUE(base::Is(ReadWorkflow(empty).error(), ErrEOF()));
}

TEST(ReadWorkflowTest, ReadsFromStreamAndIgnoresLaterDocuments) {
  // Only the first document of a multi-document stream is read; the rest are ignored without
  // error.
  std::istringstream in("name: first\n---\nname: second\n");
  auto w = ReadWorkflow(in);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->Name, "first");
}

TEST(ReadWorkflowTest, AnchorsAliasesAndMergeKeys) {
  // `<<` copies an anchored mapping's keys, and keys written beside it override the copies: b's
  // runs-on alias and its `B: three` replace the merged values. Anchors may sit on a single list
  // element (&label) or on a scalar value (&need). The x- keys are ordinary unknown keys and are
  // ignored.
  Workflow w = MustRead(R"(
x-env: &env {A: "1", B: "2"}
x-job: &job
  runs-on: [linux, &label x64]
  env: *env
jobs:
  a:
    <<: *job
    needs: &need b
  b:
    <<: *job
    runs-on: *label
    env:
      <<: *env
      B: three
  c:
    needs: *need
)");
  Job& a = w.Jobs.at("a");
  EXPECT_THAT(a.RunsOn(), ElementsAre("linux", "x64"));
  EXPECT_THAT(a.Needs(), ElementsAre("b"));
  EXPECT_EQ(a.Environment(), (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
  Job& b = w.Jobs.at("b");
  EXPECT_THAT(b.RunsOn(), ElementsAre("x64"));
  EXPECT_EQ(b.Environment(), (std::map<std::string, std::string>{{"A", "1"}, {"B", "three"}}));
  EXPECT_THAT(w.Jobs.at("c").Needs(), ElementsAre("b"));
}

TEST(WorkflowTest, On) {
  struct Case {
    std::string yaml;
    std::vector<std::string> events;
    bool reported;
  };
  // `on` may be a string, a list or a mapping whose keys are the events; mapping order is not
  // kept, so both sides are sorted. A null `on` gives no events and no report. A list holding a
  // mapping is refused as a whole, with a report. The !!binary tag is not applied: the scalar's
  // text is the event.
  const Case cases[] = {
      {"on: push", {"push"}, false},
      {"on: [push, pull_request]", {"push", "pull_request"}, false},
      {"on: {push: {branches: [main]}, schedule: [{cron: '* * * * *'}], pull_request: }",
       {"pull_request", "push", "schedule"},
       false},
      {"name: no triggers", {}, false},
      {"on:", {}, false},
      {"on: [push, {pull_request: {}}]", {}, true},
      {"on: !!binary aGVsbG8=", {"aGVsbG8="}, false},
  };
  for (const Case& c : cases) {
    DecodeErrors errors;
    Workflow w = MustRead(c.yaml);
    std::vector<std::string> events = w.On();
    std::sort(events.begin(), events.end());
    std::vector<std::string> want = c.events;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(events, want) << c.yaml;
    EXPECT_EQ(!errors.reports().empty(), c.reported) << c.yaml;
  }
}

TEST(WorkflowTest, OnEvent) {
  Workflow w = MustRead(R"(
on:
  push:
    branches: [main]
    paths-ignore: ['docs/**']
  pull_request:
  release: published
)");
  // Event settings exist only in the mapping form of `on`. A key with no value is present as JSON
  // null, and a scalar value becomes a JSON string.
  auto push = w.OnEvent("push");
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ(*push, nlohmann::json::parse(R"({"branches":["main"],"paths-ignore":["docs/**"]})"));
  auto pr = w.OnEvent("pull_request");
  ASSERT_TRUE(pr.has_value());
  EXPECT_TRUE(pr->is_null());
  EXPECT_EQ(w.OnEvent("release"), nlohmann::json("published"));
  EXPECT_FALSE(w.OnEvent("schedule").has_value());

  // String and list forms carry no settings, so OnEvent finds nothing even for a listed event.
  EXPECT_FALSE(MustRead("on: push").OnEvent("push").has_value());
  EXPECT_FALSE(MustRead("on: [push]").OnEvent("push").has_value());
}

TEST(WorkflowTest, OnSchedule) {
  struct Case {
    std::string yaml;
    std::vector<std::string> crons;
  };
  // Only mapping entries of a `schedule` list with a string cron count. Other keys, plain text, an
  // integer cron and null are skipped. A `schedule` given as a single mapping, or named only as a
  // string, yields nothing.
  const Case cases[] = {
      {"on: {schedule: [{cron: '0 1 * * *'}, {cron: '*/5 * * * *'}]}",
       {"0 1 * * *", "*/5 * * * *"}},
      {"on: {schedule: [{cron: '0 1 * * *'}, {other: x}, plain, {cron: 5}, ~]}", {"0 1 * * *"}},
      {"on: {schedule: {cron: '0 1 * * *'}}", {}},
      {"on: schedule", {}},
      {"on: {push: }", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustRead(c.yaml).OnSchedule(), c.crons) << c.yaml;
  }
}

TEST(WorkflowTest, WorkflowDispatchConfig) {
  struct Case {
    std::string yaml;
    bool present;
    size_t inputs;
    bool reported;
  };
  // Dispatch config is present whenever workflow_dispatch is a trigger in any form, with no inputs
  // unless it is a mapping holding them. Inputs written as a list make the whole config absent and
  // are reported.
  const Case cases[] = {
      {"on: workflow_dispatch", true, 0, false},
      {"on: push", false, 0, false},
      {"on: [push, workflow_dispatch]", true, 0, false},
      {"on: [push]", false, 0, false},
      {"on: {workflow_dispatch: }", true, 0, false},
      {"on: {workflow_dispatch: {inputs: {a: {type: string}, b: {required: true}}}}", true, 2,
       false},
      {"on: {push: }", false, 0, false},
      {"on: {workflow_dispatch: {inputs: [a, b]}}", false, 0, true},
      {"name: none", false, 0, false},
  };
  for (const Case& c : cases) {
    DecodeErrors errors;
    auto config = MustRead(c.yaml).WorkflowDispatchConfig();
    EXPECT_EQ(config.has_value(), c.present) << c.yaml;
    if (config) {
      EXPECT_EQ(config->Inputs.size(), c.inputs) << c.yaml;
    }
    EXPECT_EQ(!errors.reports().empty(), c.reported) << c.yaml;
  }

  Workflow w = MustRead(R"(
on:
  workflow_dispatch:
    inputs:
      level:
        description: Log level
        required: true
        default: warning
        type: choice
        options: [info, warning]
      count:
        default: 3
)");
  auto config = w.WorkflowDispatchConfig();
  ASSERT_TRUE(config.has_value());
  const WorkflowDispatchInput& level = config->Inputs.at("level");
  EXPECT_EQ(level.Description, "Log level");
  EXPECT_TRUE(level.Required);
  EXPECT_EQ(level.Default, "warning");
  EXPECT_EQ(level.Type, "choice");
  EXPECT_THAT(level.Options, ElementsAre("info", "warning"));
  // Defaults are kept as text, and `required` is false when not written.
  EXPECT_EQ(config->Inputs.at("count").Default, "3");
  EXPECT_FALSE(config->Inputs.at("count").Required);
}

TEST(WorkflowTest, WorkflowCallConfig) {
  Workflow w = MustRead(R"(
on:
  workflow_call:
    inputs:
      version: {description: Version, required: true, type: string, default: "1.0"}
    outputs:
      digest: {description: Image digest, value: "${{ jobs.build.outputs.digest }}"}
)");
  // Unlike WorkflowDispatchConfig this returns a value, not an optional, so absence and bad shapes
  // both come back as empty inputs and outputs.
  WorkflowCall call = w.WorkflowCallConfig();
  ASSERT_EQ(call.Inputs.size(), 1u);
  EXPECT_EQ(call.Inputs.at("version").Description, "Version");
  EXPECT_TRUE(call.Inputs.at("version").Required);
  EXPECT_EQ(call.Inputs.at("version").Type, "string");
  EXPECT_EQ(call.Inputs.at("version").Default, "1.0");
  EXPECT_EQ(call.Outputs.at("digest").Value, "${{ jobs.build.outputs.digest }}");
  EXPECT_EQ(call.Outputs.at("digest").Description, "Image digest");

  // The DecodeErrors inside the loop is only there to collect any reports; this loop checks
  // results, not reports.
  for (std::string_view yaml : {"on: workflow_call", "on: [workflow_call]", "on: {push: }",
                                "on: {workflow_call: }", "on: {workflow_call: [bad]}"}) {
    DecodeErrors errors;
    WorkflowCall empty = MustRead(yaml).WorkflowCallConfig();
    EXPECT_TRUE(empty.Inputs.empty() && empty.Outputs.empty()) << yaml;
  }
}

TEST(WorkflowTest, GetJobFillsDefaultsInPlace) {
  Workflow w = MustRead(R"(
jobs:
  plain:
    runs-on: x
  named:
    name: Named job
    if: github.event_name == 'push'
  empty-if:
    if:
  quoted-empty-if:
    if: ""
)");
  // GetJob returns a pointer into Jobs and changes that entry in place. A job without `name` takes
  // its ID, and a job whose `if` is missing, null or empty gets the scalar "success()" tagged
  // !!str. An unknown ID gives nullptr.
  EXPECT_EQ(w.GetJob("missing"), nullptr);
  Job* plain = w.GetJob("plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->Name, "plain");
  EXPECT_EQ(plain->If.value, "success()");
  EXPECT_EQ(plain->If.kind, base::yaml::Kind::kScalar);
  EXPECT_EQ(&w.Jobs.at("plain"), plain);  // in place, not a copy

  Job* named = w.GetJob("named");
  EXPECT_EQ(named->Name, "Named job");
  EXPECT_EQ(named->If.value, "github.event_name == 'push'");
  EXPECT_EQ(w.GetJob("empty-if")->If.value, "success()");
  EXPECT_EQ(w.GetJob("empty-if")->If.tag, "!!str");
  EXPECT_EQ(w.GetJob("quoted-empty-if")->If.value, "success()");
  EXPECT_THAT(w.GetJobIDs(), UnorderedElementsAre("plain", "named", "empty-if", "quoted-empty-if"));
}

TEST(WorkflowTest, ValidateJobName) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The first character must be an ASCII letter or '_', and the rest ASCII letters, digits, '-' or
  // '_'. So "jöb" and the empty ID fail.
  const Case cases[] = {
      {"build", true}, {"_build-1", true},  {"B_2-x", true}, {"1build", false}, {"my job", false},
      {"-x", false},   {"job.name", false}, {"jöb", false},  {"", false},
  };
  for (const Case& c : cases) {
    Workflow w;
    w.Name = "ci.yml";
    // The extra valid job shows that a single bad ID fails the whole workflow. The message names
    // the workflow by w.Name.
    w.Jobs["ok"] = Job{};
    w.Jobs[c.id] = Job{};
    base::Error err = validateJobName(w);
    EXPECT_EQ(err.ok(), c.valid) << c.id;
    if (!c.valid) {
      EXPECT_EQ(err.message(),
                "workflow is not valid. 'ci.yml': Job name '" + c.id +
                    "' is invalid. Names must start with a letter or '_' and contain only "
                    "alphanumeric characters, '-', or '_'");
    }
  }
}

TEST(WorkflowTest, RawConcurrency) {
  // A scalar `concurrency` is kept whole as RawExpression; a mapping fills Group and
  // CancelInProgress as text. ToNode re-emits either form. CancelInProgress comes out quoted
  // because it is stored as a string, and an empty field is left out entirely.
  Workflow expr = MustRead("concurrency: ci-${{ github.ref }}");
  ASSERT_TRUE(expr.RawConcurrency.has_value());
  EXPECT_EQ(expr.RawConcurrency->RawExpression, "ci-${{ github.ref }}");
  EXPECT_TRUE(expr.RawConcurrency->Group.empty());
  EXPECT_EQ(base::yaml::Emit(expr.RawConcurrency->ToNode()), "ci-${{ github.ref }}\n");

  Workflow group = MustRead("concurrency: {group: g, cancel-in-progress: true}");
  ASSERT_TRUE(group.RawConcurrency.has_value());
  EXPECT_EQ(group.RawConcurrency->Group, "g");
  EXPECT_EQ(group.RawConcurrency->CancelInProgress, "true");
  EXPECT_TRUE(group.RawConcurrency->RawExpression.empty());
  EXPECT_EQ(base::yaml::Emit(group.RawConcurrency->ToNode()),
            "group: g\ncancel-in-progress: \"true\"\n");
  RawConcurrency only_group{.Group = "g"};
  EXPECT_EQ(base::yaml::Emit(only_group.ToNode()), "group: g\n");

  // A list is neither form and fails the whole read at the list's opening bracket, column 14.
  auto bad = ReadWorkflow("concurrency: [a]", "ci.yml");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "ci.yml: yaml: line 1: column 14: concurrency: expected a group name or a mapping, got "
            "a list");
}

// Every level of the document refuses a node of the wrong kind with its file, line, column and
// the keys that lead to it.
TEST(ReadWorkflowTest, WrongKindsAreClearErrors) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // Columns point at the offending node, such as the '[' at column 7 of "name: [a]". The key path
  // leads to it, with list indices in brackets. A duplicate key is reported at its second
  // occurrence and cites the line of the first. A merge of plain text and a non-string mapping key
  // are refused too.
  const Case cases[] = {
      {"just text", "line 1: column 1: expected a mapping, got the text \"just text\""},
      {"- a\n- b", "line 1: column 1: expected a mapping, got a list"},
      {"name: [a]", "line 1: column 7: name: expected a string, got a list"},
      {"env: [a]", "line 1: column 6: env: expected a mapping, got a list"},
      {"env:\n  A: {b: c}", "line 2: column 6: env.A: expected a string, got a mapping"},
      {"jobs: [a]", "line 1: column 7: jobs: expected a mapping, got a list"},
      {"jobs:\n  a: text", "line 2: column 6: jobs.a: expected a mapping, got the text \"text\""},
      {"jobs:\n  a:\n    steps: {run: x}",
       "line 3: column 12: jobs.a.steps: expected a list, got a mapping"},
      {"jobs:\n  a:\n    steps:\n      - run: x\n      - scalar",
       "line 5: column 9: jobs.a.steps[1]: expected a mapping, got the text \"scalar\""},
      {"jobs:\n  a:\n    steps:\n      - with: [x]",
       "line 4: column 15: jobs.a.steps[0].with: expected a mapping, got a list"},
      {"jobs:\n  a:\n    steps:\n      - run: {a: b}",
       "line 4: column 14: jobs.a.steps[0].run: expected a string, got a mapping"},
      {"jobs:\n  a:\n    services: [x]",
       "line 3: column 15: jobs.a.services: expected a mapping, got a list"},
      {"jobs:\n  a:\n    services:\n      db: postgres",
       "line 4: column 11: jobs.a.services.db: expected a mapping, got the text \"postgres\""},
      {"jobs:\n  a:\n    services:\n      db:\n        ports: 5432",
       "line 5: column 16: jobs.a.services.db.ports: expected a list, got the integer 5432"},
      {"jobs:\n  a:\n    strategy: [x]",
       "line 3: column 15: jobs.a.strategy: expected a mapping, got a list"},
      {"jobs:\n  a:\n    strategy:\n      max-parallel: [1]",
       "line 4: column 21: jobs.a.strategy.max-parallel: expected a string, got a list"},
      {"jobs:\n  a:\n    outputs: [x]",
       "line 3: column 14: jobs.a.outputs: expected a mapping, got a list"},
      {"jobs:\n  a:\n    timeout-minutes: {m: 1}",
       "line 3: column 22: jobs.a.timeout-minutes: expected a string, got a mapping"},
      {"jobs:\n  a:\n    with: [1]",
       "line 3: column 11: jobs.a.with: expected a mapping, got a list"},
      {"jobs:\n  a:\n    defaults:\n      run: x",
       "line 4: column 12: jobs.a.defaults.run: expected a mapping, got the text \"x\""},
      {"defaults: [x]", "line 1: column 11: defaults: expected a mapping, got a list"},
      {"jobs:\n  a:\n    name: x\n    name: y",
       "line 4: column 5: jobs.a: mapping key \"name\" already defined at line 3"},
      {"jobs:\n  a:\n    <<: text",
       "line 3: column 9: jobs.a: map merge requires map or sequence of maps as the value"},
      {"jobs:\n  ? [a]\n  : x", "line 2: column 5: jobs: expected a string, got a list"},
  };
  for (const Case& c : cases) {
    auto w = ReadWorkflow(c.yaml, "ci.yml");
    ASSERT_FALSE(w.has_value()) << c.yaml;
    EXPECT_THAT(w.error().message(), HasSubstr(c.error)) << c.yaml;
    EXPECT_THAT(w.error().message(), ::testing::StartsWith("ci.yml: yaml: ")) << c.yaml;
    // Wrong-kind failures are typed DecodeError and carry the file name, so callers can get the
    // position without parsing the message.
    const auto* detail = base::As<DecodeError>(w.error());
    ASSERT_NE(detail, nullptr) << c.yaml;
    EXPECT_EQ(detail->file, "ci.yml");
  }
}

TEST(ReadWorkflowTest, SyntaxErrorsNameFileLineAndColumn) {
  // Tabs in indentation, unterminated quotes and flow collections, bad indentation, an undefined
  // alias and an alias inside its own anchor all fail. They fail as SyntaxError rather than
  // DecodeError.
  const std::string cases[] = {
      "jobs:\n  a:\n    steps: [a, b\n",
      "jobs:\n  a: {b: c\n",
      "name: x\n\tjobs: y\n",
      "jobs:\n  a:\n    - b\n   c: d\n",
      "name: \"unterminated\n",
      "key: value\n  bad indent: x\n",
      "a: *undefined\n",
      "a: &x [*x]\n",
  };
  for (const std::string& yaml : cases) {
    auto w = ReadWorkflow(yaml, "ci.yml");
    ASSERT_FALSE(w.has_value()) << yaml;
    EXPECT_THAT(w.error().message(), ::testing::MatchesRegex("ci\\.yml: yaml: line [0-9]+: "
                                                             "column [0-9]+: .+"))
        << yaml;
    EXPECT_NE(base::As<base::yaml::SyntaxError>(w.error()), nullptr) << yaml;
  }
}

TEST(ReadWorkflowTest, DeeplyNestedFlowCollectionsAreRefused) {
  for (std::string_view open : {"[", "{a: "}) {
    std::string yaml = "on: ";
    // 100000 unclosed openers of either kind must fail with a position rather than exhaust the
    // stack.
    for (int i = 0; i < 100000; ++i) yaml += open;
    auto w = ReadWorkflow(yaml, "deep.yml");
    ASSERT_FALSE(w.has_value());
    EXPECT_THAT(w.error().message(), HasSubstr("deep.yml: yaml: line 1: column "));
  }
  // Within the limit the nesting is kept and read lazily by the accessors.
  std::string yaml = "jobs:\n  a:\n    env: ";
  for (int i = 0; i < 300; ++i) yaml += "[";
  for (int i = 0; i < 300; ++i) yaml += "]";
  Workflow w = MustRead(yaml);
  // 300 levels of nested lists read fine, and `env` as a list is read as an empty map, as in
  // StepTest.
  EXPECT_EQ(w.Jobs.at("a").Environment(), (std::map<std::string, std::string>{}));
}

// A generated workflow of at least `bytes` bytes with `*jobs` jobs of twenty steps each.
std::string BigWorkflow(size_t bytes, int* jobs) {
  std::string yaml = "name: big\non: push\njobs:\n";
  *jobs = 0;
  // Whole jobs are appended until the size reaches `bytes`, so the text can exceed it by up to one
  // job. Jobs are named job0, job1 and so on, and *jobs ends as their count.
  while (yaml.size() < bytes) {
    yaml += "  job" + std::to_string((*jobs)++) + ":\n    runs-on: ubuntu-latest\n    steps:\n";
    for (int s = 0; s < 20; ++s) {
      yaml += "      - name: step " + std::to_string(s) + "\n        run: echo " +
              std::string(40, 'x') + "\n";
    }
  }
  return yaml;
}

TEST(ReadWorkflowTest, TenMegabyteDocument) {
  int jobs = 0;
  // 10u << 20 is 10 MiB, read in one call; this checks that size alone does not fail the read.
  std::string yaml = BigWorkflow(10u << 20, &jobs);
  auto w = ReadWorkflow(yaml, "big.yml");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->Jobs.size(), static_cast<size_t>(jobs));
  EXPECT_EQ(w->Jobs.at("job0").Steps.size(), 20u);
}

TEST(ReadWorkflowTest, ErrorsDeepInsideLargeDocuments) {
  int jobs = 0;
  std::string yaml = BigWorkflow(1u << 20, &jobs);
  // The text ends in a newline, so this count is the number of lines. The appended "  broken:" is
  // line lines + 1 and "    steps: text" line lines + 2. Eleven characters precede "text", so its
  // column is 12.
  size_t lines = std::count(yaml.begin(), yaml.end(), '\n');
  auto syntax = ReadWorkflow(yaml + "  broken: [\n", "big.yml");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_THAT(syntax.error().message(), HasSubstr("big.yml: yaml: line "));
  auto kind = ReadWorkflow(yaml + "  broken:\n    steps: text\n", "big.yml");
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().message(),
            "big.yml: yaml: line " + std::to_string(lines + 2) +
                ": column 12: jobs.broken.steps: expected a list, got the text \"text\"");
  // 65536 unclosed '{' in a row must fail cleanly rather than succeed or crash.
  EXPECT_FALSE(ReadWorkflow(std::string(1u << 16, '{'), "garbage.yml").has_value());
}

}  // namespace
}  // namespace jix::model
