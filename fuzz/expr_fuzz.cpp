// Feeds arbitrary bytes to the expression parser and interpreter. The first byte picks the
// status check and the evaluation context; the text up to the first NUL byte is the
// expression; what follows, when it is a JSON object, becomes the matrix, the inputs and the
// event payload. Every value that evaluates is then also converted, written as JSON and
// detached, so that those paths meet the odd values too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "jix/exprparser/interpreter.h"
#include "jix/exprparser/json_text.h"
#include "jix/model/workflow.h"

namespace {

using namespace jix::exprparser;

std::shared_ptr<jix::model::Workflow> TestWorkflow() {
  static const auto workflow = [] {
    auto wf = jix::model::ReadWorkflow(R"(
on: push
jobs:
  a: {runs-on: x, steps: [{run: echo}]}
  b: {needs: a, runs-on: x, steps: [{run: echo}]}
  c: {needs: [a, b, ghost], runs-on: x, steps: [{run: echo}]}
)");
    if (!wf) std::abort();
    wf->Jobs.at("a").Result = "failure";
    wf->Jobs.at("b").Result = "success";
    return std::make_shared<jix::model::Workflow>(std::move(*wf));
  }();
  return workflow;
}

void Exercise(const Value& value) {
  (void)IsTruthy(value);
  (void)ToString(value);
  (void)ToNumber(value);
  (void)WriteJson(value);
  Value copy = value.Detach();
  (void)ToJson(copy);
  Value out;
  (void)value.Lookup("a", &out);
  for (size_t i = 0; i < value.size() && i < 4; ++i) (void)value.at(i);
  auto equal = Compare(value, value, CompareOp::kEqual);
  // Every value that can be compared with itself equals itself, except NaN.
  if (equal && !*equal &&
      !(value.kind() == Kind::kFloat && value.float_value() != value.float_value())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = input.find('\0');
  const std::string_view expression = input.substr(0, nul);

  EvaluationEnvironment env;
  auto github = std::make_shared<jix::model::GithubContext>();
  github->EventName = "push";
  github->Ref = "refs/heads/release/v1";
  auto matrix = std::make_shared<ValueMap>(ValueMap{{"os", "linux"}, {"n", 1.5}});
  auto inputs = std::make_shared<ValueMap>();
  if (nul != std::string_view::npos) {
    nlohmann::json extra = nlohmann::json::parse(input.substr(nul + 1), nullptr, false);
    if (extra.is_object()) {
      for (auto& [key, value] : extra.items()) {
        (*matrix)[key] = value;
        (*inputs)[key] = value;
        github->Event[key] = value;
      }
    }
  }
  env.Github = github;
  env.Matrix = matrix;
  env.Inputs = inputs;
  env.Env = std::make_shared<TextMap>(TextMap{{"FOO", "bar"}, {"Empty", ""}});
  auto job = std::make_shared<jix::model::JobContext>();
  job->Status = (control & 0x10) ? "failure" : "success";
  job->Services["db"].ID = "s";
  env.Job = job;
  auto steps = std::make_shared<std::map<std::string, jix::model::StepResult>>();
  (*steps)["s1"].Outputs["out"] = "{\"a\":[1,2,{\"b\":null}]}";
  env.Steps = steps;
  env.Needs = std::make_shared<std::map<std::string, Needs>>(
      std::map<std::string, Needs>{{"a", {{{"o", "1"}}, "failure"}}, {"b", {{}, "success"}}});
  if (control & 0x20) {
    env.Jobs = std::make_shared<std::map<std::string, jix::model::WorkflowCallResult>>();
  }
  env.HashFiles = [](std::span<const Value> args) -> base::Result<Value> {
    return Value::Str(std::to_string(args.size()));
  };

  static const char* const kContexts[] = {"job", "step", "other", ""};
  Config config{
      {TestWorkflow(), (control & 0x40) ? "c" : "b"}, "/work", kContexts[(control >> 2) & 3]};
  auto interpreter = NewInterpeter(env, config);
  const auto check = static_cast<DefaultStatusCheck>(control % 5);
  auto value = interpreter->Evaluate(expression, check);
  if (value) Exercise(*value);
  return 0;
}
