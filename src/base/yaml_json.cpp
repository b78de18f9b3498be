// Conversions between YAML trees and JSON values.
#include "base/yaml_json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/yaml_internal.h"

namespace base::yaml {

namespace {

using nlohmann::json;

// Walks a tree into JSON in strict or lenient mode. The first error is kept, and from then on
// every Convert returns null, so the walk unwinds quickly. Callers read error() after the call.
class JsonConverter {
 public:
  explicit JsonConverter(bool strict) : strict_(strict) {}

  json Convert(const Node& node) {
    if (err_) return nullptr;
    const Node* n = node.Content();
    if (n == nullptr) return nullptr;
    switch (n->kind) {
      case Kind::kScalar:
        return Scalar(*n);
      case Kind::kSequence: {
        json out = json::array();
        for (const Node& item : n->children) out.push_back(Convert(item));
        return out;
      }
      case Kind::kMapping:
        return Mapping(*n);
      // Kinds other than scalar, sequence and mapping become JSON null.
      default:
        return nullptr;
    }
  }

  const Error& error() const { return err_; }

 private:
  // Only the first error is kept; later failures just yield null.
  json Fail(Error err) {
    if (!err_) err_ = std::move(err);
    return nullptr;
  }

  // Tags outside the core ones, including str, return the text unchanged. For bool, int and float
  // text that does not parse, strict mode fails and lenient mode returns the text, so an
  // int-tagged "abc" becomes the string "abc".
  json Scalar(const Node& n) {
    std::string_view tag = n.EffectiveTag();
    const std::string& v = n.value;
    if (tag == kNullTag) return nullptr;
    if (tag == kBoolTag) {
      if (v == "true" || v == "True" || v == "TRUE") return true;
      if (v == "false" || v == "False" || v == "FALSE") return false;
    } else if (tag == kIntTag) {
      if (auto j = Integer(v)) return *j;
    } else if (tag == kFloatTag) {
      if (auto f = internal::ParseCoreFloat(v)) return *f;
    } else {
      return v;
    }
    if (strict_) {
      return Fail(Error::New(
          base::Sprintf("%scannot decode !!str `%s` as a %s", internal::LinePrefix(n), v, tag)));
    }
    return v;
  }

  // Out-of-range integers are recovered where possible. "18446744073709551615" fits uint64 and
  // stays an unsigned number. "99999999999999999999" exceeds uint64 and becomes the double 1e20.
  // An oversized hex or octal value yields nothing.
  static std::optional<json> Integer(const std::string& v) {
    bool overflow = false;
    if (auto i = internal::ParseCoreInt(v, &overflow)) return json(*i);
    if (!overflow) return std::nullopt;
    std::string_view digits = v;
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0o")) {
      base = digits[1] == 'x' ? 16 : 8;
      digits.remove_prefix(2);
    } else if (digits.starts_with("+")) {
      digits.remove_prefix(1);
    }
    uint64_t u = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec == std::errc() && end == digits.data() + digits.size()) return json(u);
    if (base == 10) {
      if (auto f = internal::ParseCoreFloat(v)) return json(*f);
    }
    return std::nullopt;
  }

  json Mapping(const Node& m) {
    json out = json::object();
    auto pairs = MapPairs(m);
    if (!pairs) {
      // In lenient mode, a mapping whose merge or duplicate check fails uses its raw pairs
      // instead. A "<<" key then stays a literal key, and a repeated key keeps its last value.
      if (strict_) return Fail(pairs.error());
      pairs.emplace();
      for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
        pairs->push_back({&m.children[i], &m.children[i + 1]});
      }
    }
    for (const KeyValue& kv : *pairs) {
      const Node& k = kv.key->Resolve();
      std::string key;
      if (k.kind == Kind::kScalar) {
        key = k.value;
      } else if (strict_) {
        return Fail(Error::New(
            base::Sprintf("%sinvalid map key: %s", internal::LinePrefix(k), k.EffectiveTag())));
      } else {
        // In lenient mode, a non-scalar key becomes its emitted YAML text in flow style on one
        // line.
        key = FlowText(k);
      }
      json value = Convert(*kv.value);
      if (err_) return nullptr;
      out[key] = std::move(value);
    }
    return out;
  }

  static std::string FlowText(const Node& k) {
    // The copy lets the style change without touching the tree. The newline that Emit appends is
    // trimmed below.
    Node flow = k;
    flow.style = Style::kFlow;
    std::string text = Emit(flow);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  bool strict_;
  Error err_;
};

std::string FloatText(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
  std::string s = base::FormatFloat(v);
  // ".0" is appended when the formatted text would not read back as a float, so the value keeps
  // its float tag.
  if (ResolvePlainTag(s) != kFloatTag) s += ".0";
  return s;
}

Result<Node> FromJsonAt(const json& v, int depth) {
  // depth is 0 at the root and grows by one per nested array or object. Deeper input fails instead
  // of recursing further.
  if (depth > kMaxDepth) {
    return base::Fail(Error::New(base::Sprintf("yaml: exceeded max depth of %d", kMaxDepth)));
  }
  switch (v.type()) {
    case json::value_t::null:
      return Node::Null();
    case json::value_t::boolean:
      return Node::Scalar(v.get<bool>() ? "true" : "false", kBoolTag);
    case json::value_t::number_integer:
      return Node::Scalar(std::to_string(v.get<int64_t>()), kIntTag);
    case json::value_t::number_unsigned:
      // Unsigned values above int64 keep their decimal text with the int tag. When converted back,
      // Integer in the converter returns them as unsigned.
      return Node::Scalar(std::to_string(v.get<uint64_t>()), kIntTag);
    case json::value_t::number_float:
      return Node::Scalar(FloatText(v.get<double>()), kFloatTag);
    case json::value_t::string:
      return Node::Scalar(v.get<std::string>(), kStrTag);
    case json::value_t::array: {
      Node seq = Node::Sequence();
      seq.children.reserve(v.size());
      for (const json& item : v) {
        auto n = FromJsonAt(item, depth + 1);
        // The first child that fails returns its error, and the partial collection is dropped.
        if (!n) return n;
        seq.Append(std::move(*n));
      }
      return seq;
    }
    case json::value_t::object: {
      Node map = Node::Mapping();
      map.children.reserve(v.size() * 2);
      for (const auto& [key, item] : v.items()) {
        auto n = FromJsonAt(item, depth + 1);
        if (!n) return n;
        map.Add(key, std::move(*n));
      }
      return map;
    }
    default:
      // Binary values and any other JSON value types are refused.
      return base::Fail(Error::New("yaml: cannot convert a binary JSON value"));
  }
}

}  // namespace

// Lenient mode never records an error, so the result is always returned.
nlohmann::json ToJson(const Node& node) { return JsonConverter(false).Convert(node); }

// On any error, the partial output is discarded and only the error is returned.
Result<nlohmann::json> DecodeJson(const Node& node) {
  JsonConverter c(true);
  json out = c.Convert(node);
  if (c.error()) return base::Fail(c.error());
  return out;
}

Result<Node> FromJson(const nlohmann::json& value) { return FromJsonAt(value, 0); }

}  // namespace base::yaml
