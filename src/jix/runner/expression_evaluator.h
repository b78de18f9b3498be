// The expression evaluator: the interpreter bound to one job run. It fills an evaluation
// environment from a run context (for the job, or for one step) and offers the three ways the
// engine uses expressions: a condition (EvalBool), a text with embedded `${{ }}` parts
// (Interpolate), and a YAML value evaluated in place (EvaluateYamlNode).
//
// An evaluator is a snapshot: it sees later changes only through the maps it shares with the
// run context (step results, env, matrix, vars). Used by one thread at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/yaml.h"
#include "jix/exprparser/environment.h"
#include "jix/exprparser/value.h"
#include "jix/model/github_context.h"

namespace jix::runner {

struct RunContext;
struct caller;
class step;

class ExpressionEvaluator {
 public:
  virtual ~ExpressionEvaluator() = default;
  // Evaluates the expressions inside `node` in place; on error the node is left unchanged.
  virtual base::Error EvaluateYamlNode(const base::Context& ctx, base::yaml::Node& node) = 0;
  // The text with every `${{ }}` part replaced by its value. Logs an evaluation failure and
  // yields the empty text (see InterpolateChecked for callers that must not go on).
  virtual std::string Interpolate(const base::Context& ctx, std::string_view text) = 0;
  // As Interpolate, but a failure is returned as an error instead of an empty text.
  virtual base::Result<std::string> InterpolateChecked(const base::Context& ctx,
                                                       std::string_view text) = 0;
  virtual base::Result<exprparser::Value> evaluate(const base::Context& ctx, std::string_view text,
                                                   exprparser::DefaultStatusCheck check) = 0;
};

using ExpressionEvaluatorPtr = std::shared_ptr<ExpressionEvaluator>;

// The truthiness of `expression` after rewriting its embedded parts (a rewrite or evaluation
// error is returned).
base::Result<bool> EvalBool(const base::Context& ctx, ExpressionEvaluator& evaluator,
                            std::string_view expression, exprparser::DefaultStatusCheck check);

// Rewrites a text with embedded `${{ }}` parts into one format(...) call: `a ${{ x }}!` gives
// `format('a {0}!', x)`. A text that is one whole `${{ }}` part is returned as it is unless
// `force_format` is set (so the expression keeps its type); a text without both markers is
// returned unchanged. Errors: "unclosed string." and "unclosed expression.".
base::Result<std::string> rewriteSubExpression(const base::Context& ctx, std::string_view text,
                                               bool force_format);

// hashFiles(patterns...) with the context of the evaluation that calls it.
using HashFilesBinding = std::function<base::Result<exprparser::Value>(
    const base::Context& ctx, std::span<const exprparser::Value> args)>;

// An evaluator over a filled environment (the run context's constructors fill one). The
// environment's shared maps must outlive the evaluator. `hash_files`, when set, serves
// hashFiles() and replaces env.HashFiles.
ExpressionEvaluatorPtr NewExpressionEvaluatorFor(exprparser::EvaluationEnvironment env,
                                                 exprparser::Config config,
                                                 HashFilesBinding hash_files = {});

// hashFiles() bound to the job environment of `rc` (which must outlive the binding): runs the
// hashing script with `node` inside the environment. The result is the digest, or the empty
// text when no file matched or the job has no environment yet. A bad option, a missing `node`
// and a failing script are errors: an empty digest would make unrelated cache keys collide.
HashFilesBinding hashFilesBinding(RunContext* rc);

// The `inputs` context of a job (step == nullptr) or of one step, and the `secrets` context.
exprparser::ValueMap getEvaluatorInputs(const base::Context& ctx, RunContext& rc, step* s,
                                        const model::GithubContext& github);
void setupWorkflowInputs(const base::Context& ctx, exprparser::ValueMap& inputs, RunContext& rc);
std::shared_ptr<const exprparser::TextMap> getWorkflowSecrets(const base::Context& ctx,
                                                              RunContext& rc);
// `text` interpolated with the evaluator of the job that called a workflow, under the caller's
// lock (the called workflow's jobs use it from their own workers).
std::string callerInterpolate(const base::Context& ctx, caller& c, const std::string& text);

}  // namespace jix::runner
