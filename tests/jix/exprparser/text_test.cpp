/*
 * Checks the case-insensitive text helpers. Valid UTF-8 is folded or lowered as Unicode text,
 * while bytes that are not UTF-8 are left as they are and match only themselves, apart from ASCII
 * case. Comparison orders the lowered bytes, and the substring, prefix and suffix searches ignore
 * case.
 */
#include "jix/exprparser/text.h"

#include <gtest/gtest.h>

#include <string>

namespace jix::exprparser::text {
namespace {

TEST(TextTest, EqualFold) {
  EXPECT_TRUE(EqualFold("Event_Name", "event_name"));
  EXPECT_TRUE(EqualFold("ÉTÉ", "été"));
  EXPECT_TRUE(EqualFold("ΣΑΣ", "σασ"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_FALSE(EqualFold("a\xff", "a\xfe"));  // bytes that are no UTF-8 match only themselves
  EXPECT_TRUE(EqualFold("a\xff", "A\xff"));
}

TEST(TextTest, CompareLowerOrdersLowerCasedBytes) {
  EXPECT_EQ(CompareLower("ABC", "abc"), 0);
  EXPECT_LT(CompareLower("a", "B"), 0);
  EXPECT_LT(CompareLower("_", "A"), 0);  // "a" (0x61) sorts after "_" (0x5F)
  // "z" (0x7A) sorts before "é", whose UTF-8 form starts with a lead byte above 0x7F.
  EXPECT_LT(CompareLower("Z", "é"), 0);
  EXPECT_EQ(CompareLower("Ä", "ä"), 0);
  EXPECT_LT(CompareLower("ab", "abc"), 0);
  EXPECT_GT(CompareLower("abc", "ab"), 0);
}

TEST(TextTest, Lower) {
  EXPECT_EQ(Lower("Hello ÄÖÜ"), "hello äöü");
  EXPECT_EQ(Lower("a\xffZ"), "a\xffz");
  // LowerAscii changes only ASCII letters, so the "Ä" stays as it is.
  EXPECT_EQ(LowerAscii("ÄbC"), "Äbc");
}

TEST(TextTest, SearchesIgnoreCase) {
  EXPECT_TRUE(ContainsLower("Hello World", "O W"));
  EXPECT_TRUE(ContainsLower("x", ""));
  EXPECT_FALSE(ContainsLower("", "x"));
  EXPECT_TRUE(HasPrefixLower("Straße", "STRA"));
  EXPECT_TRUE(HasSuffixLower("ÜBER", "ber"));
  EXPECT_FALSE(HasSuffixLower("er", "ber"));

  // Long needles take the linear-time search; its worst case must stay fast and correct.
  const std::string haystack = std::string(1 << 20, 'a') + "b";
  const std::string needle = std::string(5000, 'A') + "B";
  EXPECT_TRUE(ContainsLower(haystack, needle));
  EXPECT_FALSE(ContainsLower(haystack, needle + "c"));
  // The needle overlaps itself every three characters, which tests how the search shifts after a
  // partial match.
  const std::string periodic =
      "abaabaabaabaabaabaabaabaabaabaabaabaabaabaabaabaabaabaabaabaabaabaab";
  EXPECT_TRUE(ContainsLower("xx" + periodic + "yy", periodic));
}

}  // namespace
}  // namespace jix::exprparser::text
