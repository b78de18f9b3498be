// The built-in functions that depend only on their arguments.
#pragma once

#include <span>

#include "base/error.h"
#include "jix/exprparser/value.h"

namespace jix::exprparser {

// REQUIRES for each: at least as many arguments as the function reads (the interpreter
// checks); extra arguments are ignored.
base::Result<Value> Contains(std::span<const Value> args);
Value StartsWith(std::span<const Value> args);
Value EndsWith(std::span<const Value> args);
base::Result<Value> Format(std::span<const Value> args);
base::Result<Value> Join(std::span<const Value> args);
base::Result<Value> ToJSON(std::span<const Value> args);
base::Result<Value> FromJSON(std::span<const Value> args);

}  // namespace jix::exprparser
