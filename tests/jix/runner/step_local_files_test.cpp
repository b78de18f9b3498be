/*
 * Tests the two per-job file helpers. writeLocalFile creates a file below a root, making parent
 * directories and giving it an exact mode. takeLocalFile returns a file's contents and leaves the
 * file empty, or gives an empty optional when the file does not exist. The second test plants
 * symbolic links and a named pipe, then checks that both helpers refuse each of them and that the
 * link target keeps its text.
 */
#include "jix/runner/step_local_files.h"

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

TEST(StepLocalFiles, WriteCreatesWithModeAndTakeEmpties) {
  TempDir root;
  // The umask is set to 022, so a plain create would give 0644; getting 0666 shows that the helper
  // applies the mode itself.
  mode_t old = ::umask(022);
  // writeLocalFile returns an error object that is false on success; the missing workflow/sub
  // directories are created on the way.
  ASSERT_FALSE(writeLocalFile(root.path(), "workflow/sub/envs.txt", "A=1\n", 0666));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((root / "workflow/sub/envs.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  // The result is an expected holding an optional: the outer level carries an error, the inner one
  // whether the file was there.
  auto taken = takeLocalFile(root.path(), "workflow/sub/envs.txt");
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_EQ(taken->value_or(""), "A=1\n");
  EXPECT_EQ(ReadFile(root / "workflow/sub/envs.txt"), "");

  // A missing file is not an error: the expected has a value, and that value is an empty optional.
  auto missing = takeLocalFile(root.path(), "workflow/none.txt");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// Links the job's processes leave in the per-job directory are never followed: neither a link
// in place of a file nor one in place of a directory.
TEST(StepLocalFiles, LinksAreNotFollowed) {
  TempDir root, outside;
  WriteFile(outside / "victim", "keep me\n");
  std::filesystem::create_directories(root / "workflow");
  std::filesystem::create_symlink(outside / "victim", root / "workflow/envs.txt");
  std::filesystem::create_directory_symlink(outside.path(), root / "linked");

  EXPECT_TRUE(writeLocalFile(root.path(), "workflow/envs.txt", "", 0666));
  EXPECT_FALSE(takeLocalFile(root.path(), "workflow/envs.txt").has_value());
  // Here the last component is a regular file, but the directory "linked" on the way to it is a
  // link, so the walk down the path must refuse too.
  EXPECT_TRUE(writeLocalFile(root.path(), "linked/victim", "", 0666));
  EXPECT_FALSE(takeLocalFile(root.path(), "linked/victim").has_value());
  EXPECT_EQ(ReadFile(outside / "victim"), "keep me\n");

  // A named pipe is refused as well, so only regular files get through.
  ASSERT_EQ(::mkfifo((root / "workflow/pipe").c_str(), 0666), 0);
  EXPECT_TRUE(writeLocalFile(root.path(), "workflow/pipe", "", 0666));
  EXPECT_FALSE(takeLocalFile(root.path(), "workflow/pipe").has_value());
}

}  // namespace
}  // namespace jix::runner
