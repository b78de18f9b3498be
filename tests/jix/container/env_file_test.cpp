/*
 * Tests the env file reader. ReadEnvFile parses NAME=value lines and NAME<<DELIM blocks from a
 * Reader into an EnvMap, and ReadEnvArchive applies the same parser to the first entry of a tar
 * stream. The table cases go through ReadText and compare the whole map afterwards, so the entries
 * left behind by a failure are checked too. A reader that fails on its second call shows how read
 * errors are wrapped, and the kEnvFileMaxLine limit is tested on both sides of its boundary.
 */
#include "jix/container/env_file.h"

#include <gtest/gtest.h>

#include "jix/container/tar_stream.h"

namespace jix::container {
namespace {

// Wraps the text in an in-memory reader, so each case only supplies a string; the reader lives
// until ReadEnvFile returns.
base::Error ReadText(const std::string& text, EnvMap* env) {
  auto reader = NewStringReadCloser(text);
  return ReadEnvFile(reader.get(), env);
}

struct EnvCase {
  std::string name;
  std::string text;
  EnvMap want;        // also what remains after a failure
  std::string error;  // "" for success
};

// Whichever of "=" and "<<" comes first in a line decides its kind. "C=a<<b" is a plain value,
// while "D<<E=F" opens a block that ends at a line equal to "E=F". A delimiter must match a whole
// line exactly, and a carriage return is dropped only right before a line feed, so "x\ry" keeps
// it. On failure, the entries parsed before the bad line stay in the map.
TEST(EnvFile, Format) {
  const EnvCase cases[] = {
      {"plain and block", "A=1\nB<<EOF\nx\ny\nEOF\n", {{"A", "1"}, {"B", "x\ny"}}, ""},
      {"no final newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}, ""},
      {"crlf", "A=1\r\nB<<EOF\r\nx\r\ny\r\nEOF\r\n", {{"A", "1"}, {"B", "x\ny"}}, ""},
      {"cr only before a line feed", "A=x\ry\n", {{"A", "x\ry"}}, ""},
      {"value keeps further equals and spaces", "A= 1=2 \n", {{"A", " 1=2 "}}, ""},
      {"empty value", "A=\n", {{"A", ""}}, ""},
      {"equals before heredoc", "C=a<<b\n", {{"C", "a<<b"}}, ""},
      {"heredoc before equals", "D<<E=F\nv\nE=F\n", {{"D", "v"}}, ""},
      {"empty block", "B<<EOF\nEOF\n", {{"B", ""}}, ""},
      {"block keeps empty lines", "B<<EOF\n\nx\n\nEOF\n", {{"B", "\nx\n"}}, ""},
      {"delimiter must match exactly", "B<<EOF\n EOF\nEOF \nEOF\n", {{"B", " EOF\nEOF "}}, ""},
      {"later value replaces earlier", "A=1\nA=2\n", {{"A", "2"}}, ""},
      {"empty file", "", {}, ""},
      {"missing delimiter",
       "A=1\nB<<EOF\nx\n",
       {{"A", "1"}},
       "invalid format delimiter 'EOF' not found before end of file"},
      {"empty line",
       "A=1\n\nB=2\n",
       {{"A", "1"}},
       "invalid format '', expected a line with '=' or '<<'"},
      {"line without separator",
       "junk\n",
       {},
       "invalid format 'junk', expected a line with '=' or '<<'"},
  };
  for (const auto& c : cases) {
    EnvMap env;
    base::Error err = ReadText(c.text, &env);
    // An empty expected message means success, because the test compares the message of a no-error
    // result with "".
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_EQ(env, c.want) << c.name;
  }
}

// Keys the file sets replace the caller's values, and the other keys are kept.
TEST(EnvFile, MergesIntoTheCallersMap) {
  EnvMap env{{"KEEP", "k"}, {"A", "old"}};
  ASSERT_FALSE(ReadText("A=new\n", &env));
  EXPECT_EQ(env, (EnvMap{{"KEEP", "k"}, {"A", "new"}}));
}

TEST(EnvFile, LinesUpToTheLimitAndNoLonger) {
  // A line with its line feed may fill the whole 16 MiB buffer.
  std::string value(kEnvFileMaxLine - 3, 'v');  // "V=" + value + "\n"
  // kEnvFileMaxLine - 3 value bytes plus "V=" and "\n" fill exactly kEnvFileMaxLine bytes. One
  // more byte makes the line too long, which is reported as a read error and leaves only the
  // entries before that line.
  EnvMap env;
  base::Error err = ReadText("A=1\nV=" + value + "\nB=2\n", &env);
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(env["V"].size(), value.size());
  EXPECT_EQ(env["B"], "2");

  EnvMap too_long;
  err = ReadText("A=1\nV=" + value + "x\nB=2\n", &too_long);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("reading env file: ", 0), 0u) << err.message();
  EXPECT_EQ(too_long, (EnvMap{{"A", "1"}}));
}

// Hands out one chunk that opens a block, then fails every later read, so the failure comes in the
// middle of a block.
class FailingReader : public Reader {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (served_) return base::Fail(base::Error::New("disk on fire"));
    served_ = true;
    std::string_view head = "A=1\nB<<EOF\n";
    std::copy(head.begin(), head.end(), buf);
    return head.size();
  }

 private:
  bool served_ = false;
};

TEST(EnvFile, ReadFailureIsWrapped) {
  FailingReader reader;
  EnvMap env;
  base::Error err = ReadEnvFile(&reader, &env);
  // The read error gets the "reading env file: " prefix. The finished A entry is kept, and the
  // unfinished block B is not stored.
  EXPECT_EQ(err.message(), "reading env file: disk on fire");
  EXPECT_EQ(env, (EnvMap{{"A", "1"}}));
}

// Builds an in-memory tar of files with mode 0644 and expects each AddFile to succeed.
std::string Archive(const std::vector<std::pair<std::string, std::string>>& files) {
  MemoryTarWriter w;
  for (const auto& [name, body] : files) EXPECT_FALSE(w.AddFile(name, 0644, body));
  return *w.Finish();
}

// Only the first entry is parsed, so the second entry's B=2 never reaches the map.
TEST(EnvArchive, ReadsTheFirstEntryOnly) {
  auto reader = NewStringReadCloser(Archive({{"envs.txt", "A=1\n"}, {"other", "B=2\n"}}));
  EnvMap env;
  ASSERT_FALSE(ReadEnvArchive(reader.get(), &env));
  EXPECT_EQ(env, (EnvMap{{"A", "1"}}));
}

TEST(EnvArchive, EmptyArchivesGiveNothing) {
  // An archive with no entries and a completely empty stream both succeed and add nothing.
  for (const std::string& data : {Archive({}), std::string()}) {
    auto reader = NewStringReadCloser(data);
    EnvMap env;
    EXPECT_FALSE(ReadEnvArchive(reader.get(), &env)) << data.size();
    EXPECT_TRUE(env.empty());
  }
}

TEST(EnvArchive, GarbageIsAnError) {
  // 2048 bytes that do not form a tar header make ReadEnvArchive fail.
  auto reader = NewStringReadCloser(std::string(2048, 'x'));
  EnvMap env;
  EXPECT_TRUE(ReadEnvArchive(reader.get(), &env));
}

}  // namespace
}  // namespace jix::container
