// The logger of a job run and the loggers derived from it for steps and composite actions.
//
// Everything a job says goes through its job logger: a logger of its own (or the one the
// context's JobLoggerFactory supplies) whose first hook hides the job's secrets and add-mask
// values, followed by the job's log hook (the forge reporter), and whose formatter prints the
// console form (job_log_formatter.h) or JSON. The context's logger becomes an entry of it with
// the job's fields; derived loggers add fields to a copy.
//
// Thread safety: the functions only derive new contexts and entries. The colour choice is
// locked process-wide; the loggers themselves are safe to use from any thread.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "jix/runner/mask_list.h"

namespace jix::runner {

struct Config;

// Supplies the base logger of every job logger made under a context that holds it (the daemon
// uses one that writes nowhere, so that only the job's hook sees the entries). Each call must
// return a new logger without hooks: the job logger adds its masking hook, which has to run
// before any other hook, and the job's log hook.
class JobLoggerFactory {
 public:
  virtual ~JobLoggerFactory() = default;
  virtual std::shared_ptr<base::log::Logger> WithJobLogger() = 0;
};
using JobLoggerFactoryPtr = std::shared_ptr<JobLoggerFactory>;

base::Context WithJobLoggerFactory(const base::Context& ctx, JobLoggerFactoryPtr factory);
// The context's factory, or nullptr.
JobLoggerFactoryPtr GetJobLoggerFactory(const base::Context& ctx);

// A context holding `masks` and whose logger is a new job logger with the fields `job`,
// `jobID`, `dryrun` and `matrix`. Its level is the configuration's JobLoggerLevel, or trace.
// Secrets are masked unless the configuration's InsecureSecrets is set.
base::Context WithJobLogger(const base::Context& ctx, const std::string& jobID,
                            const std::string& jobName, const Config& config, MaskListPtr masks,
                            const std::map<std::string, nlohmann::json>& matrix);

// A context for a composite action: the same logger and fields, with the action's own mask
// list, so that its entries are masked with that list.
base::Context WithCompositeLogger(const base::Context& ctx, MaskListPtr masks);

// A context whose logger's `stepID` list has `stepID` appended (a step of a composite action).
base::Context WithCompositeStepLogger(const base::Context& ctx, const std::string& stepID);

// A context whose logger has the fields of one stage of one job step: `stepNumber`, `step`
// (display name), `stepID` = [stepID] and `stage`.
base::Context withStepLogger(const base::Context& ctx, int stepNumber, const std::string& stepID,
                             const std::string& stepName, const std::string& stageName);

// The context's mask list, or a new empty one.
MaskListPtr Masks(const base::Context& ctx);

}  // namespace jix::runner
