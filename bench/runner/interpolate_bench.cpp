// Interpolation speed of a typical step script: a `run` text with five `${{ }}` parts,
// interpolated again and again by one evaluator, as the engine does for each step of each
// matrix run. Reports interpolations per second (goal: 200,000 on one core).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "jix/runner/expression_evaluator.h"

namespace {

using namespace jix;

constexpr char kRunScript[] = R"(set -e
echo "Building ${{ github.repository }} at ${{ github.sha }}"
make -j4 TARGET=${{ matrix.os }} VERSION=${{ steps.version.outputs.tag }}
./scripts/upload --name "app-{os}.tar.gz" --token "${{ secrets.UPLOAD_TOKEN }}"
)";

struct Fixture {
  model::GithubContext github;
  exprparser::TextMap env{{"CI", "true"}, {"HOME", "/root"}, {"LANG", "C.UTF-8"}};
  exprparser::ValueMap matrix{{"os", "linux"}, {"node", 20}};
  std::map<std::string, model::StepResult> steps;
  exprparser::TextMap secrets{{"UPLOAD_TOKEN", "s3cr3t-t0ken"}, {"GITHUB_TOKEN", "ghs_x"}};
  runner::ExpressionEvaluatorPtr ee;

  Fixture() {
    github.Repository = "alice/tools";
    github.Sha = "0123456789abcdef0123456789abcdef01234567";
    github.EventName = "push";
    steps["version"].Outputs["tag"] = "v1.2.3";
    exprparser::EvaluationEnvironment e;
    e.Github = exprparser::Borrow(github);
    e.Env = exprparser::Borrow(env);
    e.Matrix = exprparser::Borrow(matrix);
    e.Steps = exprparser::Borrow(steps);
    e.Secrets = exprparser::Borrow(secrets);
    ee = runner::NewExpressionEvaluatorFor(std::move(e), {});
  }
};

void BM_InterpolateRunScript(benchmark::State& state) {
  Fixture f;
  const base::Context ctx = base::Background();
  const std::string want = f.ee->Interpolate(ctx, kRunScript);
  if (want.find("v1.2.3") == std::string::npos || want.find("app-{os}") == std::string::npos) {
    state.SkipWithError("unexpected interpolation result");
    return;
  }
  for (auto _ : state) {
    std::string out = f.ee->Interpolate(ctx, kRunScript);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InterpolateRunScript);

// The first interpolation of a text by a fresh evaluator: rewriting and parsing included.
void BM_InterpolateRunScriptFreshEvaluator(benchmark::State& state) {
  Fixture f;
  const base::Context ctx = base::Background();
  exprparser::EvaluationEnvironment e;
  e.Github = exprparser::Borrow(f.github);
  e.Matrix = exprparser::Borrow(f.matrix);
  e.Steps = exprparser::Borrow(f.steps);
  e.Secrets = exprparser::Borrow(f.secrets);
  for (auto _ : state) {
    auto ee = runner::NewExpressionEvaluatorFor(e, {});
    std::string out = ee->Interpolate(ctx, kRunScript);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InterpolateRunScriptFreshEvaluator);

}  // namespace

BENCHMARK_MAIN();
