#include "app/run/idle_cleanup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "base/fs.h"

namespace tarvo::run {

namespace {

constexpr size_t kHostScratchDirLength = 16;

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace

bool isTaskIDDir(std::string_view name) {
  if (name.empty()) return false;
  uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

bool isHostScratchDir(std::string_view name) {
  return name.size() == kHostScratchDirLength && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool claimIdleCleanup(std::atomic<int64_t>& last_unix_nano, int64_t now_unix_nano,
                      base::Duration interval) {
  int64_t last = last_unix_nano.load();
  for (;;) {
    if (last != 0 && now_unix_nano - last < interval.count()) return false;
    // On failure `last` holds what another caller stored; check its time again.
    if (last_unix_nano.compare_exchange_weak(last, now_unix_nano)) return true;
  }
}

void cleanupStaleDirs(const base::Context& ctx, const std::string& root,
                      const std::function<bool(std::string_view)>& accept,
                      std::chrono::system_clock::time_point cutoff, const base::log::Entry& log) {
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(root, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) {
    log.Warnf("failed to list directory %s for stale cleanup: %v", root,
              base::fs::PathError("open", root, ec.value()));
    return;
  }
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    if (ctx.Done()) return;
    if (!accept(name)) continue;
    std::string path = (std::filesystem::path(root) / name).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      log.Warnf("failed to stat %s: %v", path, base::fs::PathError("lstat", path, errno));
      continue;
    }
    // A link is skipped even when it points at a folder: neither it nor what it points at
    // belongs to the runner.
    if (!S_ISDIR(st.st_mode)) continue;
    if (ModTime(st) > cutoff) continue;
    // remove_all takes links inside the tree as links; it never follows one out of it.
    std::filesystem::remove_all(path, ec);
    if (ec) {
      log.Warnf("failed to clean stale directory %s: %v", path,
                base::fs::PathError("remove", path, ec.value()));
    } else {
      log.Infof("cleaned stale directory %s", path);
    }
  }
}

}  // namespace tarvo::run
