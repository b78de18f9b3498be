// Lexical operations on slash-separated paths (paths inside containers, archive entries and
// URLs' paths as well as host paths). Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The shortest lexically equal path: "" → ".", repeated slashes collapsed, "." elements
// dropped, ".." resolved against the element before it ("/.." is "/", a relative path keeps
// leading ".."), no trailing slash except for "/" itself.
std::string CleanPath(std::string_view path);
// `a` and `b` joined with "/" and cleaned; an empty part is left out, "" when both are empty.
std::string JoinPath(std::string_view a, std::string_view b);
// Everything before the last element, cleaned ("." for a bare name, "/" for a top-level entry).
std::string DirName(std::string_view path);
// The last element of the cleaned path ("/" for the root, "." for an empty path).
std::string BaseName(std::string_view path);

}  // namespace base
