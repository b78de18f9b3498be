#include "jix/container/options_policy.h"

#include <algorithm>
#include <array>

#include "base/format.h"

namespace jix::container {
namespace {

// How a dropped setting is named in the job log.
void Dropped(const OptionWarning& warn, const std::string& what) {
  if (warn) {
    warn(base::Sprintf(
        "container options: %s is ignored: the runner does not allow privileged containers", what));
  }
}

template <typename T>
void DropList(std::vector<T>* list, const char* flag, const OptionWarning& warn) {
  if (list->empty()) return;
  list->clear();
  Dropped(warn, flag);
}

void DropText(std::string* value, const char* flag, const OptionWarning& warn) {
  if (value->empty()) return;
  value->clear();
  Dropped(warn, flag);
}

// A namespace mode that shares the host's namespace or another container's.
void DropSharedNamespace(std::string* mode, const char* flag, bool container_too,
                         const OptionWarning& warn) {
  bool shared = *mode == "host" || (container_too && mode->starts_with("container:"));
  if (!shared) return;
  Dropped(warn, std::string(flag) + " " + *mode);
  mode->clear();
}

// The texts that the engine reads as a true boolean.
bool IsTrueText(std::string_view v) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "True", "TRUE"};
  return std::find(kTrue.begin(), kTrue.end(), v) != kTrue.end();
}

}  // namespace

bool isHarmlessSecurityOpt(std::string_view opt) {
  constexpr std::string_view kNoNewPrivileges = "no-new-privileges";
  if (opt == kNoNewPrivileges) return true;
  if (!opt.starts_with(kNoNewPrivileges) || opt.size() <= kNoNewPrivileges.size()) return false;
  char sep = opt[kNoNewPrivileges.size()];
  // "no-new-privileges=false" is not harmless: it would undo the operator's own setting.
  return (sep == '=' || sep == ':') && IsTrueText(opt.substr(kNoNewPrivileges.size() + 1));
}

base::Error restrictWorkflowOptions(containerOptions* c, const OptionWarning& warn) {
  if (!c->volumesFrom.empty()) {
    return base::Error::New(
        "--volumes-from is not allowed in a workflow's options: the runner does not allow "
        "privileged containers");
  }
  if (c->privileged) {
    c->privileged = false;
    Dropped(warn, "--privileged");
  }
  DropList(&c->capAdd, "--cap-add", warn);
  DropList(&c->devices, "--device", warn);
  DropList(&c->deviceCgroupRules, "--device-cgroup-rule", warn);
  DropList(&c->gpus, "--gpus", warn);
  DropSharedNamespace(&c->pidMode, "--pid", true, warn);
  DropSharedNamespace(&c->ipcMode, "--ipc", true, warn);
  DropSharedNamespace(&c->utsMode, "--uts", false, warn);
  DropSharedNamespace(&c->userns, "--userns", false, warn);
  DropSharedNamespace(&c->cgroupnsMode, "--cgroupns", false, warn);
  std::erase_if(c->securityOpt, [&](const std::string& opt) {
    if (isHarmlessSecurityOpt(opt)) return false;
    Dropped(warn, "--security-opt " + opt);
    return true;
  });
  // A volume driver, or the options of the default one, can make a "volume" anything, a bind
  // of any host path among them, past the valid volumes, which see only the volume's name.
  // The values are not echoed: driver options may carry credentials.
  DropText(&c->volumeDriver, "--volume-driver", warn);
  std::erase_if(c->mounts, [&](const docker::Mount& m) {
    if (!m.VolumeOptions || !m.VolumeOptions->DriverConfig) return false;
    Dropped(warn, "--mount of " + m.Target + " with a volume driver or volume options");
    return true;
  });
  DropText(&c->runtime, "--runtime", warn);
  DropText(&c->cgroupParent, "--cgroup-parent", warn);
  DropText(&c->loggingDriver, "--log-driver", warn);
  DropList(&c->logOpts, "--log-opt", warn);
  return {};
}

}  // namespace jix::container
