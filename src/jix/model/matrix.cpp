// Matrix decoding and expansion.
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"
#include "base/yaml_json.h"
#include "jix/common/cartesian.h"
#include "jix/model/decode_records.h"
#include "jix/model/workflow.h"

namespace jix::model {

using base::yaml::Kind;
using base::yaml::Node;
using nlohmann::json;

namespace {

// The two reserved matrix keys: GetMatrixes takes them out of the dimensions and reads their
// values as entry lists instead of values to combine.
constexpr std::string_view kInclude = "include";
constexpr std::string_view kExclude = "exclude";
// What GetMaxParallel returns when max-parallel is absent or empty.
constexpr int64_t kDefaultMaxParallel = 4;

// A value as the log shows it: map[k:v ...], [a b], plain texts and numbers, <nil>.
std::string Show(const json& v) {
  // Integers, signed or unsigned, fall through to dump(), so 3 prints as 3. Texts print without
  // quotes. Object keys come out in the sorted order of nlohmann::json's default map, so
  // {"os":"linux","v":[1,2]} shows as map[os:linux v:[1 2]].
  switch (v.type()) {
    case json::value_t::null:
      return "<nil>";
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_float:
      return base::FormatFloat(v.get<double>());
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + Show(v[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        out += (first ? "" : " ") + k + ":" + Show(item);
        first = false;
      }
      return out + "]";
    }
    default:
      return v.dump();
  }
}

// Converting to json first makes combinations, includes and excludes print alike in the debug log.
std::string Show(const MatrixCombination& m) { return Show(json(m)); }

bool IsInteger(const json& v) { return v.is_number_integer(); }  // signed or unsigned

// Equality that also compares kinds: an integer never equals a float or a text.
bool DeepEqual(const json& a, const json& b) {
  // nlohmann::json's own == treats 1 and 1.0 as equal. Here an integer on either side demands an
  // integer on the other, so 1 never equals 1.0 or "1".
  if (IsInteger(a) || IsInteger(b)) {
    if (!IsInteger(a) || !IsInteger(b)) return false;
    // An integer may be held as signed or unsigned. Mixed forms match only when the signed one is
    // non-negative and the values agree: signed 5 equals unsigned 5, while signed -1 equals no
    // unsigned value.
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      // The two forms only overlap on non-negative values that fit both.
      const json& u = a.is_number_unsigned() ? a : b;
      const json& s = a.is_number_unsigned() ? b : a;
      int64_t sv = s.get<int64_t>();
      return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
    }
    return a == b;
  }
  // Every other kind must match exactly, so the text "true" never equals the boolean true.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array:
      if (a.size() != b.size()) return false;
      // Elements are compared pairwise, recursing so that nested integers keep the kind rule.
      for (size_t i = 0; i < a.size(); ++i) {
        if (!DeepEqual(a[i], b[i])) return false;
      }
      return true;
    case json::value_t::object:
      // Equal sizes, plus every key of a found in b with an equal value, means both hold the same
      // key set.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !DeepEqual(*it, *other)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

// For every key present in both, the values are deeply equal.
bool commonKeysMatch(const MatrixCombination& a, const json& b) {
  // Keys that b lacks are skipped. An exclude {os: mac} therefore drops both {os: mac, v: 1} and
  // {os: mac, v: 2}, and an empty exclude matches every combination.
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it != b.end() && !DeepEqual(v, *it)) return false;
  }
  return true;
}

// For every key of the combination that is also a dimension and a key of the include, the
// values are deeply equal.
bool commonKeysMatch2(const MatrixCombination& a, const json& b, const MatrixDimensions& m) {
  // Keys that are not dimensions are ignored, such as values an earlier include added. A later
  // include that sets such a key differently still matches and overwrites it.
  for (const auto& [k, v] : a) {
    if (!m.contains(k)) continue;
    auto it = b.find(k);
    if (it != b.end() && !DeepEqual(v, *it)) return false;
  }
  return true;
}

base::Result<std::vector<json>> normalizeMatrixValue(const std::string& key, const json& v) {
  // A list becomes the dimension's values as is. Any scalar, null included, becomes a one-value
  // dimension: os: linux gives [linux]. A mapping is refused.
  switch (v.type()) {
    case json::value_t::array:
      return v.get<std::vector<json>>();
    case json::value_t::object:
      return base::Fail(base::Errorf(
          "matrix key %q has invalid nested object value - expected scalar or array, got map",
          key));
    case json::value_t::null:
    case json::value_t::string:
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return std::vector<json>{v};
    // Any remaining json kind is kept as one value, with a warning.
    default:
      base::log::StdEntry().Warnf("matrix key %q has unexpected type %s, wrapping as single value",
                                  key, v.type_name());
      return std::vector<json>{v};
  }
}

