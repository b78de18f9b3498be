/*
 * Tests NewLineWriter, which cuts written bytes into lines and offers each line to a chain of
 * handlers, and FlushWriter, which pushes out any pending partial line. Each case records what the
 * handlers have seen after every write and, where flush is set, after the flush.
 */
#include "jix/common/line_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jix::common {
namespace {

// A writer that is not a Flusher.
struct Plain : Writer {
  // Reports every byte as written and supports nothing else, giving FlushWriter a stream that
  // cannot flush.
  base::Result<size_t> Write(std::string_view b) override { return b.size(); }
};

TEST(LineWriter, CutsLinesAndFlushes) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    bool flush;
    std::vector<std::vector<std::string>> want;  // lines seen after each write (then flush)
  } cases[] = {
      {"line split across writes", {"a\nb", "c\n"}, false, {{"a\n"}, {"a\n", "bc\n"}}},
      {"flush offers a partial line", {"x"}, true, {{}, {"x"}}},
      {"flush of an empty buffer offers nothing", {"x\n"}, true, {{"x\n"}, {"x\n"}}},
      {"several lines in one write",
       {"1\n2\n\n3"},
       true,
       {{"1\n", "2\n", "\n"}, {"1\n", "2\n", "\n", "3"}}},
      {"empty write", {""}, false, {{}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    auto w = NewLineWriter([&](std::string_view line) {
      seen.emplace_back(line);
      return true;
    });
    // step indexes want: one entry per write, then one more for the flush. For example, two writes
    // with a flush need three entries.
    size_t step = 0;
    for (const auto& block : c.writes) {
      auto n = w->Write(block);
      ASSERT_TRUE(n) << c.name;
      // Write must report the whole block even when part of it stays buffered as an unfinished
      // line.
      EXPECT_EQ(*n, block.size()) << c.name;
      EXPECT_EQ(seen, c.want[step++]) << c.name;
    }
    if (c.flush) {
      FlushWriter(w);
      EXPECT_EQ(seen, c.want[step]) << c.name;
    }
  }
}

TEST(LineWriter, FalseHidesTheLineFromLaterHandlersOnly) {
  std::vector<std::string> first, second;
  auto w = NewLineWriter(
      [&](std::string_view line) {
        first.emplace_back(line);
        // Returns false only for the secret line, so the first handler records all three lines
        // while the second never sees that one.
        return line != "secret\n";
      },
      [&](std::string_view line) {
        second.emplace_back(line);
        return true;
      });
  ASSERT_TRUE(w->Write("one\nsecret\ntwo\n"));
  EXPECT_EQ(first, (std::vector<std::string>{"one\n", "secret\n", "two\n"}));
  EXPECT_EQ(second, (std::vector<std::string>{"one\n", "two\n"}));
}

TEST(LineWriter, FlushWriterIgnoresOtherStreams) {
  Plain plain;
  // Neither a writer without flush support nor a null pointer may crash. There is nothing to
  // assert beyond returning.
  FlushWriter(&plain);
  FlushWriter(nullptr);
}

}  // namespace
}  // namespace jix::common
