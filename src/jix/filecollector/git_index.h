// The Git index (".git/index", versions 2, 3 and 4) of a working tree, read directly from the
// repository so that collecting files needs no Git process. Only what the collector needs is
// kept: each tracked path and its mode.
//
// Thread safety: a GitIndex is immutable once read and may be shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"

namespace jix::filecollector {

// The mode Git records for a submodule (a "gitlink").
inline constexpr uint32_t kGitlinkMode = 0xE000;
// The mode of a sparse-index directory entry.
inline constexpr uint32_t kSparseDirMode = 0x4000;

class GitIndex {
 public:
  struct Entry {
    std::string name;  // slash-separated, relative to the working tree's root
    uint32_t mode = 0;
  };

  // Parses the bytes of an index file. `hash_size` is 20 for SHA-1 repositories, 32 for
  // SHA-256 ones.
  static base::Result<GitIndex> Parse(std::string_view data, size_t hash_size = 20);

  // The entry named exactly `name`, or nullptr. Constant time.
  const Entry* Find(std::string_view name) const;
  // True when some tracked path lies below the directory `dir` (at any depth).
  bool HasEntriesBelow(std::string_view dir) const;
  size_t size() const { return entries_.size(); }
  uint32_t version() const { return version_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void Add(std::string name, uint32_t mode);

  uint32_t version_ = 0;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  std::unordered_set<std::string, Hash, std::equal_to<>> dirs_;  // every parent of an entry
};

// The Git directory of the working tree at exactly `worktree` (no search upwards): the
// ".git" directory, or the directory a ".git" file names with "gitdir: " (submodules and
// linked worktrees). nullopt when there is none.
std::optional<std::string> ResolveGitDir(const std::string& worktree);
// The directory holding the shared parts (config, info/) of `git_dir`: its "commondir" when
// it names one (linked worktrees), otherwise `git_dir` itself.
std::string CommonGitDir(const std::string& git_dir);

// Reads the index of the repository whose working tree is exactly `worktree`.
base::Result<GitIndex> ReadGitIndex(const std::string& worktree);

}  // namespace jix::filecollector
