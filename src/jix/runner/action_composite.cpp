#include "jix/runner/action_composite.h"

#include <utility>
#include <vector>

#include "jix/common/context_values.h"
#include "jix/common/line_writer.h"
#include "jix/runner/action.h"
#include "jix/runner/job_logger.h"
#include "jix/runner/run_context.h"
#include "jix/runner/step_env.h"
#include "jix/runner/step_factory.h"

namespace jix::runner {

namespace {

constexpr std::string_view kInputPrefix = "INPUT_";
constexpr char kMissingSteps[] = "missing steps in composite action";

bool caseInsensitive(const RunContext* rc) {
  return rc->JobContainer && rc->JobContainer->IsEnvironmentCaseInsensitive();
}

void mergeInto(const RunContext* rc, EnvMap& target, const EnvMap& source) {
  if (caseInsensitive(rc)) {
    mergeIntoMapCaseInsensitive(target, {&source});
  } else {
    mergeIntoMapCaseSensitive(target, {&source});
  }
}

// Runs `executor` with the child's masks in the log context and the job environment's output
// going through the child's workflow-command handler (and on into the raw output log), so that
// the commands an inner step prints change the child run context.
common::Executor newCompositeCommandExecutor(RunContext* child, common::Executor executor) {
  return [child, executor = std::move(executor)](const base::Context& ctx) -> base::Error {
    base::Context composite_ctx = WithCompositeLogger(ctx, child->Masks);
    std::shared_ptr<common::Writer> writer = child->outputWriter(composite_ctx);
    std::shared_ptr<container::ExecutionsEnvironment> env = child->JobContainer;
    std::pair<container::WriterPtr, container::WriterPtr> previous;
    if (env) previous = env->ReplaceLogWriter(writer, writer);
    // The previous writers come back however the inner step ends (a throw included): the
    // installed writer's handler points at this child and its context.
    struct Restore {
      container::ExecutionsEnvironment* env;
      std::shared_ptr<common::Writer> writer;
      std::pair<container::WriterPtr, container::WriterPtr> previous;
      ~Restore() {
        common::FlushWriter(writer);
        if (env) env->ReplaceLogWriter(previous.first, previous.second);
      }
    } restore{env.get(), writer, previous};
    return executor(composite_ctx);
  };
}

// Runs `executor` under the composite step logger of `step_id`. Its failure (or the context's
// end) is logged and recorded as the job error of the context, and success is returned, so the
// next step still gets its turn: its own condition decides whether it runs.
common::Executor newCompositeStepLogExecutor(const std::string& step_id,
                                             common::Executor executor) {
  return [step_id, executor = std::move(executor)](const base::Context& ctx) -> base::Error {
    base::Context step_ctx = WithCompositeStepLogger(ctx, step_id);
    base::Error err = executor(step_ctx);
    if (!err) err = ctx.Err();
    if (err) {
      common::Logger(step_ctx).Errorf("%v", err);
      common::SetJobError(ctx, err);
    }
    return {};
  };
}

// Runs `list` with a fresh job-error slot, so that what inner steps record stays apart from
// the caller's, and fails with the last error an inner step recorded.
common::Executor withOwnJobError(std::vector<common::Executor> list) {
  list.push_back([](const base::Context& ctx) { return common::JobError(ctx); });
  common::Executor pipeline = common::NewPipelineExecutor(std::move(list));
  return
      [pipeline](const base::Context& ctx) { return pipeline(common::WithJobErrorContainer(ctx)); };
}

// The pre or post list of the step's composite action, with the child run context ready. An
// action whose lists hold only the error of a step that could not be made has nothing to run
// here: its main stage reports that error.
common::Executor runCompositeList(actionStep* step, common::Executor compositeSteps::*list) {
  return [step, list](const base::Context& ctx) -> base::Error {
    auto child = step->getCompositeRunContext(ctx);
    if (!child) return child.error();
    compositeSteps* steps = step->getCompositeSteps();
    if (!steps) return base::Error::New(kMissingSteps);
    if (!(steps->*list)) return {};
    return (steps->*list)(WithCompositeLogger(ctx, (*child)->Masks));
  };
}

// What the child hands back to the run context that called it.
void handBack(const base::Context& ctx, RunContext* parent, RunContext* child,
              const model::Action& action) {
  ExpressionEvaluatorPtr eval = child->NewExpressionEvaluator(ctx);
  for (const auto& [name, output] : action.Outputs) {
    parent->setOutput(ctx, {{"name", name}}, eval->Interpolate(ctx, output.Value));
  }
  if (!parent->Masks) parent->Masks = std::make_shared<MaskList>();
  for (const std::string& mask : child->Masks->Values()) parent->Masks->AppendIfMissing(mask);
  parent->ExtraPath = child->ExtraPath;
  // The child's Env also holds its inputs and the calling step's variables; only what its
  // steps exported goes back.
  if (!parent->GlobalEnv) parent->GlobalEnv = std::make_shared<EnvMap>();
  if (child->GlobalEnv) {
    const EnvMap exported = *child->GlobalEnv;
    mergeInto(parent, *parent->GlobalEnv, exported);
    mergeInto(parent, parent->Env, exported);
  }
}

}  // namespace

EnvMap evaluateCompositeInputAndEnv(const base::Context& ctx, RunContext* parent,
                                    actionStep* step) {
  EnvMap env;
  const EnvMap& step_env = step->getEnv();
  for (const auto& [name, value] : step_env) {
    if (!name.starts_with(kInputPrefix)) env[name] = value;
  }
  if (const model::Action* action = step->getActionModel()) {
    const model::Step* model = step->getStepModel();
    ExpressionEvaluatorPtr eval;
    for (const auto& [name, input] : action->Inputs) {
      const std::string key = model::InputEnvName(name);
      auto given = step_env.find(key);
      if (model->With.count(name) && given != step_env.end()) {
        env[key] = given->second;
        continue;
      }
      if (!eval) eval = parent->NewStepExpressionEvaluator(ctx, step);
      env[key] = eval->Interpolate(ctx, input.Default);
    }
  }
  const model::GithubContext github = step->getGithubContext(ctx);
  env["GITHUB_ACTION_REPOSITORY"] = github.ActionRepository;
  env["GITHUB_ACTION_REF"] = github.ActionRef;
  return env;
}

std::shared_ptr<RunContext> newCompositeRunContext(const base::Context& ctx, RunContext* parent,
                                                   actionStep* step,
                                                   const std::string& container_action_dir) {
  auto workflow = std::make_shared<model::Workflow>();
  if (parent->Run.Workflow) workflow->Name = parent->Run.Workflow->Name;
  workflow->Jobs[parent->Run.JobID] = model::Job{};

  // Inner steps see an empty `secrets` context: an action gets only what its caller passes.
  auto config =
      parent->Config ? std::make_shared<Config>(*parent->Config) : std::make_shared<Config>();
  config->Secrets.clear();

  auto child = std::make_shared<RunContext>();
  child->Name = parent->Name;
  child->JobName = parent->JobName;
  child->Run = model::Run{std::move(workflow), parent->Run.JobID};
  child->Config = std::move(config);
  child->JobContainer = parent->JobContainer;
  child->LocalJixPath = parent->LocalJixPath;
  child->ActionPath = container_action_dir;
  child->Env = evaluateCompositeInputAndEnv(ctx, parent, step);
  // The variables above are the child's job environment; the workflow and the configuration
  // were already merged into them by the calling step.
  child->envComposed = true;
  if (!parent->GlobalEnv) parent->GlobalEnv = std::make_shared<EnvMap>();
  child->GlobalEnv = parent->GlobalEnv;
  // The child shares the caller's list rather than a copy taken now: a value masked by a
  // later step of the caller (or another composite) must be hidden inside this one too, and
  // what the child masks is hidden at once everywhere.
  child->Masks = parent->Masks ? parent->Masks : std::make_shared<MaskList>();
  child->ExtraPath = parent->ExtraPath;
  child->Parent = parent;
  child->EventJSON = parent->EventJSON;
  // Caches of what the shared environment and the run's event give; the same for the child.
  child->githubBase = parent->githubBase;
  child->runnerContextCache = parent->runnerContextCache;
  child->runnerContextOf = parent->runnerContextOf;
  child->imageEnvCache = parent->imageEnvCache;
  child->imageEnvOf = parent->imageEnvOf;
  child->ExprEval = child->NewExpressionEvaluator(ctx);
  return child;
}

compositeSteps compositeExecutor(RunContext* child, const model::Action& action) {
  stepFactoryImpl factory;
  std::vector<common::Executor> pre;
  std::vector<common::Executor> main;
  common::Executor post;
  for (size_t i = 0; i < action.Runs.Steps.size(); ++i) {
    model::Step model = action.Runs.Steps[i].Clone();
    if (model.ID.empty()) model.ID = std::to_string(i);
    model.Number = static_cast<int>(i);
    const std::string id = model.ID;
    auto made = factory.newStep(std::move(model), child);
    if (!made) return compositeSteps{.main = common::NewErrorExecutor(made.error())};
    std::shared_ptr<step> s = *made;
    // Each executor keeps its step object alive.
    auto stage = [s](common::Executor (step::*which)()) {
      return common::Executor(
          [s, exec = ((*s).*which)()](const base::Context& ctx) { return exec(ctx); });
    };

    pre.push_back(
        newCompositeStepLogExecutor(id, newCompositeCommandExecutor(child, stage(&step::pre))));
    main.push_back(
        newCompositeStepLogExecutor(id, newCompositeCommandExecutor(child, stage(&step::main))));
    // Post stages run from the last step to the first, every one whatever the others did
    // (the step log executor records a failure and succeeds). Each is logged as its own step.
    common::Executor own =
        newCompositeStepLogExecutor(id, newCompositeCommandExecutor(child, stage(&step::post)));
    if (post) {
      post = [own, earlier = post](const base::Context& ctx) -> base::Error {
        own(ctx);
        return earlier(ctx);
      };
    } else {
      post = own;
    }
  }
  compositeSteps steps;
  steps.pre = withOwnJobError(std::move(pre));
  steps.main = withOwnJobError(std::move(main));
  steps.post =
      withOwnJobError(post ? std::vector<common::Executor>{post} : std::vector<common::Executor>{});
  return steps;
}

common::Executor execAsComposite(actionStep* step) {
  return [step](const base::Context& ctx) -> base::Error {
    auto child = step->getCompositeRunContext(ctx);
    if (!child) return child.error();
    compositeSteps* steps = step->getCompositeSteps();
    if (!steps || !steps->main) return base::Error::New(kMissingSteps);
    base::Context composite_ctx = WithCompositeLogger(ctx, (*child)->Masks);
    base::Error err = steps->main(composite_ctx);
    if (const model::Action* action = step->getActionModel()) {
      handBack(composite_ctx, step->getRunContext(), *child, *action);
    }
    return err;
  };
}

common::Executor execCompositePre(actionStep* step) {
  return runCompositeList(step, &compositeSteps::pre);
}

common::Executor execCompositePost(actionStep* step) {
  return runCompositeList(step, &compositeSteps::post);
}

base::Result<RunContext*> compositeHolder::get(const base::Context& ctx, actionStep* step,
                                               const std::string& container_action_dir,
                                               bool refresh) {
  RunContext* parent = step->getRunContext();
  if (!rc_) {
    const model::Action* action = step->getActionModel();
    if (!action) return base::Fail(base::Error::New("the composite action was not read"));
    int depth = 1;
    for (RunContext* up = parent->Parent; up; up = up->Parent) ++depth;
    if (depth > kMaxCompositeDepth) {
      return base::Fail(base::Errorf("composite actions are nested more than %d levels deep at %s",
                                     kMaxCompositeDepth, step->getStepModel()->String()));
    }
    rc_ = newCompositeRunContext(ctx, parent, step, container_action_dir);
    steps_ = std::make_shared<compositeSteps>(compositeExecutor(rc_.get(), *action));
  } else if (refresh) {
    rc_->Env = evaluateCompositeInputAndEnv(ctx, parent, step);
    rc_->ExtraPath = parent->ExtraPath;
  }
  return rc_.get();
}

}  // namespace jix::runner
