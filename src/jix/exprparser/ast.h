// The syntax tree of one expression, as the parser delivers it and the interpreter walks it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jix/exprparser/value.h"

namespace jix::exprparser {

enum class NodeKind : uint8_t {
  kVariable,     // github: text = name (lower-cased)
  kNull,         // null
  kBoolean,      // true, false: literal
  kInteger,      // 42, -7, 0x1F: literal (signed 32-bit range)
  kFloat,        // 1.5, 2e-3: literal
  kString,       // 'it''s': literal
  kObjectDeref,  // a.b: children = {receiver}, text = property (lower-cased)
  kArrayDeref,   // a.*: children = {receiver}
  kIndexAccess,  // a[b]: children = {operand, index}
  kNot,          // !a: children = {operand}
  kComparison,   // a < b ...: compare, children = {left, right}
  kLogical,      // a && b, a || b: logical, children = {left, right}
  kFunctionCall  // f(a, b): text = callee as written, children = arguments
};

std::string_view NodeKindName(NodeKind kind);

enum class CompareOp : uint8_t { kLess, kLessEqual, kGreater, kGreaterEqual, kEqual, kNotEqual };
enum class LogicalOp : uint8_t { kAnd, kOr };

std::string_view CompareOpText(CompareOp op);  // "<", "<=", ...

// The contexts a variable can name, resolved once when the tree is built.
enum class ContextName : uint8_t {
  kUnknown,
  kGithub,  // github, tarvo
  kEnv,
  kJob,
  kJobs,
  kSteps,
  kRunner,
  kSecrets,
  kVars,
  kStrategy,
  kMatrix,
  kNeeds,
  kInputs,
  kInfinity,
  kNaN,
};
ContextName ContextNameOf(std::string_view lower_name);

// The built-in functions, resolved once from the lower-cased callee.
enum class Function : uint8_t {
  kUnknown,
  kContains,
  kStartsWith,
  kEndsWith,
  kFormat,
  kJoin,
  kToJSON,
  kFromJSON,
  kHashFiles,
  kSuccess,
  kFailure,
  kAlways,
  kCancelled,
};
Function FunctionOf(std::string_view callee);
// True for success, failure, always and cancelled.
bool IsStatusFunction(Function f);

struct Node {
  NodeKind kind = NodeKind::kNull;
  CompareOp compare = CompareOp::kEqual;
  LogicalOp logical = LogicalOp::kAnd;
  ContextName context = ContextName::kUnknown;
  Function function = Function::kUnknown;
  uint16_t depth = 1;   // height of the subtree
  size_t position = 0;  // 1-based offset of the node's first character in the parsed text
  std::string text;
  Value literal;  // for literal nodes
  std::vector<std::unique_ptr<Node>> children;
};

// A readable form of the tree, for tests and messages: (== (. github "ref") 'x').
std::string DebugString(const Node& node);

}  // namespace jix::exprparser
