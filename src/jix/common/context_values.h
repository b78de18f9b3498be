// Values carried by the execution context: the logger of the current job, step or process,
// the job's log hook, the dry-run flag and the job-error slot. Each is stored under a private
// key and inherited by derived contexts.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace jix::common {

// A context whose logger is `logger`.
base::Context WithLogger(const base::Context& ctx, base::log::Entry logger);
// The context's logger; the process-wide logger when none was stored.
base::log::Entry Logger(const base::Context& ctx);

// The hook that receives every log entry of a job.
using LoggerHookPtr = std::shared_ptr<base::log::Hook>;
base::Context WithLoggerHook(const base::Context& ctx, LoggerHookPtr hook);
// The stored hook, or nullptr.
LoggerHookPtr LoggerHook(const base::Context& ctx);

// In dry-run mode the executors that would change the Docker host or the file system succeed
// without doing anything; their owners consult this flag.
base::Context WithDryrun(const base::Context& ctx, bool dryrun);
// False when not set.
bool Dryrun(const base::Context& ctx);

// A context holding a fresh, empty job-error slot (one per job run).
base::Context WithJobErrorContainer(const base::Context& ctx);
// Records `err` as the job's error when the context holds a slot (a later call replaces an
// earlier one); does nothing otherwise.
void SetJobError(const base::Context& ctx, const base::Error& err);
// The recorded job error; success when none was recorded or there is no slot.
base::Error JobError(const base::Context& ctx);

}  // namespace jix::common
