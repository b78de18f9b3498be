// The process groups of a host environment's finished steps. A step may leave processes
// running in its group on purpose (a server that a later step talks to), so nothing is
// killed when a step ends; Remove kills them all at the end of the job. Every step's leader
// stays an unreaped zombie until then: a group's id is its leader's process id, and while
// the zombie holds that id no other process can start a group under it, so the kill can
// never reach a stranger's processes.
#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "jix/container/host_environment.h"

namespace jix::container {
namespace {

// The groups among `wanted` that still have a member which has not ended (zombies do not
// count: they hold nothing and cannot be killed).
std::set<pid_t> GroupsWithLiveMembers(const std::set<pid_t>& wanted) {
  std::set<pid_t> live;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return wanted;  // cannot tell: keep them all
  while (struct dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat(std::istreambuf_iterator<char>(in), {});
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (state == 'Z' || state == 'X') continue;
    if (wanted.count(static_cast<pid_t>(pgrp))) live.insert(static_cast<pid_t>(pgrp));
  }
  ::closedir(proc);
  return live;
}

}  // namespace

void HostEnvironment::keepGroup(base::process::Process proc) {
  groups_.push_back(std::move(proc));
  if (groups_.size() < kHostGroupPruneThreshold) return;
  // Long jobs: let go of the steps that left nothing behind, so zombies do not pile up.
  std::set<pid_t> wanted;
  for (const auto& p : groups_) {
    if (p.pgid() > 0) wanted.insert(p.pgid());
  }
  std::set<pid_t> live = GroupsWithLiveMembers(wanted);
  std::erase_if(groups_, [&](const base::process::Process& p) {
    return p.pgid() <= 0 || !live.count(p.pgid());
  });
}

std::vector<base::Error> HostEnvironment::killGroups(const base::log::Entry& log) {
  std::vector<base::Error> failures;
  for (auto& p : groups_) {
    if (base::Error err = p.KillGroup(SIGKILL)) {
      log.Warnf("failed to kill the processes a step left running: %v", err);
      failures.push_back(err);
    }
  }
  groups_.clear();  // reaps the leaders
  return failures;
}

}  // namespace jix::container
