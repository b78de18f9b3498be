// The lexer and recursive-descent parser of the expression language.
//
// Syntax: literals (null, true, false in lower case only; decimal, hexadecimal and exponent
// numbers; 'single-quoted' strings with '' for a quote), variables, property access `a.b`,
// `a.*`, `a[b]`, calls `f(a, b)`, `!`, comparisons (`< <= > >=` above `== !=`), `&&` above `||`,
// and parentheses. Identifiers may hold letters, digits, `_` and `-`; variable and property
// names are lower-cased, callees are kept as written. Parsing ends at the first `}}` outside a
// string literal (or at the end of the text); anything after it is ignored.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "jix/exprparser/ast.h"

namespace jix::exprparser {

// Deepest nesting the parser accepts, so that hostile input cannot exhaust the stack of the
// parser or the interpreter.
inline constexpr int kMaxNesting = 200;

// Parses one expression. Errors name the 1-based position in `text` where they were found.
base::Result<std::unique_ptr<Node>> ParseExpression(std::string_view text);

}  // namespace jix::exprparser
