#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "jix/common/git/git.h"
#include "jix/common/git/git_fixture.h"

namespace jix::common::git {
namespace {

using testing::CapturedLog;
using testing::Git;
using testing::ReadFile;
using testing::Remote;
using testing::TempDir;

class CloneTest : public ::testing::Test {
 protected:
  base::Error Clone(const std::string& url, const std::string& ref, int depth = 0,
                    bool offline = false) {
    NewGitCloneExecutorInput input;
    input.URL = url;
    input.Ref = ref;
    input.Dir = cache_;
    input.Depth = depth;
    input.OfflineMode = offline;
    return NewGitCloneExecutor(input)(log_.Context());
  }
  std::string Head() { return Git(cache_, {"rev-parse", "HEAD"}); }
  std::string Content() { return ReadFile(cache_ + "/file.txt"); }

  TempDir tmp_;
  Remote remote_{tmp_.path()};
  std::string cache_ = tmp_ / "cache/action";
  CapturedLog log_;
};

// A branch is cloned from a path and from a file:// URL, fully and shallowly; the working copy
// ends at the branch's tip.
TEST_F(CloneTest, ChecksOutTheTipOfABranch) {
  remote_.Commit("one");
  std::string tip = remote_.Commit("two");
  struct Case {
    std::string url;
    int depth;
  };
  for (const Case& c :
       {Case{remote_.bare(), 0}, Case{remote_.file_url(), 0}, Case{remote_.file_url(), 1}}) {
    SCOPED_TRACE(c.url + " depth " + std::to_string(c.depth));
    std::filesystem::remove_all(cache_);
    ASSERT_FALSE(Clone(c.url, "main", c.depth));
    EXPECT_EQ(Head(), tip);
    EXPECT_EQ(Content(), "two");
    EXPECT_EQ(std::filesystem::exists(cache_ + "/.git/shallow"), c.depth > 0);
    struct stat st;
    ASSERT_EQ(::stat(cache_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755);
  }
  EXPECT_TRUE(log_.Contains("info: git clone '" + remote_.file_url() + "' # ref=main"));
  EXPECT_TRUE(log_.Contains("debug: Checked out main"));
}

// A tag with depth 1: the attempt to clone it as a branch fails and is removed, the tag's own
// clone succeeds and the tag's commit is checked out.
TEST_F(CloneTest, ShallowCloneOfATag) {
  std::string tagged = remote_.Commit("release");
  remote_.Tag("v4", "version 4");
  remote_.Commit("later");

  ASSERT_FALSE(Clone(remote_.file_url(), "v4", 1));
  EXPECT_EQ(Head(), tagged);
  EXPECT_EQ(Content(), "release");
  EXPECT_TRUE(log_.Contains("debug: Shallow clone of " + remote_.file_url() +
                            " as refs/heads/v4 failed: git fetch: fatal: couldn't find remote "
                            "ref refs/heads/v4"))
      << log_.Text();
  EXPECT_FALSE(log_.Contains("Falling back"));
  // What is left is the tag's clone only: shallow, one ref spec, no trace of the branch try.
  EXPECT_TRUE(std::filesystem::exists(cache_ + "/.git/shallow"));
  EXPECT_EQ(Git(cache_, {"config", "--get-all", "remote.origin.fetch"}),
            "+refs/tags/v4:refs/tags/v4");
  EXPECT_EQ(Git(cache_, {"for-each-ref", "--format=%(refname)"}), "refs/tags/v4");

  // A second run refreshes the shallow clone through the tag's ref spec, and a moved tag is
  // followed.
  std::string moved = remote_.Commit("re-release");
  Git(remote_.work(), {"tag", "-f", "-a", "v4", "-m", "again"});
  Git(remote_.work(), {"push", "--quiet", "--force", "origin", "--tags"});
  ASSERT_FALSE(Clone(remote_.file_url(), "v4", 1));
  EXPECT_EQ(Head(), moved);
}

// A full commit hash that no branch or tag is named after: both shallow tries fail, the full
// clone holds it.
TEST_F(CloneTest, ChecksOutAFullCommitHash) {
  std::string old = remote_.Commit("old");
  remote_.Commit("new");
  ASSERT_FALSE(Clone(remote_.file_url(), old, 1));
  EXPECT_EQ(Head(), old);
  EXPECT_EQ(Content(), "old");
  EXPECT_TRUE(log_.Contains("debug: Falling back to a full clone of " + remote_.file_url() +
                            " for ref \"" + old + "\""));
  EXPECT_FALSE(std::filesystem::exists(cache_ + "/.git/shallow"));
}

TEST_F(CloneTest, AbbreviatedHashIsRefusedWithTheFullHash) {
  std::string commit = remote_.Commit("one");
  remote_.Commit("two");
  base::Error err = Clone(remote_.bare(), commit.substr(0, 7));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrShortRef()));
  EXPECT_EQ(err.message(), "short SHA references are not supported");
  const Error* detail = base::As<Error>(err);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Commit(), commit);
}

