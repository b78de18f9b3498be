// The expression interpreter: evaluates one expression of a workflow file against an
// evaluation environment and returns a dynamically typed value.
//
//   auto interpreter = NewInterpeter(env, config);
//   auto value = interpreter->Evaluate("github.event_name == 'push'", DefaultStatusCheckSuccess);
//   if (value && IsTruthy(*value)) ...
//
// Conditions evaluated often can be parsed once with Compile and evaluated many times.
//
// Thread safety: an Interpreter keeps no state besides its environment and Config, but it is
// meant for one evaluation at a time; the environment's data must not change during an
// evaluation. Values returned may refer into the environment (see value.h).
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "jix/exprparser/ast.h"
#include "jix/exprparser/coerce.h"
#include "jix/exprparser/environment.h"
#include "jix/exprparser/value.h"

namespace jix::exprparser {

// A parsed expression with its status-check guard applied; it can be evaluated any number of
// times, by any interpreter.
class Expression {
 public:
  Expression() = default;
  explicit Expression(std::unique_ptr<Node> root) : root_(std::move(root)) {}

  const Node* root() const { return root_.get(); }

 private:
  std::unique_ptr<Node> root_;
};

// Parses `text` as Evaluate does: a leading "${{" is dropped; under a status check an empty
// text means "success()"; parsing ends at the first "}}"; under a status check a tree that
// calls none of success(), failure(), always() and cancelled() becomes `check() && (tree)`.
// A parse error is "Failed to parse: <parser message>".
base::Result<Expression> Compile(std::string_view text, DefaultStatusCheck check);

class Interpreter {
 public:
  virtual ~Interpreter() = default;
  // Compiles and evaluates one expression.
  virtual base::Result<Value> Evaluate(std::string_view text, DefaultStatusCheck check) = 0;
  // Evaluates a compiled expression.
  virtual base::Result<Value> Evaluate(const Expression& expression) = 0;
};

// An interpreter bound to `env`, which must outlive it, and to a copy of `config`.
std::unique_ptr<Interpreter> NewInterpeter(const EvaluationEnvironment& env, Config config);

}  // namespace jix::exprparser
