#include "base/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base::dotenv {
namespace {

TEST(Dotenv, ParsesTheUsualForms) {
  ::setenv("TARVO_DOTENV_TEST_HOME", "/home/t", 1);
  struct Case {
    std::string in;
    Env want;
  } cases[] = {
      {"", {}},
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"# comment\n\n  A = 1  \n", {{"A", "1"}}},
      {"export A=1", {{"A", "1"}}},
      {"A: 1", {{"A", "1"}}},
      {"A=x # trailing comment", {{"A", "x"}}},
      {"A=x#not-a-comment", {{"A", "x#not-a-comment"}}},
      {"A='single $B \\n'", {{"A", "single $B \\n"}}},
      {"A=\"dq \\\"q\\\" \\n end\"", {{"A", "dq \"q\" \n end"}}},
      {"A=\"line1\nline2\"", {{"A", "line1\nline2"}}},
      {"A=1\nB=${A}-$A\nC=\"\\$A\"", {{"A", "1"}, {"B", "1-1"}, {"C", "$A"}}},
      {"H=$TARVO_DOTENV_TEST_HOME/x", {{"H", "/home/t/x"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=\nB=", {{"A", ""}, {"B", ""}}},
      {"A=1\nA=2", {{"A", "2"}}},
  };
  for (auto& c : cases) {
    auto got = Parse(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Dotenv, RejectsMalformedLines) {
  for (std::string bad : {"=1", "A B=1", "A=\"open", "!=x"}) {
    EXPECT_FALSE(Parse(bad)) << bad;
  }
  // The error names the line, never its text (env and secret files hold secrets).
  auto err = Parse("A=1\nTOKEN s3cr3t-value\n");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "unexpected character \"s\" in variable name on line 2");
}

TEST(Dotenv, MissingFileIsNotFound) {
  auto r = ReadFile("/nonexistent/.env");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kNotFound);
}

}  // namespace
}  // namespace base::dotenv
