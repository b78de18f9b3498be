// Evaluation speed of typical workflow conditions. Expressions are compiled once and evaluated
// many times, as the engine does for the conditions of every step; one benchmark also measures
// compiling each time. Besides evaluations per second, each benchmark reports the heap
// allocations per evaluation ("allocs"), counted by the replaced global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jix/exprparser/interpreter.h"

// The replacements below pair operator new with free(); GCC cannot see that they match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Counts every call to the global operator new in the process; relaxed ordering is enough because
// only totals are read.
std::atomic<uint64_t> g_allocations{0};

}  // namespace

// A zero-byte request is mapped to malloc(1) so it still returns a distinct non-null pointer, and
// a failure throws std::bad_alloc as operator new must.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both the unsized and the sized delete release with free, matching the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace jix::exprparser;

// Fills every context the expressions read: github, env, job, steps, matrix and needs. The
// interpreter is made last, once env is complete.
struct Env {
  Env() {
    auto github = std::make_shared<jix::model::GithubContext>();
    github->EventName = "push";
    github->Ref = "refs/heads/release/v1.2";
    github->Repository = "alice/tools";
    github->Actor = "alice";
    github->Event = {{"ref", "refs/heads/release/v1.2"}, {"after", "abc"}, {"deleted", false}};
    env.Github = github;
    env.Env = std::make_shared<TextMap>(
        TextMap{{"CI", "true"}, {"GOFLAGS", "-mod=mod"}, {"HOME", "/root"}, {"LANG", "C.UTF-8"}});
    auto job = std::make_shared<jix::model::JobContext>();
    job->Status = "success";
    env.Job = job;
    // The gen output is JSON text that fromJSON parses; for example, include[1].os yields
    // "windows".
    auto steps = std::make_shared<std::map<std::string, jix::model::StepResult>>();
    (*steps)["gen"].Outputs["matrix"] =
        R"({"include":[{"os":"linux","node":18},{"os":"windows","node":20}]})";
    (*steps)["build"].Outputs["artifact"] = "dist/app.tar.gz";
    env.Steps = steps;
    env.Matrix = std::make_shared<ValueMap>(
        ValueMap{{"os", "ubuntu-latest"}, {"node", 18}, {"experimental", false}});
    // Only test has result "failure", so contains(needs.*.result, 'failure') is true.
    env.Needs = std::make_shared<std::map<std::string, Needs>>(std::map<std::string, Needs>{
        {"build", {{{"version", "1.2.3"}}, "success"}},
        {"lint", {{}, "success"}},
        {"test", {{}, "failure"}},
    });
    // NewInterpeter is spelled as the code spells it.
    interpreter = NewInterpeter(env, Config{{}, "/work", "step"});
  }
  EvaluationEnvironment env;
  std::unique_ptr<Interpreter> interpreter;
};

// Every text is compiled once and each expression is evaluated once before timing; the timed loop
// then cycles through the expressions in turn, so with 9 texts the tenth iteration evaluates the
// first one again.
void Run(benchmark::State& state, const std::vector<std::string>& texts, DefaultStatusCheck check) {
  Env e;
  std::vector<Expression> expressions;
  for (const auto& text : texts) {
    auto expr = Compile(text, check);
    // A text that does not compile skips the benchmark instead of timing nothing.
    if (!expr) {
      state.SkipWithError(expr.error().message().c_str());
      return;
    }
    expressions.push_back(std::move(*expr));
  }
  // Fail loudly rather than measure an error path.
  for (const auto& expr : expressions) {
    if (auto v = e.interpreter->Evaluate(expr); !v) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
  }
  // Taken after compiling and the check pass, so allocs covers only the timed evaluations.
  const uint64_t before = g_allocations.load();
  size_t i = 0;
  for (auto _ : state) {
    auto value = e.interpreter->Evaluate(expressions[i]);
    benchmark::DoNotOptimize(value);
    // Wraps back to the first expression without a modulo.
    if (++i == expressions.size()) i = 0;
  }
  const uint64_t allocations = g_allocations.load() - before;
  state.SetItemsProcessed(state.iterations());
  // For example, 300 allocations over 100 iterations report allocs as 3.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations) /
                                                static_cast<double>(state.iterations()));
}

void BM_SimpleCondition(benchmark::State& state) {
  Run(state, {"github.event_name == 'push' && contains(github.ref, 'release')"},
      DefaultStatusCheckNone);
}
BENCHMARK(BM_SimpleCondition);

// The same text as BM_SimpleCondition but with DefaultStatusCheckSuccess, so the difference
// between the two shows the cost of that setting.
void BM_GuardedCondition(benchmark::State& state) {
  Run(state, {"github.event_name == 'push' && contains(github.ref, 'release')"},
      DefaultStatusCheckSuccess);
}
BENCHMARK(BM_GuardedCondition);

void BM_NeedsResults(benchmark::State& state) {
  Run(state, {"contains(needs.*.result, 'failure')"}, DefaultStatusCheckNone);
}
BENCHMARK(BM_NeedsResults);

void BM_Format(benchmark::State& state) {
  Run(state, {"format('{0}-{1}-node{2}', github.repository, matrix.os, matrix.node)"},
      DefaultStatusCheckNone);
}
BENCHMARK(BM_Format);

void BM_ToJSONMatrix(benchmark::State& state) {
  Run(state, {"toJSON(matrix)"}, DefaultStatusCheckNone);
}
BENCHMARK(BM_ToJSONMatrix);

void BM_FromJSON(benchmark::State& state) {
  Run(state, {"fromJSON(steps.gen.outputs.matrix).include[1].os"}, DefaultStatusCheckNone);
}
BENCHMARK(BM_FromJSON);

void BM_TypicalMix(benchmark::State& state) {
  // The empty text is compiled and evaluated like the others, under DefaultStatusCheckSuccess.
  Run(state,
      {
          "github.event_name == 'push' && contains(github.ref, 'release')",
          "",
          "always()",
          "steps.build.outputs.artifact != ''",
          "matrix.os == 'ubuntu-latest' && !matrix.experimental",
          "startsWith(github.ref, 'refs/tags/') || env.CI == 'true'",
          "format('{0}-{1}', github.repository, matrix.os)",
          "toJSON(matrix)",
          "fromJSON(steps.gen.outputs.matrix).include[0].node == 18",
      },
      DefaultStatusCheckSuccess);
}
BENCHMARK(BM_TypicalMix);

// Compiling on every evaluation, as Evaluate(text) does.
void BM_CompileAndEvaluate(benchmark::State& state) {
  Env e;
  const std::string text = "github.event_name == 'push' && contains(github.ref, 'release')";
  // There is no untimed first evaluation here, so the count includes every evaluation's compile.
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    // This overload takes the text and compiles it on every call before evaluating.
    auto value = e.interpreter->Evaluate(text, DefaultStatusCheckSuccess);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CompileAndEvaluate);

}  // namespace

BENCHMARK_MAIN();
