// Files, conventions and removal of the host environment.
#include "jix/container/host_environment.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>

#include "jix/container/fs_util.h"
#include "jix/container/host_test_util.h"
#include "jix/container/tar_stream.h"

namespace jix::container {
namespace {

namespace fs = std::filesystem;
using testing::HostFixture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// lstat reads a symlink's own mode instead of its target's. The mask keeps the permission, setuid,
// setgid and sticky bits.
mode_t Perm(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The umask can only be read by setting it, so the old mask is put back at once. The expected mode
// is then reduced by the same mask as the files the code under test creates: with mask 022, 0755
// stays 0755 and 0666 becomes 0644.
mode_t Umasked(mode_t mode) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

// Every file below `root` (relative name → content, or "-> target" for a link).
std::map<std::string, std::string> Tree(const std::string& root) {
  // Directories are left out of the map, and links are not followed, so a link shows its target
  // text.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = ReadFile(it->path().string());
    }
  }
  return out;
}

// Every entry of a tar stream (name → content, "-> target" for a link, "/" for a directory).
std::map<std::string, std::string> TarEntries(Reader* stream) {
  std::map<std::string, std::string> out;
  TarReader tar(stream);
  while (true) {
    // Entries are read until Next yields an empty header. A read error records a test failure and
    // returns what has been collected so far.
    auto h = tar.Next();
    if (!h) {
      ADD_FAILURE() << h.error().message();
      return out;
    }
    if (!*h) return out;
    if ((*h)->IsDir()) {
      out[(*h)->name] = "/";
    } else if (S_ISLNK((*h)->mode)) {
      out[(*h)->name] = "-> " + (*h)->linkname;
    } else {
      std::string body;
      char buf[4096];
      // Content reads the current entry's body. The loop ends on a zero-byte read, or on an error
      // because the result is then falsy.
      while (auto n = tar.Content()->Read(buf, sizeof buf)) {
        if (*n == 0) break;
        body.append(buf, *n);
      }
      out[(*h)->name] = body;
    }
  }
}

TEST(HostFiles, CopyWritesEntriesWithTheirModes) {
  HostFixture f;
  std::string dest = f.env.JixPath + "/";
  WriteFile(dest + "workflow/envs.txt", "old content that is longer");
  // Copy writes each entry under dest and creates missing parent directories. A longer existing
  // file is truncated to the new content, and each file gets its given mode reduced by the umask.
  ASSERT_FALSE(f.env.Copy(dest, {{"workflow/event.json", 0644, "{}"},
                                 {"workflow/envs.txt", 0666, ""},
                                 {"deep/er/script.sh", 0755, "#!/bin/sh\n"}})(base::Background()));
  EXPECT_EQ(ReadFile(dest + "workflow/event.json"), "{}");
  EXPECT_EQ(ReadFile(dest + "workflow/envs.txt"), "");
  EXPECT_EQ(Perm(dest + "workflow/event.json"), Umasked(0644));
  EXPECT_EQ(Perm(dest + "deep/er/script.sh"), Umasked(0755));
}

TEST(HostFiles, CopyStopsAtTheFirstFailure) {
  HostFixture f;
  WriteFile(f.env.Path + "/blocker", "a file where a directory is needed");
  // Entries are written in order and the first error stops the copy. "first" is written,
  // "blocker/inside" fails because blocker is a file, and "third" is never written.
  base::Error err = f.env.Copy(
      f.env.Path, {{"first", 0644, "1"}, {"blocker/inside", 0644, "2"}, {"third", 0644, "3"}})(
      base::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(fs::exists(f.env.Path + "/first"));
  EXPECT_FALSE(fs::exists(f.env.Path + "/third"));
}

class CopyDirTest : public ::testing::Test {
 protected:
  // Each test gets a fresh source tree and a fresh host environment. The tree holds an ignore
  // file, an ignored log file, an ignored build directory, an executable file and a relative
  // symlink.
  void SetUp() override {
    WriteFile(src / "repo/.gitignore", "*.log\nbuild/\n");
    WriteFile(src / "repo/main.c", "int main;");
    WriteFile(src / "repo/debug.log", "noise");
    WriteFile(src / "repo/build/out.o", "obj");
    WriteFile(src / "repo/lib/util.c", "util", 0755);
    fs::create_symlink("../main.c", src / "repo/lib/link");
  }
  TempDir src;
  HostFixture f;
};

TEST_F(CopyDirTest, PlainDirectoryIsCopiedIntoTheDestination) {
  // With the last argument false, ignore rules are not applied. The source directory itself is
  // copied under the destination as "repo", and the symlink is recreated as a link.
  ASSERT_FALSE(f.env.CopyDir(f.env.Path, src / "repo", false)(base::Background()));
  EXPECT_EQ(Tree(f.env.Path), (std::map<std::string, std::string>{
                                  {"repo/.gitignore", "*.log\nbuild/\n"},
                                  {"repo/main.c", "int main;"},
                                  {"repo/debug.log", "noise"},
                                  {"repo/build/out.o", "obj"},
                                  {"repo/lib/util.c", "util"},
                                  {"repo/lib/link", "-> ../main.c"},
                              }));
  EXPECT_EQ(Perm(f.env.Path + "/repo/lib/util.c"), Umasked(0755));
}

TEST_F(CopyDirTest, DotSourceCopiesTheContentsAndIgnoreFilesApply) {
  testing::LogCapture log;
  // A source ending in "/." copies the directory's contents rather than the directory. With the
  // flag true, the .gitignore rules drop debug.log and build/, while the ignore file itself is
  // still copied. The log records the prefix that was stripped.
  ASSERT_FALSE(f.env.CopyDir(f.env.Path + "/", src / "repo/.", true)(log.ctx()));
  EXPECT_EQ(Tree(f.env.Path), (std::map<std::string, std::string>{
                                  {".gitignore", "*.log\nbuild/\n"},
                                  {"main.c", "int main;"},
                                  {"lib/util.c", "util"},
                                  {"lib/link", "-> ../main.c"},
                              }));
  EXPECT_NE(log.Contents().find("Stripping prefix:" + src.path() + "/repo/ src:"),
            std::string::npos)
      << log.Contents();
}

TEST_F(CopyDirTest, UnreadableIgnoreFileIsLoggedAndTheCopyGoesOn) {
  fs::remove(src / "repo/.gitignore");
  fs::create_directory(src / "repo/.gitignore");  // a directory cannot be read as a file
  testing::LogCapture log;
  // Loading the ignore file fails because it is now a directory; the error is logged and every
  // other file is still copied.
  ASSERT_FALSE(f.env.CopyDir(f.env.Path, src / "repo/.", true)(log.ctx()));
  EXPECT_NE(log.Contents().find("Error loading .gitignore: "), std::string::npos) << log.Contents();
  EXPECT_EQ(ReadFile(f.env.Path + "/main.c"), "int main;");
}

// A tar stream with a directory, two files, a link and (optionally) one more entry.
std::string MakeTar(const std::vector<std::tuple<std::string, mode_t, std::string>>& entries) {
  // libarchive writes a pax-restricted tar into the string through the write callback. A symlink
  // takes its target from body with size 0, a directory has size 0, and a regular file carries its
  // body.
  std::string data;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &data, nullptr,
      [](struct archive*, void* d, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(d)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, mode, body] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, name.c_str());
    archive_entry_set_mode(e, mode);
    if (S_ISLNK(mode)) {
      archive_entry_copy_symlink(e, body.c_str());
      archive_entry_set_size(e, 0);
    } else {
      archive_entry_set_size(e, S_ISREG(mode) ? static_cast<la_int64_t>(body.size()) : 0);
    }
    archive_write_header(a, e);
    if (S_ISREG(mode)) archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return data;
}

TEST(HostFiles, CopyTarStreamReplacesTheDestination) {
  HostFixture f;
  std::string dest = f.env.Path + "/action";
  WriteFile(dest + "/stale", "from an earlier copy");
  auto stream = NewStringReadCloser(MakeTar({{"dist", S_IFDIR | 0755, ""},
                                             {"dist/index.js", S_IFREG | 0644, "run()"},
                                             {"bin/tool", S_IFREG | 0755, "#!/bin/sh"},
                                             {"latest", S_IFLNK | 0777, "dist/index.js"}}));
  // CopyTarStream removes the old destination before extracting, so "stale" is gone. Directory
  // entries leave only files in Tree, a symlink entry becomes an empty regular file, and file
  // modes follow the header reduced by the umask.
  ASSERT_FALSE(f.env.CopyTarStream(base::Background(), dest, stream.get()));
  EXPECT_EQ(Tree(dest), (std::map<std::string, std::string>{
                            {"dist/index.js", "run()"},
                            {"bin/tool", "#!/bin/sh"},
                            {"latest", ""},  // a link arrives as an empty regular file
                        }));
  EXPECT_EQ(Perm(dest + "/bin/tool"), Umasked(0755));
  // symlink_status does not follow links, which shows that "latest" is a regular file and not a
  // link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest + "/latest")));
}

TEST(HostFiles, CopyTarStreamRefusesEntriesOutsideTheDestination) {
  HostFixture f;
  // Names that climb above the destination with "..", including from an absolute "/..", are
  // refused with an error. Nothing appears at the two places such a path would reach.
  for (const char* name : {"../escaped", "a/../../escaped", "/../escaped"}) {
    auto stream = NewStringReadCloser(MakeTar({{name, S_IFREG | 0644, "x"}}));
    base::Error err = f.env.CopyTarStream(base::Background(), f.env.Path + "/dest", stream.get());
    EXPECT_TRUE(err) << name;
    EXPECT_FALSE(fs::exists(f.root / "hostexecutor/escaped")) << name;
    EXPECT_FALSE(fs::exists(f.root / "escaped")) << name;
  }
}

TEST(HostFiles, CopyTarStreamStopsWhenCancelled) {
  HostFixture f;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto stream = NewStringReadCloser(MakeTar({{"a", S_IFREG | 0644, "x"}}));
  // With a context cancelled beforehand, CopyTarStream returns its cancel message and extracts no
  // entry.
  base::Error err = f.env.CopyTarStream(ctx, f.env.Path + "/dest", stream.get());
  EXPECT_EQ(err.message(), "CopyTarStream has been cancelled");
  EXPECT_FALSE(fs::exists(f.env.Path + "/dest/a"));
}

TEST(HostFiles, GetContainerArchive) {
  HostFixture f;
  WriteFile(f.env.Path + "/dir/a.txt", "A");
  WriteFile(f.env.Path + "/dir/sub/b.txt", "B");
  fs::create_directories(f.env.Path + "/dir/empty");
  fs::create_symlink("a.txt", f.env.Path + "/dir/link");

  // A directory path archives its contents with names relative to it, and directory entries (even
  // the empty one) do not appear. Paths are cleaned first, as "sub/./b.txt" shows, and a single
  // file or link is archived under its base name, with the link kept as a link. A missing path
  // fails with kNotFound.
  auto dir = f.env.GetContainerArchive(base::Background(), f.env.Path + "/dir/");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(TarEntries(dir->get()), (std::map<std::string, std::string>{
                                        {"a.txt", "A"}, {"sub/b.txt", "B"}, {"link", "-> a.txt"}}));

  auto file = f.env.GetContainerArchive(base::Background(), f.env.Path + "/dir/sub/./b.txt");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(TarEntries(file->get()), (std::map<std::string, std::string>{{"b.txt", "B"}}));

  auto link = f.env.GetContainerArchive(base::Background(), f.env.Path + "/dir/link");
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(TarEntries(link->get()), (std::map<std::string, std::string>{{"link", "-> a.txt"}}));

  auto missing = f.env.GetContainerArchive(base::Background(), f.env.Path + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsKind(missing.error(), base::ErrorKind::kNotFound));
}

TEST(HostFiles, UpdateFromEnvMergesAndIgnoresAMissingFile) {
  HostFixture f;
  std::string file = f.env.JixPath + "/workflow/envs.txt";
  WriteFile(file, "A=1\nMULTI<<EOF\nx\ny\nEOF\n");
  EnvMap env{{"KEEP", "k"}};
  // UpdateFromEnv parses the file as an env file and merges it into the map.
  ASSERT_FALSE(f.env.UpdateFromEnv(file, &env)(base::Background()));
  EXPECT_EQ(env, (EnvMap{{"KEEP", "k"}, {"A", "1"}, {"MULTI", "x\ny"}}));

  EnvMap untouched{{"KEEP", "k"}};
  // A missing file is not an error and leaves the map unchanged.
  EXPECT_FALSE(f.env.UpdateFromEnv(f.env.JixPath + "/none.txt", &untouched)(base::Background()));
  EXPECT_EQ(untouched, (EnvMap{{"KEEP", "k"}}));

  WriteFile(file, "broken\n");
  // A malformed file returns the parser's message with no prefix.
  EXPECT_EQ(f.env.UpdateFromEnv(file, &env)(base::Background()).message(),
            "invalid format 'broken', expected a line with '=' or '<<'");
}

TEST(HostConventions, ReplaceLogWriterReturnsThePreviousWriterTwice) {
  HostFixture f;
  auto next = std::make_shared<testing::StringOutput>();
  // Both previous writers equal f.out, so the fixture uses one writer for stdout and stderr. Only
  // StdOut is checked for the new writer.
  auto [out, err] = f.env.ReplaceLogWriter(next, std::make_shared<testing::StringOutput>());
  EXPECT_EQ(out, f.out);
  EXPECT_EQ(err, f.out);
  EXPECT_EQ(f.env.StdOut, next);
}

TEST(HostConventions, ToContainerPath) {
  HostEnvironment env;
  env.Path = "/scratch/hostexecutor";
  env.Workdir = "/home/runner/repo";
  // The workdir itself, after its path is cleaned, maps to the scratch Path. Paths below it or
  // outside it pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/runner/repo", "/scratch/hostexecutor"},
      {"/home/runner/repo/", "/scratch/hostexecutor"},
      {"/home/runner/./repo", "/scratch/hostexecutor"},
      {"relative/path", "/scratch/hostexecutor"},  // cannot be relative to an absolute one
      {"/home/runner/repo/sub", "/home/runner/repo/sub"},
      {"/elsewhere", "/elsewhere"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(env.ToContainerPath(in), want) << in;

  env.Workdir = "../repo";
  EXPECT_EQ(env.ToContainerPath("other"), "/scratch/hostexecutor");  // ".." cannot be undone
  // With a relative workdir, a path that starts with it still passes through unchanged.
  EXPECT_EQ(env.ToContainerPath("../repo/x"), "../repo/x");
}

TEST(HostConventions, VariablesAndRunnerContext) {
  HostFixture f;
  // The default path variable is this process's own PATH. Joining uses ":" and adds no separator
  // for zero or one items, and names are treated as case-sensitive.
  EXPECT_EQ(f.env.GetJixPath(), f.env.JixPath);
  EXPECT_EQ(f.env.GetPathVariableName(), "PATH");
  EXPECT_EQ(f.env.DefaultPathVariable(), std::getenv("PATH"));
  EXPECT_EQ(f.env.JoinPathVariable({}), "");
  EXPECT_EQ(f.env.JoinPathVariable({"/a"}), "/a");
  EXPECT_EQ(f.env.JoinPathVariable({"/a", "/b", "/c"}), "/a:/b:/c");
  EXPECT_FALSE(f.env.IsEnvironmentCaseInsensitive());

  RunnerContext rc = f.env.GetRunnerContext(base::Background());
  // The runner context holds exactly four keys; arch is checked only when the test is built for
  // x86_64.
  EXPECT_EQ(rc.size(), 4u);
  EXPECT_EQ(rc["os"], "linux");
  EXPECT_EQ(rc["temp"], f.env.TmpDir);
  EXPECT_EQ(rc["tool_cache"], f.env.ToolCache);
#if defined(__x86_64__)
  EXPECT_EQ(rc["arch"], "amd64");
#endif
}

TEST(HostConventions, NoOpOperationsSucceed) {
  HostFixture f;
  EnvMap env;
  // These steps have nothing to do on the host, so each executor returns success, and
  // UpdateFromImageEnv adds nothing to the map.
  for (const common::Executor& e :
       {f.env.Create({"NET_ADMIN"}, {}), f.env.Start(true), f.env.Pull(true),
        f.env.ConnectToNetwork("net"), f.env.Close(), f.env.UpdateFromImageEnv(&env)}) {
    EXPECT_FALSE(e(base::Background()));
  }
  EXPECT_TRUE(env.empty());
}

TEST(HostRemove, DeletesScratchAndWorkdirAndRunsTheCleanUp) {
  HostFixture f;
  WriteFile(f.env.Path + "/deep/tree/file", "x");
  // Remove deletes the scratch Path and, because CleanWorkdir is set, the Workdir too. The symlink
  // inside is removed without following it, so the tool cache it points to keeps its file. The
  // CleanUp callback runs and its end is logged.
  fs::create_symlink(f.env.ToolCache, f.env.Path + "/link-out");  // not followed
  WriteFile(f.env.ToolCache + "/kept", "shared between jobs");
  WriteFile(f.env.Workdir + "/repo.txt", "x");
  f.env.CleanWorkdir = true;
  bool cleaned = false;
  f.env.CleanUp = [&] { cleaned = true; };
  testing::LogCapture log;
  ASSERT_FALSE(f.env.Remove()(log.ctx()));
  EXPECT_TRUE(cleaned);
  EXPECT_FALSE(fs::exists(f.env.Path));
  EXPECT_FALSE(fs::exists(f.env.Workdir));
  EXPECT_TRUE(fs::exists(f.env.ToolCache + "/kept"));
  EXPECT_NE(log.Contents().find("host environment cleanup callback finished"), std::string::npos);
}

TEST(HostRemove, RunsAfterTheJobWasCancelled) {
  HostFixture f;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // A cancelled job context does not stop the removal.
  ASSERT_FALSE(f.env.Remove()(ctx));
  EXPECT_FALSE(fs::exists(f.env.Path));
}

// A deletion that blocks until released, as on a hung network file system.
struct StuckDeletion {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::latch finished{2};

  // Each call blocks until Release. The latch counts two calls, one for the scratch tree and one
  // for the workdir, and Release waits for both, so no blocked call is still running after the
  // test's objects are destroyed.
  std::function<base::Error(const std::string&)> Remover() {
    return [this](const std::string&) {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return released; });
      finished.count_down();
      return base::Error();
    };
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    finished.wait();  // no deletion outlives the test
  }
};