TEST(GitError, KeepsTheKindOfItsCause) {
  base::Error cause = base::Error::ExitCode("git failed", 128);
  base::Error err = NewError(cause, "0123abc");
  EXPECT_EQ(err.kind(), base::ErrorKind::kExitCode);
  EXPECT_EQ(err.message(), "git failed");
  EXPECT_TRUE(base::Is(err, cause));
  const Error* detail = base::As<Error>(err);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Commit(), "0123abc");
}

TEST_F(CloneTest, UnknownRefFails) {
  remote_.Commit("one");
  base::Error err = Clone(remote_.bare(), "no-such-branch", 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "reference not found");
  EXPECT_TRUE(log_.Contains("error: Unable to resolve no-such-branch: reference not found"));
}

TEST_F(CloneTest, RefusesOptionLikeInputBeforeRunningGit) {
  remote_.Commit("one");
  EXPECT_EQ(Clone(remote_.bare(), "--upload-pack=touch /tmp/x").message(),
            "invalid git ref \"--upload-pack=touch /tmp/x\"");
  EXPECT_EQ(Clone("--upload-pack=x", "main").message(),
            "invalid repository URL \"--upload-pack=x\"");
  EXPECT_FALSE(std::filesystem::exists(cache_));
}

// A cache directory whose origin is another repository is replaced.
TEST_F(CloneTest, ReplacesACloneWhoseOriginChanged) {
  remote_.Commit("first remote");
  ASSERT_FALSE(Clone(remote_.bare(), "main"));

  TempDir other_root;
  Remote other(other_root.path());
  std::string tip = other.Commit("second remote");
  ASSERT_FALSE(Clone(other.bare(), "main"));
  EXPECT_EQ(Head(), tip);
  EXPECT_EQ(Content(), "second remote");
  EXPECT_TRUE(log_.Contains("debug: Removing cached clone at " + cache_ +
                            " because origin URL changed from " + remote_.bare() + " to " +
                            other.bare()));
}

// A directory that only looks like a clone (a killed clone, a broken .git) is replaced too.
TEST_F(CloneTest, ReplacesAnUnreadableClone) {
  std::string tip = remote_.Commit("one");
  testing::WriteFile(cache_ + "/.git/garbage", "x");
  ASSERT_FALSE(Clone(remote_.bare(), "main"));
  EXPECT_EQ(Head(), tip);
  EXPECT_TRUE(log_.Contains("because origin cannot be read"));
}

// A clone killed after it set its origin but before its first checkout is cloned again, at
// every depth (a shallow clone sets its origin before it fetches), also in offline mode, where
// no fetch would ever complete it.
TEST_F(CloneTest, ReplacesACloneKilledBeforeItsFirstCheckout) {
  std::string tip = remote_.Commit("one");
  for (int depth : {0, 1}) {
    SCOPED_TRACE(depth);
    std::filesystem::remove_all(cache_);
    std::filesystem::create_directories(cache_);
    Git(cache_, {"init", "--quiet"});
    Git(cache_, {"config", "remote.origin.url", remote_.bare()});
    ASSERT_FALSE(Clone(remote_.bare(), "main", depth, /*offline=*/true));
    EXPECT_EQ(Head(), tip);
    EXPECT_TRUE(log_.Contains("debug: Removing cached clone at " + cache_ +
                              " because it has no commit checked out"));
  }
}

// A replaced clone is moved aside before it is deleted, so a process killed while deleting it
// leaves nothing half-deleted in its place; what such a process left aside goes on the next run.
TEST_F(CloneTest, RemovalLeavesNoHalfDeletedClone) {
  remote_.Commit("one");
  ASSERT_FALSE(Clone(remote_.bare(), "main"));
  std::string parent = tmp_ / "cache";
  std::string killed = parent + "/.action.removing-4242-0";
  testing::WriteFile(killed + "/.git/config", "half");
  testing::WriteFile(killed + "/file.txt", "half");
  std::string unrelated[] = {parent + "/.action.removing-later", parent + "/.other.removing-1-0",
                             parent + "/action2"};
  for (const auto& dir : unrelated) testing::WriteFile(dir + "/keep.txt", "keep");

  TempDir other_root;
  Remote other(other_root.path());
  std::string tip = other.Commit("second remote");
  ASSERT_FALSE(Clone(other.bare(), "main"));  // replaces the clone of the first remote
  EXPECT_EQ(Head(), tip);
  EXPECT_FALSE(std::filesystem::exists(killed));
  for (const auto& dir : unrelated) EXPECT_EQ(ReadFile(dir + "/keep.txt"), "keep") << dir;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(parent)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".action.removing-later", ".other.removing-1-0",
                                             "action", "action2"}));
}

