#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "jix/common/git/git.h"
#include "jix/common/git/git_command.h"

namespace jix::common::git {
namespace {

// Locks are created on first use and never removed: a cache directory's lock must outlive any
// holder, and the set of cache directories of one runner is small.
struct CloneLocks {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<std::timed_mutex>> by_dir;
};

CloneLocks& Locks() {
  static auto* locks = new CloneLocks();
  return *locks;
}

std::string LockKey(const std::string& dir) {
  std::string key = std::filesystem::path(dir).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

base::Result<CloneLock> AcquireCloneLock(const base::Context& ctx, const std::string& dir) {
  std::timed_mutex* mu;
  {
    auto& locks = Locks();
    std::lock_guard guard(locks.mu);
    auto& slot = locks.by_dir[LockKey(dir)];
    if (!slot) slot = std::make_unique<std::timed_mutex>();
    mu = slot.get();
  }
  return internal::LockContext(ctx, *mu);
}

}  // namespace jix::common::git
