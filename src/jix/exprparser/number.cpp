/*
 * Scans and evaluates the number literals defined in number.h. ScanNumber only measures the
 * longest literal and notes whether it is hexadecimal or a float; ParseNumber then takes that
 * prefix with its scan and computes the value, so the two must be passed together. Magnitude is
 * used only when std::from_chars reports a double out of range.
 */
#include "jix/exprparser/number.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace jix::exprparser {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any other character; ParseNumber also uses it for decimal digits, which map to
// their values.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr int64_t kMinInt32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// The decimal exponent of the literal's first significant digit, to tell an overflow from an
// underflow when the literal is outside the double range.
int64_t Magnitude(std::string_view literal) {
  size_t i = literal.starts_with('-') ? 1 : 0;
  int64_t position = 0;  // digits before the point, minus leading zeros after it
  bool seen_point = false, significant = false;
  int64_t leading = 0;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    if (literal[i] == '.') {
      seen_point = true;
      continue;
    }
    if (!significant && literal[i] == '0') {
      if (seen_point) ++leading;
      continue;
    }
    significant = true;
    if (!seen_point) ++position;
  }
  // With no digit before the point, the result is minus the zeros after it: "0.00123" gives -2 and
  // "123.4" gives 3, so a sum above zero means a value of at least 1.
  if (position == 0) position = -leading;
  int64_t exponent = 0;
  if (i < literal.size()) {
    ++i;
    const bool negative = i < literal.size() && literal[i] == '-';
    if (negative) ++i;
    for (; i < literal.size(); ++i) {
      // The cap keeps the arithmetic from overflowing. Example: "1e400" gives 1 + 400 = 401, an
      // overflow; "1e-400" gives 1 - 400 = -399, an underflow.
      exponent = std::min<int64_t>(exponent * 10 + (literal[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent;
}

}  // namespace

NumberScan ScanNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !IsDigit(s[i])) return {};
  // Hexadecimal needs a lower-case "0x" followed by at least one hex digit; "0x" alone scans as
  // the integer "0".
  if (s[i] == '0' && i + 2 < s.size() && s[i + 1] == 'x' && HexDigit(s[i + 2]) >= 0) {
    size_t j = i + 2;
    while (j < s.size() && HexDigit(s[j]) >= 0) ++j;
    return {j, false, true};
  }
  // A leading zero ends the integer part, so "010" scans only "0" and the lexer then rejects the
  // digits that run on.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  NumberScan scan{i, false, false};
  // A point counts only when a digit follows it, so "1." scans as "1".
  if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
    i += 2;
    while (i < s.size() && IsDigit(s[i])) ++i;
    scan = {i, true, false};
  }
  // Only "-" may follow the exponent letter; for "1e+5" or "1e" the exponent stays out of the
  // scan.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && s[j] == '-') ++j;
    if (j < s.size() && IsDigit(s[j])) {
      while (j < s.size() && IsDigit(s[j])) ++j;
      scan = {j, true, false};
    }
  }
  return scan;
}

NumberValue ParseNumber(std::string_view literal, const NumberScan& scan) {
  const bool negative = literal.starts_with('-');
  std::string_view digits = literal.substr(negative ? 1 : 0);
  if (!scan.is_float) {
    int base = 10;
    if (scan.is_hex) {
      base = 16;
      digits.remove_prefix(2);
    }
    int64_t magnitude = 0;
    for (char c : digits) {
      magnitude = magnitude * base + HexDigit(c);
      // Stopping just past 2^31 keeps int64 from overflowing on long inputs; 2^31 itself passes so
      // that "-2147483648" is accepted while "2147483648" fails the range check below.
      if (magnitude > kMaxInt32 + 1) return {NumberValue::kOutOfRange};
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value < kMinInt32 || value > kMaxInt32) return {NumberValue::kOutOfRange};
    return {NumberValue::kInt, value, 0};
  }
  double value = 0;
  // from_chars reads the sign as well, and the whole literal must be consumed.
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Magnitude picks infinity or zero and the sign is applied afterwards, so "-1e400" becomes
    // negative infinity.
    value = Magnitude(literal) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) value = -value;
  } else if (ec != std::errc() || end != literal.data() + literal.size()) {
    return {NumberValue::kOutOfRange};
  }
  return {NumberValue::kFloat, 0, value};
}

}  // namespace jix::exprparser
