/*
 * Kills a process group with SIGKILL by signalling the negated group id. TreeKill publishes an
 * immutable Killer through an atomic shared_ptr, so a cancelling thread can load it while another
 * thread captures it.
 */
#include "pkg/process/killer.h"

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/format.h"

namespace tarvo::process {

base::Error Killer::Kill() const {
  if (pgid_ <= 0) return {};
  // ESRCH means no member of the group is left, which counts as success.
  if (::kill(-pgid_, SIGKILL) == 0 || errno == ESRCH) return {};
  std::string reason = std::strerror(errno);
  // This lowercases the first letter so the message reads like "kill process group 12: operation
  // not permitted".
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return base::Error::New(
      base::Sprintf("kill process group %d: %s", static_cast<int>(pgid_), reason));
}

base::Error TreeKill::Capture(const base::process::Process& process) {
  // A pgid of 0 is taken to mean the process does not lead a group.
  if (process.pgid() == 0) {
    return base::Error::New(
        base::Sprintf("process %d does not lead a process group", static_cast<int>(process.pid())));
  }
  return Capture(process.pgid());
}

base::Error TreeKill::Capture(pid_t pid) {
  if (pid <= 0) {
    return base::Error::New(
        base::Sprintf("capture process group: invalid process id %d", static_cast<int>(pid)));
  }
  killer_.store(std::make_shared<const Killer>(pid));
  return {};
}

}  // namespace tarvo::process
