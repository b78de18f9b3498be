#include "jix/filecollector/gitignore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "jix/filecollector/path_util.h"
#include "jix/filecollector/test_repo.h"

namespace jix::filecollector {
namespace {

TEST(WildMatch, Table) {
  struct Case {
    std::string pattern, text;
    bool want;
  } cases[] = {
      {"foo", "foo", true},
      {"foo", "foobar", false},
      {"*.log", "debug.log", true},
      {"*.log", "dir/debug.log", false},  // "*" stops at "/"
      {"?", "a", true},
      {"?", "/", false},
      {"a?c", "abc", true},
      {"[abc]x", "bx", true},
      {"[!abc]x", "bx", false},
      {"[^abc]x", "dx", true},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[[:digit:]]*", "7up", true},
      {"[[:upper:]]", "a", false},
      {"[[:bogus:]]", "a", false},
      {"[a/b]", "/", false},
      {"[abc", "a", false},  // unterminated
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\#x", "#x", true},
      {"foo\\", "foo\\", false},  // a trailing backslash matches nothing
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"**/foo/bar", "x/foo/bar", true},
      {"abc/**", "abc/x", true},
      {"abc/**", "abc/x/y", true},
      {"abc/**", "abc", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a**b", "a/b", false},  // not between slashes: an ordinary star
      {"a**b", "axyb", true},
      {"a/*/b", "a/x/b", true},
      {"a/*/b", "a/x/y/b", false},
      {"*", "a/b", false},
      {"**", "a/b", true},
      {"*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildMatch(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
  }
}

TEST(IgnorePattern, ParseAndMatchTable) {
  struct Case {
    std::string line;
    std::vector<std::string> domain;
    std::string path;
    bool is_dir;
    IgnorePattern::Result want;
  } cases[] = {
      {"*.log", {}, "a/b/x.log", false, IgnorePattern::Result::kExclude},
      {"!*.log", {}, "x.log", false, IgnorePattern::Result::kInclude},
      {"\\!x", {}, "!x", false, IgnorePattern::Result::kExclude},
      {"\\#x", {}, "#x", false, IgnorePattern::Result::kExclude},
      {"build/", {}, "build", true, IgnorePattern::Result::kExclude},
      {"build/", {}, "build", false, IgnorePattern::Result::kNoMatch},  // directories only
      {"build/", {}, "src/build", true, IgnorePattern::Result::kExclude},
      {"/build", {}, "build", false, IgnorePattern::Result::kExclude},
      {"/build", {}, "src/build", false, IgnorePattern::Result::kNoMatch},  // anchored
      {"doc/frotz", {}, "doc/frotz", true, IgnorePattern::Result::kExclude},
      {"doc/frotz", {}, "a/doc/frotz", true, IgnorePattern::Result::kNoMatch},
      {"foo ", {}, "foo", false, IgnorePattern::Result::kExclude},  // trailing space dropped
      {"foo\\ ", {}, "foo ", false, IgnorePattern::Result::kExclude},
      {"foo\r", {}, "foo", false, IgnorePattern::Result::kExclude},
      {"*.o", {"sub"}, "sub/x/a.o", false, IgnorePattern::Result::kExclude},
      {"*.o", {"sub"}, "other/a.o", false, IgnorePattern::Result::kNoMatch},
      {"/top", {"sub"}, "sub/top", false, IgnorePattern::Result::kExclude},
      {"/top", {"sub"}, "top", false, IgnorePattern::Result::kNoMatch},
      {"**/logs", {}, "x/y/logs", true, IgnorePattern::Result::kExclude},
      {"logs/**", {}, "logs/a/b", false, IgnorePattern::Result::kExclude},
  };
  for (const auto& c : cases) {
    auto p = IgnorePattern::Parse(c.line, c.domain);
    ASSERT_TRUE(p) << c.line;
    EXPECT_EQ(p->Match(SplitPath(c.path), c.is_dir), c.want) << c.line << " vs " << c.path;
  }
  for (std::string blank : {"", "   ", "# comment", "!", "/", "\r"}) {
    EXPECT_FALSE(IgnorePattern::Parse(blank)) << '"' << blank << '"';
  }
}

TEST(Matcher, LastMatchWinsAndExcludedParentsStayExcluded) {
  Matcher m(ParseIgnoreFile("*.log\n!keep.log\nbuild/\n!build/x.txt\nout/*\n!out/y.txt\n", {}));
  struct Case {
    std::string path;
    bool is_dir, want;
  } cases[] = {
      {"a.log", false, true},       {"keep.log", false, false},
      {"d/keep.log", false, false}, {"build", true, true},
      {"build/x.txt", false, true},  // its parent directory is excluded
      {"out", true, false},         {"out/z.txt", false, true},
      {"out/y.txt", false, false},  // only the files were excluded, so this comes back
      {"src/main.c", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.Match(SplitPath(c.path), c.is_dir), c.want) << c.path;
}

// The matcher must agree with Git itself on a tree with nested ignore files.
TEST(ReadIgnorePatterns, AgreesWithGit) {
  TempDir tmp;
  std::string root = tmp.path() + "/repo";
  Git(tmp.path(), {"init", "-q", "repo"});
  WriteFile(root + "/.gitignore", "*.log\n!keep.log\n/top.txt\ncache/\ndocs/**/*.tmp\n");
  WriteFile(root + "/.git/info/exclude", "secret*\n");
  WriteFile(root + "/sub/.gitignore", "!*.log\n/local\n*.o\n");
  for (const char* f :
       {"a.log", "keep.log", "top.txt", "x/top.txt", "cache/c.txt", "x/cache/d.txt",
        "docs/a/b/t.tmp", "docs/t.tmp", "other/t.tmp", "secret.key", "sub/s.log", "sub/local",
        "sub/y/local", "sub/m.o", "m.o", "plain.txt", "sp ace.txt", "sub/cache/z.txt"}) {
    WriteFile(root + "/" + f, "x");
  }
  std::string git_out = Git(root, {"ls-files", "--others", "--ignored", "--exclude-standard"});
  std::set<std::string> want;
  for (const auto& line : SplitLines(git_out)) want.insert(line);
  ASSERT_FALSE(want.empty());

  std::vector<IgnorePattern> patterns;
  ASSERT_FALSE(ReadIgnorePatterns(root, &patterns));
  Matcher m(std::move(patterns));
  std::set<std::string> got;
  for (const auto& p : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(p.path(), root).string();
    if (rel == ".git" || rel.rfind(".git/", 0) == 0 || !p.is_regular_file()) continue;
    if (m.Match(SplitPath(rel), false)) got.insert(rel);
  }
  EXPECT_EQ(got, want);
}

TEST(ReadIgnorePatterns, UnreadableFileIsReportedAndTheRestKept) {
  TempDir tmp;
  WriteFile(tmp.path() + "/.gitignore", "*.log\n");
  std::filesystem::create_directories(tmp.path() + "/d/.gitignore");  // a directory: read fails
  std::vector<IgnorePattern> patterns;
  base::Error err = ReadIgnorePatterns(tmp.path(), &patterns);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("d/.gitignore"), std::string::npos) << err.message();
  EXPECT_TRUE(Matcher(std::move(patterns)).Match({"x.log"}, false));
}

}  // namespace
}  // namespace jix::filecollector
