// Killing a command together with everything it started. A command that runs in a process
// group of its own is stopped by signalling the whole group, so grandchildren (a shell's
// pipeline, a background job, a test server) die with it instead of outliving the step.
//
// Thread safety: a Killer is immutable; TreeKill may be captured on one thread and read on
// another (the cancelling thread) at the same time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>

#include "base/error.h"
#include "base/process.h"

namespace tarvo::process {

// Sends SIGKILL to one process group.
class Killer {
 public:
  explicit Killer(pid_t pgid) : pgid_(pgid) {}

  // Kills every member of the group. A group that is already gone is not an error; a
  // non-positive id does nothing (there is no group to aim at).
  base::Error Kill() const;
  // Holds no resources; kept so that callers can treat every killer alike.
  base::Error Close() { return {}; }

  pid_t pgid() const { return pgid_; }

 private:
  pid_t pgid_;
};

// The killer of a started process's tree, filled once the process runs.
class TreeKill {
 public:
  // Remembers the group that `process` leads (its id is the group's id). Fails only for a
  // process started without a group of its own, which must then be killed alone.
  base::Error Capture(const base::process::Process& process);
  // The same for the process `pid`, which the caller knows to lead its own group.
  base::Error Capture(pid_t pid);

  // The captured killer, or nullptr before a capture.
  std::shared_ptr<const Killer> killer() const { return killer_.load(); }

 private:
  std::atomic<std::shared_ptr<const Killer>> killer_;
};

}  // namespace tarvo::process
