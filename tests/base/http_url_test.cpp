/*
 * Tests the URL helpers: path cleaning, percent escaping and unescaping of paths and queries,
 * parsing a query into ordered pairs, and redaction that drops query and fragment and masks a
 * password.
 */
#include "base/http_url.h"

#include <gtest/gtest.h>

namespace base::http {
namespace {

TEST(HttpUrl, CleanPath) {
  // Cleaning always gives a rooted path: a missing leading slash is added, empty and "." segments
  // vanish, ".." never climbs above the root, and a trailing slash survives only if the input
  // ended in one; "..b" is an ordinary name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../etc", "/etc"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"},
      {"/..", "/"},
      {"/a/..b/c", "/a/..b/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(HttpUrl, Escaping) {
  // Path unescaping keeps '+' and turns %2F into a real slash, while query unescaping turns '+'
  // into a space.
  EXPECT_EQ(PathUnescape("/a%20b/c%2Fd+e").value(), "/a b/c/d+e");
  EXPECT_EQ(QueryUnescape("a+b%26c").value(), "a b&c");
  // Each input has a '%' not followed by two hex digits, either because the text ends or because a
  // non-hex character follows.
  for (std::string bad : {"%", "%2", "%zz", "a%g1"}) {
    auto r = PathUnescape(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("invalid URL escape"), std::string::npos);
  }
  // Path escaping keeps '/' but escapes space, '?', '#', '%' and each byte of a multibyte
  // character; query escaping also escapes '/', '&' and '=' and writes space as '+'.
  EXPECT_EQ(PathEscape("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(QueryUnescape(QueryEscape("x y+z&%")).value(), "x y+z&%");
}

TEST(HttpUrl, ParseQuery) {
  QueryParams want = {{"keys", "a,b"}, {"version", "v 1"}, {"keys", "c"}, {"flag", ""}};
  EXPECT_EQ(ParseQuery("keys=a,b&version=v+1&&keys=c&flag&bad=%zz"), want);
  EXPECT_TRUE(ParseQuery("").empty());
}

TEST(HttpUrl, RedactURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://forge.example/api/actions", "https://forge.example/api/actions"},
      {"http://h/p?token=secret#frag", "http://h/p"},
      {"http://user:pw@h:8080/p?sig=1", "http://user:xxxxx@h:8080/p"},
      {"http://user@h/p", "http://user@h/p"},
      {"http://h?x=1", "http://h"},
      {"not a url?q=secret", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

}  // namespace
}  // namespace base::http