// The mapping decoded directly as name → list, for a matrix the generic decoding refused.
std::optional<std::map<std::string, json>> DecodeAsLists(const Node& matrix) {
  std::map<std::string, json> out;
  decode::Failure f = decode::Record(
      matrix, "a mapping of lists",
      [&out](std::string_view key, const Node& value) -> decode::Failure {
        const Node* v = decode::Unwrap(value);
        // Each value must be a sequence once unwrapped; a value that unwraps to nullptr passes
        // this check.
        if (v != nullptr && v->kind != Kind::kSequence) {
          return decode::CannotUnmarshal(*v, "a list");
        }
        auto list = base::yaml::DecodeJson(value);
        if (!list) {
          decode::Failure bad;
          bad.problem = list.error().message();
          return bad;
        }
        // A null list becomes an empty one. If a key arrives twice, insert_or_assign keeps the
        // later list.
        out.insert_or_assign(std::string(key), list->is_null() ? json::array() : *list);
        return {};
      });
  // On failure the hook, if one is set, is told, and Job::Matrix then reports no matrix.
  if (f) {
    if (auto hook = OnDecodeNodeError()) {
      hook("a mapping of lists", decode::ToError(f), matrix);
    }
    return std::nullopt;
  }
  return out;
}

// Go's strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted; "yes" or " true" gives nullopt.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// A decimal integer with an optional sign, as Go's strconv.Atoi reads it.
base::Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  // from_chars into an unsigned type accepts no sign, so the sign is taken off here and applied at
  // the end.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Empty digits ("" or "-") and leftover characters ("12a") are syntax errors. An overflowing run
  // of digits is consumed whole and becomes a range error instead.
  if (digits.empty() || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return base::Fail(base::Errorf("parsing %q: invalid syntax", s));
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // The magnitude may reach 2^63 only when negative: 9223372036854775808 is out of range, while
  // -9223372036854775808 is not.
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return base::Fail(base::Errorf("parsing %q: value out of range", s));
  }
  // -2^63 has no positive int64 counterpart, so it is returned directly instead of being negated.
  if (negative) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// Include and exclude entries: mappings, or lists of them. Nulls are skipped.
base::Error CollectEntries(const std::vector<json>& values, std::string_view what,
                           std::vector<json>* out) {
  // A list entry is flattened one level, so [[{a: 1}, {a: 2}]] yields two mappings. A deeper list
  // or a scalar entry stops collection with an error.
  for (const json& v : values) {
    if (v.is_null()) continue;
    if (v.is_object()) {
      out->push_back(v);
      continue;
    }
    if (!v.is_array()) {
      return base::Errorf("the workflow is not valid. Matrix %s entry '%s' is not a mapping", what,
                          Show(v));
    }
    for (const json& item : v) {
      if (item.is_null()) continue;
      if (!item.is_object()) {
        return base::Errorf("the workflow is not valid. Matrix %s entry '%s' is not a mapping",
                            what, Show(item));
      }
      out->push_back(item);
    }
  }
  return {};
}

}  // namespace

bool Strategy::GetFailFast() const {
  // An absent or empty fail-fast means true.
  if (FailFastString.empty()) return true;
  if (auto v = ParseBool(FailFastString)) return *v;
  // Unreadable text such as "yes" is logged and read as false.
  base::log::StdEntry().Errorf("Failed to parse 'fail-fast' option: %v",
                               base::Errorf("parsing %q: invalid syntax", FailFastString));
  return false;
}

int64_t Strategy::GetMaxParallel() const {
  // Unreadable text is logged and gives 0, the same as an explicit "0". Negative numbers pass
  // through unchanged.
  if (MaxParallelString.empty()) return kDefaultMaxParallel;
  auto v = ParseInt(MaxParallelString);
  if (!v) {
    base::log::StdEntry().Errorf("Failed to parse 'max-parallel' option: %v", v.error());
    return 0;
  }
  return *v;
}

std::optional<MatrixDimensions> Job::Matrix() const {
  if (!Strategy) return std::nullopt;
  const Node* matrix = decode::Unwrap(Strategy->RawMatrix);
  if (matrix == nullptr || matrix->kind != Kind::kMapping) return std::nullopt;

  std::map<std::string, json> values;
  // The generic decode keeps include and exclude as ordinary keys; GetMatrixes takes them out.
  auto generic = base::yaml::DecodeJson(*matrix);
  if (generic && generic->is_object()) {
    for (auto& [k, v] : generic->items()) values.emplace(k, v);
  } else {
    // When the generic decode fails or yields no object, the hook hears why and the stricter
    // name-to-list decode is tried.
    if (auto hook = OnDecodeNodeError()) {
      hook("a mapping", generic ? base::Error::New("not a mapping") : generic.error(), *matrix);
    }
    auto lists = DecodeAsLists(*matrix);
    if (!lists) return std::nullopt;
    values = std::move(*lists);
  }

  MatrixDimensions dims;
  for (const auto& [key, value] : values) {
    // One bad value, such as a nested mapping, drops the whole matrix.
    auto list = normalizeMatrixValue(key, value);
    if (!list) {
      base::log::StdEntry().Errorf("matrix validation error: %v", list.error());
      return std::nullopt;
    }
    dims.emplace(key, std::move(*list));
  }
  return dims;
}

