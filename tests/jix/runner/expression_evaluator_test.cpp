/*
 * Tests the expression evaluator at three levels: rewriting of ${{ }} text into format() calls,
 * interpolation and conditions on an evaluator built from a hand-made environment, and the
 * contexts a RunContext assembles for jobs, steps, dispatch inputs and called workflows.
 * BareEvaluator feeds fixed data straight to NewExpressionEvaluatorFor, while MakeRun parses a
 * workflow and lets RunContext::NewExpressionEvaluator or NewStepExpressionEvaluator build the
 * environment. Several tests change run-context maps after an evaluator exists and expect the new
 * values, because those maps are read at evaluation time rather than copied. A host-side hashFiles
 * test closes the file and recomputes the expected digest locally.
 */
#include "jix/runner/expression_evaluator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/yaml.h"
#include "base/yaml_json.h"
#include "jix/common/context_values.h"
#include "jix/container/host_environment.h"
#include "jix/exprparser/value.h"
#include "jix/model/workflow.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step.h"
#include "support/temp_dir.h"

namespace jix::runner {
namespace {

using exprparser::DefaultStatusCheck;
using exprparser::DefaultStatusCheckAlways;
using exprparser::DefaultStatusCheckFailure;
using exprparser::DefaultStatusCheckNone;
using exprparser::DefaultStatusCheckSuccess;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Captures what is logged through the context's logger, debug level and above.
struct LogCapture {
  std::shared_ptr<base::log::StringWriter> out = std::make_shared<base::log::StringWriter>();
  base::Context ctx;
  LogCapture() {
    auto logger = base::log::Logger::New();
    logger->SetOutput(out);
    // Debug level keeps the evaluating and evaluated-to lines that the masking test reads.
    logger->SetLevel(base::log::Level::kDebug);
    ctx = common::WithLogger(base::Background(), base::log::Entry(logger));
  }
  std::string Text() const { return out->Contents(); }
};

// On a parse failure the test is marked failed and an empty workflow comes back, so the caller can
// go on.
std::shared_ptr<model::Workflow> Parse(const std::string& yaml) {
  auto wf = model::ReadWorkflow(yaml, "test.yml");
  EXPECT_TRUE(wf.has_value()) << (wf ? "" : wf.error().message());
  return std::make_shared<model::Workflow>(wf ? std::move(*wf) : model::Workflow{});
}

const char kOneJob[] = R"(
on: push
jobs:
  j:
    runs-on: ubuntu-latest
    steps: [{run: "true"}]
)";

// An evaluator over a hand-made environment: github.actor "alice", github.ref main, env A=1,
// a job whose status is `status`, and step results `build` with output `out`.
struct BareEvaluator {
  std::shared_ptr<model::Workflow> workflow = Parse(kOneJob);
  ExpressionEvaluatorPtr ee;
  // status becomes job.status, which success(), failure() and the default status checks judge;
  // context is handed to the evaluator's Config as it is.
  explicit BareEvaluator(std::string status = "success", std::string context = "step") {
    exprparser::EvaluationEnvironment env;
    auto github = std::make_shared<model::GithubContext>();
    github->Actor = "alice";
    github->Ref = "refs/heads/main";
    github->Event = {{"n", 5}};
    env.Github = github;
    env.Env = std::make_shared<exprparser::TextMap>(exprparser::TextMap{{"A", "1"}});
    auto job = std::make_shared<model::JobContext>();
    job->Status = std::move(status);
    env.Job = job;
    auto steps = std::make_shared<std::map<std::string, model::StepResult>>();
    (*steps)["build"].Outputs["out"] = "::add-mask::hunter2";
    env.Steps = steps;
    ee = NewExpressionEvaluatorFor(
        std::move(env),
        exprparser::Config{
            .Run = model::Run{workflow, "j"}, .WorkingDir = "/w", .Context = std::move(context)});
  }
};

// force decides whether a text that is one whole expression is still wrapped in format(). Braces
// in literal text are doubled, single quotes in literal text are doubled, and }} inside a quoted
// string does not close the expression. Example: Hello ${{ github.actor }}! becomes format('Hello
// {0}!', github.actor). A text with no closing marker at all is returned unchanged, while a stray
// }} before ${{ is an error.
TEST(RewriteSubExpression, Table) {
  struct Case {
    std::string in;
    bool force;
    std::string want;  // or the error text when `error`
    bool error = false;
  } cases[] = {
      {"no markers", true, "no markers"},
      {"${{ 1", true, "${{ 1"},  // no closing marker anywhere: left alone
      {"1 }}", true, "1 }}"},
      {"${{ github.actor }}", false, "${{ github.actor }}"},
      {"${{ github.actor }}", true, "format('{0}', github.actor)"},
      {"Hello ${{ github.actor }}!", false, "format('Hello {0}!', github.actor)"},
      {"a {b} ${{ 1 }}", false, "format('a {{b}} {0}', 1)"},
      {"${{ 'a}}b' }}", true, "format('{0}', 'a}}b')"},
      {"it's ${{ 'x''}}y' }}", false, "format('it''s {0}', 'x''}}y')"},
      {"${{a}}${{ b\n}}", false, "format('{0}{1}', a, b)"},
      {" ${{ x }}", false, "format(' {0}', x)"},
      {"${{ 'abc }}", false, "unclosed string.", true},
      {"}} ${{ 1", false, "unclosed expression.", true},
      {"${{ 1 }} ${{ 2", false, "unclosed expression.", true},
  };
  for (const Case& c : cases) {
    auto got = rewriteSubExpression(base::Background(), c.in, c.force);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.want) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// Interpolate answers an empty text on failure and logs an error, while InterpolateChecked returns
// the error; null interpolates as empty, an object as Object, and a missing property as empty.
TEST(Interpolate, TextsAndFailures) {
  BareEvaluator b;
  struct Case {
    std::string in;
    std::string want;        // Interpolate's answer
    std::string error = {};  // InterpolateChecked's error, when it fails
  } cases[] = {
      {"plain text {0}", "plain text {0}"},
      {"${{ 1 }}", "1"},
      {"${{ 1.0 }}/${{ true }}/${{ null }}", "1/true/"},
      {"Hi ${{ github.actor }}, A=${{ env.A }} {x}", "Hi alice, A=1 {x}"},
      {"${{ github.event.x }}", ""},
      {"${{ github.event }}", "Object"},
      {"n=${{ github.event.n }}", "n=5"},
      {"rm -rf ${{ foo() }}/build", "", "TODO: 'foo' not implemented"},
      {"rm -rf ${{ env. }}/build", "", "Failed to parse"},
      {"echo ${{ 'open }}", "", "unclosed string."},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(b.ee->Interpolate(log.ctx, c.in), c.want) << c.in;
    auto checked = b.ee->InterpolateChecked(log.ctx, c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(checked.has_value()) << c.in << ": " << checked.error().message();
      EXPECT_EQ(*checked, c.want);
      EXPECT_THAT(log.Text(), Not(HasSubstr("Unable to interpolate")));
    } else {
      ASSERT_FALSE(checked.has_value()) << c.in << " gave " << *checked;
      EXPECT_THAT(checked.error().message(), HasSubstr(c.error)) << c.in;
      EXPECT_THAT(log.Text(), HasSubstr("level=error msg=\"Unable to interpolate expression"));
    }
  }
  // The checked form names the part that fails.
  auto checked = b.ee->InterpolateChecked(base::Background(),
                                          "echo ${{ env.A }}\nrm -rf ${{ nope( 1 ) }}/build\n");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(),
            "cannot evaluate '${{ nope( 1 ) }}': TODO: 'nope' not implemented");
  // The logged form names the rewritten expression.
  LogCapture log;
  b.ee->Interpolate(log.ctx, "x ${{ foo() }}");
  EXPECT_THAT(log.Text(), HasSubstr("Unable to interpolate expression 'format('x {0}', foo())': "
                                    "TODO: 'foo' not implemented"));
}

// vars is borrowed, so a change to it shows up through the reused compiled text. After 1200 other
// texts have passed through, the first text must still be right.
TEST(Interpolate, RepeatedTextsStayCorrectAsDataChanges) {
  exprparser::EvaluationEnvironment env;
  exprparser::TextMap vars{{"V", "one"}};
  env.Vars = exprparser::Borrow(vars);
  auto ee = NewExpressionEvaluatorFor(env, {});
  const std::string text = "v=${{ vars.V }}";
  EXPECT_EQ(ee->Interpolate(base::Background(), text), "v=one");
  vars["V"] = "two";  // the compiled form is reused; the data is read anew
  EXPECT_EQ(ee->Interpolate(base::Background(), text), "v=two");
  for (int i = 0; i < 1200; ++i) {  // more texts than the evaluator keeps compiled
    EXPECT_EQ(ee->Interpolate(base::Background(), "${{ " + std::to_string(i) + " }}"),
              std::to_string(i));
  }
  EXPECT_EQ(ee->Interpolate(base::Background(), text), "v=two");
}

// The logged value keeps the ::add-mask:: prefix but stars out what follows, so the value never
// reaches the log.
TEST(EvaluateDebugLog, HidesAddMaskValues) {
  BareEvaluator b;
  LogCapture log;
  auto v = b.ee->evaluate(log.ctx, "steps.build.outputs.out", DefaultStatusCheckNone);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->string_value(), "::add-mask::hunter2");
  EXPECT_THAT(log.Text(), HasSubstr("evaluating expression 'steps.build.outputs.out'"));
  EXPECT_THAT(log.Text(), HasSubstr("evaluated to '::add-mask::***)'"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("hunter2")));
}

