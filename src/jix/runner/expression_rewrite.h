// The parts of a text with embedded `${{ }}` expressions (rewriteSubExpression, declared in
// expression_evaluator.h, joins them into one format(...) call).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace jix::runner {

struct SubExpressions {
  // The text around the expressions, braces doubled, with "{0}", "{1}"... in their places.
  std::string pattern;
  // The expressions' texts without their markers and surrounding white space; they point
  // into the text that was split.
  std::vector<std::string_view> expressions;
};

// Errors: "unclosed string." and "unclosed expression.".
base::Result<SubExpressions> splitSubExpressions(std::string_view text);

}  // namespace jix::runner
