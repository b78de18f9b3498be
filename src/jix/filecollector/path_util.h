// Small path and error helpers shared by the collector's files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace jix::filecollector {

// Lexical clean of a slash-separated path, as Go's path.Clean does: "" → ".", repeated
// slashes collapsed, "." elements dropped, ".." resolved against a previous element.
std::string CleanPath(std::string_view path);
// Joins the non-empty parts with "/" and cleans the result; "" when all parts are empty.
std::string JoinPath(std::string_view a, std::string_view b);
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
