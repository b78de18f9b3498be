/*
 * Evaluates the expressions inside a YAML tree and turns their results back into typed YAML nodes.
 * Evaluation works copy-on-write: each visit returns nothing when its subtree is unchanged, and a
 * sequence or mapping builds a copy only at its first changed child, seeded with the children
 * before it, then appends the rest. Sequence items that evaluate to sequences are spliced into
 * their parent, and a `${{ insert }}` key merges its mapping's pairs into the enclosing mapping.
 * The caller's node is replaced only when evaluation succeeds and something changed.
 */
#include "jix/runner/evaluate_yaml_node.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "jix/exprparser/value.h"

namespace jix::runner {
namespace {

using base::yaml::Kind;
using base::yaml::Node;
using MaybeNode = std::optional<Node>;

// A cheap filter only: both markers must occur somewhere, in any order, and the real splitting is
// left to rewriteSubExpression.
bool HasMarkers(std::string_view text) {
  return text.find("${{") != std::string_view::npos && text.find("}}") != std::string_view::npos;
}

bool IsRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Whether `text` contains `${{ insert }}`, with any white space around the word.
bool HasInsertDirective(std::string_view text) {
  // Every "${{" is tried, not just the first, so "${{ a }} ${{ insert }}" still matches; each
  // search resumes one byte past the last match.
  for (size_t at = text.find("${{"); at != std::string_view::npos; at = text.find("${{", at + 1)) {
    size_t i = at + 3;
    while (i < text.size() && IsRegexSpace(text[i])) ++i;
    // substr stops at the end of the text, so a text ending in "${{ ins" yields a shorter piece
    // and no match; "${{ inserted }}" fails at the next check, because "ed" is not "}}".
    if (text.substr(i, 6) != "insert") continue;
    i += 6;
    while (i < text.size() && IsRegexSpace(text[i])) ++i;
    if (text.substr(i, 2) == "}}") return true;
  }
  return false;
}

// A short text of a node for messages.
std::string Describe(const Node& node) {
  std::string text = base::yaml::Emit(node);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

base::Result<Node> NodeOf(const nlohmann::json& value, int depth) {
  // The top value is at depth 0 and each array or object level adds one, so a value nested beyond
  // kMaxDepth fails the whole conversion instead of recursing further.
  if (depth > base::yaml::kMaxDepth) {
    return base::Fail(
        base::Errorf("the value is nested deeper than %d levels", base::yaml::kMaxDepth));
  }
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return Node::Null();
    case nlohmann::json::value_t::boolean:
      return Node::Scalar(value.get<bool>() ? "true" : "false", base::yaml::kBoolTag);
    case nlohmann::json::value_t::number_integer:
      return Node::Scalar(std::to_string(value.get<int64_t>()), base::yaml::kIntTag);
    case nlohmann::json::value_t::number_unsigned:
      return Node::Scalar(std::to_string(value.get<uint64_t>()), base::yaml::kIntTag);
    case nlohmann::json::value_t::number_float: {
      const double f = value.get<double>();
      // NaN and the infinities get YAML's own spellings, because they have no decimal form; finite
      // values go through FormatFloat.
      std::string text = std::isnan(f)   ? ".nan"
                         : std::isinf(f) ? (f > 0 ? ".inf" : "-.inf")
                                         : base::FormatFloat(f);
      return Node::Scalar(std::move(text), base::yaml::kFloatTag);
    }
    case nlohmann::json::value_t::string:
      return Node::Scalar(value.get<std::string>(), base::yaml::kStrTag);
    case nlohmann::json::value_t::array: {
      Node seq = Node::Sequence();
      for (const auto& item : value) {
        auto child = NodeOf(item, depth + 1);
        if (!child) return child;
        seq.Append(std::move(*child));
      }
      return seq;
    }
    case nlohmann::json::value_t::object: {
      Node map = Node::Mapping();
      for (const auto& [key, item] : value.items()) {
        auto child = NodeOf(item, depth + 1);
        if (!child) return child;
        map.Add(Node::Scalar(key, base::yaml::kStrTag), std::move(*child));
      }
      return map;
    }
    default:
      return base::Fail(base::Error::New("the value has no YAML form"));
  }
}

class YamlEvaluator {
 public:
  YamlEvaluator(const base::Context& ctx, ExpressionEvaluator& evaluator)
      : ctx_(ctx), evaluator_(evaluator) {}

  // The evaluated node, or nullopt when nothing in it changed.
  base::Result<MaybeNode> Eval(const Node& node) {
    switch (node.kind) {
      case Kind::kScalar:
        return Scalar(node);
      case Kind::kSequence:
        return Sequence(node);
      case Kind::kMapping:
        return Mapping(node);
      default:
        // Any other kind reports no change and is kept as it is.
        return MaybeNode();
    }
  }

