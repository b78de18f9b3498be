// Idle cleanup: while the runner has no task, it removes task folders that an earlier job
// left behind (a removal that stalled, a runner that was killed) once they are old enough.
// Only folders whose names the runner itself makes are touched — bound per-task working
// copies named by the task id, host scratch trees named by 16 hexadecimal digits — and only
// real folders directly below the configured parent: a symbolic link is never followed nor
// removed, whatever its name.
//
// Thread safety: the functions keep no state of their own; claimIdleCleanup may be called
// from any thread.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"

namespace tarvo::run {

// A bound per-task working copy folder: a decimal number within 64 bits, digits only.
bool isTaskIDDir(std::string_view name);
// A host job's scratch tree: exactly 16 characters of 0-9 and a-f.
bool isHostScratchDir(std::string_view name);

// Claims the cleanup due at `now_unix_nano` when none ran within `interval` before it
// (`last_unix_nano` 0 = never): true for exactly one caller per interval, which is recorded
// as the time of the last cleanup.
bool claimIdleCleanup(std::atomic<int64_t>& last_unix_nano, int64_t now_unix_nano,
                      base::Duration interval);

// Removes, with everything in them, the folders directly below `root` whose names `accept`
// and whose modification time is not after `cutoff`. Entries that are not folders (symbolic
// links among them) are left alone, and so is `root` itself when it is a symbolic link (a
// warning). Each folder is checked and removed through directory descriptors, never by path:
// a folder replaced after its check is left alone, and nothing inside is followed out of it.
// A missing root is nothing to do; other failures are warnings in `log`. Stops when `ctx`
// ends, also in the middle of a folder (the rest is taken up by a later cleanup).
void cleanupStaleDirs(const base::Context& ctx, const std::string& root,
                      const std::function<bool(std::string_view)>& accept,
                      std::chrono::system_clock::time_point cutoff,
                      const base::log::Entry& log = base::log::StdEntry());

// Removes the folder `name` of the open directory `parent` that was found stale as `checked`
// (its lstat), but only that very folder: it is opened without following a link and compared
// with what was checked, its contents are removed through its own descriptor, and the emptied
// folder is removed only if the name still refers to it. A folder replaced in between is left
// alone (an error). `path` names it in errors.
base::Error removeCheckedDir(const base::Context& ctx, int parent, const std::string& name,
                             const std::string& path, const struct stat& checked);

}  // namespace tarvo::run