TEST(HostRemove, StuckDeletionReturnsAtTheLimitWithAWarning) {
  HostFixture f;
  StuckDeletion stuck;
  // Each tree removal may take at most RemoveTimeout. After 200 ms, Remove logs a warning naming
  // the path with "deadline exceeded" and still succeeds, while the stuck calls stay blocked until
  // Release runs after Remove has returned.
  f.env.Removal.RemoveTimeout = std::chrono::milliseconds(200);
  f.env.Removal.RemoveTree = stuck.Remover();
  f.env.CleanWorkdir = true;
  testing::LogCapture log;
  base::Error err = f.env.Remove()(log.ctx());
  std::string logged = log.Contents();
  stuck.Release();
  EXPECT_FALSE(err) << err.String();  // only time limits: a success
  EXPECT_NE(logged.find("level=warning msg=\"failed to remove host misc state " + f.env.Path +
                        ": deadline exceeded\""),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("failed to remove host workspace " + f.env.Workdir), std::string::npos)
      << logged;
}

TEST(HostRemove, StuckCleanUpIsLeftBehindWithAWarning) {
  HostFixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::latch finished{1};
  // This callback outlives CleanupTimeout and is left running. Remove logs a warning with the
  // limit shown as "100ms" and goes on to delete the scratch tree.
  f.env.CleanUp = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    finished.count_down();
  };
  f.env.Removal.CleanupTimeout = std::chrono::milliseconds(100);
  testing::LogCapture log;
  base::Error err = f.env.Remove()(log.ctx());
  std::string logged = log.Contents();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  finished.wait();
  EXPECT_FALSE(err);
  EXPECT_NE(logged.find("host environment cleanup did not finish within 100ms; continuing job "
                        "completion, scratch state may be leaked and is reclaimed by the idle "
                        "stale-dir sweep"),
            std::string::npos)
      << logged;
  EXPECT_FALSE(fs::exists(f.env.Path));  // removal still ran
}

