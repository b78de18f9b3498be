// Small text helpers.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace base {

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r), as a
// view into `s`.
inline std::string_view TrimSpaceView(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// `s` without leading and trailing ASCII white space, as a text of its own.
inline std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

// `s` with the ASCII letters A–Z lower-cased; every other byte is kept.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace base
