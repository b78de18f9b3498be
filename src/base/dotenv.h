// A parser of dotenv files: `KEY=value` lines (also `export KEY=value` and `KEY: value`),
// '#' comments, single-quoted literal values, double-quoted values with escapes (\n \t \r \\ \"
// \$), multi-line quoted values, inline comments after unquoted values (" #"), and ${VAR} /
// $VAR expansion in unquoted and double-quoted values from keys defined earlier in the file,
// then from the process environment.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::dotenv {

using Env = std::map<std::string, std::string>;

Result<Env> Parse(std::string_view content);
// Reads and parses a file; the read error keeps its cause (kind kNotFound for a missing file).
Result<Env> ReadFile(const std::string& path);

}  // namespace base::dotenv
