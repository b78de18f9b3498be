#include "jix/lookpath/lookpath.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

namespace jix::lookpath {
namespace {

namespace fs = std::filesystem;

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lookpath-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    Make("bin1/tool", 0755);
    Make("bin1/plain", 0644);
    Make("bin2/plain", 0700);
    Make("bin2/tool", 0755);
    fs::create_directories(root_ + "/bin1/dir");
    fs::create_directories(root_ + "/bin2/dir");
    Make("bin2/dir/x", 0755);
    fs::create_symlink(root_ + "/bin2/tool", root_ + "/bin1/linked");
    fs::create_symlink(root_ + "/nowhere", root_ + "/bin1/dangling");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Make(const std::string& rel, int mode) {
    std::string path = root_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
  }

  std::string root_;
};

TEST_F(LookPathTest, SearchesEachElementInOrder) {
  std::string b1 = root_ + "/bin1", b2 = root_ + "/bin2";
  struct Case {
    std::string path, name, want;  // want "" = not found
  } cases[] = {
      {b1 + ":" + b2, "tool", b1 + "/tool"},
      {b2 + ":" + b1, "tool", b2 + "/tool"},
      {b1 + ":" + b2, "plain", b2 + "/plain"},  // without an execute bit it is passed over
      {b1 + ":" + b2, "dir", ""},               // directories never count
      {b1, "linked", b1 + "/linked"},           // links are followed
      {b1, "dangling", ""},
      {b1 + "/:" + b2 + "//", "tool", b1 + "/tool"},  // the candidate is cleaned
      {"/nonexistent:" + b2, "tool", b2 + "/tool"},
      {"", "tool", ""},
      {b1, "missing", ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars{{"PATH", c.path}};
    auto got = LookPath(c.name, localEnv(vars));
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path << " " << c.name << " -> " << *got;
      EXPECT_TRUE(base::Is(got.error(), ErrNotFound()));
      EXPECT_EQ(got.error().message(), "executable file not found in $PATH");
      const Error* detail = base::As<Error>(got.error());
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->Name, c.name);
    } else {
      ASSERT_TRUE(got) << c.path << " " << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(LookPathTest, MissingPathVariableFindsNothing) {
  std::map<std::string, std::string> vars;
  auto got = LookPath("sh", localEnv(vars));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound()));
}

TEST_F(LookPathTest, NamesWithASlashAreCheckedAsGiven) {
  std::map<std::string, std::string> vars{{"PATH", "/nonexistent"}};
  EXPECT_EQ(LookPath(root_ + "/bin1/tool", localEnv(vars)).value_or(""), root_ + "/bin1/tool");

  auto plain = LookPath(root_ + "/bin1/plain", localEnv(vars));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "permission denied");
  EXPECT_FALSE(base::Is(plain.error(), ErrNotFound()));
  EXPECT_EQ(base::As<Error>(plain.error())->Name, root_ + "/bin1/plain");

  auto missing = LookPath(root_ + "/bin1/missing", localEnv(vars));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "stat " + root_ + "/bin1/missing: no such file or directory");
}

TEST_F(LookPathTest, EmptyElementAndRelativeNamesUseTheCurrentDirectory) {
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir((root_ + "/bin2").c_str()), 0);
  std::map<std::string, std::string> vars{{"PATH", "/nonexistent::" + root_ + "/bin1"}};
  auto found = LookPath("tool", localEnv(vars));
  auto relative = LookPath("dir/x", localEnv(vars));
  std::map<std::string, std::string> trailing{{"PATH", root_ + "/bin1:"}};
  auto last = LookPath("plain", localEnv(trailing));
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(found.value_or("?"), "tool");  // the current directory comes before bin1
  EXPECT_EQ(relative.value_or("?"), "dir/x");
  EXPECT_EQ(last.value_or("?"), "plain");
}

}  // namespace
}  // namespace jix::lookpath
