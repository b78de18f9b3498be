/*
 * Lexical path helpers built on CleanPath: joining, directory and last-element splitting each
 * clean their result through it, so none keep trailing slashes or "." elements.
 */
#include "base/path.h"

#include <vector>

namespace base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdot_floor = 0;  // parts before this index are leading ".." that cannot go back
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    // Empty elements from repeated or trailing slashes and "." elements are dropped, so "a//./b/"
    // yields "a/b".
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (parts.size() > dotdot_floor) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
        dotdot_floor = parts.size();
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // "." also covers inputs that clean to nothing, such as "a/..".
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash lets "/a" give "/" rather than an empty string before cleaning.
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  // The root has no element after its slash, so "/" comes back as is.
  if (slash == std::string::npos || clean == "/") return clean;
  return clean.substr(slash + 1);
}

}  // namespace base
