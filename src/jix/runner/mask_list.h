// The values a job hides in its log besides its configured secrets: what steps register with
// `add-mask`. The list only grows; its version tells a masker when to rebuild what it built
// from the list.
//
// Thread safety: safe for concurrent use. Steps append from the job's thread while output
// copies format log lines on theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace jix::runner {

class MaskList {
 public:
  MaskList() = default;
  explicit MaskList(std::vector<std::string> values) : values_(std::move(values)) {
    version_ = values_.size();
  }

  void Append(std::string value) {
    std::lock_guard lock(mu_);
    values_.push_back(std::move(value));
    ++version_;
  }
  // Appends `value` unless the list holds it already.
  void AppendIfMissing(const std::string& value) {
    std::lock_guard lock(mu_);
    for (const std::string& v : values_) {
      if (v == value) return;
    }
    values_.push_back(value);
    ++version_;
  }
  // Grows by one on every append; equal versions mean equal lists.
  uint64_t Version() const {
    std::lock_guard lock(mu_);
    return version_;
  }
  // The values with the version they belong to.
  std::pair<std::vector<std::string>, uint64_t> Snapshot() const {
    std::lock_guard lock(mu_);
    return {values_, version_};
  }
  std::vector<std::string> Values() const { return Snapshot().first; }
  // A new list with the same values (a composite action starts with its parent's masks).
  std::shared_ptr<MaskList> Clone() const { return std::make_shared<MaskList>(Values()); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> values_;  // GUARDED_BY(mu_)
  uint64_t version_ = 0;             // GUARDED_BY(mu_)
};

using MaskListPtr = std::shared_ptr<MaskList>;

}  // namespace jix::runner