// Each case gets a fresh evaluator with its own job status. A default status check is added unless
// the expression calls a status function itself: with DefaultStatusCheckSuccess, a true comparison
// under a failed job gives false, while failure() gives true. A text with words around ${{ }} is a
// non-empty string and so true.
TEST(EvalBool, ConditionsAndStatusChecks) {
  struct Case {
    std::string job_status;
    std::string expr;
    DefaultStatusCheck check;
    bool want;
  } cases[] = {
      {"success", "${{ false }}", DefaultStatusCheckNone, false},
      {"success", "${{ 0 }}", DefaultStatusCheckNone, false},
      {"success", "x ${{ false }}", DefaultStatusCheckNone, true},  // a non-empty text
      {"success", "${{ github.ref == 'refs/heads/main' }}", DefaultStatusCheckSuccess, true},
      {"failure", "${{ github.ref == 'refs/heads/main' }}", DefaultStatusCheckSuccess, false},
      {"failure", "github.ref == 'refs/heads/main'", DefaultStatusCheckAlways, true},
      {"failure", "", DefaultStatusCheckSuccess, false},
      {"failure", "${{ failure() }}", DefaultStatusCheckSuccess, true},
      // An empty condition means success() under every status check.
      {"failure", "", DefaultStatusCheckFailure, false},
      {"success", "", DefaultStatusCheckFailure, true},
      {"cancelled", "cancelled()", DefaultStatusCheckSuccess, true},
      {"success", "steps.build.outputs", DefaultStatusCheckNone, true},
      {"success", "steps.build", DefaultStatusCheckNone, false},  // a record is falsy
  };
  for (const Case& c : cases) {
    BareEvaluator b(c.job_status);
    auto got = EvalBool(base::Background(), *b.ee, c.expr, c.check);
    ASSERT_TRUE(got.has_value()) << c.expr << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.expr << " with job " << c.job_status;
  }
  BareEvaluator b;
  // Rewriting errors and unknown functions come back as errors, not as false.
  auto unclosed = EvalBool(base::Background(), *b.ee, "${{ 'x }}", DefaultStatusCheckSuccess);
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(unclosed.error().message(), "unclosed string.");
  auto bad = EvalBool(base::Background(), *b.ee, "${{ nope() }}", DefaultStatusCheckSuccess);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "TODO: 'nope' not implemented");
}

