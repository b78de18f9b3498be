// Path cleaning of request text, and the walk order of listings.
#include "jix/artifacts/storage.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace jix::artifacts {
namespace {

// Every input is cleaned to a path below the base. Leading and trailing separators and "."
// components drop out. ".." pops the previous component, or is dropped at the root. Backslashes
// count as separators. For example, "a/../../b" pops a, drops the second "..", and leaves "b".
TEST(SafeResolveTest, CleansBelowTheBase) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a/b", "a/b"},
      {"/a/b/", "a/b"},
      {"a//./b", "a/b"},
      {"..", ""},
      {"../../x", "x"},
      {"a/../../b", "b"},
      {"a/b/../c", "a/c"},
      {"a\\..\\..\\b", "b"},
      {"\\\\server\\share", "server/share"},
      {"...", "..."},
      {"..a/b..", "..a/b.."},
      {"%2e%2e/x", "%2e%2e/x"},  // text is decoded before, never here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = safeResolve(c.in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->String(), c.out);
  }
  // The explicit length 3 keeps the NUL byte inside the string; such input gives no path at all.
  EXPECT_FALSE(safeResolve(std::string("a\0b", 3)).has_value());
}

// Fills r with nested files and a symbolic link, then walks r and collects each visited path
// relative to it.
TEST(StorageTest, WalkIsInPathOrderAndSkipsLinks) {
  tarvo::testing::TempDir dir;
  for (const char* f : {"r/b", "r/a/z", "r/a/y/x", "r/a-b", "r/c.gz__"}) {
    tarvo::testing::WriteFile(dir.Join(f), f);
  }
  // The link to r/b must not show up in the walk below.
  ASSERT_EQ(::symlink("b", dir.Join("r/link").c_str()), 0);
  auto st = Storage::Open(dir.path());
  ASSERT_TRUE(st.has_value());
  std::vector<std::string> seen;
  auto err = st->Walk(*safeResolve("r"), [&](const RelPath& rel) -> base::Error {
    seen.push_back(rel.String());
    return {};
  });
  EXPECT_TRUE(err.ok()) << err.message();
  // a's contents come before "a-b" even though '-' sorts below '/' bytewise, so ordering is per
  // path component rather than on the joined string.
  EXPECT_EQ(seen, (std::vector<std::string>{"a/y/x", "a/z", "a-b", "b", "c.gz__"}));

  // A walk root that does not exist gives a not-found error rather than an empty, successful walk.
  auto missing = st->Walk(*safeResolve("nope"), [](const RelPath&) { return base::Error(); });
  EXPECT_TRUE(base::IsKind(missing, base::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace jix::artifacts
