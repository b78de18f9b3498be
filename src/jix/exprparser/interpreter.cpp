/*
 * Compiles expression text into a syntax tree and evaluates it against an EvaluationEnvironment.
 * Compile strips an optional "${{" prefix and appends "}}" before parsing, and wraps a guarded
 * condition that calls no status function as `check() && expression`. interperterImpl walks the
 * tree recursively: variables become composite values over the environment's data, property
 * lookups go through Lookup, which maps over arrays under a per-evaluation element budget, and
 * function calls evaluate their arguments left to right before dispatch. The first error from any
 * node is returned at once. success() and failure() consult either the job status or the
 * workflow's dependencies, depending on Config.Context.
 */
#include "jix/exprparser/interpreter.h"

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "jix/exprparser/functions.h"
#include "jix/exprparser/json_text.h"
#include "jix/exprparser/parser.h"
#include "jix/exprparser/records.h"

namespace jix::exprparser {
namespace {

// Calls with up to this many arguments evaluate them into a stack array; longer calls use a
// vector.
constexpr size_t kInlineArgs = 4;

base::Error Failure(std::string message) { return base::Error::New(std::move(message)); }

// Read when no github context is set, so its fields read as empty texts instead of the context
// failing.
const model::GithubContext& EmptyGithub() {
  static const model::GithubContext kEmpty;
  return kEmpty;
}

const model::JobContext& EmptyJob() {
  static const model::JobContext kEmpty;
  return kEmpty;
}

// Searches the whole tree, so a status call anywhere counts, even nested inside another call or on
// the right of `||`; `always() || x` gets no guard.
bool CallsStatusFunction(const Node& node) {
  if (node.kind == NodeKind::kFunctionCall && IsStatusFunction(node.function)) return true;
  for (const auto& child : node.children) {
    if (CallsStatusFunction(*child)) return true;
  }
  return false;
}

// Dispatch rejects calls with fewer arguments; the functions not listed accept any number.
size_t MinArgs(Function f) {
  switch (f) {
    case Function::kContains:
    case Function::kStartsWith:
    case Function::kEndsWith:
      return 2;
    case Function::kFormat:
    case Function::kJoin:
    case Function::kToJSON:
    case Function::kFromJSON:
      return 1;
    default:
      return 0;
  }
}

// The operand a logical operator returns: the value itself, except that a float zero becomes
// the integer 0.
Value LogicalResult(Value v) {
  // `0.0 && x` gives the integer 0 and leaves x unevaluated; -0.0 also compares equal to 0 and
  // becomes 0, while NaN stays a float.
  if (v.kind() == Kind::kFloat && v.float_value() == 0) return Value::Int(0);
  return v;
}

// The values of an object, in key order.
Value ObjectValues(const Value& object) {
  // Each entry's value is collected through ForEach in the object's iteration order.
  constexpr size_t kTypicalEntries = 8;  // saves regrowing for the usual small maps
  std::vector<Value> values;
  values.reserve(kTypicalEntries);
  object.ForEach([&values](std::string_view, const Value& v) {
    values.push_back(v);
    return true;
  });
  return Value::Array(std::move(values));
}

// Most array elements one evaluation may map a property lookup over. Mapping is the one
// operation whose cost an expression can multiply (`fromJSON(big).a.b.c...`); the bound keeps
// an evaluation, which cannot be cancelled, short.
constexpr int64_t kMaxMappedElements = int64_t{1} << 22;

// Property lookup. `budget` counts down the array elements still allowed to be mapped; `depth`
// bounds the walk through nested arrays.
base::Result<Value> Lookup(const Value& receiver, std::string_view name, int64_t* budget,
                           int depth = 0) {
  Value out;
  // Each kind decides what a missing name gives: null for objects, the empty text for records.
  switch (receiver.kind()) {
    case Kind::kObject:
      return receiver.Lookup(name, &out) ? out : Value();
    case Kind::kReference:
      // The dereferenced target is looked up with the same budget and depth.
      return Lookup(receiver.Deref(), name, budget, depth);
    case Kind::kRecord:
      // A record has every name: one it lacks reads as the empty text.
      return receiver.Lookup(name, &out) ? out : Value::StrRef("");
    case Kind::kArray: {
      // Each nested array adds one level; reaching kMaxJsonDepth fails instead of recursing
      // further.
      if (depth >= kMaxJsonDepth) {
        return base::Fail(Failure(base::Sprintf(
            "Cannot look up '%s' in arrays nested deeper than %d levels", name, kMaxJsonDepth)));
      }
      const size_t n = receiver.size();
      *budget -= static_cast<int64_t>(n);
      if (*budget < 0) {
        return base::Fail(Failure(base::Sprintf(
            "Cannot look up '%s': the expression maps over more than %d array elements", name,
            kMaxMappedElements)));
      }
      std::vector<Value> results;
      results.reserve(n);
      // Results keep element order; an element lacking the name yields null, so [{a:1},{b:2}].a
      // gives [1, null].
      for (size_t i = 0; i < n; ++i) {
        auto element = Lookup(receiver.at(i), name, budget, depth + 1);
        if (!element) return element;
        results.push_back(std::move(*element));
      }
      return Value::Array(std::move(results));
    }
    // Scalars and null have no properties and give null.
    default:
      return Value();
  }
}

class interperterImpl final : public Interpreter {
 public:
  interperterImpl(const EvaluationEnvironment& env, Config config)
      : env_(&env), config_(std::move(config)) {}

