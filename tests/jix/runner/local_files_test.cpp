// The per-job folder as a step may have prepared it: links and special files planted to make
// the runner read or write a file of its own machine.
#include "jix/runner/local_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace jix::runner {
namespace {

using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

TEST(LocalFiles, ReadWriteAndTruncateBelowTheFolder) {
  TempDir dir;
  ASSERT_FALSE(writeBeneath(dir.path(), "workflow/a.txt", "hello", 0666));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "workflow/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(*readBeneath(dir.path(), "workflow/a.txt", 100), "hello");
  EXPECT_EQ(*readBeneath(dir.path(), "workflow/a.txt", 3), "hel");
  ASSERT_FALSE(truncateBeneath(dir.path(), "workflow/a.txt"));
  EXPECT_EQ(*readBeneath(dir.path(), "workflow/a.txt", 100), "");
  EXPECT_FALSE(truncateBeneath(dir.path(), "workflow/missing.txt"));
  auto missing = readBeneath(dir.path(), "workflow/missing.txt", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsKind(missing.error(), base::ErrorKind::kNotFound));
}

TEST(LocalFiles, PlantedLinksAndSpecialFilesAreRefused) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside / "secret", "runner's own file");
  std::filesystem::create_directories(dir / "jix/workflow");
  // A command file replaced by a link to a file outside, and the folder itself replaced by one.
  std::filesystem::create_symlink(outside / "secret", dir / "jix/workflow/envs.txt");
  std::filesystem::create_directories(dir / "jix2");
  std::filesystem::create_directory_symlink(outside.path(), dir / "jix2/workflow");
  ASSERT_EQ(::mkfifo((dir / "jix/workflow/fifo").c_str(), 0666), 0);

  struct Case {
    std::string root, rel;
  } cases[] = {
      {dir / "jix", "workflow/envs.txt"},
      {dir / "jix2", "workflow/secret"},
      {dir / "jix", "workflow/../../x"},
      {dir / "jix", "/etc/passwd"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(readBeneath(c.root, c.rel, 100).has_value()) << c.rel;
    EXPECT_TRUE(writeBeneath(c.root, c.rel, "overwritten", 0755)) << c.rel;
    EXPECT_TRUE(truncateBeneath(c.root, c.rel)) << c.rel;
  }
  EXPECT_FALSE(readBeneath(dir / "jix", "workflow/fifo", 100).has_value()) << "no wait on a FIFO";
  EXPECT_EQ(ReadFile(outside / "secret"), "runner's own file");
  struct stat st {};
  ASSERT_EQ(::stat((outside / "secret").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace jix::runner
