#include "jix/runner/step_env.h"

#include <optional>
#include <set>

#include "base/format.h"
#include "base/http_header.h"
#include "jix/runner/run_context.h"

namespace jix::runner {

namespace {

constexpr std::string_view kInputPrefix = "INPUT_";

bool caseInsensitive(RunContext* rc) {
  return rc && rc->JobContainer && rc->JobContainer->IsEnvironmentCaseInsensitive();
}


// What mergeEnv merged besides the job environment, kept to tell where a value came from.
struct MergedSources {
  EnvMap github;
  std::optional<EnvMap> container;
};

MergedSources mergeSources(const base::Context& ctx, step& s) {
  MergedSources sources;
  RunContext* rc = s.getRunContext();
  EnvMap& env = s.getEnv();
  EnvMap& job_env = rc->GetEnv();
  model::Job* job = rc->Run.Job();
  if (auto spec = job ? job->Container() : std::nullopt) sources.container = spec->Env;
  if (sources.container) {
    mergeIntoMap(s, env, {&job_env, &*sources.container});
  } else {
    mergeIntoMap(s, env, {&job_env});
  }
  rc->withGithubEnv(ctx, s.getGithubContext(ctx), sources.github);
  mergeIntoMap(s, env, {&sources.github});
  return sources;
}

// The variables the workflow file declares for the whole job: its `env` and the job's `env`.
EnvMap jobDeclaredEnv(RunContext* rc) {
  EnvMap declared;
  if (!rc->Run.Workflow) return declared;
  declared = rc->Run.Workflow->Env;
  if (model::Job* job = rc->Run.Job()) {
    if (auto job_env = job->Environment()) {
      for (auto& [k, v] : *job_env) declared[k] = v;
    }
  }
  return declared;
}

// The names of `env` whose value was written in the workflow file (or the step's action
// file), as opposed to a value that was produced while the job ran.
std::set<std::string> declaredNames(RunContext* rc, const EnvMap& env, const EnvMap& step_env,
                                    const MergedSources& sources) {
  const bool ci = caseInsensitive(rc);
  const EnvMap job_declared = jobDeclaredEnv(rc);
  static const EnvMap kNone;
  const EnvMap& config_env = rc->Config ? rc->Config->Env : kNone;
  const EnvMap& exported = rc->GlobalEnv ? *rc->GlobalEnv : kNone;

  std::set<std::string> names;
  for (const auto& [name, value] : env) {
    if (lookupEnv(step_env, name, ci)) {
      names.insert(name);  // the step's own `env` and `with` come last and win
    } else if (lookupEnv(sources.github, name, ci)) {
      continue;
    } else if (sources.container && lookupEnv(*sources.container, name, ci)) {
      names.insert(name);
    } else if (const std::string* declared = lookupEnv(job_declared, name, ci);
               declared && *declared == value && !lookupEnv(config_env, name, ci) &&
               !lookupEnv(exported, name, ci)) {
      names.insert(name);
    }
  }
  return names;
}

base::Error interpolateInPlace(const base::Context& ctx, ExpressionEvaluator& ee,
                               const std::string& name, std::string& value) {
  auto result = ee.InterpolateChecked(ctx, value);
  if (!result) return base::Errorf("evaluating variable %s: %w", name, result.error());
  value = std::move(*result);
  return {};
}

}  // namespace

bool hasExpression(std::string_view text) {
  return text.find("${{") != std::string_view::npos && text.find("}}") != std::string_view::npos;
}

void mergeEnv(const base::Context& ctx, step& s) { mergeSources(ctx, s); }

base::Error setupEnv(const base::Context& ctx, step& s) {
  RunContext* rc = s.getRunContext();
  EnvMap& env = s.getEnv();
  MergedSources sources = mergeSources(ctx, s);
  const EnvMap step_env = s.getStepModel()->GetEnv();
  mergeIntoMap(s, env, {&step_env});

  const std::set<std::string> declared = declaredNames(rc, env, step_env, sources);
  // Evaluators are made only when a value holds an expression: making one is not free (in a
  // container job it asks the engine for the runner context).
  // `${{ env.X }}` in a step's own variables sees the job environment.
  ExpressionEvaluatorPtr job_ee;
  for (const std::string& name : declared) {
    if (name.starts_with(kInputPrefix) || !hasExpression(env[name])) continue;
    if (!job_ee) job_ee = rc->NewExpressionEvaluator(ctx);
    if (base::Error err = interpolateInPlace(ctx, *job_ee, name, env[name])) return err;
  }
  // `${{ env.X }}` in a `with` input sees the step's variables as they are now (inputs without
  // expressions stay as they are, so a later snapshot is the same).
  ExpressionEvaluatorPtr input_ee;
  for (const std::string& name : declared) {
    if (!name.starts_with(kInputPrefix) || !hasExpression(env[name])) continue;
    if (!input_ee) {
      input_ee = rc->NewExpressionEvaluatorWithEnv(ctx, std::make_shared<const EnvMap>(env));
    }
    if (base::Error err = interpolateInPlace(ctx, *input_ee, name, env[name])) return err;
  }
  return {};
}

void mergeIntoMap(step& s, EnvMap& target, std::initializer_list<const EnvMap*> maps) {
  std::vector<const EnvMap*> list(maps);
  if (caseInsensitive(s.getRunContext())) {
    mergeIntoMapCaseInsensitive(target, list);
  } else {
    mergeIntoMapCaseSensitive(target, list);
  }
}

void mergeIntoMapCaseSensitive(EnvMap& target, const std::vector<const EnvMap*>& maps) {
  for (const EnvMap* m : maps) {
    if (!m) continue;
    for (const auto& [k, v] : *m) target[k] = v;
  }
}

void mergeIntoMapCaseInsensitive(EnvMap& target, const std::vector<const EnvMap*>& maps) {
  // Upper-cased name → the spelling already in the target.
  std::map<std::string, std::string> spelling;
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& [k, v] : target) spelling.try_emplace(upper(k), k);
  for (const EnvMap* m : maps) {
    if (!m) continue;
    for (const auto& [k, v] : *m) {
      auto [it, added] = spelling.try_emplace(upper(k), k);
      target[it->second] = v;
    }
  }
}

const std::string* lookupEnv(const EnvMap& env, const std::string& name, bool ci) {
  auto it = env.find(name);
  if (it != env.end()) return &it->second;
  if (!ci) return nullptr;
  for (const auto& [k, v] : env) {
    if (base::http::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

}  // namespace jix::runner
