// YAML documents as a tree of plain values.
//
// Parse turns YAML text into a tree of Nodes that keeps what the text said: kind, tag, scalar
// text, style, anchors, aliases and the 1-based line and column of every node. Plain scalars are
// typed by the YAML 1.2 core schema, so `on`, `yes` and `no` stay strings while `10` is an
// integer. Decoding helpers turn nodes into strings, booleans, integers, lists and maps with
// messages that name the line ("line 3: expected a string, got a list"), and Emit writes a
// tree back as YAML text. base/yaml_json.h converts between trees and JSON values.
//
// Thread safety: a Node is a value. Copies may be used from different threads freely; alias
// targets are immutable and shared between copies, so reading them needs no locking.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::yaml {

// What a node is. kNone is the zero value: "no node" (an absent field, an empty document).
enum class Kind { kNone = 0, kDocument, kSequence, kMapping, kScalar, kAlias };

// How a node was written. kDefault lets Emit choose. Scalars use kPlain .. kFolded;
// sequences and mappings use kBlock or kFlow.
enum class Style {
  kDefault = 0,
  kPlain,
  kSingleQuoted,
  kDoubleQuoted,
  kLiteral,
  kFolded,
  kBlock,
  kFlow,
};

// Tags as the tree stores them: the standard ones in their short form, custom tags as written
// ("!local") or as a full URI when a %TAG directive or a verbatim tag expanded them.
inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kSeqTag = "!!seq";
// The plain scalar `<<` used as a mapping key asks to merge other mappings into this one.
inline constexpr std::string_view kMergeTag = "!!merge";

// Deepest nesting Parse accepts, counted through aliases. Deeper input is rejected so that every
// recursive walk over a parsed tree is safe.
inline constexpr int kMaxDepth = 400;

// One node of a YAML tree, in the manner of a DOM node with public fields.
//
// Copying a Node copies its whole subtree; moving is cheap. An alias node (kAlias) holds the
// alias name in `value` and the aliased node in `alias`: a shared, immutable snapshot of the
// anchored node as it was parsed (or given to Alias()). Copies of a tree share those snapshots,
// so aliases resolve in every copy, and a copy stays independent of the original because the
// snapshots can never change. Changing the anchored node in a tree afterwards does not change
// what its aliases resolve to.
struct Node {
  Kind kind = Kind::kNone;
  Style style = Style::kDefault;
  // "!!str", "!!int", "!!map", ... or a custom tag. Empty only for documents and for nodes built
  // by hand, which are then treated as the default tag of their kind ("!!str" for scalars).
  std::string tag;
  // Scalar text (exactly as decoded from the source: quotes removed, escapes applied), or the
  // alias name for an alias.
  std::string value;
  // Anchor name defined on this node ("" when none).
  std::string anchor;
  // Document: its one top node (none for an empty document). Sequence: the items. Mapping:
  // key, value, key, value...
  std::vector<Node> children;
  // The aliased node, for kAlias.
  std::shared_ptr<const Node> alias;
  // 1-based position in the source; 0 for nodes built in code.
  int line = 0;
  int column = 0;

  // Builders for trees made in code.
  static Node Scalar(std::string value, std::string_view tag = kStrTag);
  // A plain scalar typed by the core schema: Plain("10") is an !!int, Plain("on") a !!str.
  static Node Plain(std::string value);
  static Node Null();
  static Node Mapping(Style style = Style::kDefault);
  static Node Sequence(Style style = Style::kDefault);
  static Node Document(Node content);
  // An alias named `name` of `target` (which should carry the same anchor name).
  static Node Alias(std::string name, Node target);

  // Adds an item to a sequence; returns the added node.
  Node& Append(Node item);
  // Adds a key/value pair to a mapping; returns the added value.
  Node& Add(Node key, Node value);
  Node& Add(std::string key, Node value);

  // The node itself, or for an alias the node it refers to.
  const Node& Resolve() const;
  // For a document, its top node (nullptr when empty); for any other node, itself (resolved).
  const Node* Content() const;
  // True for the zero node, an empty document and a !!null scalar (after Resolve).
  bool IsNull() const;
  // The tag, or the default tag of the kind when `tag` is empty.
  std::string_view EffectiveTag() const;
  // The value of `key` in a mapping (looked up through aliases and in the top node of a
  // document), or nullptr. Keys written in the mapping win over keys merged in with `<<`;
  // among merged mappings the earlier one wins. The returned node is as stored (it may be an
  // alias: call Resolve()).
  const Node* Find(std::string_view key) const;
};

