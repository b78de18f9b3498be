/*
 * Tests the lexical path helpers on plain strings, and ASCII trimming and lowercasing.
 */
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/strings.h"

namespace {

TEST(Path, LexicalOperations) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;  // everything before the last slash, cleaned
    const char* base;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a", "a", ".", "a"},
      {"/a", "/a", "/", "a"},
      {"a/b/", "a/b", "a/b", "b"},
      {"a//b/./c", "a/b/c", "a/b", "c"},
      {"/../a", "/a", "/", "a"},
      {"../../a/..", "../..", "../../a", ".."},
      {"a/../..", "..", ".", ".."},
      {"/x/y/../z", "/x/z", "/x", "z"},
  };
  // Unlike URL cleaning, an empty path cleans to "." and relative paths stay relative, keeping
  // leading ".." that nothing cancels.
  for (const Case& c : cases) {
    EXPECT_EQ(base::CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(base::DirName(c.in), c.dir) << c.in;
    EXPECT_EQ(base::BaseName(c.in), c.base) << c.in;
  }
  // An empty second part is dropped and the joined path is cleaned, so "../x" climbs out of /w.
  EXPECT_EQ(base::JoinPath("", ""), "");
  EXPECT_EQ(base::JoinPath("/w", ""), "/w");
  EXPECT_EQ(base::JoinPath("/w/", "../x"), "/x");
}

TEST(Strings, TrimAndLower) {
  // All six ASCII whitespace characters are trimmed from both ends.
  EXPECT_EQ(base::TrimSpace(" \t\r\n\v\fa b\n"), "a b");
  EXPECT_EQ(base::TrimSpaceView("   "), "");
  EXPECT_EQ(base::AsciiLower("NpIpE-Ä1"), "npipe-Ä1");  // bytes beyond ASCII are kept
}

}  // namespace
