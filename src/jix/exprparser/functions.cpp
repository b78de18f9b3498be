/*
 * Implements the built-in functions that depend only on their arguments: contains, startsWith,
 * endsWith, format, join, toJSON and fromJSON. Arguments that are not texts are turned into their
 * text form by TextOf, which writes into a buffer local to the calling function, so numbers and
 * booleans can be searched and joined. Format and Join check their output against kMaxTextSize and
 * fail once it is exceeded. JSON conversion is done by WriteJson and ReadJson, whose errors are
 * wrapped into a message naming the failing function.
 */
#include "jix/exprparser/functions.h"

#include <limits>
#include <string>
#include <string_view>

#include "base/format.h"
#include "jix/exprparser/coerce.h"
#include "jix/exprparser/json_text.h"
#include "jix/exprparser/text.h"

namespace jix::exprparser {
namespace {

// The text form of `value`, written into `buffer` only when the value is no text already.
std::string_view TextOf(const Value& value, std::string* buffer) {
  // A text is returned as a view of the value itself; any other value is rendered into `buffer`,
  // so the view stays valid only while `buffer` is alive and unchanged.
  if (value.kind() == Kind::kString) return value.string_value();
  buffer->clear();
  AppendString(value, buffer);
  return *buffer;
}

base::Error TooLong(std::string_view function) {
  return base::Error::New(
      base::Sprintf("The result of %s is longer than %d bytes", function, kMaxTextSize));
}

// A format index: a signed decimal integer of at most 32 bits, with an optional sign.
bool ParseIndex(std::string_view s, int64_t* index) {
  // Accumulation stops once the digits exceed INT32_MAX + 1, so a long digit run cannot overflow;
  // the extra one admits "-2147483648". After the sign is applied, "2147483648" is rejected and
  // "-2147483648" accepted. An empty text, a lone sign, blanks or other characters give false;
  // "007" gives 7.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return false;
  }
  value = negative ? -value : value;
  if (value > std::numeric_limits<int32_t>::max()) return false;
  *index = value;
  return true;
}

}  // namespace

// Scalars are searched as texts, so contains(123, 2) tests whether "123" contains "2" and gives
// true. An array is searched for an element equal to `item` under Compare.
base::Result<Value> Contains(std::span<const Value> args) {
  const Value& search = args[0];
  const Value& item = args[1];
  switch (search.kind()) {
    case Kind::kNull:
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kFloat:
    case Kind::kString: {
      std::string search_buffer, item_buffer;
      return Value::Bool(
          text::ContainsLower(TextOf(search, &search_buffer), TextOf(item, &item_buffer)));
    }
    case Kind::kArray:
      // The first equal element ends the search; a Compare error, such as between two objects, is
      // returned as the error.
      for (size_t i = 0, n = search.size(); i < n; ++i) {
        auto equal = Compare(search.at(i), item, CompareOp::kEqual);
        if (!equal) return base::Fail(equal.error());
        if (*equal) return Value::Bool(true);
      }
      return Value::Bool(false);
    // Objects, references and records give false.
    default:
      return Value::Bool(false);
  }
}

Value StartsWith(std::span<const Value> args) {
  std::string text_buffer, prefix_buffer;
  return Value::Bool(
      text::HasPrefixLower(TextOf(args[0], &text_buffer), TextOf(args[1], &prefix_buffer)));
}

Value EndsWith(std::span<const Value> args) {
  std::string text_buffer, suffix_buffer;
  return Value::Bool(
      text::HasSuffixLower(TextOf(args[0], &text_buffer), TextOf(args[1], &suffix_buffer)));
}

