/*
 * Checks how ptyWriter passes terminal output to a common::Writer. Before AutoStop is set, every
 * chunk is copied as is and reported as not ending. After it is set, the chunk holding the 0x04
 * mark ends the copy and gets a newline added when the copied text stopped mid-line. Errors from
 * the wrapped writer come back from Write.
 */
#include "jix/container/pty_writer.h"

#include <gtest/gtest.h>

#include "jix/container/host_test_util.h"

namespace jix::container {
namespace {

// One table row: want is the whole text the wrapped writer must hold once every chunk of before
// and after has been written.
struct PtyCase {
  std::string name;
  std::vector<std::string> before;  // chunks copied while the command runs
  std::vector<std::string> after;   // chunks after the command ended; the last ends the copy
  std::string want;
};

TEST(PtyWriter, EndMarkClosesAPartialLine) {
  const PtyCase cases[] = {
      {"partial line in earlier chunk", {"abc"}, {"\x04"}, "abc\n"},
      {"complete line in earlier chunk", {"abc\n"}, {"\x04"}, "abc\n"},
      {"partial line with the mark", {}, {"abc\x04"}, "abc\n"},
      {"complete line with the mark", {}, {"abc\n\x04"}, "abc\n"},
      {"complete line with the mark after a partial chunk", {"x"}, {"y\n\x04"}, "xy\n"},
      {"partial after complete chunks", {"a\n", "b"}, {"c", "\x04"}, "a\nbc\n"},
      {"nothing at all", {}, {"\x04"}, ""},
      {"mark inside output while running is output", {"a\x04"}, {"\n\x04"}, "a\x04\n"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<testing::StringOutput>();
    ptyWriter w(out);
    for (const auto& chunk : c.before) {
      auto r = w.Write(chunk);
      ASSERT_TRUE(r) << c.name;
      EXPECT_FALSE(r->end) << c.name;
      EXPECT_EQ(r->written, chunk.size());
    }
    // From here on 0x04 is read as the end mark; in the last case the same byte written before
    // this point stays in the output.
    w.AutoStop.store(true);
    for (size_t i = 0; i < c.after.size(); ++i) {
      auto r = w.Write(c.after[i]);
      ASSERT_TRUE(r) << c.name;
      // Only the final chunk, the one with the mark, may report end: with after = {"c", "\x04"},
      // chunk 0 gives false and chunk 1 gives true.
      EXPECT_EQ(r->end, i + 1 == c.after.size()) << c.name << " chunk " << i;
    }
    EXPECT_EQ(out->Contents(), c.want) << c.name;
  }
}

// A writer whose every Write fails, so the test can see the error pass through ptyWriter
// unchanged.
class BrokenWriter : public common::Writer {
 public:
  base::Result<size_t> Write(std::string_view) override {
    return base::Fail(base::Error::New("log closed"));
  }
};

TEST(PtyWriter, WriteFailureIsReturned) {
  ptyWriter w(std::make_shared<BrokenWriter>());
  // The wrapped writer's message is returned both before AutoStop and on the write that carries
  // the end mark.
  EXPECT_EQ(w.Write("abc").error().message(), "log closed");
  w.AutoStop.store(true);
  EXPECT_EQ(w.Write("abc\x04").error().message(), "log closed");
}

}  // namespace
}  // namespace jix::container