// "none", "document", "sequence", "mapping", "scalar", "alias".
std::string_view KindName(Kind kind);

// The core-schema tag of a plain scalar with this text: kNullTag, kBoolTag, kIntTag,
// kFloatTag, kMergeTag (for "<<") or kStrTag.
std::string_view ResolvePlainTag(std::string_view text);

// True when the two trees say the same thing: kinds, tags, texts, anchors and alias names and
// targets are compared; positions, styles and the spelling of nulls ("~", "null", "") are not.
bool SameContent(const Node& a, const Node& b);

// Where and why the YAML text is not valid (or exceeds a limit). Attached to the errors of Parse
// and ParseAll; find it with base::As<SyntaxError>(err).
class SyntaxError : public ErrorDetail {
 public:
  SyntaxError(std::string file, int line, int column, std::string problem)
      : file(std::move(file)), line(line), column(column), problem(std::move(problem)) {}
  std::string file;  // as given to Parse ("" when none)
  int line;          // 1-based
  int column;        // 1-based, in characters
  std::string problem;
};

// Parses the first document of `text`. The result is a kDocument node whose one child is the top
// node; input with no document (empty, or only comments) gives a document without children.
//
// Errors have the form
//   [<filename>: ]yaml: line <line>: column <column>: <problem>
// e.g. "ci.yml: yaml: line 3: column 5: illegal map value", and carry a SyntaxError detail.
// Hostile input gets an error, never a crash: nesting deeper than kMaxDepth, an alias inside its
// own anchor, and aliases that would expand to far more nodes than the text holds ("document
// contains excessive aliasing") are rejected.
Result<Node> Parse(std::string_view text, std::string_view filename = "");
// Parses every document of a stream ("---" separated); empty input gives no documents.
Result<std::vector<Node>> ParseAll(std::string_view text, std::string_view filename = "");

// Writes the tree as YAML text (ending with a newline, or "" for an empty document). Scalars are
// quoted where a plain scalar would read back as another type or text, and styles, explicit
// tags, anchors and aliases are kept, so that Parse(Emit(n)) has the same content as n. An alias
// whose anchor has not been written yet is written out in full (with its anchor). Nulls are
// written as they were spelled ("~", "null", "Null", "NULL"); an empty null as "null". Literal
// and folded block scalars are written as literal blocks when that keeps their text exactly,
// otherwise double-quoted.
std::string Emit(const Node& node);

// Decoders. Each takes any node (documents are looked through to their top node, aliases are
// resolved) and fails with "line <n>: expected <kind>, got <the value>"; null
// decodes to the zero value.
//
// Any scalar gives its text; null gives "".
Result<std::string> DecodeString(const Node& node);
// !!bool (true, True, TRUE, false, ...). Like the YAML 1.1 booleans, a string scalar y, Y, yes,
// Yes, YES, on, On, ON (and n, N, no, No, NO, off, Off, OFF) is also accepted when a boolean is
// asked for, while the tree keeps it as a string.
Result<bool> DecodeBool(const Node& node);
// !!int (decimal, 0o octal, 0x hex) and integral !!float within range.
Result<int64_t> DecodeInt64(const Node& node);
// A sequence of scalars.
Result<std::vector<std::string>> DecodeStringList(const Node& node);
// A mapping of scalars to scalars, with `<<` merges applied.
Result<std::map<std::string, std::string>> DecodeStringMap(const Node& node);

// One entry of a mapping; both point into the tree (or into an alias target) and live as long as
// it does.
struct KeyValue {
  const Node* key;
  const Node* value;
};
// True for the plain `<<` key.
bool IsMergeKey(const Node& node);
// The entries of a mapping with `<<` merges applied: each `<<` (whose value is a mapping, an
// alias of one, or a sequence of them) is replaced by the entries of the merged mappings that
// the mapping itself does not define; an earlier merged mapping wins over a later one. Entries
// keep their order. A key written twice is an error ("line 5: mapping key \"a\" already defined
// at line 2"). `into` says what was expected, in words (a non-mapping gives "line 1: expected
// <into>, got a list"); null gives no entries.
Result<std::vector<KeyValue>> MapPairs(const Node& node, std::string_view into = "a mapping");

}  // namespace base::yaml