// A three-state scan: in text, characters are copied, "{" opens an index and "}" waits for a
// second "}". For format('{0}-{{x}}', 'a'): "{0}" appends "a", "-" is copied, "{{" writes "{", "x"
// is copied and "}}" writes "}", giving "a-{x}".
base::Result<Value> Format(std::span<const Value> args) {
  std::string pattern_buffer;
  const std::string_view pattern = TextOf(args[0], &pattern_buffer);
  const std::span<const Value> values = args.subspan(1);
  auto invalid = [&](std::string_view message) {
    return base::Fail(base::Error::New(base::Sprintf("%s'%s'", message, pattern)));
  };
  constexpr std::string_view kInvalid = "The following format string is invalid: ";
  constexpr std::string_view kClosing =
      "Closing bracket without opening one. The following format string is invalid: ";

  enum class State { kText, kOpen, kClose } state = State::kText;
  std::string out;
  out.reserve(pattern.size());
  size_t index_start = 0;  // the index text runs from here to the current position
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    switch (state) {
      case State::kText:
        if (c == '{') {
          state = State::kOpen;
          index_start = i + 1;
        } else if (c == '}') {
          state = State::kClose;
        } else {
          out.push_back(c);
        }
        break;
      case State::kOpen:
        // A "{" while an index is open writes one "{" and returns to text.
        if (c == '{') {
          out.push_back('{');
          state = State::kText;
        } else if (c == '}') {
          int64_t index = 0;
          // The index text lies between the braces; "{ 0}" fails to parse and "{-1}" parses but is
          // rejected as negative.
          if (!ParseIndex(pattern.substr(index_start, i - index_start), &index) || index < 0) {
            return invalid(kInvalid);
          }
          // For format('{1}', 'a') there is one value, so index 1 is out of range.
          if (static_cast<uint64_t>(index) >= values.size()) {
            return invalid(
                "The following format string references more arguments than were "
                "supplied: ");
          }
          AppendString(values[index], &out);
          // The length is checked after each substitution.
          if (out.size() > kMaxTextSize) return base::Fail(TooLong("format"));
          state = State::kText;
        }
        // Any other character belongs to the index.
        break;
      case State::kClose:
        if (c != '}') return invalid(kClosing);
        out.push_back('}');
        state = State::kText;
        break;
    }
  }
  // The pattern ended inside an index, as in "{0".
  if (state == State::kOpen) {
    return invalid("Unclosed brackets. The following format string is invalid: ");
  }
  // The pattern ended right after a single "}".
  if (state == State::kClose) return invalid(kClosing);
  return Value::Str(std::move(out));
}

// The separator defaults to ",". A non-array is returned as its text form, so join('abc') gives
// "abc"; join of [1, true] with '-' gives "1-true", and a null element adds nothing.
base::Result<Value> Join(std::span<const Value> args) {
  const Value& items = args[0];
  std::string separator_buffer;
  const std::string_view separator =
      args.size() > 1 ? TextOf(args[1], &separator_buffer) : std::string_view(",");
  std::string out;
  if (items.kind() != Kind::kArray) {
    AppendString(items, &out);
    return Value::Str(std::move(out));
  }
  for (size_t i = 0, n = items.size(); i < n; ++i) {
    if (i > 0) out.append(separator);
    AppendString(items.at(i), &out);
    if (out.size() > kMaxTextSize) return base::Fail(TooLong("join"));
  }
  return Value::Str(std::move(out));
}

base::Result<Value> ToJSON(std::span<const Value> args) {
  // Null gives the text "null" without calling WriteJson.
  if (args[0].is_null()) return Value::StrRef("null");
  auto text = WriteJson(args[0]);
  if (!text) {
    return base::Fail(base::Error::New(
        base::Sprintf("Cannot convert value to JSON. Cause: %s", text.error().message())));
  }
  return Value::Str(std::move(*text));
}

base::Result<Value> FromJSON(std::span<const Value> args) {
  // Only texts are parsed; any other argument fails with its kind's name.
  if (args[0].kind() != Kind::kString) {
    return base::Fail(base::Error::New(
        base::Sprintf("Cannot parse non-string type %s as JSON", KindName(args[0].kind()))));
  }
  auto value = ReadJson(args[0].string_value());
  if (!value) {
    return base::Fail(base::Error::New(base::Sprintf("Invalid JSON: %s", value.error().message())));
  }
  return value;
}

}  // namespace jix::exprparser
