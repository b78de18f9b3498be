// Decoding nodes into plain values, and `<<` merges.
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "base/format.h"
#include "base/yaml.h"
#include "base/yaml_internal.h"

namespace base::yaml {

namespace internal {

// Decoders treat all three cases here alike as absent and return their zero value: no content, a
// node of kind none, and a scalar whose tag field is the null tag.
const Node* Unwrap(const Node& node) {
  const Node* n = node.Content();
  if (n == nullptr || n->kind == Kind::kNone) return nullptr;
  if (n->kind == Kind::kScalar && n->tag == kNullTag) return nullptr;
  return n;
}

// A line of 0 or less marks a node without a source position, so the message then carries no
// prefix.
std::string LinePrefix(const Node& n) {
  return n.line > 0 ? base::Sprintf("line %d: ", n.line) : std::string();
}

std::string DescribeValue(const Node& n) {
  if (n.kind == Kind::kSequence) return "a list";
  if (n.kind == Kind::kMapping) return "a mapping";
  std::string_view tag = n.EffectiveTag();
  // Long texts are cut to keep messages to one readable line.
  std::string shown = n.value.size() > 10 ? n.value.substr(0, 7) + "..." : n.value;
  // Texts longer than ten bytes keep seven of them plus "...". For example, "abcdefghijk" (11
  // bytes) is shown as "abcdefg...", while a ten-byte text is shown whole.
  if (tag == kNullTag) return "null";
  if (tag == kIntTag) return "the integer " + shown;
  if (tag == kFloatTag) return "the number " + shown;
  if (tag == kBoolTag) return "the boolean " + shown;
  if (tag == kStrTag) return "the text " + base::Quote(shown);
  // Tags outside the core ones name only the tag, never the value.
  return "a value tagged " + std::string(tag);
}

Error CannotUnmarshal(const Node& n, std::string_view expected) {
  return Error::New(LinePrefix(n) + "expected " + std::string(expected) + ", got " +
                    DescribeValue(n));
}

// A sign and a base prefix exclude each other. "-0x10" keeps "0x10" after the sign, and the
// decimal parse then stops at 'x' and fails, so hex and octal numbers are never signed.
std::optional<int64_t> ParseCoreInt(std::string_view s, bool* overflow) {
  *overflow = false;
  int base = 10;
  bool negative = false;
  if (s.starts_with("0o") || s.starts_with("0x")) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  // The magnitude is parsed as uint64 so that INT64_MIN's magnitude still fits. Unsigned
  // from_chars accepts no sign, so a second sign such as "+-5" fails here.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (end != s.data() + s.size()) {
    if (ec == std::errc::result_out_of_range) *overflow = true;
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) {
    *overflow = true;
    return std::nullopt;
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    // The magnitude 9223372036854775808 is only valid when negative. It maps to INT64_MIN
    // directly, because negating it as int64 would overflow.
    if (magnitude > kMaxPositive + 1) {
      *overflow = true;
      return std::nullopt;
    }
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  // "9223372036854775807" is the largest accepted value; "9223372036854775808" sets *overflow.
  if (magnitude > kMaxPositive) {
    *overflow = true;
    return std::nullopt;
  }
  return static_cast<int64_t>(magnitude);
}

std::optional<double> ParseCoreFloat(std::string_view s) {
  // The sign is stripped once and reapplied at the end. As a result "-0" yields -0.0 and "-.inf"
  // yields negative infinity.
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  // from_chars for double accepts a leading '-' by itself, so a second sign is rejected here to
  // refuse texts like "--1" or "+-1".
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity and too small zero, as strtod has it.
    size_t e = s.find_first_of("eE");
    // On out_of_range, from_chars leaves v unchanged, so v is set here. Only the exponent's sign
    // decides: "1e-400" becomes 0.0 and "1e400" becomes infinity.
    bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    v = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace internal

using internal::CannotUnmarshal;
using internal::LinePrefix;
using internal::Unwrap;

// Any scalar yields its raw text whatever its tag, so 5 and true decode as "5" and "true"; an
// absent or null node yields "".
Result<std::string> DecodeString(const Node& node) {
  const Node* n = Unwrap(node);
  if (n == nullptr) return std::string();
  if (n->kind != Kind::kScalar) return Fail(CannotUnmarshal(*n, "a string"));
  return n->value;
}

// With the bool tag, only true and false in three casings are accepted. The forms y, yes, on, n,
// no and off are accepted only when the effective tag is str. A scalar tagged int, such as 1,
// fails.
Result<bool> DecodeBool(const Node& node) {
  const Node* n = Unwrap(node);
  if (n == nullptr) return false;
  if (n->kind == Kind::kScalar) {
    const std::string& v = n->value;
    std::string_view tag = n->EffectiveTag();
    if (tag == kBoolTag) {
      if (v == "true" || v == "True" || v == "TRUE") return true;
      if (v == "false" || v == "False" || v == "FALSE") return false;
    } else if (tag == kStrTag) {
      for (std::string_view t : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
        if (v == t) return true;
      }
      for (std::string_view f : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
        if (v == f) return false;
      }
    }
  }
  // This is reached for non-scalars, for other tags, and for text that matches none of the
  // accepted forms.
  return Fail(CannotUnmarshal(*n, "true or false"));
}

// Text with an int tag that is out of range fails with the same message as any other bad text. The
// overflow flag is not looked at here.
Result<int64_t> DecodeInt64(const Node& node) {
  const Node* n = Unwrap(node);
  if (n == nullptr) return int64_t{0};
  if (n->kind == Kind::kScalar) {
    std::string_view tag = n->EffectiveTag();
    if (tag == kIntTag) {
      bool overflow = false;
      if (auto v = internal::ParseCoreInt(n->value, &overflow)) return *v;
    } else if (tag == kFloatTag) {
      auto f = internal::ParseCoreFloat(n->value);
      // 2^63 is the first double past int64; everything below it converts exactly.
      if (f && std::isfinite(*f) && std::trunc(*f) == *f && *f >= -9223372036854775808.0 &&
          *f < 9223372036854775808.0) {
        // A whole float converts exactly, so "1e3" gives 1000 and "-9223372036854775808.0" gives
        // INT64_MIN, while "2.5" and "9.3e18" fall through to the error.
        return static_cast<int64_t>(*f);
      }
    }
  }
  return Fail(CannotUnmarshal(*n, "an integer"));
}

// The first item that fails stops the loop and returns its own error. A null item decodes to "".
Result<std::vector<std::string>> DecodeStringList(const Node& node) {
  const Node* n = Unwrap(node);
  std::vector<std::string> out;
  if (n == nullptr) return out;
  if (n->kind != Kind::kSequence) return Fail(CannotUnmarshal(*n, "a list of strings"));
  out.reserve(n->children.size());
  for (const Node& item : n->children) {
    auto s = DecodeString(item);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Keys come in MapPairs order. A key that decodes to the same text as an earlier one replaces that
// earlier value.
Result<std::map<std::string, std::string>> DecodeStringMap(const Node& node) {
  auto pairs = MapPairs(node, "a mapping of strings");
  if (!pairs) return Fail(pairs.error());
  std::map<std::string, std::string> out;
  for (const KeyValue& kv : *pairs) {
    auto k = DecodeString(*kv.key);
    if (!k) return Fail(k.error());
    auto v = DecodeString(*kv.value);
    if (!v) return Fail(v.error());
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

// Children alternate key and value, and a trailing key without a value is ignored. The returned
// pairs point into the tree, so they are valid only while the node lives. Only scalar keys are
// checked for duplicates, by their text alone.
Result<std::vector<KeyValue>> MapPairs(const Node& node, std::string_view into) {
  const Node* m = Unwrap(node);
  std::vector<KeyValue> out;
  if (m == nullptr) return out;
  if (m->kind != Kind::kMapping) return Fail(CannotUnmarshal(*m, into));
  out.reserve(m->children.size() / 2);

  // Keys written in this mapping, by text, with the line of their first appearance.
  std::unordered_map<std::string_view, int> own;
  bool has_merge = false;
  // The first pass collects every written key before any merge. Written keys then win over merged
  // ones whether they come before or after "<<".
  for (size_t i = 0; i + 1 < m->children.size(); i += 2) {
    const Node& k = m->children[i].Resolve();
    if (IsMergeKey(k)) {
      has_merge = true;
      continue;
    }
    if (k.kind == Kind::kScalar) {
      auto [it, inserted] = own.try_emplace(k.value, k.line);
      if (!inserted) {
        return Fail(Error::New(base::Sprintf("%smapping key %q already defined at line %d",
                                             LinePrefix(k), k.value, it->second)));
      }
    }
  }
  // Without a merge key, the pairs are returned in written order with no further work.
  if (!has_merge) {
    for (size_t i = 0; i + 1 < m->children.size(); i += 2) {
      out.push_back({&m->children[i], &m->children[i + 1]});
    }
    return out;
  }

  // Among merge sources, the first to supply a key keeps it. For "<<: [*a, *b]" with x in both,
  // a's x is used unless the mapping writes x itself.
  std::unordered_map<std::string_view, bool> merged;  // keys already taken from a merge
  auto merge_one = [&](const Node& source) -> Error {
    // A source's own merges and duplicate checks are applied by this recursive call first.
    // Non-scalar keys from a source are always appended.
    auto pairs = MapPairs(source, into);
    if (!pairs) return pairs.error();
    for (const KeyValue& kv : *pairs) {
      const Node& k = kv.key->Resolve();
      if (k.kind == Kind::kScalar) {
        if (own.contains(k.value) || !merged.try_emplace(k.value, true).second) continue;
      }
      out.push_back(kv);
    }
    return {};
  };
  // The second pass keeps the written order. Each source's surviving pairs are inserted at the
  // position of its "<<".
  for (size_t i = 0; i + 1 < m->children.size(); i += 2) {
    const Node& key = m->children[i];
    if (!IsMergeKey(key)) {
      out.push_back({&key, &m->children[i + 1]});
      continue;
    }
    const Node& v = m->children[i + 1].Resolve();
    auto bad = [&] {
      // The error names the value's line, or the merge key's line when the value has no position.
      return Fail(Error::New(LinePrefix(v.line > 0 ? v : key.Resolve()) +
                             "map merge requires map or sequence of maps as the value"));
    };
    if (v.kind == Kind::kMapping) {
      if (Error err = merge_one(v)) return Fail(err);
    } else if (v.kind == Kind::kSequence) {
      for (const Node& item : v.children) {
        if (item.Resolve().kind != Kind::kMapping) return bad();
        if (Error err = merge_one(item.Resolve())) return Fail(err);
      }
    } else {
      // A scalar or null value of "<<" is refused.
      return bad();
    }
  }
  return out;
}

}  // namespace base::yaml
