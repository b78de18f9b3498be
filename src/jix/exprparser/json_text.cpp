/*
 * Converts expression values to indented JSON text and JSON text back to values. WriteJson drives
 * a Writer that appends every value to one growing string, recursing through arrays, and through
 * objects, records and references after Deref, and checking the text size and nesting depth before
 * each value. ReadJson first measures bracket depth on the raw text so that nlohmann::json never
 * builds a structure past kMaxJsonDepth, then parses, turns every integer into a double and wraps
 * the tree as a Value.
 */
#include "jix/exprparser/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/format.h"
#include "jix/exprparser/text.h"

namespace jix::exprparser {
namespace {

using nlohmann::json;

constexpr char kHex[] = "0123456789abcdef";

void AppendQuoted(std::string_view s, std::string* out) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t start = i;
      // DecodeRune moves `i` past the whole rune, which is why this path skips the loop's own step
      // with `continue`.
      const char32_t r = text::DecodeRune(s, &i);
      if (r >= text::kInvalidByte) {
        out->append("\\ufffd");
      } else if (r == 0x2028 || r == 0x2029) {
        out->append(r == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out->append(s.substr(start, i - start));
      }
      continue;
    }
    // ASCII bytes always advance by exactly one.
    ++i;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '<':
      case '>':
      case '&':
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

// Floats as the shortest text that reads back exactly; exponent form only below 1e-6 and from
// 1e21 up, with the exponent's leading zero dropped ("1e-7", "1e+21").
base::Error AppendJsonFloat(double f, std::string* out) {
  if (std::isnan(f)) return base::Error::New("NaN has no JSON form");
  if (std::isinf(f)) {
    return base::Error::New(f > 0 ? "+Inf has no JSON form" : "-Inf has no JSON form");
  }
  char buf[64];
  const double magnitude = std::fabs(f);
  // Zero keeps the fixed form ("0"), since its magnitude would otherwise count as below 1e-6.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  // With no precision given, std::to_chars writes the shortest text that reads back to the same
  // double.
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, f,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, end - buf);
  // Scientific form writes at least two exponent digits, so 1e-7 comes out as "1e-07"; this
  // appends "1e-" and then the last digit. Only one-digit negative exponents carry that zero:
  // positive exponents here are 21 or more, and "1e-10" has a non-zero digit there.
  if (exponent && text.size() >= 4 && text[text.size() - 4] == 'e' &&
      text[text.size() - 3] == '-' && text[text.size() - 2] == '0') {
    out->append(text.substr(0, text.size() - 2));
    out->push_back(text.back());
    return {};
  }
  out->append(text);
  return {};
}

// Builds the JSON text of one value in out_; Take hands the text over after Write returns.
class Writer {
 public:
  base::Error Write(const Value& value, int depth) {
    // The size is checked before each value, so the last value written may carry the text past
    // kMaxTextSize; WriteJson checks again at the end.
    if (out_.size() > kMaxTextSize) {
      return base::Error::New(base::Sprintf("JSON text longer than %d bytes", kMaxTextSize));
    }
    if (depth > kMaxJsonDepth) {
      return base::Error::New(
          base::Sprintf("value nested deeper than %d levels for JSON", kMaxJsonDepth));
    }
    switch (value.kind()) {
      case Kind::kNull:
        out_.append("null");
        return {};
      case Kind::kBool:
        out_.append(value.bool_value() ? "true" : "false");
        return {};
      case Kind::kInt: {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.int_value());
        out_.append(buf, end);
        return {};
      }
      case Kind::kFloat:
        return AppendJsonFloat(value.float_value(), &out_);
      case Kind::kString:
        AppendQuoted(value.string_value(), &out_);
        return {};
      case Kind::kArray:
        return WriteArray(value, depth);
      case Kind::kObject:
      case Kind::kRecord:
      // All three are written as a JSON object from what Deref returns.
      case Kind::kReference:
        return WriteObject(value.Deref(), depth);
    }
    return {};
  }

  std::string Take() { return std::move(out_); }

 private:
  // New line, then two spaces per level.
  void Indent(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  base::Error WriteArray(const Value& value, int depth) {
    // An absent array is written as null, not as [].
    if (value.absent()) {
      out_.append("null");
      return {};
    }
    const size_t n = value.size();
    // Empty arrays stay on one line; otherwise each element gets its own line one level deeper,
    // and the closing bracket returns to `depth`.
    if (n == 0) {
      out_.append("[]");
      return {};
    }
    out_.push_back('[');
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out_.push_back(',');
      Indent(depth + 1);
      if (auto err = Write(value.at(i), depth + 1)) return err;
    }
    Indent(depth);
    out_.push_back(']');
    return {};
  }

  base::Error WriteObject(const Value& value, int depth) {
    if (value.absent()) {
      out_.append("null");
      return {};
    }
    base::Error err;
    bool first = true;
    out_.push_back('{');
    // Returning false stops ForEach at the first entry that fails; its error leaves the lambda
    // through `err`.
    value.ForEach([&](std::string_view key, const Value& entry) {
      if (!first) out_.push_back(',');
      first = false;
      Indent(depth + 1);
      AppendQuoted(key, &out_);
      out_.append(": ");
      err = Write(entry, depth + 1);
      return !err;
    });
    if (err) return err;
    // No entry was written, so the object is "{}" with no newline inside.
    if (first) {
      out_.push_back('}');
      return {};
    }
    Indent(depth);
    out_.push_back('}');
    return {};
  }

  std::string out_;
};

// The deepest nesting of arrays and objects in a JSON text, counted before parsing so that
// no deep structure is ever built.
int NestingDepth(std::string_view text) {
  // Brackets inside strings are ignored, and a backslash skips the byte after it so an escaped
  // quote does not end the string; `[{"a":"]"}]` gives 2. The count runs on any text, valid JSON
  // or not.
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Replaces integer nodes in place by their double, so 3 becomes 3.0; the recursion is bounded
// because ReadJson has already refused texts nested past kMaxJsonDepth.
void NumbersToFloats(json& node) {
  switch (node.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      node = node.get<double>();
      return;
    case json::value_t::object:
    case json::value_t::array:
      for (auto& child : node) NumbersToFloats(child);
      return;
    default:
      return;
  }
}

}  // namespace

base::Result<std::string> WriteJson(const Value& value) {
  Writer writer;
  if (auto err = writer.Write(value, 0)) return base::Fail(err);
  std::string out = writer.Take();
  // The Writer only checks before each value, so the finished text is measured once more.
  if (out.size() > kMaxTextSize) {
    return base::Fail(
        base::Error::New(base::Sprintf("JSON text longer than %d bytes", kMaxTextSize)));
  }
  return out;
}

base::Result<Value> ReadJson(std::string_view text) {
  // A text opening 600 nested "[" is refused here, before the parser builds anything.
  if (NestingDepth(text) > kMaxJsonDepth) {
    return base::Fail(
        base::Error::New(base::Sprintf("value nested deeper than %d levels", kMaxJsonDepth)));
  }
  json parsed;
  try {
    // parse throws on invalid input; both handlers turn the exception into an error result.
    parsed = json::parse(text);
  } catch (const json::parse_error& e) {
    // Our own words, and never the text itself: it may be a secret.
    return base::Fail(base::Error::New(
        base::Sprintf("syntax error at byte %d", static_cast<int64_t>(e.byte))));
  } catch (const json::exception&) {
    return base::Fail(base::Error::New("the text is not valid JSON"));
  }
  NumbersToFloats(parsed);
  return Value::Json(std::move(parsed));
}

}  // namespace jix::exprparser
