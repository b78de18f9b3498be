// JSON helpers shared by every module. The JSON library itself is nlohmann::json; include
// <nlohmann/json.hpp> only in source files.
#pragma once

#include <string>
#include <string_view>

namespace base::json {

// Escapes '<', '>', '&', U+2028 and U+2029 inside encoded JSON the way encoders that make
// JSON safe for embedding in HTML do ("\u003c", "\u003e", "\u0026", "\u2028", "\u2029").
// These characters can only occur inside strings, so the result is equivalent JSON.
std::string EscapeHTML(std::string_view encoded);

// True when `text` is well-formed UTF-8 (no stray continuation bytes, overlong forms,
// surrogates or code points past U+10FFFF): only such text can be written as a JSON string.
bool ValidUTF8(std::string_view text);

}  // namespace base::json
