// Small text helpers of the Docker client: base64 in both alphabets and URL escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace jix::container::docker {

// Standard base64 with padding; `url_safe` uses "-" and "_" instead of "+" and "/".
std::string Base64Encode(std::string_view data, bool url_safe = false);
// Decodes either alphabet, with or without padding; nullopt for malformed input.
std::optional<std::string> Base64Decode(std::string_view text);

// Escapes a query value (application/x-www-form-urlencoded).
std::string QueryEscape(std::string_view s);
// Escapes a path, keeping "/" and the characters a path may hold unescaped.
std::string PathEscape(std::string_view s);

// Compares API versions such as "1.41" numerically: <0, 0 or >0.
int CompareAPIVersions(std::string_view a, std::string_view b);

}  // namespace jix::container::docker
