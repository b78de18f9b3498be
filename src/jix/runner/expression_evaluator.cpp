// The expression evaluator over a filled environment: conditions, interpolation and the
// compiled-form cache. The run context fills environments in evaluator_contexts.cpp; YAML
// values are evaluated in evaluate_yaml_node.cpp.
#include "jix/runner/expression_evaluator.h"

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "jix/common/context_values.h"
#include "jix/exprparser/coerce.h"
#include "jix/exprparser/interpreter.h"
#include "jix/runner/evaluate_yaml_node.h"
#include "jix/runner/expression_rewrite.h"

namespace jix::runner {
namespace {

using exprparser::DefaultStatusCheck;
using exprparser::Value;

constexpr std::string_view kOpen = "${{";
constexpr std::string_view kClose = "}}";

bool HasMarkers(std::string_view text) {
  return text.find(kOpen) != std::string_view::npos && text.find(kClose) != std::string_view::npos;
}

// The debug form of a value, with what follows an add-mask command on each line hidden, so that
// values being registered as masks never reach the debug log.
std::string DebugText(const Value& value) {
  std::string text = value.kind() == exprparser::Kind::kString ||
                             value.kind() == exprparser::Kind::kBool || value.is_number()
                         ? exprparser::ToString(value)
                         : exprparser::ToJson(value).dump();
  constexpr std::string_view kAddMask = "::add-mask::";
  constexpr std::string_view kHidden = "::add-mask::***)";
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(kAddMask, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out += kHidden;
    size_t eol = text.find('\n', at);
    pos = eol == std::string::npos ? text.size() : eol;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One expression ready to evaluate: its (rewritten) source, for messages, and its tree.
struct Compiled {
  std::string source;
  exprparser::Expression expression;
};
using CompiledPtr = std::shared_ptr<const Compiled>;

// Texts an evaluator keeps compiled. Step texts repeat (the same `if`, `run` and `env` values
// for every evaluator of a job), so a small bound keeps the common case without letting a
// generated stream of texts grow the cache without end.
constexpr size_t kMaxCachedExpressions = 512;

class expressionEvaluator final : public ExpressionEvaluator {
 public:
  expressionEvaluator(exprparser::EvaluationEnvironment env, exprparser::Config config,
                      HashFilesBinding hash_files)
      : env_(std::move(env)), hash_files_(std::move(hash_files)) {
    if (hash_files_) {
      // hashFiles runs commands, so it needs the context of the evaluation that calls it.
      env_.HashFiles = [this](std::span<const Value> args) -> base::Result<Value> {
        return hash_files_(current_ctx_ != nullptr ? *current_ctx_ : base::Background(), args);
      };
    }
    interpreter_ = exprparser::NewInterpeter(env_, std::move(config));
  }
  expressionEvaluator(const expressionEvaluator&) = delete;
  expressionEvaluator& operator=(const expressionEvaluator&) = delete;

  base::Error EvaluateYamlNode(const base::Context& ctx, base::yaml::Node& node) override {
    return evaluateYamlNodeInPlace(ctx, *this, node);
  }

  std::string Interpolate(const base::Context& ctx, std::string_view text) override {
    if (!HasMarkers(text)) return std::string(text);
    std::string source;
    auto result = interpolate(ctx, text, &source);
    if (!result) {
      common::Logger(ctx).Errorf("Unable to interpolate expression '%s': %s", source,
                                 result.error().message());
      return "";
    }
    return std::move(*result);
  }

  base::Result<std::string> InterpolateChecked(const base::Context& ctx,
                                               std::string_view text) override {
    if (!HasMarkers(text)) return std::string(text);
    std::string source;
    auto result = interpolate(ctx, text, &source);
    if (result) return result;
    // A script can be long; name the one expression in it that fails, when one does on its
    // own (only this failure path evaluates the parts again).
    if (auto split = splitSubExpressions(text)) {
      for (std::string_view expression : split->expressions) {
        auto value = evaluate(ctx, expression, exprparser::DefaultStatusCheckNone);
        if (!value) {
          return base::Fail(
              base::Errorf("cannot evaluate '${{ %s }}': %w", expression, value.error()));
        }
      }
    }
    return base::Fail(base::Errorf("cannot evaluate '%s': %w", source, result.error()));
  }

  base::Result<Value> evaluate(const base::Context& ctx, std::string_view text,
                               DefaultStatusCheck check) override {
    auto compiled = compile(ctx, text, check);
    if (!compiled) return base::Fail(compiled.error());
    return run(ctx, **compiled);
  }

 private:
  // Cache slots: one per status check, and one for interpolated texts.
  static constexpr size_t kInterpolateSlot = 5;

  base::Result<std::string> interpolate(const base::Context& ctx, std::string_view text,
                                        std::string* source) {
    *source = std::string(text);
    auto compiled = compileInterpolation(ctx, text);
    if (!compiled) return base::Fail(compiled.error());
    *source = (*compiled)->source;
    auto value = run(ctx, **compiled);
    if (!value) return base::Fail(value.error());
    if (value->kind() == exprparser::Kind::kString) return std::string(value->string_value());
    return exprparser::ToString(*value);
  }

  base::Result<CompiledPtr> compileInterpolation(const base::Context& ctx, std::string_view text) {
    auto& cache = cache_[kInterpolateSlot];
    if (auto it = cache.find(text); it != cache.end()) return it->second;
    auto rewritten = rewriteSubExpression(ctx, text, true);
    if (!rewritten) return base::Fail(rewritten.error());
    auto expression = exprparser::Compile(*rewritten, exprparser::DefaultStatusCheckNone);
    if (!expression) return base::Fail(expression.error());
    return remember(
        cache, text,
        Compiled{.source = std::move(*rewritten), .expression = std::move(*expression)});
  }

  base::Result<CompiledPtr> compile(const base::Context&, std::string_view text,
                                    DefaultStatusCheck check) {
    const size_t slot = static_cast<size_t>(check) < kInterpolateSlot ? check : 0;
    auto& cache = cache_[slot];
    if (auto it = cache.find(text); it != cache.end()) return it->second;
    auto expression = exprparser::Compile(text, check);
    if (!expression) return base::Fail(expression.error());
    return remember(cache, text,
                    Compiled{.source = std::string(text), .expression = std::move(*expression)});
  }

  using Cache = std::unordered_map<std::string, CompiledPtr, TextHash, std::equal_to<>>;

  CompiledPtr remember(Cache& cache, std::string_view text, Compiled compiled) {
    auto ptr = std::make_shared<const Compiled>(std::move(compiled));
    if (cache.size() >= kMaxCachedExpressions) cache.clear();
    cache.emplace(std::string(text), ptr);
    return ptr;
  }

  base::Result<Value> run(const base::Context& ctx, const Compiled& compiled) {
    base::log::Entry logger = common::Logger(ctx);
    const bool debug = logger.IsLevelEnabled(base::log::Level::kDebug);
    if (debug) logger.Debugf("evaluating expression '%s'", compiled.source);
    const base::Context* outer = current_ctx_;
    current_ctx_ = &ctx;
    auto value = interpreter_->Evaluate(compiled.expression);
    current_ctx_ = outer;
    if (debug && value) {
      logger.Debugf("expression '%s' evaluated to '%s'", compiled.source, DebugText(*value));
    }
    return value;
  }

  exprparser::EvaluationEnvironment env_;
  HashFilesBinding hash_files_;
  std::unique_ptr<exprparser::Interpreter> interpreter_;
  // The context of the evaluation in progress, for hashFiles.
  const base::Context* current_ctx_ = nullptr;
  std::array<Cache, kInterpolateSlot + 1> cache_;
};

}  // namespace

ExpressionEvaluatorPtr NewExpressionEvaluatorFor(exprparser::EvaluationEnvironment env,
                                                 exprparser::Config config,
                                                 HashFilesBinding hash_files) {
  return std::make_shared<expressionEvaluator>(std::move(env), std::move(config),
                                               std::move(hash_files));
}

base::Result<bool> EvalBool(const base::Context& ctx, ExpressionEvaluator& evaluator,
                            std::string_view expression, exprparser::DefaultStatusCheck check) {
  auto rewritten = rewriteSubExpression(ctx, expression, false);
  if (!rewritten) return base::Fail(rewritten.error());
  auto value = evaluator.evaluate(ctx, *rewritten, check);
  if (!value) return base::Fail(value.error());
  return exprparser::IsTruthy(*value);
}

}  // namespace jix::runner
