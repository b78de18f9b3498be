#include "jix/model/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jix/model/decode_records.h"
#include "jix/model/model_test_util.h"
#include "jix/model/workflow.h"

namespace jix::model {
namespace {

using testing::DecodeErrors;
using ::testing::HasSubstr;
using testing::LogCapture;

base::yaml::Node Parse(std::string_view yaml) {
  auto doc = base::yaml::Parse(yaml);
  EXPECT_TRUE(doc.has_value());
  return doc->children.empty() ? base::yaml::Node{} : doc->children[0];
}

TEST(DecodeNodeTest, DecodesPlainValues) {
  std::map<std::string, std::string> env;
  EXPECT_TRUE(decodeNode(Parse("{a: 1, b: true, c: ~, d: x}"), &env));
  EXPECT_EQ(env,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "true"}, {"c", ""}, {"d", "x"}}));
  std::vector<std::string> list;
  EXPECT_TRUE(decodeNode(Parse("[1, 2.5, '3']"), &list));
  EXPECT_EQ(list, (std::vector<std::string>{"1", "2.5", "3"}));
  std::string text = "old";
  EXPECT_TRUE(decodeNode(Parse("~"), &text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(decodeNode(base::yaml::Node{}, &list));
  EXPECT_TRUE(list.empty());
}

TEST(DecodeNodeTest, FailureCallsTheHook) {
  DecodeErrors errors;
  std::map<std::string, std::string> env;
  EXPECT_FALSE(decodeNode(Parse("x: 1\nenv:\n  A: [1]\n").Find("env")->Resolve(), &env));
  ASSERT_EQ(errors.reports().size(), 1u);
  EXPECT_EQ(errors.reports()[0].target_type, "a mapping");
  EXPECT_EQ(errors.reports()[0].error, "line 3: column 6: A: expected a string, got a list");

  ContainerSpec spec;
  EXPECT_FALSE(decodeNode(Parse("[a]"), &spec));
  ASSERT_EQ(errors.reports().size(), 2u);
  EXPECT_EQ(errors.reports()[1].target_type, "a mapping");
}

TEST(DecodeNodeTest, DefaultHookLogsAndHookCanBeRemoved) {
  {
    LogCapture log;
    std::vector<std::string> list;
    EXPECT_FALSE(decodeNode(Parse("{a: b}"), &list));
    EXPECT_THAT(log.Text(),
                HasSubstr("level=error msg=\"Failed to decode node !!map at line 1, column 1 "
                          "into a list: line 1: column 1: expected a list, got a mapping\""));
  }
  LogCapture log;
  auto old = SetOnDecodeNodeError(nullptr);
  std::vector<std::string> list;
  EXPECT_FALSE(decodeNode(Parse("{a: b}"), &list));
  SetOnDecodeNodeError(old);
  EXPECT_EQ(log.Text(), "");
}

TEST(DecodeNodeTest, LongTextsAreCutInMessages) {
  DecodeErrors errors;
  std::vector<std::string> list;
  EXPECT_FALSE(decodeNode(Parse("a very long text indeed"), &list));
  ASSERT_EQ(errors.reports().size(), 1u);
  EXPECT_EQ(errors.reports()[0].error,
            "line 1: column 1: expected a list, got the text \"a very ...\"");
  EXPECT_EQ(DescribeNode(Parse("x")), "!!str \"x\" at line 1, column 1");
  EXPECT_EQ(DescribeNode(base::yaml::Node{}), "<none>");
}

TEST(DecodeNodeTest, DuplicateKeysInSmallAndLargeMappings) {
  for (int keys : {3, 100}) {
    std::string yaml;
    for (int i = 0; i < keys; ++i) yaml += "k" + std::to_string(i) + ": v\n";
    yaml += "k1: again\n";
    DecodeErrors errors;
    std::map<std::string, std::string> env;
    EXPECT_FALSE(decodeNode(Parse(yaml), &env));
    ASSERT_EQ(errors.reports().size(), 1u);
    EXPECT_EQ(errors.reports()[0].error, "line " + std::to_string(keys + 1) +
                                             ": column 1: mapping key \"k1\" already "
                                             "defined at line 2");
  }
}

}  // namespace
}  // namespace jix::model