  base::Result<Value> Evaluate(std::string_view text, DefaultStatusCheck check) override {
    // Text is recompiled on every call; the Expression overload evaluates an already compiled
    // tree.
    auto expression = Compile(text, check);
    if (!expression) return base::Fail(expression.error());
    return Evaluate(*expression);
  }

  base::Result<Value> Evaluate(const Expression& expression) override {
    // An expression with no root evaluates to null. The mapping budget is reset so every
    // evaluation gets the full allowance.
    if (expression.root() == nullptr) return Value();
    budget_ = kMaxMappedElements;
    return Eval(*expression.root());
  }

 private:
  base::Result<Value> Eval(const Node& node) {
    switch (node.kind) {
      case NodeKind::kVariable:
        return Variable(node);
      case NodeKind::kNull:
      case NodeKind::kBoolean:
      case NodeKind::kInteger:
      case NodeKind::kFloat:
      case NodeKind::kString:
        return node.literal;
      case NodeKind::kObjectDeref: {
        auto receiver = Eval(*node.children[0]);
        if (!receiver) return receiver;
        // Lookup shares budget_ with every other lookup of this evaluation.
        return Lookup(*receiver, node.text, &budget_);
      }
      case NodeKind::kArrayDeref:
        return ArrayDeref(node);
      case NodeKind::kIndexAccess:
        return IndexAccess(node);
      case NodeKind::kNot: {
        auto operand = Eval(*node.children[0]);
        if (!operand) return operand;
        return Value::Bool(!IsTruthy(*operand));
      }
      case NodeKind::kComparison: {
        auto left = Eval(*node.children[0]);
        if (!left) return left;
        auto right = Eval(*node.children[1]);
        if (!right) return right;
        // Both sides are always evaluated before comparing.
        auto result = Compare(*left, *right, node.compare);
        if (!result) return base::Fail(result.error());
        return Value::Bool(*result);
      }
      case NodeKind::kLogical: {
        auto left = Eval(*node.children[0]);
        if (!left) return left;
        const bool truthy = IsTruthy(*left);
        // `||` returns the left operand when it is truthy and `&&` when it is falsy; only
        // otherwise is the right side evaluated and returned. The operand itself is returned, not
        // a boolean: `'' || 'x'` gives 'x'.
        if (node.logical == LogicalOp::kOr ? truthy : !truthy) {
          return LogicalResult(std::move(*left));
        }
        auto right = Eval(*node.children[1]);
        if (!right) return right;
        return LogicalResult(std::move(*right));
      }
      case NodeKind::kFunctionCall:
        return Call(node);
    }
    // Reached only for a node kind outside the enumerators handled above.
    return base::Fail(Failure(base::Sprintf("Fatal error! Unknown node type: %s node: %s",
                                            NodeKindName(node.kind), DebugString(node))));
  }

  base::Result<Value> Variable(const Node& node) {
    const EvaluationEnvironment& env = *env_;
    switch (node.context) {
      case ContextName::kGithub:
        // github and job fall back to empty records; the other contexts pass a possibly null
        // pointer that reads as an empty object.
        return ReferenceTo(env.Github ? *env.Github : EmptyGithub());
      case ContextName::kEnv:
        return ObjectOf(env.Env.get());
      case ContextName::kJob:
        return ReferenceTo(env.Job ? *env.Job : EmptyJob());
      case ContextName::kJobs:
        if (!env.Jobs) return base::Fail(Failure("Unavailable context: jobs"));
        return ReferenceTo(*env.Jobs);
      case ContextName::kSteps:
        return ObjectOf(env.Steps.get());
      case ContextName::kRunner:
        return ObjectOf(env.Runner.get());
      case ContextName::kSecrets:
        return ObjectOf(env.Secrets.get());
      case ContextName::kVars:
        return ObjectOf(env.Vars.get());
      case ContextName::kStrategy:
        return ObjectOf(env.Strategy.get());
      case ContextName::kMatrix:
        return ObjectOf(env.Matrix.get());
      case ContextName::kNeeds:
        return ObjectOf(env.Needs.get());
      case ContextName::kInputs:
        return ObjectOf(env.Inputs.get());
      // `infinity` and `NaN` are parsed as context names but evaluate to float constants.
      case ContextName::kInfinity:
        return Value::Float(std::numeric_limits<double>::infinity());
      case ContextName::kNaN:
        return Value::Float(std::numeric_limits<double>::quiet_NaN());
      case ContextName::kUnknown:
        break;
    }
    // Unknown context names fail when evaluated, not when compiled.
    return base::Fail(Failure(base::Sprintf("Unavailable context: %s", node.text)));
  }

