#include "jix/runner/job_executor.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "jix/common/context_values.h"
#include "jix/common/line_writer.h"
#include "jix/runner/job_logger.h"
#include "jix/runner/step.h"
#include "jix/runner/step_executor.h"
#include "jix/runner/step_factory.h"

namespace jix::runner {

namespace {

// "map[a:1 b:x]": the matrix combination in ascending key order.
std::string matrixText(const model::MatrixCombination& matrix) {
  std::vector<std::string> items;
  for (const auto& [k, v] : matrix) {
    items.push_back(k + ":" +
                    (v.is_string()
                         ? v.get<std::string>()
                         : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  return "map[" + base::Join(items, " ") + "]";
}

// Interpolates, once, the job environment's values that the workflow file declares (its
// `env` and the job's `env`); values from the configuration and those steps export are data
// and are never evaluated as expressions.
base::Error interpolateJobEnv(const base::Context& ctx, RunContext* rc) {
  if (!rc->Run.Workflow) return {};
  rc->ExprEval = rc->NewExpressionEvaluator(ctx);
  EnvMap declared = rc->Run.Workflow->Env;
  if (model::Job* job = rc->Run.Job()) {
    if (auto job_env = job->Environment()) {
      for (auto& [k, v] : *job_env) declared[k] = v;
    }
  }
  EnvMap& env = rc->GetEnv();
  for (const auto& [name, raw] : declared) {
    if (rc->Config && rc->Config->Env.count(name)) continue;
    auto it = env.find(name);
    if (it == env.end() || it->second != raw) continue;
    auto value = rc->ExprEval->InterpolateChecked(ctx, raw);
    if (!value) return base::Errorf("evaluating job variable %s: %w", name, value.error());
    it->second = std::move(*value);
  }
  return {};
}

// Runs one stage of step `s` with the step's logger and its own output writer, which feeds
// workflow commands and the raw output log.
common::Executor useStepLogger(RunContext* rc, std::shared_ptr<step> s, stepStage stage,
                               common::Executor executor) {
  return [rc, s, stage, executor](const base::Context& ctx) -> base::Error {
    model::Step* model = s->getStepModel();
    std::string name =
        rc->ExprEval ? rc->ExprEval->Interpolate(ctx, model->String()) : model->String();
    base::Context step_ctx =
        withStepLogger(ctx, model->Number, model->ID, name, std::string(ToString(stage)));
    auto writer = rc->outputWriter(step_ctx);
    std::shared_ptr<container::ExecutionsEnvironment> env = rc->JobContainer;
    std::pair<container::WriterPtr, container::WriterPtr> previous;
    if (env) previous = env->ReplaceLogWriter(writer, writer);
    base::Error err = executor(step_ctx);
    common::FlushWriter(writer);
    if (env) env->ReplaceLogWriter(previous.first, previous.second);
    return err;
  };
}

// Sets the step's position, runs the stage and reports its error; a main stage's error is
// recorded, not returned.
common::Executor reportingStage(RunContext* rc, int index, common::Executor stage, bool main) {
  return [rc, index, stage, main](const base::Context& ctx) -> base::Error {
    rc->CurrentStepIndex = index;
    base::Error err = stage(ctx);
    if (!err) err = ctx.Err();
    if (err) reportStepError(ctx, rc, err);
    return main ? base::Error() : err;
  };
}

// After every post stage: step summaries, the container's stop and the job's result.
common::Executor finalization(RunContext* rc) {
  return [rc](const base::Context& ctx) -> base::Error {
    base::Error job_error = common::JobError(ctx);
    base::Error result;
    {
      // Every job's environment is removed at its end, failed ones too: a runner that runs
      // for months must not collect the containers of failed jobs.
      auto [cleanup_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kJobCleanupBudget);
      tryUploadJobSummary(cleanup_ctx, rc);
      common::Logger(ctx).Infof("Cleaning up container for job %s", rc->JobName);
      if (base::Error err = rc->stopContainer()(cleanup_ctx)) {
        common::Logger(ctx).Errorf("Error while stop job container: %v", err);
        result = err;
      }
      cancel();
    }
    // A job whose context was cancelled or passed its deadline is never a success, even when
    // the post phase started with a fresh error slot.
    setJobResult(ctx, rc, !job_error && !rc->jobFailed && !rc->jobCancelled);
    return result;
  };
}

// The outputs a called workflow hands back to its caller. They read the `jobs` context, so
// they wait for this job's own outputs to be interpolated; before that they would see the
// job's output expressions instead of their values.
common::Executor handBackOutputs(RunContext* rc) {
  return [rc](const base::Context& ctx) -> base::Error {
    setJobOutputs(ctx, rc);
    return {};
  };
}

}  // namespace

void reportStepError(const base::Context& ctx, RunContext* rc, const base::Error& err) {
  common::Logger(ctx).Errorf("##[error]%v", err);
  common::SetJobError(ctx, err);
  rc->jobFailed = true;
}

base::Error runMainStepsAfterInterrupt(const base::Context& ctx, RunContext* rc,
                                       const std::vector<common::Executor>& remaining) {
  base::Error interruption = ctx.Err();
  rc->markInterrupted(interruption);
  auto [budget, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kInterruptedStepsBudget);
  for (const common::Executor& e : remaining) e(budget);
  cancel();
  return interruption;
}

std::pair<base::Context, base::CancelFunc> postStepsContext(const base::Context& ctx) {
  base::Error err = ctx.Err();
  if (!err) {
    auto [same, cancel] = base::WithCancel(ctx);
    return {same, std::move(cancel)};
  }
  // The values (logger, masks, dry-run flag) stay; a cancelled job's post phase gets a fresh
  // job-error slot so that its own failures are told apart.
  base::Context base = base::WithoutCancel(ctx);
  if (base::IsKind(err, base::ErrorKind::kCancelled)) base = common::WithJobErrorContainer(base);
  return base::WithTimeout(base, kInterruptedStepsBudget);
}

common::Executor newStepsExecutor(RunContext* rc, std::vector<common::Executor> pre,
                                  std::vector<common::Executor> main) {
  return [rc, pre = std::move(pre), main = std::move(main)](const base::Context& ctx) {
    base::Error pre_err = common::NewPipelineExecutor(pre)(ctx);
    for (size_t i = 0; i < main.size(); ++i) {
      if (ctx.Err()) {
        std::vector<common::Executor> remaining(main.begin() + static_cast<ptrdiff_t>(i),
                                                main.end());
        base::Error err = runMainStepsAfterInterrupt(ctx, rc, remaining);
        return pre_err ? pre_err : err;
      }
      main[i](ctx);
    }
    rc->markInterrupted(ctx.Err());
    return pre_err;
  };
}

common::Executor newJobExecutor(RunContext* rc, std::shared_ptr<stepFactory> factory) {
  std::vector<model::Step> steps = rc->steps();
  if (steps.empty()) return common::NewDebugExecutor("No steps found");

  std::vector<common::Executor> pre;
  std::vector<common::Executor> main;
  common::Executor post;
  pre.push_back(reportingStage(
      rc, 0, [rc](const base::Context& ctx) -> base::Error { return interpolateJobEnv(ctx, rc); },
      false));
  main.push_back([rc](const base::Context& ctx) -> base::Error {
    if (!rc->Matrix.empty()) common::Logger(ctx).Infof("Matrix: %v", matrixText(rc->Matrix));
    return {};
  });
  for (size_t i = 0; i < steps.size(); ++i) {
    model::Step& model = steps[i];
    if (model.ID.empty()) model.ID = std::to_string(i);
    model.Number = static_cast<int>(i);
    auto s = factory->newStep(model, rc);
    if (!s) return common::NewErrorExecutor(s.error());
    std::shared_ptr<step> st = *s;
    int index = static_cast<int>(i);
    pre.push_back(useStepLogger(rc, st, stepStagePre, reportingStage(rc, index, st->pre(), false)));
    main.push_back(
        useStepLogger(rc, st, stepStageMain, reportingStage(rc, index, st->main(), true)));
    post = useStepLogger(rc, st, stepStagePost, reportingStage(rc, index, st->post(), false))
               .Finally(post);
  }
  common::Executor post_and_final = post.Finally(finalization(rc));
  common::Executor post_phase = [rc, post_and_final](const base::Context& ctx) -> base::Error {
    rc->markInterrupted(ctx.Err());
    auto [post_ctx, cancel] = postStepsContext(ctx);
    base::Error err = post_and_final(post_ctx);
    cancel();
    return err;
  };
  common::Executor steps_and_after = newStepsExecutor(rc, std::move(pre), std::move(main))
                                         .Finally(post_phase)
                                         .Finally(rc->interpolateOutputs())
                                         .Finally(handBackOutputs(rc));
  // No check of the context between the start and the rest: once started, the environment
  // is always torn down by the post phase, also when the job is cancelled right then.
  common::Executor start = rc->startContainer();
  common::Executor run = [start, steps_and_after](const base::Context& ctx) -> base::Error {
    if (base::Error err = start(ctx)) return err;
    return steps_and_after(ctx);
  };
  return run.Finally(rc->closeContainer());
}

bool evaluateJobContinueOnError(const base::Context& ctx, RunContext* rc) {
  model::Job* job = rc->Run.Job();
  if (!job) return false;
  std::string text = base::TrimSpace(job->RawContinueOnError);
  if (text.empty()) return false;
  auto ee = rc->NewExpressionEvaluator(ctx);
  auto value = EvalBool(ctx, *ee, text, exprparser::DefaultStatusCheckNone);
  if (!value) {
    common::Logger(ctx).Warnf("continue-on-error expression %q evaluation failed: %v", text,
                              value.error());
    return false;
  }
  return *value;
}

void setJobResult(const base::Context& ctx, RunContext* rc, bool success) {
  model::Job* job = rc->Run.Job();
  if (!job) return;
  bool continue_on_error = false;
  if (!success) {
    auto [fresh, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kJobCleanupBudget);
    continue_on_error = evaluateJobContinueOnError(fresh, rc);
    cancel();
  }
  std::string result = "success";
  {
    auto unlock = lockJob(job);
    if (!rc->Matrix.empty() && !job->Result.empty()) result = job->Result;
    if (!success) {
      // A sibling's failure stays; otherwise a cancelled run says so.
      if (result != "failure") result = rc->jobCancelled ? "cancelled" : "failure";
      job->SetContinueOnError(continue_on_error);
    }
    rc->result(result);
    unlock();
  }
  if (rc->caller) {
    rc->caller->setReusedWorkflowJobResult(rc->JobName, result);
    return;
  }
  common::Logger(ctx)
      .WithField("jobResult", result)
      .Infof("Job %s", result == "success" ? "succeeded" : "failed");
}

void setJobOutputs(const base::Context& ctx, RunContext* rc) {
  if (!rc->caller || !rc->caller->runContext || !rc->Run.Workflow) return;
  model::WorkflowCall call = rc->Run.Workflow->WorkflowCallConfig();
  auto ee = rc->NewExpressionEvaluator(ctx);
  std::map<std::string, std::string> outputs;
  for (const auto& [name, output] : call.Outputs)
    outputs[name] = ee->Interpolate(ctx, output.Value);
  model::Job* calling = rc->caller->runContext->Run.Job();
  if (!calling) return;
  auto unlock = lockJob(calling);
  calling->Outputs = std::move(outputs);
  unlock();
}

std::pair<base::Context, base::CancelFunc> applyJobTimeout(const base::Context& ctx,
                                                           RunContext* rc) {
  model::Job* job = rc->Run.Job();
  std::string text = job ? job->TimeoutMinutes : "";
  if (rc->ExprEval && !text.empty()) text = rc->ExprEval->Interpolate(ctx, text);
  text = base::TrimSpace(text);
  int64_t minutes = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    auto [same, cancel] = base::WithCancel(ctx);
    return {same, std::move(cancel)};
  }
  // Far beyond any real job, and far from overflowing the clock.
  constexpr int64_t kMaxMinutes = 366LL * 24 * 60;
  minutes = std::clamp<int64_t>(minutes, 0, kMaxMinutes);
  return base::WithTimeout(ctx, stepTimeoutUnit() * minutes);
}

}  // namespace jix::runner
