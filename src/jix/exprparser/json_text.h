// JSON text for toJSON and fromJSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jix/exprparser/value.h"

namespace jix::exprparser {

// Largest text a function may produce, and the deepest JSON it reads or writes. Expressions
// can nest format() calls that double a text at every level; the limit turns such input into
// an error instead of exhausting memory.
inline constexpr size_t kMaxTextSize = 8 << 20;
inline constexpr int kMaxJsonDepth = 512;

// The value as JSON indented by two spaces per level: object keys in ascending byte order,
// record fields in definition order, absent objects and arrays as null, floats in the
// shortest form that reads back exactly, and <, >, &, U+2028 and U+2029 escaped. NaN and
// infinities cannot be written. Errors are the bare cause (the caller adds its wording).
base::Result<std::string> WriteJson(const Value& value);

// One JSON value; every number becomes a float. Errors are the bare parser message.
base::Result<Value> ReadJson(std::string_view text);

}  // namespace jix::exprparser