 private:
  base::Result<MaybeNode> Scalar(const Node& node) {
    auto text = base::yaml::DecodeString(node);
    if (!text) return base::Fail(text.error());
    // A scalar without both markers reports no change, so a tree that holds no expressions is
    // never copied.
    if (!HasMarkers(*text)) return MaybeNode();
    auto rewritten = rewriteSubExpression(ctx_, *text, false);
    if (!rewritten) return base::Fail(rewritten.error());
    auto value = evaluator_.evaluate(ctx_, *rewritten, exprparser::DefaultStatusCheckNone);
    if (!value) return base::Fail(value.error());
    // The result becomes a typed node, so a number stays an int or float scalar and an array
    // becomes a sequence.
    auto out = NodeOf(exprparser::ToJson(*value), 0);
    if (!out) return base::Fail(out.error());
    // The new node takes the replaced scalar's position, so later messages point at the text that
    // was written.
    out->line = node.line;
    out->column = node.column;
    return MaybeNode(std::move(*out));
  }

  // A copy of `node` holding only its first `count` children.
  static Node Prefix(const Node& node, size_t count) {
    Node out;
    out.kind = node.kind;
    out.style = node.style;
    out.tag = node.tag;
    out.anchor = node.anchor;
    out.line = node.line;
    out.column = node.column;
    // Callers pass the index of the first changed child, so the copy holds exactly the children
    // already known to be unchanged.
    out.children.assign(node.children.begin(), node.children.begin() + count);
    return out;
  }

  base::Result<MaybeNode> Sequence(const Node& node) {
    MaybeNode out;
    for (size_t i = 0; i < node.children.size(); ++i) {
      const Node& item = node.children[i];
      auto evaluated = Eval(item);
      if (!evaluated) return evaluated;
      // An unchanged item is copied only once an earlier item has changed; until then out stays
      // empty and the original is reused.
      if (!*evaluated) {
        if (out) out->children.push_back(item);
        continue;
      }
      if (!out) out = Prefix(node, i);
      Node& value = **evaluated;
      // An item that was not a sequence but evaluated to one is flattened, so [a, ${{ list }}, b]
      // with list [x, y] becomes [a, x, y, b]; an item written as a sequence stays nested.
      if (value.kind == Kind::kSequence && item.kind != Kind::kSequence) {
        for (Node& child : value.children) out->children.push_back(std::move(child));
      } else {
        out->children.push_back(std::move(value));
      }
    }
    return out;
  }

  base::Result<MaybeNode> Mapping(const Node& node) {
    MaybeNode out;
    // Children alternate key and value; a trailing key without a value fails the i + 1 bound and
    // is dropped from consideration.
    for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
      const Node& key = node.children[i];
      const Node& value = node.children[i + 1];
      // The value is evaluated before the key is inspected, because an insert key merges the
      // evaluated value.
      auto new_value = Eval(value);
      if (!new_value) return new_value;

      const Node& plain_key = key.Resolve();
      if (plain_key.kind == Kind::kScalar && HasInsertDirective(plain_key.value)) {
        const Node& inserted = (*new_value ? **new_value : value).Resolve();
        if (inserted.kind != Kind::kMapping) {
          return base::Fail(base::Errorf(
              "failed to insert node %s into mapping %s unexpected type %s expected MappingNode",
              Describe(inserted), Describe(node), base::yaml::KindName(inserted.kind)));
        }
        // An insert always forces a copy, even when the inserted value was unchanged, because the
        // insert key itself must not appear in the result.
        if (!out) out = Prefix(node, i);
        for (const Node& child : inserted.children) out->children.push_back(child);
        continue;
      }

      auto new_key = Eval(key);
      if (!new_key) return new_key;
      // A pair is carried over unchanged only when neither its key nor its value changed.
      if (!*new_key && !*new_value) {
        if (out) {
          out->children.push_back(key);
          out->children.push_back(value);
        }
        continue;
      }
      if (!out) out = Prefix(node, i);
      // Each side takes its evaluated form when it has one, else the original node.
      out->children.push_back(*new_key ? std::move(**new_key) : key);
      out->children.push_back(*new_value ? std::move(**new_value) : value);
    }
    return out;
  }

  const base::Context& ctx_;
  ExpressionEvaluator& evaluator_;
};

}  // namespace

base::Result<Node> yamlNodeOf(const nlohmann::json& value) { return NodeOf(value, 0); }

base::Error evaluateYamlNodeInPlace(const base::Context& ctx, ExpressionEvaluator& evaluator,
                                    Node& node) {
  // The evaluator holds only references to ctx and evaluator, so both must outlive this call.
  auto evaluated = YamlEvaluator(ctx, evaluator).Eval(node);
  if (!evaluated) return evaluated.error();
  // The node is assigned only after success with a change, so an error midway leaves the node as
  // it was.
  if (*evaluated) node = std::move(**evaluated);
  return {};
}

}  // namespace jix::runner
