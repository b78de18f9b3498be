// The Node value type and the core-schema typing of plain scalars.
#include <algorithm>

#include "base/yaml.h"

namespace base::yaml {

namespace {

// Character classes for the core-schema number checks; letters in hex digits may be either case.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <class Pred>
bool AllOf(std::string_view s, Pred pred) {
  // An empty string fails, so a bare prefix or sign such as "0x", "0o" or "-" is never counted as
  // digits.
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

// Example: "0o17" and "0x1F" pass, "+12" passes after dropping its sign, and "-0x1F" fails because
// the hex and octal prefixes take no sign.
bool IsCoreInt(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return AllOf(s.substr(2), IsOctal);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return AllOf(s.substr(2), IsHex);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return AllOf(s, IsDigit);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
// [-+]? \. (inf|Inf|INF)
// \. (nan|NaN|NAN)
bool IsCoreFloat(std::string_view s) {
  // Only NaN is checked before the sign is stripped, so "-.nan" is not a float while "-.inf" is.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  size_t i = 0;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
    // A dot needs digits on at least one side: "1." and ".5" pass, but "." and "-." fail.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    // Without a dot, digits are required first, so "e5" is rejected here.
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    // An exponent marker needs digits after it: "1e" and "1e+" fail, "1e3" passes.
    if (exp_digits == 0) return false;
  }
  // Trailing text rejects the whole string, as in "1.5x".
  return i == s.size();
}

// Declared ahead because it and FindInMapping call each other to follow nested merges.
bool MergeSourceFind(const Node& merge_value, std::string_view key, const Node** out);

// Looks `key` up among the keys written in `m` (not merged ones).
const Node* FindExplicit(const Node& m, std::string_view key) {
  // Children hold key and value in turn; the `i + 1` bound skips a trailing key that has no value.
  for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
    const Node& k = m.children[i].Resolve();
    if (k.kind == Kind::kScalar && k.value == key && !IsMergeKey(k)) return &m.children[i + 1];
  }
  return nullptr;
}

const Node* FindInMapping(const Node& m, std::string_view key) {
  // Keys written in the mapping win over merged ones; after that, merge entries are tried in order
  // and the first hit wins.
  if (const Node* v = FindExplicit(m, key)) return v;
  for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
    if (!IsMergeKey(m.children[i].Resolve())) continue;
    const Node* found = nullptr;
    if (MergeSourceFind(m.children[i + 1], key, &found)) return found;
  }
  return nullptr;
}

bool MergeSourceFind(const Node& merge_value, std::string_view key, const Node** out) {
  const Node& v = merge_value.Resolve();
  // A merge value is either one mapping or a sequence of mappings.
  if (v.kind == Kind::kMapping) {
    *out = FindInMapping(v, key);
    return *out != nullptr;
  }
  if (v.kind == Kind::kSequence) {
    for (const Node& item : v.children) {
      const Node& m = item.Resolve();
      // Items that are not mappings are skipped, and earlier mappings take precedence over later
      // ones.
      if (m.kind != Kind::kMapping) continue;
      if ((*out = FindInMapping(m, key))) return true;
    }
  }
  return false;
}

}  // namespace

Node Node::Scalar(std::string value, std::string_view tag) {
  Node n;
  n.kind = Kind::kScalar;
  n.tag = std::string(tag);
  n.value = std::move(value);
  return n;
}

Node Node::Plain(std::string value) {
  Node n;
  n.kind = Kind::kScalar;
  n.style = Style::kPlain;
  // The tag comes from the text, so Plain("42") is an int and Plain("yes") a string.
  n.tag = std::string(ResolvePlainTag(value));
  n.value = std::move(value);
  return n;
}

Node Node::Null() {
  Node n = Scalar("null", kNullTag);
  n.style = Style::kPlain;
  return n;
}

Node Node::Mapping(Style style) {
  Node n;
  n.kind = Kind::kMapping;
  n.style = style;
  n.tag = std::string(kMapTag);
  return n;
}

Node Node::Sequence(Style style) {
  Node n;
  n.kind = Kind::kSequence;
  n.style = style;
  n.tag = std::string(kSeqTag);
  return n;
}

// The document takes its content's position so that errors about it point at the content.
Node Node::Document(Node content) {
  Node n;
  n.kind = Kind::kDocument;
  n.line = content.line;
  n.column = content.column;
  n.children.push_back(std::move(content));
  return n;
}

