#include "base/format.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, GoEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"héllo ☃", "\"héllo ☃\""},
      {std::string("\xff", 1), R"("\xff")"},
      {"\u00ad", R"("\u00ad")"},
  };
  for (auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Duration, FormatsLikeGo) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0s, "0s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1500ms, "1.5s"},
      {300ms, "300ms"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {999ns, "999ns"},
      {-2s, "-2s"},
      {3h + 2min + 1s + 5ms, "3h2m1.005s"},
      {24h, "24h0m0s"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, ParsesLikeGo) {
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"3h", 3h},        {"1m30s", 90s},   {"300ms", 300ms}, {"0", 0s},
      {"-1.5h", -90min}, {"1.5s", 1500ms}, {"2us", 2us},     {"2µs", 2us},
      {"+5s", 5s},       {".5s", 500ms},   {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
  };
  for (auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad {
    std::string in, msg;
  } bad[] = {
      {"", R"(invalid duration "")"},
      {"1", R"(missing unit in duration "1")"},
      {"5x", R"(unknown unit "x" in duration "5x")"},
      {"abc", R"(invalid duration "abc")"},
      {"-", R"(invalid duration "-")"},
      {".s", R"(invalid duration ".s")"},
  };
  for (auto& b : bad) {
    auto r = ParseDuration(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().message(), b.msg);
  }
}

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("open config file %q: %v", "/x y", Error::New("boom")),
            R"(open config file "/x y": boom)");
  EXPECT_EQ(Sprintf("accepts at most %d arg(s), received %d", 0, 1),
            "accepts at most 0 arg(s), received 1");
  EXPECT_EQ(Sprintf("%v and %s", 5s, std::chrono::milliseconds(1500)), "5s and 1.5s");
  EXPECT_EQ(Sprintf("[%-*s]", 6, "ab"), "[ab    ]");
  EXPECT_EQ(Sprintf("[%5d|%-5d|%05d]", 42, 42, -42), "[   42|42   |-0042]");
  EXPECT_EQ(Sprintf("%x %X %o", 255, 255, 8), "ff FF 10");
  EXPECT_EQ(Sprintf("%v %t", true, false), "true false");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA int=1)");
  EXPECT_EQ(Sprintf("%d", "s"), "%!d(string=s)");
  EXPECT_EQ(Sprintf("%.2f|%v|%v|%v", 3.14159, 0.5, 1e21, 1234567.0), "3.14|0.5|1e+21|1.234567e+06");
  EXPECT_EQ(Sprintf("%v|%v|%v", 123456.0, 0.0001, 0.00001), "123456|0.0001|1e-05");
  EXPECT_EQ(Sprintf("%T %T", 1, "s"), "int string");
  // Type names are ours, not another language's.
  EXPECT_EQ(Sprintf("%T %T %T", std::chrono::seconds(3), Error::New("e"), std::vector<int>{1}),
            "duration error list");
}

TEST(Errorf, WrapsTheCause) {
  Error sentinel = Error::New("not found", ErrorKind::kNotFound);
  Error e = Errorf("read env file %q: %w", ".env", sentinel);
  EXPECT_EQ(e.message(), R"(read env file ".env": not found)");
  EXPECT_TRUE(Is(e, sentinel));
  EXPECT_TRUE(IsKind(e, ErrorKind::kNotFound));
  EXPECT_EQ(e.kind(), ErrorKind::kGeneric);
  Error outer = Errorf("invalid configuration: %w", e);
  EXPECT_TRUE(Is(outer, sentinel));
  EXPECT_FALSE(Is(outer, Error::New("not found")));  // same text, different error
  // %v formats but does not wrap.
  EXPECT_FALSE(Is(Errorf("x: %v", sentinel), sentinel));
}

}  // namespace
}  // namespace base
