// Small path and error helpers shared by the collector's files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path.h"

namespace jix::filecollector {

// The collector's callers name the lexical path operations through this namespace.
using base::CleanPath;
using base::JoinPath;
// Splits at every "/" (so "a/b" → {"a", "b"}, "" → {""}).
std::vector<std::string> SplitPath(std::string_view path);

// The errno text as Go prints it ("no such file or directory").
std::string ErrnoText(int err);
// "<op> <path>: <errno text>", the shape of a failed file operation.
base::Error PathError(std::string_view op, std::string_view path, int err);

// Reads a whole file. The error is a PathError; its kind is kNotFound when the file (or a
// parent directory) does not exist.
base::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace jix::filecollector