  // `a.*`: an object becomes the array of its values, so that a following `.b` collects `b`
  // from each of them (`needs.*.result`); an array and anything else stays as it is.
  base::Result<Value> ArrayDeref(const Node& node) {
    auto receiver = Eval(*node.children[0]);
    if (!receiver) return receiver;
    // Deref lets a reference to an object expand too; in the default case the original receiver is
    // returned, not its target.
    const Value target = receiver->Deref();
    switch (target.kind()) {
      case Kind::kFloat:
        return LogicalResult(std::move(*receiver));
      case Kind::kObject:
        return ObjectValues(target);
      default:
        return receiver;
    }
  }

  base::Result<Value> IndexAccess(const Node& node) {
    auto operand = Eval(*node.children[0]);
    if (!operand) return operand;
    auto index = Eval(*node.children[1]);
    if (!index) return index;
    switch (index->kind()) {
      case Kind::kInt: {
        // An integer index only selects from an array; a negative or out-of-range index gives
        // null, not an error.
        const Value target = operand->Deref();
        const int64_t i = index->int_value();
        if (target.kind() != Kind::kArray || i < 0 || static_cast<uint64_t>(i) >= target.size()) {
          return Value();
        }
        return target.at(static_cast<size_t>(i));
      }
      case Kind::kString:
        // A text index is a property lookup, so x['a'] behaves like x.a, mapping over arrays
        // included.
        return Lookup(*operand, index->string_value(), &budget_);
      default:
        // Float, boolean and null indices give null.
        return Value();
    }
  }

  base::Result<Value> Call(const Node& node) {
    const size_t n = node.children.size();
    std::array<Value, kInlineArgs> inline_args;
    std::vector<Value> more_args;
    std::span<Value> args;
    if (n <= kInlineArgs) {
      args = std::span<Value>(inline_args.data(), n);
    } else {
      more_args.resize(n);
      args = more_args;
    }
    // Arguments are evaluated left to right; the first error ends the call before the function
    // runs.
    for (size_t i = 0; i < n; ++i) {
      auto arg = Eval(*node.children[i]);
      if (!arg) return arg;
      args[i] = std::move(*arg);
    }
    return Dispatch(node, args);
  }

  base::Result<Value> Dispatch(const Node& node, std::span<const Value> args) {
    if (node.function == Function::kUnknown) {
      return base::Fail(Failure(base::Sprintf("TODO: '%s' not implemented", node.text)));
    }
    // Only a lower bound is checked; extra arguments are passed on and ignored.
    if (const size_t needed = MinArgs(node.function); args.size() < needed) {
      return base::Fail(Failure(base::Sprintf("Function '%s' needs %d arguments, got %d", node.text,
                                              needed, args.size())));
    }
    switch (node.function) {
      case Function::kContains:
        return Contains(args);
      case Function::kStartsWith:
        return StartsWith(args);
      case Function::kEndsWith:
        return EndsWith(args);
      case Function::kFormat:
        return Format(args);
      case Function::kJoin:
        return Join(args);
      case Function::kToJSON:
        return ToJSON(args);
      case Function::kFromJSON:
        return FromJSON(args);
      case Function::kHashFiles:
        // Without a hashFiles callback the result is the empty text.
        if (!env_->HashFiles) return Value::StrRef("");
        return env_->HashFiles(args);
      case Function::kAlways:
        return Value::Bool(true);
      case Function::kCancelled:
        // With no job context JobStatus is empty, so cancelled() is false.
        return Value::Bool(JobStatus() == "cancelled");
      case Function::kSuccess:
      case Function::kFailure:
        return Status(node.function == Function::kSuccess);
      case Function::kUnknown:
        break;
    }
    return base::Fail(Failure(base::Sprintf("TODO: '%s' not implemented", node.text)));
  }

  std::string_view JobStatus() const {
    if (!env_->Job) return {};
    return env_->Job->Status;
  }

