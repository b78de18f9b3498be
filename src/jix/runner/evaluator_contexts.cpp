// The run context's evaluators: the expression contexts of a job run, for the job or for one
// of its steps, including the inputs and secrets of called workflows.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/strings.h"
#include "base/yaml_json.h"
#include "jix/exprparser/text.h"
#include "jix/runner/expression_evaluator.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step.h"

namespace jix::runner {
namespace {

using exprparser::EvaluationEnvironment;
using exprparser::TextMap;
using exprparser::ValueMap;

constexpr std::string_view kInputPrefix = "INPUT_";
constexpr std::string_view kStatusSuccess = "success";
constexpr std::string_view kStatusFailure = "failure";
constexpr std::string_view kStatusCancelled = "cancelled";

std::shared_ptr<const model::JobContext> jobContext(const RunContext& rc) {
  auto job = std::make_shared<model::JobContext>();
  bool failed = rc.jobFailed;
  for (const auto& [id, result] : rc.StepResults) {
    if (result.Conclusion == model::StepStatusFailure) failed = true;
  }
  job->Status = std::string(rc.jobCancelled ? kStatusCancelled
                            : failed        ? kStatusFailure
                                            : kStatusSuccess);
  return job;
}

// The outputs of every job of a called workflow, each read under its job's lock since matrix
// runs of that job may be writing them.
std::shared_ptr<const std::map<std::string, model::WorkflowCallResult>> jobsContext(
    RunContext& rc) {
  auto jobs = std::make_shared<std::map<std::string, model::WorkflowCallResult>>();
  if (!rc.caller || !rc.ExprEval || !rc.Run.Workflow) return jobs;
  for (const std::string& id : rc.Run.Workflow->GetJobIDs()) {
    model::Job* job = rc.Run.Workflow->GetJob(id);
    if (!job) continue;
    auto unlock = lockJob(job);
    (*jobs)[id].Outputs = job->Outputs;
    unlock();
  }
  return jobs;
}

std::shared_ptr<const ValueMap> strategyContext(model::Job* job) {
  auto strategy = std::make_shared<ValueMap>();
  if (job && job->Strategy) {
    (*strategy)["fail-fast"] = job->Strategy->FailFast;
    (*strategy)["max-parallel"] = job->Strategy->MaxParallel;
  }
  return strategy;
}

std::shared_ptr<const std::map<std::string, exprparser::Needs>> needsContext(RunContext& rc,
                                                                             model::Job* job) {
  auto needs = std::make_shared<std::map<std::string, exprparser::Needs>>();
  if (!job || !rc.Run.Workflow) return needs;
  for (const std::string& id : job->Needs()) {
    model::Job* needed = rc.Run.Workflow->GetJob(id);
    if (!needed) continue;
    exprparser::Needs& entry = (*needs)[id];
    auto unlock = lockJob(needed);
    entry.Outputs = needed->Outputs;
    entry.Result = needed->NeedsResult();
    unlock();
  }
  return needs;
}

// Declared inputs of a dispatched or called workflow, read from the event's `inputs`.
template <class Declared>
void eventInputs(const std::map<std::string, Declared>& declared,
                 const model::GithubContext& github, ValueMap& inputs) {
  for (const auto& [name, input] : declared) {
    nlohmann::json value = input.Default;
    if (const nlohmann::json* given = model::nestedMapLookup(github.Event, {"inputs", name})) {
      value = *given;
    }
    if (input.Type == "boolean") {
      // Forges send the text "true"; a JSON true is the same answer.
      value = (value.is_string() && value.get<std::string>() == "true") ||
              (value.is_boolean() && value.get<bool>());
    }
    inputs[name] = std::move(value);
  }
}

exprparser::Config interpreterConfig(const RunContext& rc, std::string context) {
  return exprparser::Config{.Run = rc.Run,
                            .WorkingDir = rc.Config ? rc.Config->Workdir : std::string(),
                            .Context = std::move(context)};
}

// What job-level and step-level evaluators share.
EvaluationEnvironment baseEnvironment(const base::Context& ctx, RunContext& rc) {
  EvaluationEnvironment env;
  model::Job* job = rc.Run.Workflow ? rc.Run.Job() : nullptr;
  env.Job = jobContext(rc);
  env.Steps = exprparser::Borrow(rc.StepResults);
  if (rc.JobContainer) {
    env.Runner = rc.runnerContext(ctx);
  }
  env.Secrets = getWorkflowSecrets(ctx, rc);
  if (rc.Config) env.Vars = exprparser::Borrow(rc.Config->Vars);
  env.Strategy = strategyContext(job);
  env.Matrix = exprparser::Borrow(rc.Matrix);
  env.Needs = needsContext(rc, job);
  return env;
}

// A text given for (or defaulted by) a declared input of type boolean or number, as a value of
// that type, so that `inputs.flag` of a false flag is false and not the non-empty text
// "false". A text that is not of the declared type stays text.
nlohmann::json typedInput(const model::WorkflowCallInput& input, std::string text) {
  if (input.Type == "boolean") {
    if (text == "true") return true;
    if (text == "false") return false;
  } else if (input.Type == "number") {
    std::string trimmed = base::TrimSpace(text);
    nlohmann::json number = nlohmann::json::parse(trimmed, nullptr, false);
    if (!trimmed.empty() && number.is_number()) return number;
  }
  return text;
}

}  // namespace

std::string callerInterpolate(const base::Context& ctx, caller& c, const std::string& text) {
  if (!c.runContext || !c.runContext->ExprEval) return text;
  std::lock_guard lock(c.evalMu);
  return c.runContext->ExprEval->Interpolate(ctx, text);
}

void setupWorkflowInputs(const base::Context& ctx, ValueMap& inputs, RunContext& rc) {
  if (!rc.caller || !rc.caller->runContext || !rc.Run.Workflow) return;
  RunContext& caller = *rc.caller->runContext;
  model::Job* calling_job = caller.Run.Workflow ? caller.Run.Job() : nullptr;
  for (const auto& [name, input] : rc.Run.Workflow->WorkflowCallConfig().Inputs) {
    const base::yaml::Node* given = nullptr;
    if (calling_job) {
      if (auto it = calling_job->With.find(name); it != calling_job->With.end()) {
        given = &it->second;
      }
    }
    if (given) {
      const base::yaml::Node& node = given->Resolve();
      if (node.kind == base::yaml::Kind::kScalar && node.EffectiveTag() == base::yaml::kStrTag) {
        inputs[name] = typedInput(input, callerInterpolate(ctx, *rc.caller, node.value));
      } else {
        inputs[name] = base::yaml::ToJson(node);
      }
      continue;
    }
    inputs[name] = typedInput(
        input, rc.ExprEval ? rc.ExprEval->Interpolate(ctx, input.Default) : input.Default);
  }
}

ValueMap getEvaluatorInputs(const base::Context& ctx, RunContext& rc, step* s,
                            const model::GithubContext& github) {
  ValueMap inputs;
  setupWorkflowInputs(ctx, inputs, rc);
  const EnvMap& env = s ? s->getEnv() : rc.GetEnv();
  for (const auto& [name, value] : env) {
    if (name.starts_with(kInputPrefix)) {
      inputs[exprparser::text::Lower(std::string_view(name).substr(kInputPrefix.size()))] = value;
    }
  }
  if (!rc.Run.Workflow) return inputs;
  if (github.EventName == "workflow_dispatch") {
    if (auto dispatch = rc.Run.Workflow->WorkflowDispatchConfig()) {
      eventInputs(dispatch->Inputs, github, inputs);
    }
  }
  if (github.EventName == "workflow_call") {
    eventInputs(rc.Run.Workflow->WorkflowCallConfig().Inputs, github, inputs);
  }
  return inputs;
}

std::shared_ptr<const TextMap> getWorkflowSecrets(const base::Context& ctx, RunContext& rc) {
  if (!rc.caller || !rc.caller->runContext) {
    if (!rc.Config) return std::make_shared<TextMap>();
    return exprparser::Borrow(rc.Config->Secrets);
  }
  RunContext& caller = *rc.caller->runContext;
  auto secrets = std::make_shared<TextMap>();
  model::Job* calling_job = caller.Run.Workflow ? caller.Run.Job() : nullptr;
  if (!calling_job) return secrets;
  if (auto given = calling_job->Secrets()) {
    for (const auto& [name, value] : *given) {
      (*secrets)[name] = callerInterpolate(ctx, *rc.caller, value);
    }
  } else if (calling_job->InheritSecrets()) {
    // Inherited values are the secrets the calling job itself was given: the run's secrets at
    // the top, only what its own caller passed it further down. Copied as they are, never
    // evaluated, so a secret that happens to hold `${{ }}` stays what it is.
    *secrets = *getWorkflowSecrets(ctx, caller);
  }
  return secrets;
}

ExpressionEvaluatorPtr RunContext::NewExpressionEvaluator(const base::Context& ctx) {
  return NewExpressionEvaluatorWithEnv(ctx, exprparser::Borrow(GetEnv()));
}

ExpressionEvaluatorPtr RunContext::NewExpressionEvaluatorWithEnv(
    const base::Context& ctx, std::shared_ptr<const EnvMap> env) {
  auto github = std::make_shared<model::GithubContext>(getGithubContext(ctx));
  EvaluationEnvironment ee = baseEnvironment(ctx, *this);
  ee.Env = std::move(env);
  ee.Jobs = jobsContext(*this);
  ee.Inputs = std::make_shared<ValueMap>(getEvaluatorInputs(ctx, *this, nullptr, *github));
  ee.Github = std::move(github);
  return NewExpressionEvaluatorFor(std::move(ee), interpreterConfig(*this, "job"),
                                   hashFilesBinding(this));
}

ExpressionEvaluatorPtr RunContext::NewStepExpressionEvaluator(const base::Context& ctx, step* s) {
  if (s == nullptr) return NewExpressionEvaluator(ctx);
  auto github = std::make_shared<model::GithubContext>(s->getGithubContext(ctx));
  EvaluationEnvironment ee = baseEnvironment(ctx, *this);
  ee.Env = exprparser::Borrow(s->getEnv());
  ee.Inputs = std::make_shared<ValueMap>(getEvaluatorInputs(ctx, *this, s, getGithubContext(ctx)));
  ee.Github = std::move(github);
  return NewExpressionEvaluatorFor(std::move(ee), interpreterConfig(*this, "step"),
                                   hashFilesBinding(this));
}

}  // namespace jix::runner
