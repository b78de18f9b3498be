// Lower-case hexadecimal texts: of bytes, of a SHA-256 digest, of fresh random bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Two lower-case hexadecimal digits per byte.
std::string HexEncode(std::string_view bytes);
// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// `n` bytes from the system's cryptographic random source as 2·n hexadecimal digits; an error
// when the source fails (never a predictable text).
Result<std::string> RandomHex(size_t n);

}  // namespace base
