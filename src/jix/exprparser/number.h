// The number literals of the expression language, shared by the lexer and by the conversion
// of texts to numbers: an optional "-", then "0x" and hexadecimal digits, or a decimal integer
// part ("0" or a non-zero digit followed by digits) with an optional fraction ("." and at least
// one digit) and an optional exponent ("e" or "E", an optional "-", digits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace jix::exprparser {

// The longest number literal at the start of a text.
struct NumberScan {
  size_t length = 0;      // 0: no literal starts there
  bool is_float = false;  // has a fraction or an exponent
  bool is_hex = false;
};
NumberScan ScanNumber(std::string_view s);

// The value of a literal accepted by ScanNumber. Integers must fit in signed 32 bits; floats
// beyond the double range become infinities (or zero when too small).
struct NumberValue {
  enum Type { kInt, kFloat, kOutOfRange } type = kOutOfRange;
  int64_t i = 0;
  double f = 0;
};
NumberValue ParseNumber(std::string_view literal, const NumberScan& scan);

}  // namespace jix::exprparser
