// What a workflow's container options may ask for. The operator's own options are trusted;
// a workflow's (a job container's or a service's `options`) come from whoever can push a
// workflow file, so on a runner that does not allow privileged containers they may not widen
// the container's privilege nor reach into the host or into other containers:
//
//   --privileged, --cap-add, --device (CDI names too), --device-cgroup-rule, --gpus,
//   --runtime, --cgroup-parent, --log-driver, --log-opt   dropped whatever their value
//   --pid, --ipc          dropped when "host" or "container:<id>" (another job's container)
//   --uts, --userns, --cgroupns                           dropped when "host"
//   --security-opt        each value dropped unless it only tightens confinement: what
//                         stays is "no-new-privileges" (alone or with a true value); every
//                         seccomp, apparmor, label and systempaths value goes, since a
//                         custom profile can be as open as "unconfined"
//   --volume-driver       dropped: it decides what every volume of -v is
//   --mount               dropped when it has volume-driver or volume-opt: a driver (even
//                         the local one, with options) can bind any host path as a "volume"
//   --volumes-from        refused: it mounts another container's volumes past the valid
//                         volumes, and silently leaving them out would break the job later
//
// Dropping a flag logs a warning that names it; the rest of the options apply as usual. The
// merge (merge_config.h) adds such a workflow's --cap-drop and remaining --security-opt values
// to the runner's own instead of replacing them, so it cannot undo the operator's either.
//
// Thread safety: the functions are reentrant.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jix/container/options_parse.h"

namespace jix::container {

// Receives one warning about a dropped flag.
using OptionWarning = std::function<void(const std::string& message)>;

// Whether a --security-opt value can only tighten the container's confinement.
bool isHarmlessSecurityOpt(std::string_view opt);

// Removes from parsed workflow options every setting listed above, warning through `warn`
// for each flag dropped. Fails, changing nothing, when --volumes-from was given. Call it only
// for a runner that does not allow privileged containers.
base::Error restrictWorkflowOptions(containerOptions* copts, const OptionWarning& warn);

}  // namespace jix::container
