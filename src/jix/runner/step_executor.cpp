/*
 * Wraps a step's executor with everything that one run of a stage needs. That covers composing its
 * environment, evaluating its if condition, preparing and taking over its command files, applying
 * its timeout, and turning an error into the outcome and conclusion under continue-on-error.
 * runStep fixes the order: the environment comes before the condition, the command files come
 * after the run line is logged, and the takeover comes after the executor but before success is
 * logged. The timeout unit is a process-wide atomic, so tests can shorten a minute.
 */
#include "jix/runner/step_executor.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "jix/common/context_values.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_command_files.h"
#include "jix/runner/step_env.h"

namespace jix::runner {

namespace {

// Length of one timeout-minutes unit in nanoseconds, one minute by default. It is atomic because
// tests replace it while steps may read it.
std::atomic<int64_t> timeoutUnitNanos{std::chrono::nanoseconds(std::chrono::minutes(1)).count()};

// No step waits longer than this, however large its `timeout-minutes`.
constexpr base::Duration kLongestStepTimeout = std::chrono::hours(24 * 365 * 100);

constexpr char kAddMaskMarker[] = "::add-mask::";

// A decimal integer with an optional sign, as a 64-bit value.
std::optional<int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // After one sign is removed, a second sign or an empty rest is invalid; for example, "+-5" and
  // "-" both give nullopt.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The negative limit is one larger, so "-9223372036854775808" parses, while the same digits
  // without a sign do not.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  // 0 - magnitude wraps in unsigned arithmetic, so the conversion gives the negative value,
  // including the minimum.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// What the log shows for a step: its text form with expressions evaluated. A text that would
// register a mask is never shown.
std::string displayText(const base::Context& ctx, RunContext* rc, const model::Step& sm) {
  std::string text = sm.String();
  if (rc->ExprEval) {
    if (auto evaluated = rc->ExprEval->InterpolateChecked(ctx, text)) text = std::move(*evaluated);
  }
  // Replaces the whole text rather than just the marker, so no part of a masked value reaches the
  // log.
  if (text.find(kAddMaskMarker) != std::string::npos) text = "add-mask command";
  return text;
}

// Keeps the run context's view of the running step's environment for the length of a step
// (nested steps put theirs in front and take it away again).
class currentStepEnv {
 public:
  // Saves the previous pointer, so a nested step's guard puts the outer step's environment back
  // when it is destroyed.
  currentStepEnv(RunContext* rc, const EnvMap* env) : rc_(rc), previous_(rc->CurrentStepEnv) {
    rc_->CurrentStepEnv = env;
  }
  ~currentStepEnv() { rc_->CurrentStepEnv = previous_; }
  currentStepEnv(const currentStepEnv&) = delete;
  currentStepEnv& operator=(const currentStepEnv&) = delete;