TEST(HostRemove, RealFailuresAreJoinedAndReturned) {
  HostFixture f;
  f.env.CleanWorkdir = true;
  // Removal errors that are not timeouts are collected for both trees and returned joined by a
  // newline, with the scratch path first.
  f.env.Removal.RemoveTree = [](const std::string& path) {
    return base::Error::New("unlinkat " + path + ": read-only file system");
  };
  testing::LogCapture log;
  base::Error err = f.env.Remove()(log.ctx());
  EXPECT_EQ(err.message(), "unlinkat " + f.env.Path + ": read-only file system\nunlinkat " +
                               f.env.Workdir + ": read-only file system");
}

TEST(HostRemove, EmptyPathsAreNothingToDo) {
  // A default HostEnvironment has an empty Path and Workdir, and Remove skips both without calling
  // RemoveTree.
  HostEnvironment env;
  env.CleanWorkdir = true;
  std::atomic<int> calls = 0;
  env.Removal.RemoveTree = [&](const std::string&) {
    ++calls;
    return base::Error();
  };
  EXPECT_FALSE(env.Remove()(base::Background()));
  EXPECT_EQ(calls.load(), 0);
}

TEST(RemoveAll, RemovesTreesWithoutFollowingLinksAndToleratesMissingPaths) {
  // RemoveAll deletes a tree without following symlinks, so "outside/keep" survives. A 0500
  // directory stops a non-root user from removing its entries, so the expected result depends on
  // the effective uid, and restoring write permission lets a second call finish. A missing path,
  // the empty path and a plain file all succeed.
  TempDir d;
  WriteFile(d / "outside/keep", "x");
  WriteFile(d / "tree/a/b/c", "x", 0400);
  fs::create_directories(d / "tree/empty");
  fs::create_symlink(d / "outside", d / "tree/a/link");
  ::chmod((d / "tree/a/b").c_str(), 0500);  // no write permission on a directory
  base::Error err = RemoveAll(d / "tree");
  if (::geteuid() == 0) {
    EXPECT_FALSE(err) << err.String();
    EXPECT_FALSE(fs::exists(d / "tree"));
  } else {
    EXPECT_TRUE(err);  // an ordinary user cannot empty the read-only directory
    ::chmod((d / "tree/a/b").c_str(), 0700);
    EXPECT_FALSE(RemoveAll(d / "tree"));
  }
  EXPECT_TRUE(fs::exists(d / "outside/keep"));
  EXPECT_FALSE(RemoveAll(d / "tree"));
  EXPECT_FALSE(RemoveAll(""));
  WriteFile(d / "single", "x");
  EXPECT_FALSE(RemoveAll(d / "single"));
  EXPECT_FALSE(fs::exists(d / "single"));
}

}  // namespace
}  // namespace jix::container
