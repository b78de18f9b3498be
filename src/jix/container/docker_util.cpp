/*
 * Implements the Docker client's small text helpers as free functions with no shared state.
 * Base64Encode picks one of two alphabets and packs each 3 input bytes into 4 characters, padding
 * a short tail with "=". Base64Decode takes either alphabet, because one character lookup maps
 * both "+"/"-" and "/"/"_". QueryEscape and PathEscape both keep the unreserved characters and
 * percent-encode the rest, and PathEscape keeps more. CompareAPIVersions splits dotted versions
 * into numbers and compares them field by field.
 */
#include "jix/container/docker_util.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace jix::container::docker {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character of either alphabet to its 6-bit value, so standard and URL-safe input decode
// the same way; any other character gives -1.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Writes one byte as "%" plus two uppercase hex digits, e.g. '/' (0x2F) becomes "%2F".
void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Splits "1.41" into {1, 41}. Parsing stops at the first character strtol cannot read, so trailing
// text ends the list.
std::vector<long> VersionParts(std::string_view v) {
  std::vector<long> parts;
  std::string s(v);
  const char* p = s.c_str();
  while (*p) {
    char* end = nullptr;
    parts.push_back(std::strtol(p, &end, 10));
    if (end == p) break;
    p = end;
    if (*p == '.') ++p;
  }
  return parts;
}

}  // namespace

std::string Base64Encode(std::string_view data, bool url_safe) {
  const char* table = url_safe ? kUrl : kStd;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Takes whole 3-byte groups while at least 3 bytes remain. For 5 input bytes this loop makes 4
  // characters and leaves 2 bytes for the tail.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // A tail of 2 bytes gives 3 characters plus one "=", and a tail of 1 byte gives 2 characters
  // plus "==". Either way the output length is a multiple of 4.
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += rest == 2 ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One leftover character carries only 6 bits, which cannot make a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int d = DecodeChar(c);
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    // Emits a byte once 8 bits have gathered. Four characters give 24 bits and 3 bytes, and three
    // characters give 2 bytes with 2 bits unused.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Besides "/", keeps the sub-delimiters and ":" and "@", so "a b:c" becomes "a%20b:c".
    if (Unreserved(c) || c == '/' || c == ':' || c == '@' || c == '!' || c == '$' || c == '&' ||
        c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
        c == '=') {
      out += c;
    } else {
      AppendPercent(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

int CompareAPIVersions(std::string_view a, std::string_view b) {
  auto pa = VersionParts(a), pb = VersionParts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    // A missing field counts as 0, so "1.41" and "1.41.0" compare equal.
    long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace jix::container::docker
