/*
 * Checks that CartesianProduct expands a map of named value lists into every combination holding
 * one value per name, and that CartesianProductSize predicts how many there are. A map with no
 * dimensions, or with any empty list, gives no combinations at all. Results are compared as
 * multisets, so order is only checked where the last dimension must vary fastest. The size is
 * clamped to SIZE_MAX instead of overflowing.
 */
#include "jix/common/cartesian.h"

#include <gtest/gtest.h>

#include <set>

namespace jix::common {
namespace {

using json = nlohmann::json;
using Dims = std::map<std::string, std::vector<json>>;
using Combo = std::map<std::string, json>;

TEST(CartesianProduct, Cases) {
  struct Case {
    std::string name;
    Dims in;
    std::vector<Combo> want;
  } cases[] = {
      {"no dimensions", {}, {}},
      {"an empty list", {{"a", {1}}, {"b", {}}}, {}},
      {"two by one",
       {{"a", {1, 2}}, {"b", {"x"}}},
       {{{"a", 1}, {"b", "x"}}, {{"a", 2}, {"b", "x"}}}},
      {"one dimension", {{"os", {"linux"}}}, {{{"os", "linux"}}}},
      {"object values",
       {{"a", {json{{"k", 1}}}}, {"b", {true, nullptr}}},
       {{{"a", json{{"k", 1}}}, {"b", true}}, {{"a", json{{"k", 1}}}, {"b", nullptr}}}},
  };
  for (const auto& c : cases) {
    auto got = CartesianProduct(c.in);
    // Multisets ignore the order of combinations but still count duplicates, so a repeated
    // combination would fail.
    EXPECT_EQ(std::multiset<Combo>(got.begin(), got.end()),
              std::multiset<Combo>(c.want.begin(), c.want.end()))
        << c.name;
    EXPECT_EQ(CartesianProductSize(c.in), c.want.size()) << c.name;
  }
}

TEST(CartesianProduct, EveryCombinationOnce) {
  Dims in = {{"a", {1, 2, 3}}, {"b", {"x", "y"}}, {"c", {true, false}}};
  auto got = CartesianProduct(in);
  // 3 values for a, 2 for b and 2 for c give 3 * 2 * 2 = 12 combinations.
  ASSERT_EQ(got.size(), 12u);
  std::set<Combo> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), 12u);
  // The last dimension varies fastest.
  EXPECT_EQ(got[0].at("c"), true);
  EXPECT_EQ(got[1].at("c"), false);
  // Only c changed between the first two combinations, so b and a stay fixed while the last key
  // cycles.
  EXPECT_EQ(got[0].at("b"), got[1].at("b"));
}

TEST(CartesianProduct, SizeSaturates) {
  Dims in;
  std::vector<json> many(1000, 1);
  for (int i = 0; i < 8; ++i) in["d" + std::to_string(i)] = many;
  // 1000^8 = 10^24 is more than 2^64, about 1.8 * 10^19, so the product would overflow size_t and
  // must clamp.
  EXPECT_EQ(CartesianProductSize(in), SIZE_MAX);
}

}  // namespace
}  // namespace jix::common
