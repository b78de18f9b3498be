// Small file-system helpers with errors worded like "open PATH: no such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base::fs {

// An error for a failed system call on a path: "<op> <path>: <reason>"; kind kNotFound for
// ENOENT.
Error PathError(std::string_view op, const std::string& path, int err);
// Reads a whole regular file (a directory is an error "read PATH: is a directory").
Result<std::string> ReadFile(const std::string& path);
// Writes a whole file, creating or truncating it with the given permissions.
Error WriteFile(const std::string& path, std::string_view content, int mode = 0644);

}  // namespace base::fs