Node Node::Alias(std::string name, Node target) {
  Node n;
  n.kind = Kind::kAlias;
  n.value = std::move(name);
  // The target is kept behind a shared pointer, so copies of this alias node share one target.
  n.alias = std::make_shared<const Node>(std::move(target));
  return n;
}

Node& Node::Append(Node item) {
  children.push_back(std::move(item));
  return children.back();
}

// Key and value go in as an adjacent pair, which the lookups rely on; the returned reference is to
// the value.
Node& Node::Add(Node key, Node value) {
  children.push_back(std::move(key));
  children.push_back(std::move(value));
  return children.back();
}

Node& Node::Add(std::string key, Node value) {
  // The key is made with Scalar, not Plain, so its tag is not inferred from its text.
  return Add(Scalar(std::move(key)), std::move(value));
}

const Node& Node::Resolve() const {
  const Node* n = this;
  // Parsed trees never alias an alias; trees built in code might, so follow the chain a little.
  for (int hops = 0; n->kind == Kind::kAlias && n->alias && hops < kMaxDepth; ++hops) {
    n = n->alias.get();
  }
  return *n;
}

const Node* Node::Content() const {
  const Node& n = Resolve();
  // Only a document is unwrapped; an empty document has no content and gives null.
  if (n.kind != Kind::kDocument) return &n;
  if (n.children.empty()) return nullptr;
  return &n.children.front().Resolve();
}

bool Node::IsNull() const {
  const Node* n = Content();
  // A missing or kNone node counts as null, as does any scalar tagged null, whatever its text.
  if (n == nullptr || n->kind == Kind::kNone) return true;
  return n->kind == Kind::kScalar && n->tag == kNullTag;
}

std::string_view Node::EffectiveTag() const {
  // An untagged scalar reads as a string, and an alias reads as its target.
  if (!tag.empty()) return tag;
  switch (kind) {
    case Kind::kScalar:
      return kStrTag;
    case Kind::kMapping:
      return kMapTag;
    case Kind::kSequence:
      return kSeqTag;
    case Kind::kAlias:
      return alias ? alias->EffectiveTag() : std::string_view();
    default:
      return {};
  }
}

const Node* Node::Find(std::string_view key) const {
  const Node* m = Content();
  if (m == nullptr || m->kind != Kind::kMapping) return nullptr;
  return FindInMapping(*m, key);
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNone:
      return "none";
    case Kind::kDocument:
      return "document";
    case Kind::kSequence:
      return "sequence";
    case Kind::kMapping:
      return "mapping";
    case Kind::kScalar:
      return "scalar";
    case Kind::kAlias:
      return "alias";
  }
  return "unknown";
}

std::string_view ResolvePlainTag(std::string_view s) {
  // Null and bool spellings are matched before numbers; s[0] below is in range because the empty
  // string returns here.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return kNullTag;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return kBoolTag;
  }
  if (s == "<<") return kMergeTag;
  // Every number starts with a sign, a digit or a dot; most strings can stop here.
  char c = s[0];
  if (!(IsDigit(c) || c == '-' || c == '+' || c == '.')) return kStrTag;
  // Ints are tried first, since every int also passes the float check.
  if (IsCoreInt(s)) return kIntTag;
  if (IsCoreFloat(s)) return kFloatTag;
  return kStrTag;
}

bool IsMergeKey(const Node& node) {
  const Node& n = node.Resolve();
  // Both the text and the merge tag are required, so a quoted "<<", which gets the str tag, stays
  // an ordinary key.
  return n.kind == Kind::kScalar && n.value == "<<" && n.tag == kMergeTag;
}

bool SameContent(const Node& a, const Node& b) {
  // Line, column and style are not compared; tags compare through EffectiveTag, so an untagged
  // scalar equals one tagged str.
  if (a.kind != b.kind || a.EffectiveTag() != b.EffectiveTag() || a.anchor != b.anchor ||
      a.children.size() != b.children.size()) {
    return false;
  }
  // "~", "null" and an empty node all say null.
  if (a.value != b.value &&
      !(a.kind == Kind::kScalar && a.EffectiveTag() == kNullTag &&
        ResolvePlainTag(a.value) == kNullTag && ResolvePlainTag(b.value) == kNullTag)) {
    return false;
  }
  // Aliases sharing the same target skip the deep comparison; otherwise their targets are
  // compared.
  if (a.kind == Kind::kAlias && a.alias != b.alias) {
    if (!a.alias || !b.alias || !SameContent(*a.alias, *b.alias)) return false;
  }
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!SameContent(a.children[i], b.children[i])) return false;
  }
  return true;
}

}  // namespace base::yaml
