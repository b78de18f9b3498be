/*
 * Tests Storage, which keeps upload chunks as separate files under a per-id temp directory, each
 * named by its offset, and on Commit joins them into one blob file in a directory chosen from the
 * id. Each test builds a Storage over a fresh TempDir and writes chunks through Write or NewChunk
 * from a reader callback. It then checks Commit's byte count or error, the blob's contents, and
 * that the temp directory is gone afterwards.
 */
#include "jix/artifactcache/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "jix/artifactcache/temp_dir.h"

namespace jix::artifactcache {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// A reader over a string handing out at most `step` bytes per call.
base::http::BodySource Reader(std::string data, size_t step = 3) {
  auto pos = std::make_shared<size_t>(0);
  // The lambda is not mutable, so the position lives behind a shared_ptr, and every copy of the
  // callable advances the same offset. For example, "tail" with step 3 yields 3 bytes, then 1,
  // then 0 at the end.
  return [data = std::move(data), pos, step](char* buf, size_t max) -> base::Result<size_t> {
    size_t n = std::min({max, step, data.size() - *pos});
    std::copy_n(data.data() + *pos, n, buf);
    *pos += n;
    return n;
  };
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Because an error_code is passed, a missing directory gives an empty list instead of throwing.
  // Sorting makes the comparisons independent of the order the directory lists its entries in.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StorageTest, BlobDirectoryIsIdModulo255) {
  Storage s("/c");
  // The subdirectory is the id modulo 255 written as two lowercase hex digits: 255 gives 00, 254
  // gives fe, and 256 and 1 both give 01.
  EXPECT_EQ(s.Filename(255), "/c/00/255");
  EXPECT_EQ(s.Filename(254), "/c/fe/254");
  EXPECT_EQ(s.Filename(256), "/c/01/256");
  EXPECT_EQ(s.Filename(1), "/c/01/1");
  EXPECT_EQ(s.TempDir(7), "/c/tmp/7");
}

TEST(StorageTest, ChunksAreJoinedInOffsetOrder) {
  TempDir dir;
  Storage s(dir.path());
  std::string first(1048576, 'a');
  std::string second = "tail";
  // The tail is written before the head. Chunk files are named by their offset as 16 hex digits,
  // so offset 1048576 becomes 0000000000100000.
  ASSERT_FALSE(s.Write(300, 1048576, Reader(second)));
  EXPECT_EQ(Names(s.TempDir(300)), std::vector<std::string>{"0000000000100000"});
  ASSERT_FALSE(s.Write(300, 0, Reader(first, 4096)));
  EXPECT_EQ(Names(s.TempDir(300)),
            (std::vector<std::string>{"0000000000000000", "0000000000100000"}));

  auto n = s.Commit(300, static_cast<int64_t>(first.size() + second.size()));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, static_cast<int64_t>(first.size() + second.size()));
  // The chunks are joined in offset order whatever order they were written in. Since 300 modulo
  // 255 is 45, the blob lives under the directory 2d that is checked below.
  EXPECT_EQ(ReadFile(s.Filename(300)), first + second);
  EXPECT_FALSE(fs::exists(s.TempDir(300)));
  EXPECT_TRUE(*s.Exist(300));

  struct stat st;
  ASSERT_EQ(::stat(s.Filename(300).c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put straight back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(::stat((dir.path() + "/2d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

TEST(StorageTest, CommitSizeRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, std::string>> chunks;
    int64_t declared;
    std::string want_blob;
    std::string want_error;  // empty: success
  } cases[] = {
      {"unknown size takes any total", {{0, "abc"}, {3, "defg"}}, -1, "abcdefg", ""},
      {"exact size", {{0, "abc"}, {3, "defg"}}, 7, "abcdefg", ""},
      {"short", {{0, "abcd"}, {4, "efghi"}}, 10, "", "broken file: 9 != 10"},
      {"long", {{0, "abcd"}, {4, "efghi"}}, 8, "", "broken file: 9 != 8"},
      {"no chunk at offset zero", {{5, "xyz"}}, 3, "xyz", ""},
      {"same offset twice: the last wins", {{0, "old!"}, {0, "new"}}, 3, "new", ""},
  };
  // A declared size of -1 skips the size check; otherwise the byte total of all chunks must equal
  // it, and the error reads got != declared, e.g. 4 + 5 = 9 against 10. Gaps are not filled: a
  // lone chunk at offset 5 still commits as its 3 bytes, and a second write at the same offset
  // replaces the first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Storage s(dir.path());
    for (const auto& [off, data] : c.chunks) ASSERT_FALSE(s.Write(9, off, Reader(data)));
    auto n = s.Commit(9, c.declared);
    if (c.want_error.empty()) {
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(ReadFile(s.Filename(9)), c.want_blob);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message(), c.want_error);
      EXPECT_FALSE(*s.Exist(9));
    }
    EXPECT_FALSE(fs::exists(s.TempDir(9)));  // chunks are gone either way
  }
}

TEST(StorageTest, CommitWithoutChunksFails) {
  TempDir dir;
  Storage s(dir.path());
  EXPECT_FALSE(s.Commit(4, -1));
  EXPECT_FALSE(*s.Exist(4));
}

TEST(StorageTest, InterruptedChunkLeavesNothing) {
  TempDir dir;
  Storage s(dir.path());
  ASSERT_FALSE(s.Write(5, 0, Reader("good")));
  auto failing = [n = 0](char* buf, size_t max) mutable -> base::Result<size_t> {
    if (n++ < 3) {
      buf[0] = 'x';
      return size_t{1};
    }
    return base::Fail(base::Error::New("connection reset"));
  };
  // The failing reader hands out three bytes and then an error. That error comes back unchanged,
  // and the partial chunk at offset 4 is not kept.
  base::Error err = s.Write(5, 4, failing);
  EXPECT_EQ(err.message(), "connection reset");
  EXPECT_EQ(Names(s.TempDir(5)), std::vector<std::string>{"0000000000000000"});
  {
    auto w = s.NewChunk(5, 100);
    ASSERT_TRUE(w);
    ASSERT_FALSE((*w)->Append("partial"));
    // dropped without Finish
  }
  // A chunk writer destroyed without Finish leaves no file behind either, so only the offset-0
  // chunk remains.
  EXPECT_EQ(Names(s.TempDir(5)), std::vector<std::string>{"0000000000000000"});
  // Commit sees only the intact chunk, so a declared size of -1 accepts its 4 bytes.
  EXPECT_EQ(*s.Commit(5, -1), 4);
  EXPECT_EQ(ReadFile(s.Filename(5)), "good");
  EXPECT_FALSE(s.NewChunk(5, -1));
}

TEST(StorageTest, RemoveDeletesBlobAndChunks) {
  TempDir dir;
  Storage s(dir.path());
  ASSERT_FALSE(s.Write(6, 0, Reader("a")));
  ASSERT_TRUE(s.Commit(6, 1));
  ASSERT_FALSE(s.Write(6, 0, Reader("b")));
  // Remove clears both the committed blob and the chunk written for the same id after the commit.
  s.Remove(6);
  EXPECT_FALSE(*s.Exist(6));
  EXPECT_FALSE(fs::exists(s.TempDir(6)));
  s.Remove(6);  // nothing left: no error
}

}  // namespace
}  // namespace jix::artifactcache
