// Helpers shared by the YAML decoders and the JSON conversion; not part of the public API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/yaml.h"

namespace base::yaml::internal {

// The node a decoder works on: documents looked through, aliases resolved; nullptr for null.
const Node* Unwrap(const Node& node);
// "line 3: " for parsed nodes, "" for nodes built in code.
std::string LinePrefix(const Node& n);
// How a node's value is named in messages: "a list", "the text \"x\"", "the integer 5", ...
std::string DescribeValue(const Node& n);
// "line 3: expected true or false, got the text \"abc\"".
Error CannotUnmarshal(const Node& n, std::string_view expected);
// A core-schema integer (decimal with sign, 0o octal, 0x hex) that fits int64. Sets *overflow
// when the text is an integer too large for int64.
std::optional<int64_t> ParseCoreInt(std::string_view s, bool* overflow);
// A core-schema float, including .inf and .nan.
std::optional<double> ParseCoreFloat(std::string_view s);

}  // namespace base::yaml::internal
