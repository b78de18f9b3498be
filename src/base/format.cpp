/*
 * Implements Go-style text output: a printf engine that parses each % directive into a Spec and
 * asks the matching FmtArg to render itself, plus quoting, float and duration formatting, and
 * duration parsing. Format walks the format string once, using arguments in order and writing Go's
 * %!(...) markers for missing, extra or malformed directives. When called through VErrorf it also
 * captures the error given to %w as the cause. Render pads the text from RenderPlain, which
 * dispatches on the argument type and falls back to a %!verb(type=value) marker for unsupported
 * verbs.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace base {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or (-1, 1).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return {c, 1};
  size_t n = 0;
  int32_t cp = 0;
  int32_t min = 0;
  // The lead byte selects the length, the payload bits and the smallest value that length may
  // encode. Example: 0xC3 0xA9 gives cp = (0x03 << 6) | 0x29 = 0xE9, length 2.
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of the input is invalid.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates; every failure reports
  // length 1, so callers step over a single bad byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// Quote copies a rune unescaped only when this returns true; the listed controls, format
// characters and private-use runes get escaped.
bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and NBSP are not graphic in Go
  if (r == 0xAD) return false;               // soft hyphen
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

// Writes exactly `digits` lowercase hex digits, most significant first, from the low bits of v; v
// = 0x1F with 4 digits gives "001f".
void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (i * 4)) & 0xF]);
}

std::string Pad(std::string s, const FmtArg::Spec& spec) {
  // A negative width means no width was given.
  if (spec.width < 0) return s;
  // Width counts runes, like Go.
  size_t runes = 0;
  // Width counts runes, with each invalid byte counting as one; "é" is 2 bytes but 1 rune, so
  // width 3 adds 2 spaces.
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).second) ++runes;
  if (static_cast<int>(runes) >= spec.width) return s;
  size_t pad = spec.width - runes;
  if (spec.minus) return s + std::string(pad, ' ');
  // With a leading sign and a final digit, zeros go after the sign: "-42" at width 5 becomes
  // "-0042".
  if (spec.zero && !s.empty() && (s[0] == '-' || s[0] == '+') &&
      std::isdigit(static_cast<unsigned char>(s.back()))) {
    return s.substr(0, 1) + std::string(pad, '0') + s.substr(1);
  }
  return std::string(pad, spec.zero ? '0' : ' ') + s;
}

// Builds the digits least significant first and reverses them at the end, so the "x0" prefix and
// the sign are appended backwards. Example: 255 with %#x gives "ff", then "ffx0", reversed to
// "0xff".
std::string FormatInt(int64_t v, const FmtArg::Spec& spec, bool is_unsigned, uint64_t u) {
  std::string digits;
  bool neg = false;
  uint64_t mag;
  if (is_unsigned) {
    mag = u;
  } else {
    neg = v < 0;
    // Negating through unsigned arithmetic gives the magnitude even for the most negative int64.
    mag = neg ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  }
  int base = 10;
  switch (spec.verb) {
    case 'x': case 'X': base = 16; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  const char* set = spec.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  if (mag == 0) digits = "0";
  while (mag > 0) {
    digits.push_back(set[mag % base]);
    mag /= base;
  }
  // Precision is a minimum digit count; these zeros are appended before the reversal, so they end
  // up leading.
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.append(spec.precision - digits.size(), '0');
  }
  if (spec.sharp && base == 16) digits += spec.verb == 'X' ? "X0" : "x0";
  if (neg) {
    digits.push_back('-');
  } else if (spec.plus) {
    digits.push_back('+');
  } else if (spec.space) {
    digits.push_back(' ');
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Shortest round-trip digits and decimal exponent of a positive finite value.
void ShortestDigits(double v, std::string& digits, int& exp10) {
  // Scientific to_chars without a precision gives the shortest round-trip form; 1500.0 becomes
  // "1.5e+03", so digits is "15" and exp10 is 3.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  exp10 = std::stoi(s.substr(e + 1));
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

std::string FormatFloatVerb(double v, const FmtArg::Spec& spec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (spec.plus ? "+Inf" : "+Inf") : "-Inf";
  char verb = spec.verb;
  std::string out;
  // %v, and %g with no precision, use the shortest form; other cases build a printf format such as
  // "%.2f".
  if (verb == 'v' || ((verb == 'g' || verb == 'G') && spec.precision < 0)) {
    out = FormatFloat(v);
  } else {
    char fmtbuf[16];
    int prec = spec.precision < 0 ? 6 : spec.precision;
    // Any verb other than e, E, f, F, g or G is printed as %g.
    char c = (verb == 'e' || verb == 'E' || verb == 'f' || verb == 'F' || verb == 'g' ||
              verb == 'G')
                 ? verb
                 : 'g';
    std::snprintf(fmtbuf, sizeof(fmtbuf), "%%.%d%c", prec, c);
    char buf[512];
    std::snprintf(buf, sizeof(buf), fmtbuf, v);
    out = buf;
  }
  // The + flag prefixes a sign only to results that do not already start with '-'.
  if (spec.plus && !out.empty() && out[0] != '-') out = "+" + out;
  return out;
}

}  // namespace

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts, so an empty vector yields "".
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // A byte that does not start a valid UTF-8 sequence is written as \x with its two hex digits,
    // and scanning moves on by one byte.
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrintRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero is handled first because ShortestDigits expects a positive value; the sign of -0 is kept.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp10 = 0;
  bool neg = v < 0;
  ShortestDigits(std::fabs(v), digits, exp10);
  std::string out = neg ? "-" : "";
  int nd = static_cast<int>(digits.size());
  // strconv's 'g' with the shortest precision switches to exponent form when the decimal
  // exponent is below -4 or at least 6.
  int dp = exp10 + 1;
  // dp is the count of digits before the decimal point. Examples: 1500 gives digits "15" and dp 4,
  // printed "1500"; 1e-5 gives exp -5, printed "1e-05"; 1234567 gives exp 6, printed
  // "1.234567e+06".
  int exp = dp - 1;
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (nd > 1) {
      out += ".";
      out += digits.substr(1);
    }
    out += "e";
    out += exp < 0 ? "-" : "+";
    int ae = std::abs(exp);
    // The exponent always has at least two digits.
    if (ae < 10) out += "0";
    out += std::to_string(ae);
    return out;
  }
  // A value below one gets leading zeros after the point: 0.001 has digits "1" and dp -2, giving
  // "0." + "00" + "1".
  if (dp <= 0) {
    out += "0.";
    out.append(-dp, '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(dp - nd, '0');
  } else {
    out += digits.substr(0, dp);
    out += ".";
    out += digits.substr(dp);
  }
  return out;
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Unsigned negation gives the magnitude even for the most negative duration.
  uint64_t u = neg ? (~static_cast<uint64_t>(ns) + 1) : static_cast<uint64_t>(ns);
  std::string out;
  // Consumes the low `prec` decimal digits of v, keeping them only from the lowest non-zero digit
  // upward so trailing zeros vanish. Example: 1500000000 with prec 9 yields tail ".5" and returns
  // 1, printed "1.5s".
  auto frac = [](uint64_t v, int prec, std::string& tail) -> uint64_t {
    // Writes the fraction digits of v/10^prec (trailing zeros dropped) and returns v/10^prec.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = v % 10;
      print = print || digit != 0;
      if (print) digits.push_back('0' + digit);
      v /= 10;
    }
    if (print) {
      std::reverse(digits.begin(), digits.end());
      tail = "." + digits;
    }
    return v;
  };
  // Below one second a single unit is used: plain ns, µs with 3 fraction digits, or ms with 6;
  // 1500 ns becomes "1.5µs".
  if (u < 1000000000ULL) {
    std::string unit;
    int prec;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string tail;
    uint64_t whole = frac(u, prec, tail);
    return (neg ? "-" : "") + std::to_string(whole) + tail + unit;
  }
  std::string tail;
  // From one second up, the seconds keep their fraction, and minutes and hours are prefixed only
  // when non-zero; 3600 s gives "0s", then "0m0s", then "1h0m0s".
  uint64_t secs = frac(u, 9, tail);
  out = std::to_string(secs % 60) + tail + "s";
  uint64_t mins = secs / 60;
  if (mins > 0) {
    out = std::to_string(mins % 60) + "m" + out;
    uint64_t hours = mins / 60;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return (neg ? "-" : "") + out;
}

Result<Duration> ParseDuration(std::string_view input) {
  auto invalid = [&] { return Fail(Error::New("invalid duration " + Quote(input))); };
  std::string_view s = input;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only value accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  // Each pass reads one number with an optional fraction and one unit, adding its nanoseconds to
  // total; "1m30s" sums 60e9 and 30e9.
  while (!s.empty()) {
    if (!(s[0] == '.' || std::isdigit(static_cast<unsigned char>(s[0])))) return invalid();
    size_t i = 0;
    long double value = 0;
    bool pre = false, post = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      value = value * 10 + (s[i] - '0');
      ++i;
      pre = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 1;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        scale /= 10;
        value += (s[i] - '0') * scale;
        ++i;
        post = true;
      }
    }
    // A number needs a digit on at least one side of the point, so a lone "." is rejected.
    if (!pre && !post) return invalid();
    // The unit is every character up to the next digit or point.
    size_t j = i;
    while (j < s.size() && s[j] != '.' && !std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    std::string_view unit = s.substr(i, j - i);
    if (unit.empty()) {
      return Fail(Error::New("missing unit in duration " + Quote(input)));
    }
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      mult = 1e3;
    } else if (unit == "ms") {
      mult = 1e6;
    } else if (unit == "s") {
      mult = 1e9;
    } else if (unit == "m") {
      mult = 60e9;
    } else if (unit == "h") {
      mult = 3600e9;
    } else {
      return Fail(Error::New("unknown unit " + Quote(unit) + " in duration " + Quote(input)));
    }
    total += value * mult;
    // The running total is checked against the int64 maximum after each term, before it can grow
    // further.
    if (total > 9223372036854775807.0L) return invalid();
    s.remove_prefix(j);
  }
  // The sum is rounded to the nearest nanosecond.
  int64_t ns = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

std::string FmtArg::RenderPlain(const Spec& spec) const {
  char v = spec.verb;
  // Each case returns for the verbs it supports; a break falls through to the bad-verb marker at
  // the end.
  switch (type_) {
    case Type::kNil:
      return "<nil>";
    case Type::kBool:
      if (v == 'v' || v == 't') return i_ ? "true" : "false";
      break;
    case Type::kInt:
      if (v == 'v' || v == 'd' || v == 'x' || v == 'X' || v == 'o' || v == 'b') {
        return FormatInt(i_, spec, false, 0);
      }
      // %c encodes the integer as 1 to 4 UTF-8 bytes according to its size.
      if (v == 'c') {
        std::string out;
        int32_t r = static_cast<int32_t>(i_);
        if (r < 0x80) {
          out.push_back(static_cast<char>(r));
        } else if (r < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (r >> 6)));
          out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
        } else if (r < 0x10000) {
          out.push_back(static_cast<char>(0xE0 | (r >> 12)));
          out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xF0 | (r >> 18)));
          out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
        }
        return out;
      }
      if (v == 'f' || v == 'e' || v == 'g') {
        Spec s = spec;
        return FormatFloatVerb(static_cast<double>(i_), s);
      }
      break;
    case Type::kUint:
      if (v == 'v' || v == 'd' || v == 'x' || v == 'X' || v == 'o' || v == 'b') {
        return FormatInt(0, spec, true, u_);
      }
      break;
    case Type::kFloat:
      if (v == 'v' || v == 'f' || v == 'F' || v == 'e' || v == 'E' || v == 'g' || v == 'G') {
        return FormatFloatVerb(f_, spec);
      }
      break;
    case Type::kString:
      if (v == 'v' || v == 's') {
        // Precision truncates bytes, not runes: "%.3s" of "hello" gives "hel".
        if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < s_.size()) {
          return s_.substr(0, spec.precision);
        }
        return s_;
      }
      if (v == 'q') return Quote(s_);
      // Each byte becomes two hex digits.
      if (v == 'x' || v == 'X') {
        std::string out;
        const char* set = v == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        for (unsigned char c : s_) {
          out.push_back(set[c >> 4]);
          out.push_back(set[c & 0xF]);
        }
        return out;
      }
      break;
    case Type::kError:
      if (err_.ok()) return "<nil>";
      if (v == 'v' || v == 's' || v == 'w') return err_.message();
      if (v == 'q') return Quote(err_.message());
      break;
    case Type::kDuration:
      if (v == 'v' || v == 's') return FormatDuration(Duration(i_));
      if (v == 'q') return Quote(FormatDuration(Duration(i_)));
      // %d prints the raw nanosecond count.
      if (v == 'd') return FormatInt(i_, spec, false, 0);
      break;
    case Type::kList: {
      std::string out = "[";
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i) out += " ";
        // Items use the parent verb without its width, separated by spaces, as in "[1 2 3]".
        Spec s = spec;
        s.width = -1;
        out += items_[i].Render(s);
      }
      return out + "]";
    }
    case Type::kMap: {
      // Go prints maps with sorted keys.
      std::vector<std::pair<std::string, std::string>> kv;
      Spec s = spec;
      s.width = -1;
      for (size_t i = 0; i + 1 < items_.size(); i += 2) {
        kv.emplace_back(items_[i].Render(s), items_[i + 1].Render(s));
      }
      std::sort(kv.begin(), kv.end());
      std::string out = "map[";
      for (size_t i = 0; i < kv.size(); ++i) {
        if (i) out += " ";
        out += kv[i].first + ":" + kv[i].second;
      }
      return out + "]";
    }
  }
  // The value is rendered with the default %v spec, so %d of "hi" gives "%!d(string=hi)".
  std::string bad = "%!";
  bad.push_back(v);
  Spec vs;
  return bad + "(" + type_name_ + "=" + RenderPlain(vs) + ")";
}

std::string FmtArg::Render(const Spec& spec) const {
  // %T prints the type name in place of the value, still padded.
  if (spec.verb == 'T') return Pad(type_name_, spec);
  return Pad(RenderPlain(spec), spec);
}

namespace {

std::string Format(std::string_view f, const std::vector<FmtArg>& args, Error* wrapped) {
  std::string out;
  out.reserve(f.size() + 16);
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // A '%' at the very end has no verb.
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtArg::Spec spec;
    ++i;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') {
        spec.minus = true;
      } else if (fl == '+') {
        spec.plus = true;
      } else if (fl == '#') {
        spec.sharp = true;
      } else if (fl == '0') {
        // A '0' flag is ignored once '-' has been seen.
        spec.zero = !spec.minus;
      } else if (fl == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // '*' takes the width from the next argument; a negative width means left-justify.
    if (i < f.size() && f[i] == '*') {
      if (argi < args.size()) {
        spec.width = static_cast<int>(args[argi].int_value());
        if (spec.width < 0) {
          spec.minus = true;
          spec.width = -spec.width;
        }
        ++argi;
      } else {
        out += "%!(BADWIDTH)";
      }
      ++i;
    } else {
      // w stays -1, meaning no width, unless at least one digit follows.
      int w = -1;
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        w = (w < 0 ? 0 : w) * 10 + (f[i] - '0');
        ++i;
      }
      spec.width = w;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '*') {
        if (argi < args.size()) spec.precision = static_cast<int>(args[argi++].int_value());
        ++i;
      } else {
        // A '.' with no digits after it sets the precision to 0.
        int p = 0;
        while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
          p = p * 10 + (f[i] - '0');
          ++i;
        }
        spec.precision = p;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = f[i];
    // "%%" writes a percent sign and uses no argument.
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(spec.verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // Through VErrorf only the first error given to %w becomes the cause. A %w argument prints
    // like %v, except that Sprintf marks a non-error under %w as bad.
    if (spec.verb == 'w') {
      if (a.type() == FmtArg::Type::kError) {
        if (wrapped && wrapped->ok()) *wrapped = a.error();
      } else if (!wrapped) {
        out += "%!w(" + a.type_name() + "=" + a.Render(FmtArg::Spec{}) + ")";
        continue;
      }
      FmtArg::Spec s = spec;
      s.verb = 'v';
      out += a.Render(s);
      continue;
    }
    out += a.Render(spec);
  }
  // Leftover arguments are listed with their type names after the text.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type_name() + "=" + args[k].Render(FmtArg::Spec{});
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string VSprintf(std::string_view format, const std::vector<FmtArg>& args) {
  // A null capture pointer means %w wraps nothing here.
  return Format(format, args, nullptr);
}

Error VErrorf(std::string_view format, const std::vector<FmtArg>& args) {
  Error cause;
  std::string text = Format(format, args, &cause);
  // The error wraps the cause only when a %w captured a failure; otherwise it is a plain new
  // error.
  if (cause) return Error::Wrap(std::move(text), cause);
  return Error::New(std::move(text));
}

}  // namespace base
