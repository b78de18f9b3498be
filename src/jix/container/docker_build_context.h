// Build contexts for image builds: the context directory as a tar stream, without what its
// ".dockerignore" excludes.
//
// .dockerignore rules (the Docker client's): one pattern a line, "#" starts a comment line,
// surrounding spaces are dropped, a leading "!" re-includes, patterns are cleaned and taken
// relative to the context root (a leading "/" is dropped). "*" and "?" never match "/", "**"
// matches any number of directories, "\" escapes. A pattern that matches a directory
// excludes everything below it; the last matching pattern decides.
//
// Thread safety: a built matcher is immutable.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jix/container/container.h"

namespace jix::container::docker {

// The patterns of a .dockerignore file's content, normalised.
std::vector<std::string> ParseDockerignore(std::string_view content);

class DockerignoreMatcher {
 public:
  struct Pattern {
    std::string text;  // the cleaned pattern without "!"
    bool exclusion = false;
    std::regex re;
  };

  // Fails on a malformed pattern ("syntax error in pattern") or a lone "!".
  static base::Result<DockerignoreMatcher> New(const std::vector<std::string>& patterns);

  // Whether `file` (slash-separated, relative to the context root) is excluded, by a pattern
  // matching it or one of its parent directories.
  bool MatchesOrParentMatches(const std::string& file) const;
  // Whether any pattern re-includes ("!").
  bool Exclusions() const { return exclusions_; }
  const std::vector<Pattern>& patterns() const { return patterns_; }

 private:
  std::vector<Pattern> patterns_;
  bool exclusions_ = false;
};

// Options of ArchiveContext.
struct ContextArchiveOptions {
  std::vector<std::string> ExcludePatterns;
  // Paths relative to the root that are archived; an explicit path is archived even when the
  // patterns exclude it.
  std::vector<std::string> IncludeFiles{"."};
};

// An uncompressed tar stream of the tree at `root` (entries relative to it, owned by 0:0),
// staged in an anonymous temporary file so that contexts of any size stay out of memory.
base::Result<std::unique_ptr<ReadCloser>> ArchiveContext(const base::Context& ctx,
                                                         const std::string& root,
                                                         const ContextArchiveOptions& options);

// The build context of `context_dir` for the Dockerfile at `rel_dockerfile` (relative to the
// context): honours the context's .dockerignore, but always sends the .dockerignore and the
// Dockerfile themselves.
base::Result<std::unique_ptr<ReadCloser>> createBuildContext(const base::Context& ctx,
                                                             const std::string& context_dir,
                                                             const std::string& rel_dockerfile);

}  // namespace jix::container::docker