// A parse failure is reported and yields an empty node.
base::yaml::Node Yaml(const std::string& text) {
  auto doc = base::yaml::Parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc && doc->Content() ? *doc->Content() : base::yaml::Node{};
}

// A scalar that is one whole expression takes the value's type, even when quoted, while partial
// text stays a string. A sequence element that yields an array is spliced into its parent, so
// [1,2] adds two elements and [] removes one. A ${{ insert }} key merges a mapping into its
// parent. Numbers from fromJSON come back as floats, such as 2.0, while integer literals stay
// integers.
TEST(EvaluateYamlNode, ValuesInPlace) {
  BareEvaluator b;
  struct Case {
    std::string yaml;
    std::string want_json;  // the evaluated node as JSON (types follow the tags)
  } cases[] = {
      {"plain", R"("plain")"},
      {"'${{ 1 }}'", "1"},
      {"v${{ 1 }}", R"("v1")"},
      {"${{ true }}", "true"},
      {"${{ null }}", "null"},
      {"${{ 1.5 }}", "1.5"},
      {"${{ github.actor }}", R"("alice")"},
      {"${{ 'true' }}", R"("true")"},
      {R"(${{ fromJSON('{"b":1,"a":[2]}') }})", R"({"a":[2.0],"b":1.0})"},
      {R"([a, "${{ fromJSON('[1,2]') }}", b])", R"(["a",1.0,2.0,"b"])"},
      {R"([[x], "${{ github.actor }}"])", R"([["x"],"alice"])"},
      {R"(["${{ fromJSON('[]') }}", a])", R"(["a"])"},
      {R"({k: "${{ env.A }}", "${{ 'key' }}": v, n: [1, "${{ 2 }}"]})",
       R"({"k":"1","key":"v","n":[1,2]})"},
      {R"({x: 1, "${{ insert }}": "${{ fromJSON('{\"y\":2}') }}", z: 3})",
       R"({"x":1,"y":2.0,"z":3})"},
      {R"({x: 1, "${{insert}}": {y: "${{ env.A }}"}})", R"({"x":1,"y":"1"})"},
  };
  for (const Case& c : cases) {
    base::yaml::Node node = Yaml(c.yaml);
    base::Error err = b.ee->EvaluateYamlNode(base::Background(), node);
    ASSERT_FALSE(err) << c.yaml << ": " << err.message();
    EXPECT_EQ(base::yaml::ToJson(node), json::parse(c.want_json)) << c.yaml;
  }
  // The key order of an evaluated object is ascending, and an integer stays an integer.
  base::yaml::Node obj = Yaml(R"(${{ fromJSON('{"b":1,"a":2}') }})");
  ASSERT_FALSE(b.ee->EvaluateYamlNode(base::Background(), obj));
  ASSERT_EQ(obj.kind, base::yaml::Kind::kMapping);
  EXPECT_EQ(obj.children[0].value, "a");
  base::yaml::Node one = Yaml("${{ 1 }}");
  ASSERT_FALSE(b.ee->EvaluateYamlNode(base::Background(), one));
  EXPECT_EQ(one.EffectiveTag(), base::yaml::kIntTag);
  EXPECT_EQ(one.value, "1");
}