TEST_F(CloneTest, DoesNotCloneOverForeignFiles) {
  remote_.Commit("one");
  testing::WriteFile(cache_ + "/precious.txt", "keep me");
  base::Error err = Clone(remote_.bare(), "main", 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("already exists and is not an empty directory"), std::string::npos);
  EXPECT_EQ(ReadFile(cache_ + "/precious.txt"), "keep me");
}

// Offline mode keeps the cached commit although the remote moved on; without a clone it still
// clones.
TEST_F(CloneTest, OfflineModeReusesTheCachedClone) {
  std::string first = remote_.Commit("one");
  ASSERT_FALSE(Clone(remote_.file_url(), "main", 0, /*offline=*/true));
  EXPECT_EQ(Head(), first);

  remote_.Commit("two");
  ASSERT_FALSE(Clone(remote_.file_url(), "main", 0, /*offline=*/true));
  EXPECT_EQ(Head(), first);
  EXPECT_TRUE(log_.Contains("debug: Cloned " + remote_.file_url() + " to " + cache_ +
                            " (reused in offline mode)"));

  // The remote is gone: offline mode must not need it.
  std::filesystem::remove_all(remote_.bare());
  ASSERT_FALSE(Clone(remote_.file_url(), "main", 0, /*offline=*/true));
  EXPECT_EQ(Head(), first);
}

// A second run follows a branch that moved, also when its history was rewritten.
TEST_F(CloneTest, SecondRunFollowsAMovedBranch) {
  for (int depth : {0, 1}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    std::filesystem::remove_all(cache_);
    std::string base = remote_.Commit("base " + std::to_string(depth));
    ASSERT_FALSE(Clone(remote_.file_url(), "main", depth));
    EXPECT_EQ(Head(), base);

    std::string ahead = remote_.Commit("ahead " + std::to_string(depth));
    ASSERT_FALSE(Clone(remote_.file_url(), "main", depth));
    EXPECT_EQ(Head(), ahead);
    EXPECT_EQ(Content(), "ahead " + std::to_string(depth));

    remote_.ResetTo(base);
    std::string rewritten = remote_.Commit("rewritten " + std::to_string(depth));
    ASSERT_FALSE(Clone(remote_.file_url(), "main", depth));
    EXPECT_EQ(Head(), rewritten);
    EXPECT_EQ(Git(cache_, {"status", "--porcelain"}), "");
  }
}

// Local changes in the cache directory are discarded by the hard reset.
TEST_F(CloneTest, ResetsLocalChanges) {
  remote_.Commit("clean");
  ASSERT_FALSE(Clone(remote_.bare(), "main"));
  testing::WriteFile(cache_ + "/file.txt", "dirty");
  ASSERT_FALSE(Clone(remote_.bare(), "main"));
  EXPECT_EQ(Content(), "clean");
}

// Two jobs clone the same directory at once: one clones, the other waits and reuses it.
TEST_F(CloneTest, ConcurrentClonesOfOneDirectoryShareIt) {
  std::string tip = remote_.Commit("shared");
  NewGitCloneExecutorInput input;
  input.URL = remote_.file_url();
  input.Ref = "main";
  input.Dir = cache_;

  bool reused[2] = {false, false};
  base::Error errs[2];
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; i++) {
      threads.emplace_back([&, i] {
        auto lock = AcquireCloneLock(base::Background(), cache_ + (i ? "/" : ""));
        if (!lock) {
          errs[i] = lock.error();
          return;
        }
        auto repo =
            CloneIfRequired(base::Background(), "refs/heads/main", base::log::StdEntry(), input);
        if (!repo) {
          errs[i] = repo.error();
          return;
        }
        reused[i] = repo->Reused;
      });
    }
  }
  ASSERT_FALSE(errs[0]) << errs[0].message();
  ASSERT_FALSE(errs[1]) << errs[1].message();
  EXPECT_NE(reused[0], reused[1]);

  // The whole executor, twice at once.
  std::filesystem::remove_all(cache_);
  Executor clone = NewGitCloneExecutor(input);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; i++) {
      threads.emplace_back([&, i] { errs[i] = clone(log_.Context()); });
    }
  }
  EXPECT_FALSE(errs[0]) << errs[0].message();
  EXPECT_FALSE(errs[1]) << errs[1].message();
  EXPECT_EQ(Head(), tip);
}

TEST_F(CloneTest, WaitingForACloneLockEndsWithTheContext) {
  auto held = AcquireCloneLock(base::Background(), cache_);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
  auto waiting = AcquireCloneLock(ctx, cache_);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(base::IsKind(waiting.error(), base::ErrorKind::kDeadlineExceeded));
  held->unlock();
  EXPECT_TRUE(AcquireCloneLock(base::Background(), cache_ + "/."));
}

}  // namespace
}  // namespace jix::common::git
