/*
 * Checks the expression parser by rendering each parse result, or its error message, as a string
 * and comparing it with a table of expected forms. Parse trees print as prefix S-expressions, such
 * as "(== a b)", with float literals marked by a trailing f. The tests cover operator precedence,
 * number and string literals, the way parsing stops at the first "}}", the 1-based positions in
 * error messages and on nodes, and a nesting limit that holds for every construct that can nest.
 */
#include "jix/exprparser/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jix::exprparser {
namespace {

// Turns success and failure into one string, so a single table can check trees and error messages
// alike; a failure becomes "error: " followed by the parser's message.
std::string Tree(std::string_view text) {
  auto node = ParseExpression(text);
  return node ? DebugString(**node) : "error: " + node.error().message();
}

struct Case {
  std::string text;
  std::string want;
};

// Left-associativity shows in "a < b <= c": the first comparison becomes the left child of the
// second.
TEST(ParserTest, Trees) {
  const std::vector<Case> cases = {
      // Names are lower-cased, callees kept as written.
      {"github.Event_Name", "(. github event_name)"},
      {"GITHUB", "github"},
      {"steps.my-step.outputs.out_1", "(. (. (. steps my-step) outputs) out_1)"},
      {"a.*.b", "(. (.* a) b)"},
      {"a[0]['X']", "([] ([] a 0) 'X')"},
      {"a[b.c]", "([] a (. b c))"},
      {"Format('{0}', a, 1.5)", "(call Format '{0}' a 1.5f)"},
      {"f()", "(call f)"},
      {"fromJSON('[1]')[0].x", "(. ([] (call fromJSON '[1]') 0) x)"},
      {"(a).b", "(. a b)"},
      {"'it''s'", "'it''s'"},
      {"0x1F", "31"},
      {"-0x10", "-16"},
      {"2e-3", "0.002f"},
      {"1E3", "1000f"},
      {"0.5", "0.5f"},
      {"null", "null"},
      {"NULL", "null"},  // a variable named null
      {"True", "true"},  // a variable named true
      {"true", "true"},
      // Precedence: ! above comparisons, < above ==, && above ||; all left-associative.
      {"!a == b", "(== (! a) b)"},
      {"!!a", "(! (! a))"},
      {"a == b < c", "(== a (< b c))"},
      {"a < b <= c", "(<= (< a b) c)"},
      {"a != b == c", "(== (!= a b) c)"},
      {"a || b && c", "(|| a (&& b c))"},
      {"a && b || c && d", "(|| (&& a b) (&& c d))"},
      {"(a || b) && c", "(&& (|| a b) c)"},
      {"a>=b", "(>= a b)"},
      {"a>b", "(> a b)"},
      // Parsing ends at the first "}}" outside a string literal.
      {"a }} b", "a"},
      {"'x}}y' }} ''' junk", "'x}}y'"},
      {"a}}", "a"},
      {" \t\r\n a \n", "a"},
  };
  // Streaming the input text tags each failing expectation with the case that broke.
  for (const Case& c : cases) EXPECT_EQ(Tree(c.text), c.want) << c.text;
}

// Positions are 1-based, and the end of the expression is reported one past its last character.
// For example, "a ==" has four characters, so the missing operand is reported at position 5. A bad
// number is reported with the run of characters the lexer took, counted from where that run
// starts.
TEST(ParserTest, Errors) {
  const std::vector<Case> cases = {
      {"", "error: unexpected end of expression at position 1"},
      {"}}", "error: unexpected \"}}\" at position 1"},
      {"a ==", "error: unexpected end of expression at position 5"},
      {"a == }}", "error: unexpected \"}}\" at position 6"},
      {"1 2", "error: unexpected token \"2\" at position 3"},
      {"a b", "error: unexpected token \"b\" at position 3"},
      {"a)", "error: unexpected token \")\" at position 2"},
      {"'abc", "error: unterminated string starting at position 1"},
      {"a == 'x''", "error: unterminated string starting at position 6"},
      {"a = b", "error: unexpected character \"=\" at position 3"},
      {"a & b", "error: unexpected character \"&\" at position 3"},
      {"a | b", "error: unexpected character \"|\" at position 3"},
      {"a # b", "error: unexpected character \"#\" at position 3"},
      {"\"a\"", "error: unexpected character \"\\\"\" at position 1"},
      {"a }", "error: unexpected character \"}\" at position 3"},
      {"{", "error: unexpected character \"{\" at position 1"},
      {"é", "error: unexpected character \"é\" at position 1"},
      {"*", "error: unexpected character \"*\" at position 1"},
      {"010", "error: invalid number \"010\" at position 1"},
      {"1.", "error: invalid number \"1.\" at position 1"},
      {"5.x", "error: invalid number \"5.x\" at position 1"},
      {"0x", "error: invalid number \"0x\" at position 1"},
      {"1e+5", "error: invalid number \"1e\" at position 1"},
      {"1_000", "error: invalid number \"1_000\" at position 1"},
      {"a - 1", "error: invalid number \"-\" at position 3"},
      {"2147483648", "error: integer 2147483648 at position 1 is outside the 32-bit range"},
      {"-2147483649", "error: integer -2147483649 at position 1 is outside the 32-bit range"},
      {"0x80000000", "error: integer 0x80000000 at position 1 is outside the 32-bit range"},
      {"a.",
       "error: expected a property name after \".\" but found end of expression at "
       "position 3"},
      {"a.'b'", "error: expected a property name after \".\" but found \"'b'\" at position 3"},
      {"f(a", "error: expected \",\" or \")\" but found end of expression at position 4"},
      {"f(a,)", "error: unexpected token \")\" at position 5"},
      {"(a", "error: expected \")\" but found end of expression at position 3"},
      {"a[1", "error: expected \"]\" but found end of expression at position 4"},
      {"!", "error: unexpected end of expression at position 2"},
  };
  // Every case in this table must fail; Tree prefixes "error: ", so a case that parsed would print
  // as a tree and mismatch.
  for (const Case& c : cases) EXPECT_EQ(Tree(c.text), c.want) << c.text;
}

// A binary node takes the position of its left operand's first character, not of its operator. In
// "  github.ref == 'x'", the two leading spaces put "github" at 3, and the literal 'x' starts at
// 17.
TEST(ParserTest, PositionsOfNodes) {
  auto node = ParseExpression("  github.ref == 'x'");
  ASSERT_TRUE(node);
  EXPECT_EQ((*node)->position, 3u);
  EXPECT_EQ((*node)->children[1]->position, 17u);
}

// Nesting is bounded however it is spelled, so hostile input cannot exhaust the stack.
TEST(ParserTest, DeepNestingIsRefused) {
  // Builds n copies of s, giving nesting well past the limit without writing the inputs out.
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each input reaches 300 levels through a different construct. Even the flat-looking "a && a &&
  // ..." chain counts, because left-associativity builds a tree 300 levels deep.
  const std::vector<std::string> deep = {
      repeat("(", 300) + "1" + repeat(")", 300),
      repeat("!", 300) + "a",
      "a" + repeat(".b", 300),
      "a" + repeat(".*", 300),
      "a" + repeat(" && a", 300),
      "a" + repeat("[0]", 300),
      repeat("f(", 300) + repeat(")", 300),
      repeat("a[", 300) + "0" + repeat("]", 300),
  };
  for (const std::string& text : deep) {
    auto node = ParseExpression(text);
    // Only the first 20 characters are printed, to keep the failure output short.
    ASSERT_FALSE(node) << text.substr(0, 20);
    EXPECT_TRUE(node.error().message().starts_with("expression nested deeper than 200 levels"))
        << node.error().message();
  }
  // At 150 levels, below the 200-level limit, the same shapes must still parse, so the limit
  // refuses only deep input.
  EXPECT_TRUE(ParseExpression(repeat("(", 150) + "1" + repeat(")", 150)));
  EXPECT_TRUE(ParseExpression("a" + repeat(" && a", 150)));
}

}  // namespace
}  // namespace jix::exprparser
