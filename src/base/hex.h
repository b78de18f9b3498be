// Hexadecimal texts of random bytes, for secrets and unique names.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// `bytes` bytes from the system's cryptographic random source as 2×`bytes` lower-case
// hexadecimal characters. Fails only when the random source does.
Result<std::string> RandomHex(size_t bytes);

}  // namespace base
