// URL pieces the HTTP client and server need: percent-decoding and -encoding, query
// parsing, path cleaning for the router's redirects, and a redacted form of a URL that is
// safe to put into error messages.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::http {

// Query parameters in the order they appear; a name may repeat.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes of a path ("+" stays "+"). A malformed escape is an error.
Result<std::string> PathUnescape(std::string_view s);
// Decodes %XX escapes and "+" as a space, as query components are encoded.
Result<std::string> QueryUnescape(std::string_view s);
// Escapes a path for use in a URL or a Location header; "/" is kept.
std::string PathEscape(std::string_view s);
// Escapes a query component ("a b&c" -> "a+b%26c").
std::string QueryEscape(std::string_view s);
// Parses "a=1&b=2&a=3". Pairs with malformed escapes are skipped, as a server would.
QueryParams ParseQuery(std::string_view raw);

// The canonical form of a URL path: one "/" between elements, "." and ".." resolved, always
// rooted. A trailing "/" is kept, so that the router can tell the two redirects apart.
std::string CleanPath(std::string_view path);

// A URL for messages and logs: the password of the user information is replaced by "xxxxx"
// and the query and fragment are dropped, since they often carry tokens or signatures.
std::string RedactURL(std::string_view url);

}  // namespace base::http
