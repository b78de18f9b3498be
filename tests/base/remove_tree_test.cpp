// Tree removal through directory descriptors: links anywhere in the tree are removed, never
// followed; missing entries are no failure; an ended context stops the removal.
#include "base/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/unique_fd.h"

namespace base::fs {
namespace {

namespace stdfs = std::filesystem;

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/remove-tree-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    outside_ = dir_ + "/outside";
    tree_ = dir_ + "/tree";
    stdfs::create_directories(outside_ + "/sub");
    std::ofstream(outside_ + "/keep") << "x";
    std::ofstream(outside_ + "/sub/keep") << "x";
    stdfs::create_directories(tree_ + "/a/b/c");
    std::ofstream(tree_ + "/a/b/c/file") << "x";
    std::ofstream(tree_ + "/top") << "x";
    // Links out of the tree, to a folder and to a file, at two depths.
    stdfs::create_directory_symlink(outside_, tree_ + "/a/out");
    stdfs::create_directory_symlink(outside_ + "/sub", tree_ + "/a/b/c/deep-out");
    stdfs::create_symlink(outside_ + "/keep", tree_ + "/file-out");
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  bool OutsideIntact() {
    return stdfs::exists(outside_ + "/keep") && stdfs::exists(outside_ + "/sub/keep");
  }

  std::string dir_, outside_, tree_;
};

TEST_F(RemoveTreeTest, RemovesATreeWithoutFollowingLinks) {
  EXPECT_FALSE(RemoveAllAt(Background(), AT_FDCWD, tree_, tree_));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree_)));
  EXPECT_TRUE(OutsideIntact());
  // Gone already: nothing to do.
  EXPECT_FALSE(RemoveAllAt(Background(), AT_FDCWD, tree_, tree_));
  // A link given as the entry itself goes, its target stays.
  stdfs::create_directory_symlink(outside_, tree_);
  EXPECT_FALSE(RemoveAllAt(Background(), AT_FDCWD, tree_, tree_));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree_)));
  EXPECT_TRUE(OutsideIntact());
}

TEST_F(RemoveTreeTest, ContentsGoTheFolderStays) {
  UniqueFd fd(::open(tree_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_FALSE(RemoveContentsAt(Background(), fd.get(), tree_));
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(tree_)));
  EXPECT_TRUE(stdfs::is_empty(tree_));
  EXPECT_TRUE(OutsideIntact());
}

TEST_F(RemoveTreeTest, AnEndedContextStopsTheRemoval) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Error err = RemoveAllAt(ctx, AT_FDCWD, tree_, tree_);
  EXPECT_TRUE(IsKind(err, ErrorKind::kCancelled)) << err.message();
  EXPECT_TRUE(stdfs::exists(tree_ + "/a/b/c/file"));
  UniqueFd fd(::open(tree_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  err = RemoveContentsAt(ctx, fd.get(), tree_);
  EXPECT_TRUE(IsKind(err, ErrorKind::kCancelled)) << err.message();
  EXPECT_TRUE(stdfs::exists(tree_ + "/top"));
}

}  // namespace
}  // namespace base::fs