// On any failure, including one deep in a nested mapping, the node must keep its earlier content.
TEST(EvaluateYamlNode, ErrorsLeaveTheNodeAsItWas) {
  BareEvaluator b;
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {R"({x: 1, "${{ insert }}": "scalar"})",
       "failed to insert node scalar into mapping {x: 1, \"${{ insert }}\": scalar} unexpected "
       "type scalar expected MappingNode"},
      {R"({x: 1, "${{ insert }}": [1]})", "unexpected type sequence expected MappingNode"},
      {R"([a, "${{ nope() }}"])", "TODO: 'nope' not implemented"},
      {R"({a: {b: "${{ 'x }}"}})", "unclosed string."},
  };
  for (const Case& c : cases) {
    base::yaml::Node node = Yaml(c.yaml);
    const base::yaml::Node before = node;
    base::Error err = b.ee->EvaluateYamlNode(base::Background(), node);
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_THAT(err.message(), HasSubstr(c.error)) << c.yaml;
    EXPECT_TRUE(base::yaml::SameContent(node, before)) << c.yaml;
  }
}

// A step of our own, enough for step-level evaluators.
class TestStep : public step {
 public:
  // A step just rich enough for NewStepExpressionEvaluator: it shares its env map by reference,
  // marks its github context with Action my-step, and does nothing when run.
  TestStep(RunContext* rc, std::map<std::string, std::string> env)
      : rc_(rc), env_(std::move(env)) {}
  std::map<std::string, std::string>& getEnv() override { return env_; }
  model::GithubContext getGithubContext(const base::Context& ctx) override {
    model::GithubContext gh = rc_->getGithubContext(ctx);
    gh.Action = "my-step";
    return gh;
  }
  std::string getIfExpression(const base::Context&, stepStage) override { return ""; }
  RunContext* getRunContext() override { return rc_; }
  model::Step* getStepModel() override { return &model_; }
  common::Executor main() override { return {}; }
  common::Executor post() override { return {}; }
  common::Executor pre() override { return {}; }

 private:
  RunContext* rc_;
  std::map<std::string, std::string> env_;
  model::Step model_;
};

// Fills in a workdir that does not exist and a push event only when the config leaves them empty,
// and makes the job-level evaluator last.
std::unique_ptr<RunContext> MakeRun(const std::string& yaml, const std::string& job,
                                    std::shared_ptr<Config> config = nullptr) {
  auto rc = std::make_unique<RunContext>();
  if (!config) config = std::make_shared<Config>();
  if (config->Workdir.empty()) config->Workdir = "/nonexistent-workdir";
  if (config->EventName.empty()) config->EventName = "push";
  rc->Config = config;
  rc->Run = model::Run{Parse(yaml), job};
  rc->JobName = rc->Name = job;
  rc->ExprEval = rc->NewExpressionEvaluator(base::Background());
  return rc;
}

// Returns JSON null after reporting a failed evaluation, so the test continues.
json Eval(ExpressionEvaluator& ee, const std::string& expr) {
  auto v = ee.evaluate(base::Background(), expr, DefaultStatusCheckNone);
  EXPECT_TRUE(v.has_value()) << expr << ": " << v.error().message();
  return v ? exprparser::ToJson(*v) : json();
}

// Returns the literal no error when the evaluation succeeds.
std::string EvalError(ExpressionEvaluator& ee, const std::string& expr) {
  auto v = ee.evaluate(base::Background(), expr, DefaultStatusCheckNone);
  return v ? "no error" : v.error().message();
}

// Job b needs a and has a two-entry matrix, so the needs, strategy and matrix contexts all have
// something to show.
const char kNeedsWorkflow[] = R"(
on: push
env: {W: wf}
jobs:
  a:
    runs-on: ubuntu-latest
    steps: [{run: "true"}]
  b:
    runs-on: ubuntu-latest
    needs: a
    strategy:
      fail-fast: false
      max-parallel: 2
      matrix: {os: [x, y]}
    steps: [{run: "true"}]
)";

// Job a is marked failed but continue-on-error, so needs.a.result reads success and success()
// holds. runner.os is null since no job environment exists yet, and hashFiles over the missing
// workdir gives an empty text.
TEST(RunContextEvaluators, JobAndStepContexts) {
  auto config = std::make_shared<Config>();
  config->Vars = {{"V", "var"}};
  config->Secrets = {{"S", "sec"}};
  auto rc = MakeRun(kNeedsWorkflow, "b", config);
  model::Job* a = rc->Run.Workflow->GetJob("a");
  a->Outputs = {{"x", "from-a"}};
  a->Result = "failure";
  a->ContinueOnError = true;
  ASSERT_TRUE(rc->Run.Job()->GetMatrixes().has_value());
  rc->Matrix = {{"os", "x"}};

  auto job_ee = rc->NewExpressionEvaluator(base::Background());
  EXPECT_EQ(Eval(*job_ee, "needs.a.outputs.x"), "from-a");
  EXPECT_EQ(Eval(*job_ee, "needs.a.result"), "success");  // continue-on-error forgives
  EXPECT_EQ(Eval(*job_ee, "strategy"), (json{{"fail-fast", false}, {"max-parallel", 2}}));
  EXPECT_EQ(Eval(*job_ee, "matrix.os"), "x");
  EXPECT_EQ(Eval(*job_ee, "vars.V"), "var");
  EXPECT_EQ(Eval(*job_ee, "secrets.S"), "sec");
  EXPECT_EQ(Eval(*job_ee, "env.W"), "wf");
  EXPECT_EQ(Eval(*job_ee, "env.JIX"), "true");
  EXPECT_EQ(Eval(*job_ee, "jobs"), json::object());
  EXPECT_EQ(Eval(*job_ee, "job.status"), "success");
  EXPECT_EQ(Eval(*job_ee, "runner.os"), json());  // no job environment yet
  EXPECT_EQ(Eval(*job_ee, "hashFiles('**/x')"), "");
  EXPECT_EQ(EvalError(*job_ee, "hashFiles('--bad', 'x')"),
            "Invalid glob option --bad, available option: '--follow-symbolic-links'");
  EXPECT_EQ(Eval(*job_ee, "success()"), true);  // judged by the needed job

  // Maps shared with the run context are read as they are now.
  rc->StepResults["s1"].Outputs["o"] = "later";
  rc->Matrix["os"] = "y";
  EXPECT_EQ(Eval(*job_ee, "steps.s1.outputs.o"), "later");
  EXPECT_EQ(Eval(*job_ee, "matrix.os"), "y");

  // INPUT_ variables become inputs with the prefix removed and the name lower-cased, so
  // INPUT_Mixed_Case becomes mixed_case; the jobs context is refused at step level.
  TestStep s(rc.get(), {{"INPUT_NAME", "in"}, {"INPUT_Mixed_Case", "m"}, {"E", "step"}});
  auto step_ee = rc->NewStepExpressionEvaluator(base::Background(), &s);
  EXPECT_EQ(EvalError(*step_ee, "jobs"), "Unavailable context: jobs");
  EXPECT_EQ(Eval(*step_ee, "inputs"), (json{{"name", "in"}, {"mixed_case", "m"}}));
  EXPECT_EQ(Eval(*step_ee, "env.E"), "step");
  EXPECT_EQ(Eval(*step_ee, "github.action"), "my-step");
  s.getEnv()["E"] = "changed";  // the step's map is shared
  EXPECT_EQ(Eval(*step_ee, "env.E"), "changed");
  EXPECT_EQ(Eval(*step_ee, "success()"), true);  // step level: the job's status

  // The job status follows failed steps, a failed job and cancellation.
  rc->StepResults["s1"].Conclusion = model::StepStatusFailure;
  EXPECT_EQ(Eval(*rc->NewStepExpressionEvaluator(base::Background(), &s), "job.status"), "failure");
  EXPECT_EQ(Eval(*rc->NewStepExpressionEvaluator(base::Background(), &s), "failure()"), true);
  rc->StepResults["s1"].Conclusion = model::StepStatusSuccess;
  rc->jobFailed = true;
  EXPECT_EQ(Eval(*rc->NewExpressionEvaluator(base::Background()), "job.status"), "failure");
  rc->jobCancelled = true;
  EXPECT_EQ(Eval(*rc->NewExpressionEvaluator(base::Background()), "job.status"), "cancelled");
}

// Boolean inputs from the event are converted: the text true gives true and yes gives false, while
// a real true stays true. An event value such as s wins over the INPUT_S variable, an input only
// in the environment is added as only, and defaults fill the rest.
TEST(RunContextEvaluators, DispatchInputs) {
  auto preset = std::make_shared<model::GithubContext>();
  preset->EventName = "workflow_dispatch";
  preset->Event = {
      {"inputs", {{"flag", "true"}, {"other", "yes"}, {"typed", true}, {"s", "given"}}}};
  auto config = std::make_shared<Config>();
  config->PresetGitHubContext = preset;
  config->EventName = "workflow_dispatch";
  config->Env = {{"INPUT_S", "from-env"}, {"INPUT_ONLY", "env"}};
  auto rc = MakeRun(R"(
on:
  workflow_dispatch:
    inputs:
      flag: {type: boolean}
      other: {type: boolean}
      typed: {type: boolean}
      off: {type: boolean, default: "false"}
      s: {type: string}
      d: {default: dflt}
jobs:
  j:
    runs-on: ubuntu-latest
    steps: [{run: "true"}]
)",
                    "j", config);
  auto ee = rc->NewExpressionEvaluator(base::Background());
  EXPECT_EQ(Eval(*ee, "inputs"), (json{{"flag", true},
                                       {"other", false},
                                       {"typed", true},
                                       {"off", false},
                                       {"s", "given"},
                                       {"d", "dflt"},
                                       {"only", "env"}}));
  EXPECT_EQ(Eval(*ee, "inputs.flag == true"), true);
}