base::Result<std::vector<MatrixCombination>> Job::GetMatrixes() {
  std::vector<MatrixCombination> matrixes;
  // Without a strategy, the result is a single empty combination.
  if (!Strategy) {
    matrixes.emplace_back();
    base::log::StdEntry().Debugf("Empty Strategy, matrixes=%v", "[map[]]");
    return matrixes;
  }
  // The parsed fail-fast and max-parallel values are stored on the strategy here, so they hold
  // their parsed values only after GetMatrixes has run.
  Strategy->FailFast = Strategy->GetFailFast();
  Strategy->MaxParallel = Strategy->GetMaxParallel();

  std::optional<MatrixDimensions> m = Matrix();
  // An absent or unreadable matrix also yields one empty combination.
  if (!m) {
    matrixes.emplace_back();
    return matrixes;
  }

  // An include that names a key of the matrix may extend existing combinations; any other
  // include adds a combination of its own.
  std::vector<json> matching_includes;
  std::vector<json> extra_includes;
  if (auto it = m->find(std::string(kInclude)); it != m->end()) {
    std::vector<json> includes;
    if (base::Error err = CollectEntries(it->second, kInclude, &includes)) return base::Fail(err);
    // An include is matching when any of its keys names a dimension. With dimensions os and v,
    // {os: linux, extra: x} is matching and {extra: x} is extra.
    for (json& include : includes) {
      bool matching = false;
      for (const auto& [k, v] : include.items()) {
        if (m->contains(k)) {
          matching = true;
          break;
        }
      }
      (matching ? matching_includes : extra_includes).push_back(std::move(include));
    }
    m->erase(it);
  }

  std::vector<json> excludes;
  if (auto it = m->find(std::string(kExclude)); it != m->end()) {
    // Every key of every exclude must name a dimension. One unknown key, such as arch when only os
    // and v exist, fails the whole expansion.
    if (base::Error err = CollectEntries(it->second, kExclude, &excludes)) return base::Fail(err);
    for (const json& exclude : excludes) {
      for (const auto& [k, v] : exclude.items()) {
        if (!m->contains(k)) {
          return base::Fail(base::Errorf(
              "the workflow is not valid. Matrix exclude key %q does not match any key within "
              "the matrix",
              k));
        }
      }
    }
    m->erase(it);
  }

  // The size is checked before any combination is built, and SIZE_MAX is shown as "too many". For
  // os: [linux, mac] and v: [1, 2, 3] the size is 6.
  size_t size = common::CartesianProductSize(*m);
  if (size > kMaxMatrixCombinations) {
    return base::Fail(base::Errorf(
        "the workflow is not valid. Matrix has %s combinations, more than the %d allowed",
        size == SIZE_MAX ? std::string("too many") : std::to_string(size), kMaxMatrixCombinations));
  }
  for (MatrixCombination& combination : common::CartesianProduct(*m)) {
    bool excluded = false;
    // The first matching exclude drops a combination; exclude {os: mac, v: 3} leaves 5 of those 6.
    for (const json& exclude : excludes) {
      if (commonKeysMatch(combination, exclude)) {
        base::log::StdEntry().Debugf("Skipping matrix '%v' due to exclude '%v'", Show(combination),
                                     Show(exclude));
        excluded = true;
        break;
      }
    }
    if (!excluded) matrixes.push_back(std::move(combination));
  }

  for (const json& include : matching_includes) {
    bool matched = false;
    for (MatrixCombination& combination : matrixes) {
      // A matching include merges into every surviving combination whose dimension values agree,
      // overwriting or adding its keys. Includes apply in order.
      if (!commonKeysMatch2(combination, include, *m)) continue;
      matched = true;
      base::log::StdEntry().Debugf("Adding include values '%v' to existing entry", Show(include));
      for (const auto& [k, v] : include.items()) combination.insert_or_assign(k, v);
    }
    // A matching include that agrees with no combination becomes a combination of its own, placed
    // after the extra includes. For example, {os: windows} against os: [linux, mac].
    if (!matched) extra_includes.push_back(include);
  }
  for (const json& include : extra_includes) {
    base::log::StdEntry().Debugf("Adding include '%v'", Show(include));
    matrixes.push_back(include.get<MatrixCombination>());
  }

  // If excludes removed everything and nothing was included, one empty combination keeps the
  // result non-empty.
  if (matrixes.empty()) matrixes.emplace_back();
  return matrixes;
}

}  // namespace jix::model
