/*
 * Splits label text into name, schema and argument, and answers questions about a runner's label
 * list: whether any label needs docker, which platform a job's runs-on picks, and the labels as
 * text. PickPlatform maps each label name to its platform, so a later label with the same name
 * replaces an earlier one. It then returns the entry for the first runs-on value that names a
 * label.
 */
#include "pkg/labels/labels.h"

#include <map>

#include "base/format.h"

namespace tarvo::labels {

base::Result<Label> Parse(std::string_view text) {
  Label label;
  size_t first = text.find(':');
  // Text with no colon is a host label: "linux" gives Name "linux", Schema "host" and an empty
  // Arg.
  if (first == std::string_view::npos) {
    label.Name = std::string(text);
    label.Schema = std::string(kSchemeHost);
    return label;
  }
  label.Name = std::string(text.substr(0, first));
  std::string_view rest = text.substr(first + 1);
  size_t second = rest.find(':');
  // With no second colon, substr up to npos takes all the rest as the schema: "a:docker" gives
  // Schema "docker" and an empty Arg.
  label.Schema = std::string(rest.substr(0, second));
  if (second != std::string_view::npos) label.Arg = std::string(rest.substr(second + 1));
  if (label.Schema != kSchemeHost && label.Schema != kSchemeDocker) {
    return base::Fail(base::Errorf("unsupported schema: %s", label.Schema));
  }
  return label;
}

bool Labels::RequireDocker() const {
  for (const auto& l : items_) {
    if (l->Schema == kSchemeDocker) return true;
  }
  return false;
}

std::string Labels::PickPlatform(const std::vector<std::string>& runs_on) const {
  std::map<std::string, std::string, std::less<>> platforms;
  for (const auto& l : items_) {
    if (l->Schema == kSchemeHost) {
      platforms[l->Name] = std::string(kHostPlatform);
    } else if (l->Schema == kSchemeDocker) {
      std::string_view image = l->Arg;
      // "//node:20" becomes "node:20"; an image written without the slashes is kept as it is.
      if (image.starts_with("//")) image.remove_prefix(2);
      platforms[l->Name] = std::string(image);
    }
  }
  // The order of runs_on decides the match, not the order of the labels.
  for (const auto& value : runs_on) {
    if (auto it = platforms.find(value); it != platforms.end()) return it->second;
  }
  return std::string(kDefaultJobImage);
}

std::vector<std::string> Labels::Names() const {
  std::vector<std::string> names;
  names.reserve(items_.size());
  for (const auto& l : items_) names.push_back(l->Name);
  return names;
}

std::vector<std::string> Labels::ToStrings() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& l : items_) {
    std::string s = l->Name;
    if (!l->Schema.empty()) s += ":" + l->Schema;
    if (!l->Arg.empty()) s += ":" + l->Arg;
    out.push_back(std::move(s));
  }
  return out;
}

const std::vector<std::string>& DefaultLabels() {
  // Built once, on the first call; C++ makes this static initialization safe when threads call at
  // the same time.
  static const std::vector<std::string> defaults = [] {
    std::vector<std::string> v;
    for (std::string_view tag : {"ubuntu-latest", "ubuntu-24.04", "ubuntu-22.04"}) {
      v.push_back(std::string(tag) + ":docker://" + std::string(kDefaultImageRegistry) + ":" +
                  std::string(tag));
    }
    return v;
  }();
  return defaults;
}

}  // namespace tarvo::labels
