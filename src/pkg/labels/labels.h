// Runner labels: what a runner offers and how a job that asks for it is run.
//
// A label is written "name", "name:schema" or "name:schema:arg", split at the first two
// colons only (the argument may hold colons of its own). Schema "host" runs the job on the
// host; schema "docker" runs it in a container whose image is the argument, usually written
// with a leading "//" as in "ubuntu-latest:docker://node:20".
//
// Thread safety: plain values; concurrent reads are safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvo::labels {

inline constexpr std::string_view kSchemeHost = "host";
inline constexpr std::string_view kSchemeDocker = "docker";

// The registry namespace that holds the default runner images.
inline constexpr std::string_view kDefaultImageRegistry = "docker.zelvo.org/tarvo/runner-images";
// The image of a job whose runs-on matches no label of the runner.
inline constexpr std::string_view kDefaultJobImage =
    "docker.zelvo.org/tarvo/runner-images:ubuntu-latest";
static_assert(kDefaultJobImage.starts_with(kDefaultImageRegistry));
// The platform that stands for "run on the host".
inline constexpr std::string_view kHostPlatform = "-self-hosted";

// One parsed label.
struct Label {
  std::string Name;
  std::string Schema;
  std::string Arg;

  bool operator==(const Label&) const = default;
};

// The labels of a runner, in the order they were given.
class Labels {
 public:
  Labels() = default;
  explicit Labels(std::vector<std::shared_ptr<const Label>> items) : items_(std::move(items)) {}

  void Add(Label label) { items_.push_back(std::make_shared<const Label>(std::move(label))); }
  const std::vector<std::shared_ptr<const Label>>& items() const { return items_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // True when at least one label runs its jobs in containers.
  bool RequireDocker() const;
  // The platform for a job whose runs-on values are `runs_on`: the image of a docker label,
  // kHostPlatform for a host label, or kDefaultJobImage when no value names a label.
  std::string PickPlatform(const std::vector<std::string>& runs_on) const;
  std::vector<std::string> Names() const;
  // The labels written back as text ("linux:host", "a:docker://img").
  std::vector<std::string> ToStrings() const;

 private:
  std::vector<std::shared_ptr<const Label>> items_;
};

// Parses one label as written. An unknown schema fails with "unsupported schema: %s".
base::Result<Label> Parse(std::string_view text);

// The labels used when a runner is registered without any: the default runner images for
// ubuntu-latest, ubuntu-24.04 and ubuntu-22.04, in that order.
const std::vector<std::string>& DefaultLabels();

}  // namespace tarvo::labels
