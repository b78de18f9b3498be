// Git ignore-file patterns (the rules of gitignore(5)): comments, escaped and trailing
// spaces, negation with "!", directory-only patterns with a trailing "/", patterns anchored
// by a "/" at the start or in the middle, "*", "?", bracket expressions, and "**" in its
// leading, trailing and middle forms. Each pattern applies below the directory of the file
// it came from; the last matching pattern decides, and nothing below an excluded directory can
// be re-included.
//
// Thread safety: a built Matcher is immutable and may be shared between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace jix::filecollector {

// Matches `text` against the glob `pattern` as Git does for paths: "*" and "?" never match
// "/", "**" between slashes (or at either end) matches across directories, "\" escapes.
bool WildMatch(std::string_view pattern, std::string_view text);

// One line of an ignore file.
class IgnorePattern {
 public:
  enum class Result { kNoMatch, kExclude, kInclude };

  // Parses one line read from the ignore file of the directory `domain` (path elements
  // relative to the tree's root; empty for the root). Blank lines and comments give nullopt.
  static std::optional<IgnorePattern> Parse(std::string_view line,
                                            std::vector<std::string> domain = {});

  // Whether this pattern decides about `path` (elements relative to the tree's root).
  Result Match(const std::vector<std::string>& path, bool is_dir) const;

 private:
  std::vector<std::string> domain_;
  std::string glob_;
  bool negated_ = false;
  bool dir_only_ = false;
  bool anchored_ = false;  // matched against the whole relative path, not the base name
};

// A list of patterns in increasing precedence.
class Matcher {
 public:
  Matcher() = default;
  explicit Matcher(std::vector<IgnorePattern> patterns) : patterns_(std::move(patterns)) {}

  // True when `path` (elements relative to the tree's root) is excluded, directly or because
  // one of its parent directories is.
  bool Match(const std::vector<std::string>& path, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

 private:
  std::vector<IgnorePattern> patterns_;
};

// Parses the lines of one ignore file read from the directory `domain`.
std::vector<IgnorePattern> ParseIgnoreFile(std::string_view content,
                                           const std::vector<std::string>& domain);

// Reads the ignore patterns of the working tree at `root`: ".git/info/exclude", then the
// ".gitignore" of the root and of every directory below it that is not itself ignored (".git"
// is never entered). Patterns that could be read are appended to `out` even when another file
// failed; the first failure is returned. Missing files are not failures.
base::Error ReadIgnorePatterns(const std::string& root, std::vector<IgnorePattern>* out);

}  // namespace jix::filecollector