 private:
  RunContext* rc_;
  const EnvMap* previous_;
};

base::Error runStep(const base::Context& ctx, step* s, stepStage stage,
                    const common::Executor& executor) {
  RunContext* rc = s->getRunContext();
  model::Step* sm = s->getStepModel();
  const std::string condition = s->getIfExpression(ctx, stage);
  rc->CurrentStep = sm->ID;

  model::StepResult own;
  model::StepResult* result = &own;
  if (stage == stepStageMain) {
    // Only the main stage records a result under the step ID, replacing any earlier one. Pre and
    // post stages write to a local result that is then discarded.
    result = &(rc->StepResults[sm->ID] = model::StepResult{});
  }
  auto fail = [&](base::Error err) {
    result->Outcome = model::StepStatusFailure;
    result->Conclusion = model::StepStatusFailure;
    return err;
  };

  currentStepEnv step_env(rc, &s->getEnv());
  auto log = common::Logger(ctx);
  // An environment that cannot be composed fails the step: running it with half-evaluated
  // variables could do what the workflow never asked for.
  if (base::Error err = setupEnv(ctx, *s)) return fail(err);

  // Evaluated only after setupEnv has succeeded. An error while evaluating fails the step, just as
  // a failed command would.
  auto enabled = isStepEnabled(ctx, condition, s, stage);
  if (!enabled) return fail(enabled.error());
  if (!*enabled) {
    result->Outcome = model::StepStatusSkipped;
    result->Conclusion = model::StepStatusSkipped;
    log.WithField("stepResult", std::string(model::ToString(model::StepStatusSkipped)))
        .Debugf("Skipping step '%s' due to '%s'", sm->String(), condition);
    return {};
  }

  const std::string display = displayText(ctx, rc, *sm);
  log.Infof("Run %s %s", ToString(stage), display);

  stepCommandFilesPtr files = stepCommandFiles::prepare(ctx, *rc, s->getEnv());
  // Steps whose putsCommandFiles is true call put themselves through the context. A failed put
  // here only logs a warning, and the step still runs.
  if (!s->putsCommandFiles()) {
    if (base::Error err = files->put(ctx, {})) {
      log.Warnf("Could not prepare the step's command files: %v", err);
    }
  }

  base::Error err;
  {
    auto [step_ctx, release] = evaluateStepTimeout(ctx, rc->ExprEval.get(), *sm);
    // A command that failed an enclosing step before this one started stays that step's.
    base::Error enclosing = std::exchange(rc->StepCommandError, {});
    err = executor(withStepCommandFiles(step_ctx, files));
    release();
    // A workflow command the step printed may have failed it.
    if (base::Error command_err = std::exchange(rc->StepCommandError, std::move(enclosing));
        command_err && !err) {
      err = std::move(command_err);
    }
  }
  // What the step wrote is taken over before its result is known, so that a failure to read
  // it fails the step instead of following a success.
  if (base::Error take_err = files->takeOver(ctx)) {
    if (!err) {
      err = std::move(take_err);
    } else {
      // When the step has already failed, a takeover error is only logged, so the step's own error
      // is what gets returned.
      log.Errorf("Could not take over the step's command files: %v", take_err);
    }
  }

  if (!err) {
    log.WithField("stepResult", std::string(model::ToString(result->Outcome)))
        .Infof("Success - %s %s", ToString(stage), display);
    return {};
  }
  result->Outcome = model::StepStatusFailure;
  // Reached only on error. If evaluating continue-on-error fails, that evaluation error is
  // returned in place of the step's own error.
  auto continue_on_error = isContinueOnError(ctx, sm->RawContinueOnError, s, stage);
  if (!continue_on_error) {
    result->Conclusion = model::StepStatusFailure;
    log.WithField("stepResult", std::string(model::ToString(result->Outcome)))
        .Infof("Failure - %s %s", ToString(stage), display);
    return continue_on_error.error();
  }
  // Continuing sets the conclusion to success while the outcome stays failure, and the error is
  // logged instead of returned.
  if (*continue_on_error) {
    log.Errorf("##[error]%v", err);
    log.Infof("Failed but continue next step");
    result->Conclusion = model::StepStatusSuccess;
    err = {};
  } else {
    result->Conclusion = model::StepStatusFailure;
  }
  log.WithField("stepResult", std::string(model::ToString(result->Outcome)))
      .Infof("Failure - %s %s", ToString(stage), display);
  return err;
}

}  // namespace

std::string_view ToString(stepStage stage) {
  switch (stage) {
    case stepStagePre:
      return "Pre";
    case stepStageMain:
      return "Main";
    case stepStagePost:
      return "Post";
  }
  // Reached only for a value outside the three named stages.
  return "Unknown";
}

common::Executor runStepExecutor(step* s, stepStage stage, common::Executor executor) {
  return common::Executor([s, stage, executor = std::move(executor)](const base::Context& ctx) {
    return runStep(ctx, s, stage, executor);
  });
}

base::Result<bool> isStepEnabled(const base::Context& ctx, const std::string& expression, step* s,
                                 stepStage stage) {
  RunContext* rc = s->getRunContext();
  // When the condition adds no status check, post stages run always, while pre and main stages run
  // only after success.
  const auto check = stage == stepStagePost ? exprparser::DefaultStatusCheckAlways
                                            : exprparser::DefaultStatusCheckSuccess;
  ExpressionEvaluatorPtr ee = rc->NewStepExpressionEvaluator(ctx, s);
  auto enabled = EvalBool(ctx, *ee, expression, check);
  if (!enabled) {
    return base::Fail(
        base::Errorf("if-expression %q evaluation failed: %s", expression, enabled.error()));
  }
  return *enabled;
}

base::Result<bool> isContinueOnError(const base::Context& ctx, const std::string& expression,
                                     step* s, stepStage) {
  // Blank or whitespace-only text means false, without building an evaluator.
  if (base::TrimSpace(expression).empty()) return false;
  RunContext* rc = s->getRunContext();
  ExpressionEvaluatorPtr ee = rc->NewStepExpressionEvaluator(ctx, s);
  auto value = EvalBool(ctx, *ee, expression, exprparser::DefaultStatusCheckNone);
  if (!value) {
    return base::Fail(base::Errorf("continue-on-error expression %q evaluation failed: %s",
                                   expression, value.error()));
  }
  return *value;
}

std::pair<base::Context, base::CancelFunc> evaluateStepTimeout(const base::Context& ctx,
                                                               ExpressionEvaluator* evaluator,
                                                               const model::Step& step) {
  std::string text = step.TimeoutMinutes;
  if (evaluator) text = evaluator->Interpolate(ctx, text);
  std::optional<int64_t> minutes = parseInt64(text);
  // Empty or unparseable text means no timeout, and the context is only made cancelable.
  if (!minutes) return base::WithCancel(ctx);
  const base::Duration unit = stepTimeoutUnit();
  base::Duration timeout = base::Duration::zero();
  // Zero or negative minutes give a deadline of now, so the step's context expires at once.
  if (*minutes > 0) {
    // Divides before multiplying to avoid overflow. With a one-minute unit, any count above
    // 52,560,000 minutes (100 years of 365 days) is capped.
    timeout = *minutes > kLongestStepTimeout / unit ? kLongestStepTimeout : unit * *minutes;
  }
  return base::WithDeadline(ctx, base::Clock::now() + timeout);
}

base::Duration stepTimeoutUnit() { return base::Duration(timeoutUnitNanos.load()); }

void setStepTimeoutUnitForTesting(base::Duration unit) { timeoutUnitNanos.store(unit.count()); }

}  // namespace jix::runner
