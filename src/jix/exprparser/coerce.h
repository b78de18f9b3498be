// The coercion rules of the expression language: truthiness, conversion to numbers and to
// texts, and comparison.
#pragma once

#include <string>

#include "base/error.h"
#include "jix/exprparser/ast.h"
#include "jix/exprparser/value.h"

namespace jix::exprparser {

// Booleans are themselves; numbers are true when non-zero (NaN is false); texts when
// non-empty; objects and arrays always; null, references and records never.
bool IsTruthy(const Value& value);

// null → 0, booleans → 1 or 0, "" → 0, a text holding one number literal (surrounding
// blanks, tabs and line breaks allowed) → its value, "infinity" and "nan" in any case → +∞ and
// NaN; anything else → NaN. Numbers are returned unchanged.
Value ToNumber(const Value& value);

// Appends the text form: null → "", booleans "true"/"false", integers in decimal, floats as
// "%.15G" (or "Infinity", "-Infinity", "NaN"), objects "Object", arrays "Array". References
// and records, which have no text of their own, also read as "Object".
void AppendString(const Value& value, std::string* out);
std::string ToString(const Value& value);

// Compares two values with `op`: values of different kinds are compared as numbers; null
// equals null; booleans compare as 0 and 1; texts compare lower-cased; NaN is unequal to
// everything. Two objects, arrays, references or records cannot be compared.
base::Result<bool> Compare(const Value& left, const Value& right, CompareOp op);

}  // namespace jix::exprparser
