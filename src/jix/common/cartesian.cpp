/*
 * Expands a map of named value lists into every combination of one value per name, and counts
 * those combinations without building them. CartesianProduct uses that count to bound both its
 * loop and its up-front reservation.
 */
#include "jix/common/cartesian.h"

#include <algorithm>
#include <cstdint>

namespace jix::common {

// Reserve no more than this up front; a huge product grows as it is built.
constexpr size_t kReserveLimit = 1 << 16;

size_t CartesianProductSize(const std::map<std::string, std::vector<nlohmann::json>>& dimensions) {
  if (dimensions.empty()) return 0;
  size_t total = 1;
  for (const auto& [name, values] : dimensions) {
    if (values.empty()) return 0;
    // Saturates instead of wrapping: when multiplying total by this list's size would exceed
    // SIZE_MAX, SIZE_MAX is returned at once.
    if (total > SIZE_MAX / values.size()) return SIZE_MAX;
    total *= values.size();
  }
  return total;
}

std::vector<std::map<std::string, nlohmann::json>> CartesianProduct(
    const std::map<std::string, std::vector<nlohmann::json>>& dimensions) {
  std::vector<std::map<std::string, nlohmann::json>> out;
  if (dimensions.empty()) return out;
  std::vector<const std::string*> names;
  std::vector<const std::vector<nlohmann::json>*> lists;
  for (const auto& [name, values] : dimensions) {
    if (values.empty()) return out;
    names.push_back(&name);
    lists.push_back(&values);
  }
  size_t total = CartesianProductSize(dimensions);
  out.reserve(std::min<size_t>(total, kReserveLimit));
  // An odometer over the lists: the last wheel turns fastest.
  std::vector<size_t> wheel(lists.size(), 0);
  for (size_t n = 0; n < total; ++n) {
    auto& combo = out.emplace_back();
    for (size_t d = 0; d < lists.size(); ++d) combo.emplace(*names[d], (*lists[d])[wheel[d]]);
    // Increments the last wheel; a wheel that reaches its list's size resets to 0 and carries into
    // the one before it. With list sizes 2 and 3 the wheels go 00, 01, 02, 10, 11, 12.
    for (size_t d = lists.size(); d-- > 0;) {
      if (++wheel[d] < lists[d]->size()) break;
      wheel[d] = 0;
    }
  }
  return out;
}

}  // namespace jix::common
