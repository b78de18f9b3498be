/*
 * Checks the repository queries FindGitRevision, FindGitRef and FindGithubRepo against a working
 * copy built by the Remote fixture, and the URL parser findGitSlug against a table of URLs. Each
 * QueriesTest builds a fresh temporary directory with a Remote inside it. A test commits to, tags
 * or reconfigures that working copy through the Git helper, then calls a query with a CapturedLog
 * context, so it can assert both the returned value and the logged debug or error lines. Failures
 * are checked by their exact messages, which makes that wording part of what the tests pin down.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/context.h"
#include "jix/common/git/git.h"
#include "jix/common/git/git_fixture.h"

namespace jix::common::git {
namespace {

using testing::CapturedLog;
using testing::Git;
using testing::Remote;
using testing::TempDir;

// Members are built in declaration order, so tmp_ exists before remote_ takes its path. There is
// no SetUp, so a test that makes no commit sees a repository without any revision.
class QueriesTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  Remote remote_{tmp_.path()};
  CapturedLog log_;
};

// Starts from three points, the top of the working copy, a directory two levels below it and a
// path ending in file.txt, and each must resolve to the one commit made.
TEST_F(QueriesTest, FindGitRevisionSearchesParentDirectories) {
  std::string commit = remote_.Commit("one");
  std::filesystem::create_directories(remote_.work() + "/sub/dir");
  for (const std::string& path :
       {remote_.work(), remote_.work() + "/sub/dir", remote_.work() + "/file.txt"}) {
    SCOPED_TRACE(path);
    auto rev = FindGitRevision(log_.Context(), path);
    ASSERT_TRUE(rev) << rev.error().message();
    EXPECT_EQ(rev->full_hash, commit);
    // The short hash must be the first seven characters of the full one: a full hash beginning
    // abc1234f… must give abc1234.
    EXPECT_EQ(rev->short_hash, commit.substr(0, 7));
  }
  EXPECT_TRUE(log_.Contains("debug: Found revision: " + commit));
}

// The second path does not exist, so a missing path must fail the same way as an existing
// directory that lies outside any repository.
TEST_F(QueriesTest, PathsOutsideAWorkingCopyFail) {
  TempDir outside;
  for (const std::string& path : {outside.path(), outside / "missing"}) {
    SCOPED_TRACE(path);
    auto rev = FindGitRevision(log_.Context(), path);
    ASSERT_FALSE(rev);
    // base::Is matches the identity of ErrRepositoryNotExists rather than the message text.
    EXPECT_TRUE(base::Is(rev.error(), ErrRepositoryNotExists()));
    EXPECT_FALSE(FindGitRef(log_.Context(), path));
    EXPECT_FALSE(FindGithubRepo(log_.Context(), path, "", ""));
  }
  EXPECT_TRUE(
      log_.Contains("error: path " + outside.path() + " not located inside a git repository"));
}

// No commit has been made, so HEAD names a branch that does not exist yet.
TEST_F(QueriesTest, UnbornHeadHasNoRevision) {
  auto rev = FindGitRevision(log_.Context(), remote_.work());
  ASSERT_FALSE(rev);
  EXPECT_EQ(rev.error().message(), "reference not found");
}

TEST_F(QueriesTest, FindGitRefPrefersATagOverTheBranch) {
  std::string first = remote_.Commit("one");
  auto ref = FindGitRef(log_.Context(), remote_.work());
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(*ref, "refs/heads/main");

  // HEAD is tagged v1 (annotated) and is also the tip of main.
  remote_.Tag("v1", "release one");
  ref = FindGitRef(log_.Context(), remote_.work());
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, "refs/tags/v1");
  // The logged hash is the commit's, even though an annotated tag is an object with a hash of its
  // own.
  EXPECT_TRUE(log_.Contains("debug: HEAD points to '" + first + "'"));

  // A lightweight tag works the same; a detached HEAD at it has no branch.
  std::string second = remote_.Commit("two");
  remote_.Tag("v2");
  // Detaching leaves no branch checked out, so only the tag can name HEAD.
  Git(remote_.work(), {"checkout", "--quiet", "--detach", "v2"});
  ref = FindGitRef(log_.Context(), remote_.work());
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, "refs/tags/v2");

  // Neither tag nor branch at HEAD.
  remote_.Commit("three");
  // The new commit moves HEAD past v2 with nothing pointing at it, and the error must quote the
  // full hash from rev-parse.
  ref = FindGitRef(log_.Context(), remote_.work());
  ASSERT_FALSE(ref);
  std::string head = Git(remote_.work(), {"rev-parse", "HEAD"});
  EXPECT_EQ(
      ref.error().message(),
      "failed to identify reference (tag/branch) for the checked-out revision '" + head + "'");
}

TEST_F(QueriesTest, FindGithubRepoReadsTheRemote) {
  remote_.Commit("one");
  // Gives the remotes three shapes: origin in scp-like SSH form, a remote whose name contains a
  // dot, and a remote that has only a fetch refspec and no URL.
  Git(remote_.work(), {"remote", "set-url", "origin", "git@gitea.example.com:alice/tools.git"});
  Git(remote_.work(), {"remote", "add", "up.stream", "https://github.com/bob/lib"});
  Git(remote_.work(), {"config", "remote.nourl.fetch", "+refs/heads/*:refs/remotes/nourl/*"});

  // An empty remote name reads origin, whose host matches the instance, so the owner/name pair
  // comes back.
  auto slug = FindGithubRepo(log_.Context(), remote_.work(), "gitea.example.com", "");
  ASSERT_TRUE(slug) << slug.error().message();
  EXPECT_EQ(*slug, "alice/tools");

  // A path below the top and a dotted remote name both work, and the public host is recognised
  // whatever instance is passed.
  slug = FindGithubRepo(log_.Context(), remote_.work() + "/file.txt", "gitea.example.com",
                        "up.stream");
  ASSERT_TRUE(slug);
  EXPECT_EQ(*slug, "bob/lib");

  slug = FindGithubRepo(log_.Context(), remote_.work(), "gitea.example.com", "nourl");
  ASSERT_FALSE(slug);
  // The fetch refspec is enough to make the remote exist, so this error differs from the one for a
  // remote that is absent.
  EXPECT_EQ(slug.error().message(), "remote 'nourl' exists but has no URL");

  slug = FindGithubRepo(log_.Context(), remote_.work(), "gitea.example.com", "missing");
  ASSERT_FALSE(slug);
  EXPECT_EQ(slug.error().message(), "remote not found");
}

// A working copy that another user owns (a checkout made by another account) is still read:
// the queries trust it for themselves, git's ownership check would refuse it otherwise.
TEST_F(QueriesTest, WorkingCopyOwnedByAnotherUser) {
  // Without root, lchown to another owner would fail, so the test skips rather than reporting a
  // failure.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  std::string commit = remote_.Commit("one");
  remote_.Tag("v1");
  Git(remote_.work(), {"remote", "set-url", "origin", "https://forge.example/owner/repo.git"});
  std::filesystem::create_directories(remote_.work() + "/sub");
  constexpr uid_t kNobody = 65534;
  // The top directory is handed over first, because recursive_directory_iterator yields only the
  // entries below it. lchown changes a symbolic link itself, not what it points to.
  ASSERT_EQ(::lchown(remote_.work().c_str(), kNobody, kNobody), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(remote_.work())) {
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
  }
  // All three queries must succeed from the top and from a subdirectory of the handed-over tree.
  for (const std::string& path : {remote_.work(), remote_.work() + "/sub"}) {
    SCOPED_TRACE(path);
    auto rev = FindGitRevision(log_.Context(), path);
    ASSERT_TRUE(rev) << rev.error().message();
    EXPECT_EQ(rev->full_hash, commit);
    auto ref = FindGitRef(log_.Context(), path);
    ASSERT_TRUE(ref) << ref.error().message();
    EXPECT_EQ(*ref, "refs/tags/v1");
    auto repo = FindGithubRepo(log_.Context(), path, "forge.example", "");
    ASSERT_TRUE(repo) << repo.error().message();
    EXPECT_EQ(*repo, "owner/repo");
  }
}

// instance is the forge's host, with a port where it has one. Matching the public host gives
// GitHub, matching the instance gives GitHubEnterprise, and any other URL comes back whole with an
// empty provider.
TEST(FindGitSlugTest, URLForms) {
  struct Case {
    std::string url;
    std::string instance;
    std::string provider;
    std::string slug;
  };
  // A trailing .git is dropped only as a suffix, so docker-git keeps its name. For CodeCommit the
  // slug is the segment after /v1/repos/. Characters in the instance, such as a dot or a
  // parenthesis, only match themselves.
  const Case cases[] = {
      // Public host, HTTPS and SSH forms.
      {"https://github.com/owner/name", "gitea.example.com", "GitHub", "owner/name"},
      {"https://github.com/owner/name.git", "gitea.example.com", "GitHub", "owner/name"},
      {"http://user:pw@github.com/owner/name.git", "", "GitHub", "owner/name"},
      {"git@github.com:owner/name.git", "gitea.example.com", "GitHub", "owner/name"},
      {"ssh://git@github.com/owner/name", "gitea.example.com", "GitHub", "owner/name"},
      // Names that merely end in "git" keep it.
      {"https://github.com/owner/docker-git", "", "GitHub", "owner/docker-git"},
      // AWS CodeCommit.
      {"https://git-codecommit.eu-west-1.amazonaws.com/v1/repos/my-repo", "", "CodeCommit",
       "my-repo"},
      {"ssh://git-codecommit.us-east-2.amazonaws.com/v1/repos/other", "", "CodeCommit", "other"},
      // The forge instance, with and without a port.
      {"https://gitea.example.com/alice/tools.git", "gitea.example.com", "GitHubEnterprise",
       "alice/tools"},
      {"http://gitea.example.com/alice/tools", "gitea.example.com", "GitHubEnterprise",
       "alice/tools"},
      {"git@gitea.example.com:alice/tools.git", "gitea.example.com", "GitHubEnterprise",
       "alice/tools"},
      {"ssh://git@gitea.example.com/alice/tools.git", "gitea.example.com", "GitHubEnterprise",
       "alice/tools"},
      {"http://127.0.0.1:3000/alice/tools.git", "127.0.0.1:3000", "GitHubEnterprise",
       "alice/tools"},
      // A dot in the instance address stands for a dot only.
      {"https://giteaXexample.com/alice/tools", "gitea.example.com", "",
       "https://giteaXexample.com/alice/tools"},
      // The instance is the public host itself: nothing else is read.
      {"https://gitea.example.com/alice/tools", "github.com", "",
       "https://gitea.example.com/alice/tools"},
      // Unknown hosts and odd instance addresses leave the URL as it is.
      {"https://other.example.com/a/b.git", "gitea.example.com", "",
       "https://other.example.com/a/b.git"},
      {"https://h(x/a/b", "h(x", "GitHubEnterprise", "a/b"},
      {"/srv/repos/tools.git", "gitea.example.com", "", "/srv/repos/tools.git"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " @ " + c.instance);
    GitSlug got = findGitSlug(c.url, c.instance);
    EXPECT_EQ(got.provider, c.provider);
    EXPECT_EQ(got.slug, c.slug);
  }
  // Very long input is not matched but comes back unchanged.
  std::string huge = "https://github.com/" + std::string(100000, 'a') + "/b";
  // Only the slug is checked: a URL of more than 100,000 characters must come back unchanged
  // instead of being parsed.
  EXPECT_EQ(findGitSlug(huge, "").slug, huge);
}

}  // namespace
}  // namespace jix::common::git
