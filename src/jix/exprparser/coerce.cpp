/*
 * Implements the loose typing of expressions: truthiness, conversion to number and to string, and
 * comparison of two values. Compare converts operands with ToNumber only when their kinds differ,
 * then compares numbers as doubles and strings through text::CompareLower. AppendString formats
 * floats without the process locale.
 */
#include "jix/exprparser/coerce.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "jix/exprparser/number.h"
#include "jix/exprparser/text.h"

namespace jix::exprparser {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns an empty view for all-blank input; otherwise it drops leading and trailing spaces, tabs,
// CR and LF.
std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlanks) - start + 1);
}

Value TextToNumber(std::string_view s) {
  // Only the truly empty string becomes 0. A blank string trims to empty, no number is scanned,
  // and it becomes NaN.
  if (s.empty()) return Value::Int(0);
  const std::string_view t = TrimBlanks(s);
  const NumberScan scan = ScanNumber(t);
  // The number must span the whole trimmed text; anything left over after the scanned part makes
  // the value NaN.
  if (scan.length != 0 && scan.length == t.size()) {
    const NumberValue number = ParseNumber(t, scan);
    switch (number.type) {
      case NumberValue::kInt:
        return Value::Int(number.i);
      case NumberValue::kFloat:
        return Value::Float(number.f);
      case NumberValue::kOutOfRange:
        return Value::Float(kNaN);
    }
  }
  // Checked only after the numeric scan has failed; a match through text::EqualFold gives positive
  // infinity, and any other text gives NaN.
  if (text::EqualFold(t, "infinity")) return Value::Float(kInf);
  return Value::Float(kNaN);
}

// Any kind other than bool or a number gives NaN, which makes every comparison except != false.
double AsDouble(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return v.bool_value() ? 1 : 0;
    case Kind::kInt:
      return static_cast<double>(v.int_value());
    case Kind::kFloat:
      return v.float_value();
    default:
      return kNaN;
  }
}

// IEEE rules: every comparison with NaN is false, except "!=" which is true.
bool CompareNumbers(double a, double b, CompareOp op) {
  switch (op) {
    case CompareOp::kLess:
      return a < b;
    case CompareOp::kLessEqual:
      return a <= b;
    case CompareOp::kGreater:
      return a > b;
    case CompareOp::kGreaterEqual:
      return a >= b;
    case CompareOp::kEqual:
      return a == b;
    case CompareOp::kNotEqual:
      return a != b;
  }
  return false;
}

// Turns a three-way result (negative, zero or positive) into the operator's answer.
bool FromOrder(int order, CompareOp op) {
  switch (op) {
    case CompareOp::kLess:
      return order < 0;
    case CompareOp::kLessEqual:
      return order <= 0;
    case CompareOp::kGreater:
      return order > 0;
    case CompareOp::kGreaterEqual:
      return order >= 0;
    case CompareOp::kEqual:
      return order == 0;
    case CompareOp::kNotEqual:
      return order != 0;
  }
  return false;
}

void AppendFloat(double f, std::string* out) {
  if (std::isnan(f)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out->append(f > 0 ? "Infinity" : "-Infinity");
    return;
  }
  // "%.15G", computed without the process locale.
  char buf[64];
  // General format with 15 significant digits drops trailing zeros. So 0.1 + 0.2 prints 0.3, and
  // 1e20 prints 1E+20 once the e is raised below.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::general, 15);
  for (char* p = buf; p != end; ++p) {
    if (*p == 'e') *p = 'E';
  }
  out->append(buf, end);
}

}  // namespace

// Empty strings, zero, NaN, null and the reference and record kinds are false; every object and
// array, even an empty one, is true.
bool IsTruthy(const Value& value) {
  switch (value.kind()) {
    case Kind::kBool:
      return value.bool_value();
    case Kind::kInt:
      return value.int_value() != 0;
    case Kind::kFloat:
      return value.float_value() != 0 && !std::isnan(value.float_value());
    case Kind::kString:
      return !value.string_value().empty();
    case Kind::kObject:
    case Kind::kArray:
      return true;
    case Kind::kNull:
    case Kind::kReference:
    case Kind::kRecord:
      return false;
  }
  return false;
}

Value ToNumber(const Value& value) {
  switch (value.kind()) {
    case Kind::kNull:
      // Null counts as 0 and booleans as 0 or 1; arrays, objects and other kinds give NaN.
      return Value::Int(0);
    case Kind::kBool:
      return Value::Int(value.bool_value() ? 1 : 0);
    case Kind::kInt:
    case Kind::kFloat:
      return value;
    case Kind::kString:
      return TextToNumber(value.string_value());
    default:
      return Value::Float(kNaN);
  }
}

void AppendString(const Value& value, std::string* out) {
  switch (value.kind()) {
    case Kind::kNull:
      return;
    case Kind::kBool:
      out->append(value.bool_value() ? "true" : "false");
      return;
    case Kind::kInt: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.int_value());
      out->append(buf, end);
      return;
    }
    case Kind::kFloat:
      AppendFloat(value.float_value(), out);
      return;
    case Kind::kString:
      out->append(value.string_value());
      return;
    case Kind::kArray:
      out->append("Array");
      return;
    case Kind::kObject:
    case Kind::kReference:
    case Kind::kRecord:
      out->append("Object");
      return;
  }
}

std::string ToString(const Value& value) {
  std::string out;
  AppendString(value, &out);
  return out;
}

base::Result<bool> Compare(const Value& left, const Value& right, CompareOp op) {
  const Value* l = &left;
  const Value* r = &right;
  Value left_number, right_number;
  // Operands of the same kind are compared as they are. With mixed kinds, a side that is not
  // already a number is converted. For example, '10' < 9 turns '10' into Int 10 and compares 10.0
  // < 9.0, which is false.
  if (l->kind() != r->kind()) {
    if (!l->is_number()) l = &(left_number = ToNumber(*l));
    if (!r->is_number()) r = &(right_number = ToNumber(*r));
  }
  switch (l->kind()) {
    case Kind::kNull:
      // Both are null: two nulls are the same value.
      return op == CompareOp::kEqual || op == CompareOp::kLessEqual ||
             op == CompareOp::kGreaterEqual;
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kFloat:
      return CompareNumbers(AsDouble(*l), AsDouble(*r), op);
    case Kind::kString:
      // Strings compare through text::CompareLower, and the sign of its result gives the order.
      return FromOrder(text::CompareLower(l->string_value(), r->string_value()), op);
    // Reached only when both sides share a kind other than null, bool, number or string, such as
    // two arrays.
    default:
      return base::Fail(
          base::Error::New(base::Sprintf("Compare not implemented for types: left: %s, right: %s",
                                         KindName(l->kind()), KindName(r->kind()))));
  }
}

}  // namespace jix::exprparser