const char kCallerWorkflow[] = R"(
on: push
jobs:
  call:
    uses: ./.github/workflows/called.yml
    with:
      a: "x-${{ github.event_name }}"
      n: 3
      list: [1, 2]
    secrets:
      s: "${{ secrets.TOP }}-given"
  inherit:
    uses: ./.github/workflows/called.yml
    secrets: inherit
  none:
    uses: ./.github/workflows/called.yml
)";

const char kCalledWorkflow[] = R"(
on:
  workflow_call:
    inputs:
      a: {type: string}
      n: {type: number}
      list: {type: string}
      d: {type: string, default: "d-${{ github.event_name }}"}
jobs:
  inner:
    runs-on: ubuntu-latest
    steps: [{run: "true"}]
  other:
    runs-on: ubuntu-latest
    steps: [{run: "true"}]
)";

// The called run's secrets come from the calling job. Explicit secrets are evaluated in the
// caller, inherit passes the caller's raw values, and none gives an empty map, while the called
// config's own secret is never seen. Values passed with with keep their types, and the default d
// is evaluated with the called run's event.
TEST(RunContextEvaluators, CalledWorkflowInputsSecretsAndJobs) {
  auto caller_config = std::make_shared<Config>();
  caller_config->Secrets = {{"TOP", "t"}, {"RAW", "${{ github.actor }}"}};
  struct Case {
    std::string calling_job;
    json want_secrets;
  } cases[] = {
      {"call", {{"s", "t-given"}}},
      // Inherited secrets are the caller's values, not evaluated.
      {"inherit", {{"TOP", "t"}, {"RAW", "${{ github.actor }}"}}},
      {"none", json::object()},
  };
  for (const Case& c : cases) {
    auto caller_rc = MakeRun(kCallerWorkflow, c.calling_job, caller_config);
    auto called_config = std::make_shared<Config>();
    called_config->Secrets = {{"NOT", "visible"}};
    auto rc = std::make_unique<RunContext>();
    rc->Config = called_config;
    called_config->EventName = "push";
    called_config->Workdir = "/nonexistent-workdir";
    rc->Run = model::Run{Parse(kCalledWorkflow), "inner"};
    rc->caller = std::make_shared<jix::runner::caller>();
    rc->caller->runContext = caller_rc.get();
    rc->ExprEval = rc->NewExpressionEvaluator(base::Background());

    auto ee = rc->NewExpressionEvaluator(base::Background());
    EXPECT_EQ(Eval(*ee, "secrets"), c.want_secrets) << c.calling_job;
    if (c.calling_job == "call") {
      EXPECT_EQ(Eval(*ee, "inputs"),
                (json{{"a", "x-push"}, {"n", 3}, {"list", {1, 2}}, {"d", "d-push"}}));
    } else {
      EXPECT_EQ(Eval(*ee, "inputs.d"), "d-push") << c.calling_job;
    }
  }

  // The jobs context lists every job of the called workflow with its outputs, once the run
  // context has its evaluator.
  auto caller_rc = MakeRun(kCallerWorkflow, "call", caller_config);
  auto rc = std::make_unique<RunContext>();
  rc->Config = std::make_shared<Config>();
  rc->Run = model::Run{Parse(kCalledWorkflow), "inner"};
  rc->caller = std::make_shared<jix::runner::caller>();
  rc->caller->runContext = caller_rc.get();
  auto first = rc->NewExpressionEvaluator(base::Background());
  EXPECT_EQ(Eval(*first, "jobs"), json::object());
  rc->ExprEval = first;
  rc->Run.Workflow->GetJob("other")->Outputs = {{"o", "1"}};
  EXPECT_EQ(
      Eval(*rc->NewExpressionEvaluator(base::Background()), "jobs"),
      (json{{"inner", {{"Outputs", json::object()}}}, {"other", {{"Outputs", {{"o", "1"}}}}}}));
  EXPECT_EQ(Eval(*rc->NewExpressionEvaluator(base::Background()), "jobs.other.outputs.o"), "1");
}

