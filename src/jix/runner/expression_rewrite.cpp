// Rewriting of texts with embedded `${{ }}` parts into one format(...) call.
#include "jix/runner/expression_rewrite.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "jix/common/context_values.h"
#include "jix/runner/expression_evaluator.h"

namespace jix::runner {
namespace {

// Both markers are searched for as plain text; a `}}` that falls inside a quoted string of the
// expression does not close it, because of the string skipping done in splitSubExpressions.
constexpr std::string_view kOpen = "${{";
constexpr std::string_view kClose = "}}";

// Appends literal text to a format pattern, doubling braces so format() prints them as is.
void AppendEscaped(std::string_view text, std::string* pattern) {
  for (char c : text) {
    // Each literal brace is written twice, so `a{b}` enters the pattern as `a{{b}}` and format()
    // prints it back as `a{b}`.
    if (c == '{' || c == '}') pattern->push_back(c);
    pattern->push_back(c);
  }
}

// The position just past the string literal that starts with the quote at `quote`, where a
// doubled quote stays inside the literal; npos when it is never closed.
size_t SkipStringLiteral(std::string_view text, size_t quote) {
  // Scanning starts after the opening quote. Two quotes in a row are an escaped quote, so in
  // `'it''s'` the first quote pair is stepped over and the result is the position after the final
  // quote.
  size_t pos = quote + 1;
  while (true) {
    size_t next = text.find('\'', pos);
    // No closing quote remains anywhere, so the literal is unclosed and the caller reports
    // "unclosed string.".
    if (next == std::string_view::npos) return next;
    if (next + 1 < text.size() && text[next + 1] == '\'') {
      pos = next + 2;
      continue;
    }
    return next + 1;
  }
}

}  // namespace

base::Result<SubExpressions> splitSubExpressions(std::string_view text) {
  SubExpressions out;
  std::string& pattern = out.pattern;
  std::vector<std::string_view>& expressions = out.expressions;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) {
      AppendEscaped(text.substr(pos), &pattern);
      break;
    }
    AppendEscaped(text.substr(pos, open - pos), &pattern);
    const size_t start = open + kOpen.size();
    size_t scan = start;
    while (true) {
      size_t close = text.find(kClose, scan);
      size_t quote = text.find('\'', scan);
      // A quote that comes before the next `}}` opens a literal that must be skipped whole. In
      // `${{ '}}' }}` the first `}}` lies inside the string, so the expression closes at the
      // second one.
      if (quote != std::string_view::npos && (close == std::string_view::npos || quote < close)) {
        scan = SkipStringLiteral(text, quote);
        if (scan == std::string_view::npos) return base::Fail(base::Error::New("unclosed string."));
        continue;
      }
      if (close == std::string_view::npos) {
        return base::Fail(base::Error::New("unclosed expression."));
      }
      // Placeholders are numbered in the order the expressions appear, so the first part becomes
      // `{0}` and the next becomes `{1}`.
      pattern += "{" + std::to_string(expressions.size()) + "}";
      // The view points into `text`, so the caller must keep `text` alive while it uses the
      // result.
      expressions.push_back(base::TrimSpaceView(text.substr(start, close - start)));
      pos = close + kClose.size();
      break;
    }
  }
  return out;
}

base::Result<std::string> rewriteSubExpression(const base::Context& ctx, std::string_view text,
                                               bool force_format) {
  // A text without both markers cannot contain an embedded part, so it is returned before any
  // splitting.
  if (text.find(kOpen) == std::string_view::npos || text.find(kClose) == std::string_view::npos) {
    return std::string(text);
  }
  auto split = splitSubExpressions(text);
  if (!split) return base::Fail(split.error());
  const std::string& pattern = split->pattern;
  const std::vector<std::string_view>& expressions = split->expressions;

  // Only a text that is exactly one part, with nothing around it, keeps its form. `${{ x }}` gives
  // pattern `{0}` and stays as it is. ` ${{ x }}` gives ` {0}` and is rewritten.
  if (expressions.size() == 1 && pattern == "{0}" && !force_format) return std::string(text);

  std::string out = "format('";
  for (char c : pattern) {
    // The pattern becomes a quoted string argument, so its quotes are doubled: `it's ${{ x }}`
    // becomes `format('it''s {0}', x)`.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out += "'";
  // Each expression is appended as its own argument after the pattern, in the same order as the
  // placeholders.
  for (std::string_view e : expressions) {
    out += ", ";
    out += e;
  }
  out += ")";
  if (out != text) {
    common::Logger(ctx).Debugf("expression '%s' rewritten to '%s'", text, out);
  }
  return out;
}

}  // namespace jix::runner
