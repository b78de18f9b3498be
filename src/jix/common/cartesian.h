// The Cartesian product of named lists of values, used to expand job matrices.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace jix::common {

// Every combination of one value per dimension, as a map dimension → value. The last
// dimension varies fastest. Empty when there are no dimensions or any list is empty. Callers
// must not rely on the order of the combinations, only on the set.
std::vector<std::map<std::string, nlohmann::json>> CartesianProduct(
    const std::map<std::string, std::vector<nlohmann::json>>& dimensions);

// The number of combinations CartesianProduct would produce, saturating at SIZE_MAX; lets a
// caller refuse a matrix too large to expand before it tries.
size_t CartesianProductSize(const std::map<std::string, std::vector<nlohmann::json>>& dimensions);

}  // namespace jix::common
