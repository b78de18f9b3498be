/*
 * Maps the parser's enums to text and back: names for node kinds and comparison operators, and
 * lookups from identifiers to contexts and built-in functions. It also gives a compact prefix form
 * of a whole tree for tests and messages. DebugString walks the tree recursively, printing each
 * inner node as a parenthesized operator followed by its children.
 */
#include "jix/exprparser/ast.h"

#include <array>
#include <utility>

#include "jix/exprparser/coerce.h"
#include "jix/exprparser/text.h"

namespace jix::exprparser {

// Names used in messages about nodes; the fallback covers a value outside the enum.
std::string_view NodeKindName(NodeKind kind) {
  switch (kind) {
    case NodeKind::kVariable:
      return "VariableNode";
    case NodeKind::kNull:
      return "ValueNode(null)";
    case NodeKind::kBoolean:
      return "ValueNode(bool)";
    case NodeKind::kInteger:
      return "ValueNode(int)";
    case NodeKind::kFloat:
      return "ValueNode(float)";
    case NodeKind::kString:
      return "ValueNode(string)";
    case NodeKind::kObjectDeref:
      return "ObjectDerefNode";
    case NodeKind::kArrayDeref:
      return "ArrayDerefNode";
    case NodeKind::kIndexAccess:
      return "IndexAccessNode";
    case NodeKind::kNot:
      return "NotNode";
    case NodeKind::kComparison:
      return "CompareNode";
    case NodeKind::kLogical:
      return "LogicalOpNode";
    case NodeKind::kFunctionCall:
      return "FuncCallNode";
  }
  return "UnknownNode";
}

std::string_view CompareOpText(CompareOp op) {
  switch (op) {
    case CompareOp::kLess:
      return "<";
    case CompareOp::kLessEqual:
      return "<=";
    case CompareOp::kGreater:
      return ">";
    case CompareOp::kGreaterEqual:
      return ">=";
    case CompareOp::kEqual:
      return "==";
    case CompareOp::kNotEqual:
      return "!=";
  }
  return "?";
}

// Matches exactly, so callers pass the name already lower-cased. "github" and "tarvo" both give
// kGithub, and "infinity" and "nan" are looked up here as contexts too. Any name not in the table
// gives kUnknown.
ContextName ContextNameOf(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, ContextName>, 15> kNames = {{
      {"github", ContextName::kGithub},
      {"tarvo", ContextName::kGithub},
      {"env", ContextName::kEnv},
      {"job", ContextName::kJob},
      {"jobs", ContextName::kJobs},
      {"steps", ContextName::kSteps},
      {"runner", ContextName::kRunner},
      {"secrets", ContextName::kSecrets},
      {"vars", ContextName::kVars},
      {"strategy", ContextName::kStrategy},
      {"matrix", ContextName::kMatrix},
      {"needs", ContextName::kNeeds},
      {"inputs", ContextName::kInputs},
      {"infinity", ContextName::kInfinity},
      {"nan", ContextName::kNaN},
  }};
  for (const auto& [text, context] : kNames) {
    if (text == name) return context;
  }
  return ContextName::kUnknown;
}

// Unlike ContextNameOf's exact match, this compares each table entry to the callee with
// text::EqualFold; no match gives kUnknown.
Function FunctionOf(std::string_view callee) {
  static constexpr std::array<std::pair<std::string_view, Function>, 12> kNames = {{
      {"contains", Function::kContains},
      {"startswith", Function::kStartsWith},
      {"endswith", Function::kEndsWith},
      {"format", Function::kFormat},
      {"join", Function::kJoin},
      {"tojson", Function::kToJSON},
      {"fromjson", Function::kFromJSON},
      {"hashfiles", Function::kHashFiles},
      {"success", Function::kSuccess},
      {"failure", Function::kFailure},
      {"always", Function::kAlways},
      {"cancelled", Function::kCancelled},
  }};
  for (const auto& [text, function] : kNames) {
    if (text::EqualFold(text, callee)) return function;
  }
  return Function::kUnknown;
}

bool IsStatusFunction(Function f) {
  return f == Function::kSuccess || f == Function::kFailure || f == Function::kAlways ||
         f == Function::kCancelled;
}

namespace {

// Appends a prefix form in which leaves print as text and inner nodes as "(op child child ...)".
// For example, a.b == 'it''s' prints as (== (. a b) 'it''s').
void AppendDebug(const Node& node, std::string* out) {
  auto children = [&](std::string_view head) {
    out->append("(").append(head);
    for (const auto& child : node.children) {
      out->push_back(' ');
      AppendDebug(*child, out);
    }
    out->push_back(')');
  };
  switch (node.kind) {
    case NodeKind::kVariable:
      out->append(node.text);
      return;
    case NodeKind::kNull:
      out->append("null");
      return;
    case NodeKind::kBoolean:
    case NodeKind::kInteger:
      // Booleans and integers print as AppendString gives them, for example true or 42.
      AppendString(node.literal, out);
      return;
    case NodeKind::kFloat:
      // The f suffix marks a float. So 1.5 prints as 1.5f, and a whole-valued float such as 2.0
      // prints as 2f, which tells it apart from the integer 2.
      AppendString(node.literal, out);
      out->append("f");
      return;
    case NodeKind::kString:
      out->push_back('\'');
      for (char c : node.literal.string_value()) {
        // Quotes are doubled as in the expression syntax, so it's prints as 'it''s'.
        if (c == '\'') out->push_back('\'');
        out->push_back(c);
      }
      out->push_back('\'');
      return;
    case NodeKind::kObjectDeref:
      // Only the receiver is a child; the property name comes from text and is printed after it.
      out->append("(. ");
      AppendDebug(*node.children[0], out);
      out->append(" ").append(node.text).append(")");
      return;
    case NodeKind::kArrayDeref:
      children(".*");
      return;
    case NodeKind::kIndexAccess:
      children("[]");
      return;
    case NodeKind::kNot:
      children("!");
      return;
    case NodeKind::kComparison:
      children(CompareOpText(node.compare));
      return;
    case NodeKind::kLogical:
      children(node.logical == LogicalOp::kAnd ? "&&" : "||");
      return;
    case NodeKind::kFunctionCall:
      children("call " + node.text);
      return;
  }
}

}  // namespace

std::string DebugString(const Node& node) {
  std::string out;
  AppendDebug(node, &out);
  return out;
}

}  // namespace jix::exprparser
