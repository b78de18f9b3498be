/*
 * Checks the Git index reader against `git ls-files -s` for index versions 2, 3 and 4 and for a
 * SHA-256 repository. Each case compares every entry's mode, exact lookups, and HasEntriesBelow,
 * which must match whole path components. Other tests cover a ".git" file that points at a
 * separate Git directory, missing repositories and indexes, and corrupted index bytes.
 */
#include "jix/filecollector/git_index.h"

#include <gtest/gtest.h>

#include <map>

#include "jix/filecollector/path_util.h"
#include "jix/filecollector/test_repo.h"

namespace jix::filecollector {
namespace {

// name → mode as `git ls-files -s` reports it.
std::map<std::string, uint32_t> GitListing(const std::string& repo) {
  // The first six characters are the octal mode. For example, "100644" becomes 0100644, and a
  // symbolic link reports 120000.
  std::map<std::string, uint32_t> out;
  for (const auto& line : SplitLines(Git(repo, {"ls-files", "-s"}))) {
    // "<mode> <hash> <stage>\t<name>"
    size_t tab = line.find('\t');
    // Lines without a tab, such as a trailing empty line, carry no entry.
    if (tab == std::string::npos) continue;
    out[line.substr(tab + 1)] = static_cast<uint32_t>(std::stoul(line.substr(0, 6), nullptr, 8));
  }
  return out;
}

// The long shared directory prefix gives the version 4 index something to compress between
// neighbouring paths, and the link adds an entry whose mode differs from a regular file.
void MakeRepo(const std::string& root, const std::vector<std::string>& init_args = {}) {
  std::vector<std::string> args = {"init", "-q"};
  args.insert(args.end(), init_args.begin(), init_args.end());
  args.push_back(root);
  // The root is an absolute path, so git can run from "/" and the init arguments can come before
  // it.
  Git("/", args);
  for (const char* f : {"a.txt", "dir/b.txt", "dir/deeper/c.txt", "dir/deeper/d.txt",
                        "very/long/path/with/many/levels/that/shares/a/prefix/x1.txt",
                        "very/long/path/with/many/levels/that/shares/a/prefix/x2.txt", "z"}) {
    WriteFile(root + "/" + f, f);
  }
  std::filesystem::create_symlink("a.txt", root + "/link");
  Git(root, {"add", "."});
}

TEST(GitIndex, ReadsEveryVersionLikeGit) {
  struct Case {
    std::string name;
    std::vector<std::string> init_args;
    std::string version;  // for update-index --index-version, "" keeps git's choice
    bool intent_to_add;   // forces extended flags (version 3)
    uint32_t want_version;
  } cases[] = {
      {"v2", {}, "2", false, 2},
      {"v3", {}, "3", true, 3},
      {"v4", {}, "4", false, 4},
      {"sha256", {"--object-format=sha256"}, "", false, 2},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string root = tmp.path() + "/r";
    MakeRepo(root, c.init_args);
    if (c.intent_to_add) {
      WriteFile(root + "/later.txt", "later");
      Git(root, {"add", "-N", "later.txt"});
    }
    // With no version given, git keeps its own choice, which this test expects to be 2 for the
    // SHA-256 case.
    if (!c.version.empty()) Git(root, {"update-index", "--index-version", c.version});

    auto index = ReadGitIndex(root);
    ASSERT_TRUE(index) << c.name << ": " << index.error().message();
    EXPECT_EQ(index->version(), c.want_version) << c.name;
    auto want = GitListing(root);
    // Matching sizes, together with the lookups below, show that the reader found exactly git's
    // entries, with none missing and none extra.
    EXPECT_EQ(index->size(), want.size()) << c.name;
    for (const auto& [name, mode] : want) {
      const auto* e = index->Find(name);
      ASSERT_NE(e, nullptr) << c.name << ": " << name;
      EXPECT_EQ(e->mode, mode) << c.name << ": " << name;
    }
    // Find matches whole entry paths only, so a directory that holds entries is not an entry
    // itself.
    EXPECT_EQ(index->Find("dir"), nullptr);
    EXPECT_EQ(index->Find("nope"), nullptr);
    EXPECT_TRUE(index->HasEntriesBelow("dir")) << c.name;
    EXPECT_TRUE(index->HasEntriesBelow("dir/deeper")) << c.name;
    EXPECT_TRUE(index->HasEntriesBelow("very/long")) << c.name;
    // "di" is a prefix of "dir" but not a whole path component, so nothing lies below it; a file
    // has nothing below it either.
    EXPECT_FALSE(index->HasEntriesBelow("di")) << c.name;
    EXPECT_FALSE(index->HasEntriesBelow("a.txt")) << c.name;
  }
}

TEST(GitIndex, GitFilePointsAtTheGitDir) {
  TempDir tmp;
  std::string root = tmp.path() + "/r";
  MakeRepo(root);
  std::filesystem::rename(root + "/.git", tmp.path() + "/elsewhere.git");
  // The relative "gitdir:" path is resolved against the working tree root, giving the renamed
  // directory beside it.
  WriteFile(root + "/.git", "gitdir: ../elsewhere.git\n");
  EXPECT_EQ(ResolveGitDir(root), tmp.path() + "/elsewhere.git");
  auto index = ReadGitIndex(root);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_NE(index->Find("dir/b.txt"), nullptr);
}

TEST(GitIndex, MissingRepositoryAndIndex) {
  TempDir tmp;
  auto none = ReadGitIndex(tmp.path());
  ASSERT_FALSE(none);
  // A directory with no repository is reported with the kNotFound kind, so callers can tell it
  // apart from a corrupt index.
  EXPECT_TRUE(base::IsKind(none.error(), base::ErrorKind::kNotFound));
  // Only the exact directory counts: a repository above it is not used.
  MakeRepo(tmp.path() + "/r");
  EXPECT_FALSE(ReadGitIndex(tmp.path() + "/r/dir"));
  Git(tmp.path(), {"init", "-q", "fresh"});
  // A fresh "git init" writes no index file, so reading it fails.
  EXPECT_FALSE(ReadGitIndex(tmp.path() + "/fresh"));  // no index written yet
}

TEST(GitIndex, CorruptDataIsAnError) {
  TempDir tmp;
  std::string root = tmp.path() + "/r";
  MakeRepo(root);
  // Each corrupt case starts from this valid index and changes only the part it tests.
  auto data = ReadWholeFile(root + "/.git/index");
  ASSERT_TRUE(data);
  std::string good = *data;
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {
      {"empty", "", "invalid Git index: file too short"},
      {"signature", "XXXX" + good.substr(4), "invalid Git index: bad signature"},
      {"version", good.substr(0, 7) + "\x09" + good.substr(8), "unsupported Git index version 9"},
      {"truncated", good.substr(0, 70), "invalid Git index: truncated entry"},
      {"too many entries", good.substr(0, 8) + std::string("\x7f\xff\xff\xff", 4) + good.substr(12),
       ""},
  };
  for (const auto& c : cases) {
    // Parse works on raw bytes, so corruptions can be tested without writing them to a repository.
    auto index = GitIndex::Parse(c.data);
    ASSERT_FALSE(index) << c.name;
    // An empty want accepts any error, as in the case that only changes the entry count in the
    // header.
    if (!c.want.empty()) {
      EXPECT_EQ(index.error().message(), c.want) << c.name;
    }
  }
  // The unchanged bytes must parse, which shows that each failure above comes from its own edit.
  EXPECT_TRUE(GitIndex::Parse(good));
}

}  // namespace
}  // namespace jix::filecollector