  // success() and failure(): a step looks at its job's status so far; a job at the results of
  // every job it depends on, directly or through their own dependencies.
  base::Result<Value> Status(bool success) {
    // In a step, success() and failure() compare the job's status so far with exactly "success" or
    // "failure".
    if (config_.Context == "step") {
      return Value::Bool(JobStatus() == std::string_view(success ? "success" : "failure"));
    }
    if (config_.Context != "job") {
      return base::Fail(
          Failure(base::Sprintf("Context '%s' must be one of 'job' or 'step'", config_.Context)));
    }
    // The workflow pointer is not const because GetJob may fill job defaults in place.
    model::Workflow* workflow = config_.Run.Workflow.get();
    const std::string& job_id = config_.Run.JobID;
    if (workflow == nullptr) {
      return base::Fail(
          Failure(base::Sprintf("No workflow to find the dependencies of job '%s' in", job_id)));
    }
    model::Job* job = workflow->GetJob(job_id);
    if (job == nullptr) {
      return base::Fail(Failure(base::Sprintf("Job '%s' is not in the workflow", job_id)));
    }
    // A stack of pending jobs, each paired with the job that needs it, so an error can name both.
    std::vector<std::pair<std::string, std::string>> pending;  // (needed job, needing job)
    for (auto& id : job->Needs()) pending.emplace_back(std::move(id), job_id);
    std::set<std::string> seen;
    bool all_succeeded = true, any_failed = false;
    while (!pending.empty()) {
      auto [id, needed_by] = std::move(pending.back());
      pending.pop_back();
      // `seen` visits each job once even when reached along several paths: if A needs B and C and
      // B needs C, C is judged once.
      if (!seen.insert(id).second) continue;
      model::Job* dependency = workflow->GetJob(id);
      if (dependency == nullptr) {
        return base::Fail(Failure(
            base::Sprintf("Job '%s' needs job '%s', which is not in the workflow", needed_by, id)));
      }
      // success() needs every direct or indirect dependency to have the result "success";
      // failure() needs any one to be "failure". Other results make success() false without making
      // failure() true; with no dependencies, success() is true and failure() false.
      const std::string result = dependency->NeedsResult();
      if (result != "success") all_succeeded = false;
      if (result == "failure") any_failed = true;
      for (auto& next : dependency->Needs()) pending.emplace_back(std::move(next), id);
    }
    return Value::Bool(success ? all_succeeded : any_failed);
  }

  const EvaluationEnvironment* env_;
  Config config_;
  // Reset at the start of each evaluation by Evaluate.
  int64_t budget_ = kMaxMappedElements;  // of the evaluation under way
};

}  // namespace

base::Result<Expression> Compile(std::string_view text, DefaultStatusCheck check) {
  // Only the four named checks guard; DefaultStatusCheckNone and any other number leave the text
  // as it is.
  const bool guarded = check >= DefaultStatusCheckSuccess && check <= DefaultStatusCheckFailure;
  // The parser always receives text that ends in "}}", whether or not the prefix was present.
  if (text.starts_with("${{")) text.remove_prefix(3);
  // An empty guarded condition becomes success(), whatever the check; since it then calls a status
  // function, no guard is added below.
  std::string source(guarded && text.empty() ? std::string_view("success()") : text);
  source.append("}}");
  auto tree = ParseExpression(source);
  if (!tree) {
    return base::Fail(Failure(base::Sprintf("Failed to parse: %s", tree.error().message())));
  }
  std::unique_ptr<Node> root = std::move(*tree);
  // The guard is a call to the check's function joined by `&&` ahead of the root, so with
  // DefaultStatusCheckFailure `x` becomes `failure() && x`. The new node takes the root's position
  // and one more level of depth.
  if (guarded && !CallsStatusFunction(*root)) {
    auto guard = std::make_unique<Node>();
    guard->kind = NodeKind::kFunctionCall;
    guard->text = std::string(ToString(check));
    guard->function = FunctionOf(guard->text);
    auto both = std::make_unique<Node>();
    both->kind = NodeKind::kLogical;
    both->logical = LogicalOp::kAnd;
    both->depth = static_cast<uint16_t>(root->depth + 1);
    both->position = root->position;
    both->children.push_back(std::move(guard));
    both->children.push_back(std::move(root));
    root = std::move(both);
  }
  return Expression(std::move(root));
}

// The interpreter keeps a pointer to `env`, which must outlive it; `config` is moved in.
std::unique_ptr<Interpreter> NewInterpeter(const EvaluationEnvironment& env, Config config) {
  return std::make_unique<interperterImpl>(env, std::move(config));
}

}  // namespace jix::exprparser
