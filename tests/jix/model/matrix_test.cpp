/*
 * Checks how a job's strategy is read: fail-fast and max-parallel parsing with their defaults and
 * logged errors, normalisation of the matrix mapping, and GetMatrixes expanding it into
 * combinations. MatrixJob builds a job from a matrix written in flow YAML. The two Texts overloads
 * turn produced combinations and expected JSON into sorted dumped strings, so results are compared
 * as sets regardless of order. LogCapture collects the log lines written while it is in scope.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "jix/model/model_test_util.h"
#include "jix/model/workflow.h"

namespace jix::model {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::JobFrom;
using testing::LogCapture;
using ::testing::Not;

// A job whose strategy.matrix is `matrix` (flow YAML).
Job MatrixJob(std::string_view matrix) {
  return JobFrom("strategy:\n  matrix: " + std::string(matrix));
}

// The combinations as sorted JSON texts, for comparing sets.
std::vector<std::string> Texts(const std::vector<MatrixCombination>& combos) {
  std::vector<std::string> out;
  for (const auto& c : combos) out.push_back(json(c).dump());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Texts(std::string_view json_list) {
  std::vector<std::string> out;
  for (const json& c : json::parse(json_list)) out.push_back(c.dump());
  std::sort(out.begin(), out.end());
  return out;
}

// Empty means true. Forms such as t, 1, TRUE and F parse, while anything else, like yes or an
// unexpanded expression, reads as false and logs a parse error quoting the text.
TEST(StrategyTest, FailFast) {
  struct Case {
    std::string text;
    bool value;
    bool logged;
  };
  const Case cases[] = {
      {"", true, false},   {"true", true, false}, {"True", true, false},     {"TRUE", true, false},
      {"t", true, false},  {"1", true, false},    {"false", false, false},   {"F", false, false},
      {"0", false, false}, {"yes", false, true},  {"${{ x }}", false, true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Strategy s;
    s.FailFastString = c.text;
    EXPECT_EQ(s.GetFailFast(), c.value) << c.text;
    if (c.logged) {
      EXPECT_THAT(log.Text(), HasSubstr("level=error msg=\"Failed to parse 'fail-fast' option: "
                                        "parsing \\\"" +
                                        c.text + "\\\": invalid syntax\""));
    } else {
      EXPECT_EQ(log.Text(), "") << c.text;
    }
  }
}

// Empty defaults to 4, and a signed integer is taken as written, even a negative one. A decimal,
// other text, or a value beyond the 64-bit range yields 0 and logs an error naming the cause.
TEST(StrategyTest, MaxParallel) {
  struct Case {
    std::string text;
    int64_t value;
    std::string logged;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"1", 1, ""},
      {"+7", 7, ""},
      {"-2", -2, ""},
      {"x", 0, "parsing \\\"x\\\": invalid syntax"},
      {"1.5", 0, "invalid syntax"},
      {"99999999999999999999", 0, "value out of range"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Strategy s;
    s.MaxParallelString = c.text;
    EXPECT_EQ(s.GetMaxParallel(), c.value) << c.text;
    if (c.logged.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_THAT(log.Text(),
                  HasSubstr("level=error msg=\"Failed to parse 'max-parallel' option: "));
      EXPECT_THAT(log.Text(), HasSubstr(c.logged));
    }
  }
}

// Each scalar value is wrapped in a one-item list and lists are kept, so every key maps to a list,
// and integers stay integers rather than turning into floats. A missing strategy or matrix, an
// expression, or a list matrix gives no matrix.
TEST(MatrixTest, Normalisation) {
  auto m = MatrixJob("{os: [a, b], v: 1, f: 1.5, s: x, b: true, n: null, l: []}").Matrix();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(json(*m), json::parse(R"({"os":["a","b"],"v":[1],"f":[1.5],"s":["x"],"b":[true],
                                      "n":[null],"l":[]})"));
  EXPECT_TRUE((*m)["v"][0].is_number_integer());

  EXPECT_FALSE(JobFrom("runs-on: x").Matrix().has_value());
  EXPECT_FALSE(JobFrom("strategy: {fail-fast: false}").Matrix().has_value());
  EXPECT_FALSE(MatrixJob("${{ fromJSON(needs.a.outputs.m) }}").Matrix().has_value());
  EXPECT_FALSE(MatrixJob("[a, b]").Matrix().has_value());
}

// A mapping value, under a plain key or under include, makes Matrix fail with a logged validation
// error. GetMatrixes still succeeds with a single empty combination.
TEST(MatrixTest, MappingValueDisablesTheMatrix) {
  for (std::string_view matrix : {"{os: [a], cfg: {x: 1}}", "{os: [a], include: {os: b}}"}) {
    LogCapture log;
    Job job = MatrixJob(matrix);
    EXPECT_FALSE(job.Matrix().has_value()) << matrix;
    EXPECT_THAT(log.Text(), HasSubstr("level=error msg=\"matrix validation error: matrix key "));
    EXPECT_THAT(log.Text(), HasSubstr("has invalid nested object value - expected scalar or "
                                      "array, got map"));
    auto combos = job.GetMatrixes();
    ASSERT_TRUE(combos.has_value());
    EXPECT_EQ(Texts(*combos), Texts("[{}]")) << matrix;  // runs once, without matrix values
  }
}

// An exclude drops every combination equal to it on its own keys, so {os: a} removes both a rows
// and an empty exclude removes all of them. An include merges into the combinations that agree
// with it on matrix keys. One with no matrix key, or no match, is added as its own combination.
// Nested include lists are flattened and nulls skipped. When nothing is left, one empty
// combination remains.
TEST(MatrixTest, GetMatrixes) {
  struct Case {
    std::string matrix;
    std::string want;  // JSON list of combinations, compared as a set
  };
  const Case cases[] = {
      {"{os: [a, b], v: [1, 2]}",
       R"([{"os":"a","v":1},{"os":"a","v":2},{"os":"b","v":1},{"os":"b","v":2}])"},
      {"{os: [a, b], v: [1, 2], exclude: [{os: a, v: 1}]}",
       R"([{"os":"a","v":2},{"os":"b","v":1},{"os":"b","v":2}])"},
      {"{os: [a, b], v: [1, 2], exclude: [{os: a}]}", R"([{"os":"b","v":1},{"os":"b","v":2}])"},
      {"{os: [a, b], v: [1, 2], include: [{os: b, extra: x}]}",
       R"([{"os":"a","v":1},{"os":"a","v":2},{"os":"b","v":1,"extra":"x"},
           {"os":"b","v":2,"extra":"x"}])"},
      {"{os: [a, b], v: [1, 2], include: [{other: 1}]}",
       R"([{"os":"a","v":1},{"os":"a","v":2},{"os":"b","v":1},{"os":"b","v":2},{"other":1}])"},
      // A matching include that fits no combination becomes one of its own.
      {"{os: [a], include: [{os: z, v: 9}]}", R"([{"os":"a"},{"os":"z","v":9}])"},
      // An include may overwrite what an earlier include added.
      {"{os: [a, b], include: [{os: a, x: 1}, {os: a, x: 2}]}", R"([{"os":"a","x":2},{"os":"b"}])"},
      {"{include: [{os: a, v: 1}, {os: b}]}", R"([{"os":"a","v":1},{"os":"b"}])"},
      {"{include: [null, {os: c}]}", R"([{"os":"c"}])"},
      {"{include: [[{os: a}, {os: b}], {os: c}]}", R"([{"os":"a"},{"os":"b"},{"os":"c"}])"},
      {"{os: [], v: [1]}", "[{}]"},
      {"{os: [], include: [{extra: 1}, {os: a}]}", R"([{"extra":1},{"os":"a"}])"},
      {"{}", "[{}]"},
      {"{os: [a], exclude: [{os: a}]}", "[{}]"},
      {"{os: [a], exclude: []}", R"([{"os":"a"}])"},
      {"{os: [a, b], exclude: [{}]}", "[{}]"},
      {"{os: a}", R"([{"os":"a"}])"},
      {"{os: [a, b], exclude: null}", R"([{"os":"a"},{"os":"b"}])"},
      // Deep equality compares kinds: 1, 1.0 and "1" are three different values.
      {"{v: [1, 1.0, '1', true], exclude: [{v: 1}]}", R"([{"v":1.0},{"v":"1"},{"v":true}])"},
      {"{v: [1, 1.0, '1'], exclude: [{v: 1.0}]}", R"([{"v":1},{"v":"1"}])"},
      {"{v: [1, '1'], include: [{v: '1', tag: s}]}", R"([{"v":1},{"v":"1","tag":"s"}])"},
      {"{cfg: [[1, 2], [1, 3]], exclude: [{cfg: [1, 2]}]}", R"([{"cfg":[1,3]}])"},
      {"{cfg: [{a: 1}, {a: 2}], exclude: [{cfg: {a: 1}}]}", R"([{"cfg":{"a":2}}])"},
      {"{cfg: [{a: 1}, {a: 1, b: 2}], exclude: [{cfg: {a: 1}}]}", R"([{"cfg":{"a":1,"b":2}}])"},
      {"{v: [null, 0, ''], exclude: [{v: null}]}", R"([{"v":0},{"v":""}])"},
      {"{v: [1, 2], include: [{v: 2, x: y}], exclude: [{v: 1}]}", R"([{"v":2,"x":"y"}])"},
  };
  for (const Case& c : cases) {
    Job job = MatrixJob(c.matrix);
    auto combos = job.GetMatrixes();
    // On failure the error message is printed beside the case.
    ASSERT_TRUE(combos.has_value()) << c.matrix << ": " << combos.error().message();
    EXPECT_EQ(Texts(*combos), Texts(c.want)) << c.matrix;
  }
}

// With v in [1, 2], entries 0 and 1 are the product. {z: 1} and {a: 2} sit at 2 and 3 in document
// order, and {v: 3}, though listed between them, lands at 4.
TEST(MatrixTest, IncludesComeAfterTheProductInDocumentOrder) {
  auto combos = MatrixJob("{v: [1, 2], include: [{z: 1}, {v: 3}, {a: 2}]}").GetMatrixes();
  ASSERT_TRUE(combos.has_value());
  ASSERT_EQ(combos->size(), 5u);
  // Extra includes first, then the matching ones that fit no combination.
  EXPECT_EQ(json((*combos)[2]).dump(), R"({"z":1})");
  EXPECT_EQ(json((*combos)[3]).dump(), R"({"a":2})");
  EXPECT_EQ(json((*combos)[4]).dump(), R"({"v":3})");
}

// Exclude keys must name matrix keys, and include does not count as one. Include and exclude
// entries must be mappings, and the error quotes the bad entry. Five keys of ten values give 10^5
// = 100000 combinations, above the 65536 limit, so the product is refused.
TEST(MatrixTest, Errors) {
  struct Case {
    std::string matrix;
    std::string error;
  };
  const Case cases[] = {
      {"{os: [a], exclude: [{nope: 1}]}",
       "the workflow is not valid. Matrix exclude key \"nope\" does not match any key within the "
       "matrix"},
      {"{os: [a], include: [{os: b}], exclude: [{include: 1}]}",
       "the workflow is not valid. Matrix exclude key \"include\" does not match any key within "
       "the matrix"},
      {"{os: [a], include: [1]}",
       "the workflow is not valid. Matrix include entry '1' is not a mapping"},
      {"{os: [a], exclude: [x]}",
       "the workflow is not valid. Matrix exclude entry 'x' is not a mapping"},
      {"{a: [1,2,3,4,5,6,7,8,9,10], b: [1,2,3,4,5,6,7,8,9,10], c: [1,2,3,4,5,6,7,8,9,10],"
       " d: [1,2,3,4,5,6,7,8,9,10], e: [1,2,3,4,5,6,7,8,9,10]}",
       "the workflow is not valid. Matrix has 100000 combinations, more than the 65536 allowed"},
  };
  for (const Case& c : cases) {
    auto combos = MatrixJob(c.matrix).GetMatrixes();
    ASSERT_FALSE(combos.has_value()) << c.matrix;
    EXPECT_EQ(combos.error().message(), c.error);
  }
}

// Without a strategy, GetMatrixes logs and returns one empty combination. It also fills FailFast
// and MaxParallel from their strings, defaulting to true and 4. An unparsable max-parallel becomes
// 0 even when there is no matrix.
TEST(MatrixTest, ComputesStrategyValues) {
  Job none = JobFrom("runs-on: x");
  {
    LogCapture log;
    auto combos = none.GetMatrixes();
    ASSERT_TRUE(combos.has_value());
    EXPECT_EQ(Texts(*combos), Texts("[{}]"));
    EXPECT_THAT(log.Text(), HasSubstr("msg=\"Empty Strategy, matrixes=[map[]]\""));
  }

  Job job = JobFrom("strategy:\n  fail-fast: false\n  max-parallel: 2\n  matrix: {v: [1]}");
  ASSERT_TRUE(job.GetMatrixes().has_value());
  EXPECT_FALSE(job.Strategy->FailFast);
  EXPECT_EQ(job.Strategy->MaxParallel, 2);

  Job defaults = JobFrom("strategy:\n  matrix: {v: [1]}");
  ASSERT_TRUE(defaults.GetMatrixes().has_value());
  EXPECT_TRUE(defaults.Strategy->FailFast);
  EXPECT_EQ(defaults.Strategy->MaxParallel, 4);

  Job no_matrix = JobFrom("strategy:\n  max-parallel: x");
  LogCapture log;
  auto combos = no_matrix.GetMatrixes();
  ASSERT_TRUE(combos.has_value());
  EXPECT_EQ(Texts(*combos), Texts("[{}]"));
  EXPECT_EQ(no_matrix.Strategy->MaxParallel, 0);
  EXPECT_THAT(log.Text(), HasSubstr("Failed to parse 'max-parallel' option"));
}

// Excludes, merged includes and added includes are each logged with entries printed as
// map[key:value], and none of them is logged as an error.
TEST(MatrixTest, LogsExcludesAndIncludes) {
  LogCapture log;
  auto combos =
      MatrixJob("{os: [a, b], exclude: [{os: a}], include: [{os: b, x: 1}, {y: 2}]}").GetMatrixes();
  ASSERT_TRUE(combos.has_value());
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("Skipping matrix 'map[os:a]' due to exclude 'map[os:a]'"));
  EXPECT_THAT(text, HasSubstr("Adding include values 'map[os:b x:1]' to existing entry"));
  EXPECT_THAT(text, HasSubstr("Adding include 'map[y:2]'"));
  EXPECT_THAT(text, Not(HasSubstr("level=error")));
}

// The matrix is read after YAML anchors and merge keys resolve, so the merged v and the aliased os
// list act like keys written in place.
TEST(MatrixTest, MergeKeysAndAnchorsInTheMatrix) {
  Workflow w = testing::MustRead(R"(
x-oses: &oses [a, b]
jobs:
  j:
    strategy:
      matrix:
        <<: {v: [1]}
        os: *oses
)");
  auto combos = w.Jobs.at("j").GetMatrixes();
  ASSERT_TRUE(combos.has_value());
  EXPECT_EQ(Texts(*combos), Texts(R"([{"os":"a","v":1},{"os":"b","v":1}])"));
}

}  // namespace
}  // namespace jix::model
