/*
 * Percent-decodes and encodes URL paths and query components, splits a query string into ordered
 * pairs, normalizes paths and strips secrets from URLs before they are shown. PathUnescape and
 * QueryUnescape share one decoder that differs only in how '+' is treated. The two escapers share
 * the hex encoder but keep different sets of characters as they are.
 */
#include "base/http_url.h"

#include <algorithm>

#include "base/format.h"

namespace base::http {

namespace {

// Returns -1 for any character that is not a hex digit, and the callers treat that as a malformed
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two hex digits after '%'. With "%4" at the end of the input, i + 2 equals
      // the size, so the escape is rejected.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        // The error quotes at most the three characters of the bad escape.
        size_t end = std::min(s.size(), i + 3);
        return Fail(Error::New(Sprintf("invalid URL escape %q", s.substr(i, end - i))));
      }
      // For example, "%2F" gives 2*16+15 = 47, which is '/'. Any byte, including NUL, can be
      // produced this way.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Writes the high nibble, then the low one, in upper case: 0xE9 becomes "%E9".
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Unreserved characters, sub-delimiters, ":", "@" and "/" may stand in a path as is.
    if (Unreserved(c) ||
        std::string_view("!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      // For example, a space in a path becomes "%20"; only queries use '+' for a space.
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

QueryParams ParseQuery(std::string_view raw) {
  QueryParams out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // After the last pair `raw` is set to empty, which ends the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pairs such as those from "a=1&&b=2" or a trailing '&' are skipped.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // A pair without '=' gets an empty value, so "flag" gives {"flag", ""}.
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  bool trailing = path.size() > 1 && path.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Using <= lets the text after the last '/' count as an element. When the path ends in '/', that
  // element is empty.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(i, slash - i);
    i = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." at the root is dropped, so a path can never climb above "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  // For example, "/a/./b/../c/" keeps a and c, giving "/a/c" and then "/a/c/". "//" and "/.." both
  // give "/", and the trailing slash is not added.
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

std::string RedactURL(std::string_view url) {
  std::string_view rest = url;
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  size_t scheme_end = rest.find("://");
  // Without a scheme there is no authority to redact, so only the query and fragment are cut.
  if (scheme_end == std::string_view::npos) return std::string(rest);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = rest.find('/', auth_start);
  if (auth_end == std::string_view::npos) auth_end = rest.size();
  std::string_view authority = rest.substr(auth_start, auth_end - auth_start);
  // The last '@' in the authority ends the user information.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(rest);
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  std::string out(rest.substr(0, auth_start));
  if (colon == std::string_view::npos) {
    out.append(userinfo);
  } else {
    out.append(userinfo.substr(0, colon));
    out.append(":xxxxx");
  }
  out.append(rest.substr(auth_start + at));
  return out;
}

}  // namespace base::http