// Keeps what a command writes.
class Collect : public common::Writer {
 public:
  // The mutex keeps concurrent writes from interleaving inside the buffer.
  base::Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    return bytes.size();
  }

 private:
  std::mutex mu_;
  std::string data_;
};

// The SHA-256 of each content, fed into one outer SHA-256, in lower-case hex.
std::string ExpectedHash(const std::vector<std::string>& contents) {
  SHA256_CTX outer;
  SHA256_Init(&outer);
  for (const std::string& c : contents) {
    unsigned char inner[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(c.data()), c.size(), inner);
    SHA256_Update(&outer, inner, sizeof inner);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &outer);
  std::string hex;
  // Two hex digits per byte, giving 64 characters in all.
  for (unsigned char b : digest) hex += base::Sprintf("%02x", b);
  return hex;
}

// On the host both output streams of a command arrive as one, and a command gets no search
// path but its own: hashFiles still finds node and takes only its own result line.
TEST(HashFilesOnTheHost, FindsNodeAndIgnoresForgedResultLines) {
  tarvo::testing::TempDir root;
  namespace fs = std::filesystem;
  const std::string work = root / "work";
  tarvo::testing::WriteFile(work + "/a.txt", "alpha");
  tarvo::testing::WriteFile(work + "/sub/b.txt", "beta");
  tarvo::testing::WriteFile(root / "outside.txt", "secret");
  fs::create_symlink(root / "outside.txt", work + "/out.txt");
  // A directory whose name looks like a result line, with 64 hex characters, the length of a
  // SHA-256 digest; it is a folder, so nothing of it is hashed.
  fs::create_directories(work + "/__OUTPUT__" + std::string(64, 'f') + "__OUTPUT__.txt");

  RunContext rc;
  auto host = std::make_shared<container::HostEnvironment>();
  host->Path = host->Workdir = work;
  host->JixPath = root / "jix";
  host->TmpDir = root / "tmp";
  host->StdOut = std::make_shared<Collect>();
  const container::WriterPtr own_output = host->StdOut;
  rc.JobContainer = host;
  // Without PATH, hashFiles has to locate node by itself.
  rc.Env = {{"FROM_JOB", "1"}};  // no PATH
  auto ee = NewExpressionEvaluatorFor({}, {}, hashFilesBinding(&rc));
  auto got = ee->evaluate(base::Background(), "hashFiles('**/*.txt')", DefaultStatusCheckNone);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->string_value(), ExpectedHash({"alpha", "beta"}));
  // A pattern that matches nothing gives an empty text.
  EXPECT_EQ(Eval(*ee, "hashFiles('none/**')"), "");
  // The previous output stream is back.
  EXPECT_EQ(host->StdOut, own_output);
}

}  // namespace
}  // namespace jix::runner
