/*
 * Checks FileCollector, which walks a source path, drops paths through a Git-index-aware ignore
 * Matcher, and hands each file and symbolic link to a Handler. The CollectorRepo fixture uses real
 * git commands to build a repository with a submodule, ignored, re-included and force-tracked
 * files, an empty directory and a link that points out of the tree. Each collection is read back
 * from a CopyCollector directory or a TarCollector archive into a map of path to content and
 * compared with kWant. Separate tests cover cancellation during a read, error propagation from the
 * Fs, and how CopyCollector replaces an existing file or link.
 */
#include "jix/filecollector/file_collector.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "jix/filecollector/test_repo.h"

namespace jix::filecollector {
namespace {

namespace fs = std::filesystem;

// What a collection produced, by path: file content, or "-> target" for a link.
using Tree = std::map<std::string, std::string>;

// The tree below `dir` as the collector's handlers see it (files and links, no directories).
Tree ReadTree(const std::string& dir) {
  // The iterator does not follow links into directories. is_symlink is tested before
  // is_regular_file because the latter follows the link, and a link to a file would otherwise be
  // stored as the target's content. Directories add no entries, so empty ones never show up.
  Tree out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// Drops the Git metadata the collector copies like any other untracked file.
Tree WithoutGitDirs(Tree t) {
  // Removes the repository's own ".git" directory, any path that contains a "/.git" part (such as
  // the submodule's "sub/.git" file), and a bare ".git".
  std::erase_if(t, [](const auto& kv) {
    const std::string& p = kv.first;
    return p.rfind(".git/", 0) == 0 || p.find("/.git") != std::string::npos || p == ".git";
  });
  return t;
}

// Reduces a tree to its paths, for tests that check presence without checking content.
std::set<std::string> Keys(const Tree& t) {
  std::set<std::string> out;
  for (const auto& [k, v] : t) out.insert(k);
  return out;
}

// A repository exercising every rule:
//   .gitignore        node_modules/, *.log, build/, !keep.log
//   a.txt             tracked
//   debug.log         ignored, untracked           → absent
//   forced.log        ignored pattern, tracked     → present
//   keep.log          re-included, untracked       → present
//   node_modules/...  ignored, untracked           → absent
//   build/tracked.txt, build/deep/t.txt  tracked inside an ignored directory → present
//   build/other.txt   untracked in ignored dir     → absent
//   empty/            empty directory              → absent
//   link              symbolic link to ../outside  → kept as a link
//   sub/              submodule with its own index: s.txt, trace.log (tracked there)
class CollectorRepo : public ::testing::Test {
 protected:
  // The submodule source is committed first because "git submodule add" needs a repository to
  // clone. The top-level repository is then committed with the submodule in place.
  void SetUp() override {
    base_ = tmp_.path();
    root_ = base_ + "/repo";
    // The link target lives next to the repository, not inside it, so the test can check that
    // collecting the link does not copy the target.
    WriteFile(base_ + "/outside", "outside secret");

    std::string subsrc = base_ + "/subsrc";
    Git(base_, {"init", "-q", "subsrc"});
    WriteFile(subsrc + "/s.txt", "sub file");
    WriteFile(subsrc + "/trace.log", "tracked in sub");
    Git(subsrc, {"add", "-f", "."});
    Git(subsrc, {"commit", "-q", "-m", "sub"});

    Git(base_, {"init", "-q", "repo"});
    WriteFile(root_ + "/.gitignore", "node_modules/\n*.log\nbuild/\n!keep.log\n");
    WriteFile(root_ + "/a.txt", "a");
    WriteFile(root_ + "/debug.log", "debug");
    WriteFile(root_ + "/forced.log", "forced");
    WriteFile(root_ + "/keep.log", "keep");
    WriteFile(root_ + "/node_modules/pkg/index.js", "js");
    WriteFile(root_ + "/build/tracked.txt", "bt");
    WriteFile(root_ + "/build/deep/t.txt", "deep");
    WriteFile(root_ + "/build/other.txt", "other");
    // Only directories, with no files, so the collector has nothing to hand over for them.
    fs::create_directories(root_ + "/empty/nested");
    fs::create_symlink("../outside", root_ + "/link");
    Git(root_, {"add", ".gitignore", "a.txt", "link"});
    // -f puts files that match ignore patterns into the index. Tracked files are collected even
    // where the patterns would drop them.
    Git(root_, {"add", "-f", "forced.log", "build/tracked.txt", "build/deep/t.txt"});
    Git(root_, {"submodule", "add", "-q", subsrc, "sub"});
    // Written after the submodule is added and never added there, so it is untracked in the
    // submodule and matches the top-level "*.log" rule.
    WriteFile(root_ + "/sub/new.log", "untracked in sub");
    Git(root_, {"commit", "-q", "-m", "top"});
  }

  // ReadIgnorePatterns returns an error that is false on success. The Matcher built here is the
  // filter each test passes to FileCollector.
  std::shared_ptr<const Matcher> Ignorer() {
    std::vector<IgnorePattern> patterns;
    EXPECT_FALSE(ReadIgnorePatterns(root_, &patterns));
    return std::make_shared<const Matcher>(std::move(patterns));
  }

  // The .gitmodules entry is compared with empty content; each test blanks the collected copy the
  // same way, because git writes the submodule's absolute source path into it.
  const Tree kWant = {
      {".gitignore", "node_modules/\n*.log\nbuild/\n!keep.log\n"},
      {".gitmodules", ""},  // content checked separately
      {"a.txt", "a"},
      {"forced.log", "forced"},
      {"keep.log", "keep"},
      {"build/tracked.txt", "bt"},
      {"build/deep/t.txt", "deep"},
      {"link", "-> ../outside"},
      {"sub/s.txt", "sub file"},
      {"sub/trace.log", "tracked in sub"},
  };

  TempDir tmp_;
  std::string base_, root_;
};

TEST_F(CollectorRepo, CopyHonoursIndexAndIgnoreRules) {
  TempDir dst;
  auto copy = std::make_shared<CopyCollector>();
  copy->DstDir = dst.path() + "/out";
  // The source is "<root>/." and the stripped prefix is "<root>/", so collected paths come out
  // relative to the repository root, for example "a.txt".
  FileCollector fc{Ignorer(), root_ + "/.", root_ + "/", std::make_shared<DefaultFs>(), copy};
  // A false error means success; the Background context is never cancelled.
  ASSERT_FALSE(fc.Collect(base::Background()));

  Tree got = ReadTree(dst.path() + "/out");
  Tree clean = WithoutGitDirs(got);
  clean[".gitmodules"] = "";
  EXPECT_EQ(clean, kWant);
  // The repository's own metadata is not ignored; the submodule's ".git" file comes along.
  EXPECT_TRUE(got.count(".git/HEAD"));
  EXPECT_TRUE(got.count("sub/.git"));
  EXPECT_FALSE(fs::exists(dst.path() + "/out/empty"));
  EXPECT_TRUE(fs::is_symlink(dst.path() + "/out/link"));
  // Only the link itself reached the destination; nothing from its target was copied next to the
  // output.
  EXPECT_FALSE(fs::exists(dst.path() + "/outside"));
}

TEST_F(CollectorRepo, WithoutIgnorerEverythingButEmptyDirectoriesIsCopied) {
  TempDir dst;
  auto copy = std::make_shared<CopyCollector>();
  copy->DstDir = dst.path();
  // A null ignorer turns off both the index and the pattern checks, so ignored and untracked files
  // are copied too.
  FileCollector fc{nullptr, root_ + "/.", root_ + "/", std::make_shared<DefaultFs>(), copy};
  ASSERT_FALSE(fc.Collect(base::Background()));
  auto keys = Keys(WithoutGitDirs(ReadTree(dst.path())));
  for (const char* p :
       {"debug.log", "node_modules/pkg/index.js", "build/other.txt", "sub/new.log", "link"}) {
    EXPECT_TRUE(keys.count(p)) << p;
  }
  EXPECT_FALSE(fs::exists(dst.path() + "/empty"));
}

TEST_F(CollectorRepo, PlainDirectoryPathKeepsItsNameAndItsRules) {
  // Stripping the parent directory puts the tree's own name in front of every path; the index
  // and the ignore rules still apply to paths inside the tree.
  TempDir dst;
  auto copy = std::make_shared<CopyCollector>();
  copy->DstDir = dst.path();
  // Collecting "<base>/repo" with "<base>/" stripped gives every path a "repo/" prefix, which is
  // why the tree is read from that subdirectory.
  FileCollector fc{Ignorer(), root_, base_ + "/", std::make_shared<DefaultFs>(), copy};
  ASSERT_FALSE(fc.Collect(base::Background()));
  Tree got = WithoutGitDirs(ReadTree(dst.path() + "/repo"));
  got[".gitmodules"] = "";
  EXPECT_EQ(got, kWant);
}

struct TarEntry {
  std::string name;
  mode_t type;
  mode_t perm;
  std::string content;
  std::string link;
  int64_t uid, gid;
};

// Reads an in-memory tar archive back into entries, appending each entry's data in 4096-byte
// chunks until a read returns zero or less.
std::vector<TarEntry> ReadTar(const std::string& bytes) {
  std::vector<TarEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    TarEntry t{archive_entry_pathname(e), archive_entry_filetype(e), archive_entry_perm(e), "", "",
               archive_entry_uid(e),      archive_entry_gid(e)};
    // libarchive returns null here for entries that are not links, so link stays empty for them.
    if (const char* l = archive_entry_symlink(e)) t.link = l;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) t.content.append(buf, n);
    out.push_back(std::move(t));
  }
  archive_read_free(a);
  return out;
}

// libarchive write callback. It appends every block to the std::string passed as client data and
// returns the full count, telling libarchive that all bytes were taken.
la_ssize_t AppendToString(struct archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

TEST_F(CollectorRepo, TarStreamReadsBack) {
  // A mode other than the default checks that permission bits are copied into the tar header.
  fs::permissions(root_ + "/a.txt", fs::perms(0750));
  std::string bytes;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // No open or close callbacks are needed; everything written goes into bytes through
  // AppendToString.
  ASSERT_EQ(archive_write_open(a, &bytes, nullptr, AppendToString, nullptr), ARCHIVE_OK);
  auto tar = std::make_shared<TarCollector>();
  // The collector writes into an archive that is already open. The caller closes it after Collect,
  // which completes the archive so ReadTar sees every entry.
  tar->TarWriter = a;
  // UID and GID override the file owners: every entry must carry 1001 and 121, whatever owns the
  // files on disk.
  tar->UID = 1001;
  tar->GID = 121;
  tar->DstDir = "work/dst";
  FileCollector fc{Ignorer(), root_ + "/.", root_ + "/", std::make_shared<DefaultFs>(), tar};
  ASSERT_FALSE(fc.Collect(base::Background()));
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);

  Tree got;
  for (const auto& e : ReadTar(bytes)) {
    ASSERT_EQ(e.name.rfind("work/dst/", 0), 0u) << e.name;
    EXPECT_EQ(e.uid, 1001) << e.name;
    EXPECT_EQ(e.gid, 121) << e.name;
    EXPECT_NE(e.type, static_cast<mode_t>(AE_IFDIR)) << e.name;  // no directory entries
    // "work/dst/" is 9 characters, so this leaves the path relative to the destination prefix
    // checked above.
    std::string rel = e.name.substr(9);
    if (e.type == AE_IFLNK) {
      got[rel] = "-> " + e.link;
    } else {
      got[rel] = e.content;
    }
    if (rel == "a.txt") {
      EXPECT_EQ(e.perm, 0750u);
    }
  }
  Tree clean = WithoutGitDirs(got);
  clean[".gitmodules"] = "";
  EXPECT_EQ(clean, kWant);
}

// A handler that reads a file slowly and cancels the walk part-way through it.
class CancellingHandler : public Handler {
 public:
  explicit CancellingHandler(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  base::Error WriteFile(const std::string& path, const FileInfo&, const std::string&,
                        Reader* content) override {
    seen.push_back(path);
    // Links arrive without a content reader, and there is nothing to read for them.
    if (!content) return {};
    char buf[4096];
    for (int chunk = 0;; ++chunk) {
      auto n = content->Read(buf, sizeof buf);
      if (!n) return n.error();
      if (*n == 0) return {};
      if (chunk == 2) cancel_();
      reads_after_cancel += chunk > 2;
    }
  }
  std::vector<std::string> seen;
  int reads_after_cancel = 0;

 private:
  base::CancelFunc cancel_;
};

TEST(FileCollector, CancellationDuringALargeFileStopsTheCopy) {
  TempDir tmp;
  // 8 MiB is many 4096-byte chunks, so the cancel happens well before the end of the file.
  WriteFile(tmp.path() + "/src/big.bin", std::string(8 << 20, 'x'));
  WriteFile(tmp.path() + "/src/later.txt", "never");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto handler = std::make_shared<CancellingHandler>(cancel);
  FileCollector fc{nullptr, tmp.path() + "/src", tmp.path() + "/src/",
                   std::make_shared<DefaultFs>(), handler};
  base::Error err = fc.Collect(ctx);
  ASSERT_TRUE(err);
  // The error comes from the content reader: once cancelled, reads fail as if the file were
  // closed, and the walk never reaches later.txt.
  EXPECT_EQ(err.message(), "read " + tmp.path() + "/src/big.bin: file already closed");
  EXPECT_EQ(handler->reads_after_cancel, 0);
  EXPECT_EQ(handler->seen, std::vector<std::string>{"big.bin"});

  // A walk on a context that is already done stops at the first path.
  EXPECT_EQ(fc.Collect(ctx).String(), "copy cancelled");
}

// An Fs seam whose Walk reports a failure and whose links cannot be read.
class BrokenFs : public DefaultFs {
 public:
  // Every Readlink fails, so the first link the walk meets ends the collection with this error.
  base::Result<std::string> Readlink(const std::string& path) override {
    return base::Fail(base::Error::New("readlink " + path + ": permission denied"));
  }
};

TEST(FileCollector, ErrorsEndTheWalk) {
  TempDir tmp;
  fs::create_directories(tmp.path() + "/src");
  fs::create_symlink("target", tmp.path() + "/src/l");
  auto copy = std::make_shared<CopyCollector>();
  copy->DstDir = tmp.path() + "/dst";
  FileCollector fc{nullptr, tmp.path() + "/src", tmp.path() + "/src/", std::make_shared<BrokenFs>(),
                   copy};
  // The collector wraps the Fs error with "unable to readlink" and the quoted path.
  EXPECT_EQ(fc.Collect(base::Background()).String(), "unable to readlink '" + tmp.path() +
                                                         "/src/l': readlink " + tmp.path() +
                                                         "/src/l: permission denied");

  // SrcPath can be changed between walks. A source that does not exist fails at its first lstat,
  // before any handler call.
  fc.SrcPath = tmp.path() + "/missing";
  EXPECT_EQ(fc.Collect(base::Background()).String(),
            "lstat " + tmp.path() + "/missing: no such file or directory");
}

// The existing file is longer than the new content, so reading back exactly "new" shows that the
// file is replaced or truncated, not written over in place.
TEST(CopyCollector, ReplacesWhatIsThereAndReportsLinkErrors) {
  TempDir tmp;
  CopyCollector copy;
  copy.DstDir = tmp.path() + "/d";
  FileInfo info;
  info.mode = S_IFREG | 0640;
  WriteFile(tmp.path() + "/d/x/f", "old content that is longer");
  // Serves s from position at and returns 0 once all of it is read, which WriteFile takes as the
  // end of the content.
  struct StringReader : Reader {
    std::string s;
    size_t at = 0;
    base::Result<size_t> Read(char* buf, size_t n) override {
      n = std::min(n, s.size() - at);
      std::copy_n(s.data() + at, n, buf);
      at += n;
      return n;
    }
  } reader;
  reader.s = "new";
  // The empty string is the link target, which a regular file does not use; the mode bits 0640
  // come from info.
  ASSERT_FALSE(copy.WriteFile("x/f", info, "", &reader));
  EXPECT_EQ(ReadTree(tmp.path() + "/d")["x/f"], "new");
  EXPECT_EQ(fs::status(tmp.path() + "/d/x/f").permissions() & fs::perms::all, fs::perms(0640));

  FileInfo link;
  link.mode = S_IFLNK | 0777;
  // A link written at a path that holds a regular file replaces the file.
  ASSERT_FALSE(copy.WriteFile("x/f", link, "../t", nullptr));  // replaces the file
  EXPECT_EQ(fs::read_symlink(tmp.path() + "/d/x/f"), "../t");

  // A non-empty directory in the way cannot be removed, so the link fails.
  WriteFile(tmp.path() + "/d/busy/inner", "i");
  // Only a non-empty directory blocks the link; the error quotes the target and then the full
  // destination path.
  EXPECT_EQ(copy.WriteFile("busy", link, "../t", nullptr).String(),
            "symlink ../t " + tmp.path() + "/d/busy: file exists");
}

}  // namespace
}  // namespace jix::filecollector
