/*
 * Attaches per-job logging to contexts. A job context gets a mask list and a log entry with the
 * job name, ID, dry-run flag and matrix. The entry is built on a logger from a factory stored in
 * the context or, failing that, a new console logger. Secret masking goes on as the first hook.
 * The composite and step helpers build child entries from whatever logger the context already
 * holds, so calling them after WithJobLogger puts their step fields on the job's entry.
 */
#include "jix/runner/job_logger.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "jix/common/context_values.h"
#include "jix/model/github_context.h"
#include "jix/runner/config.h"
#include "jix/runner/job_log_fields.h"
#include "jix/runner/job_log_formatter.h"
#include "jix/runner/secret_masker.h"

namespace jix::runner {

namespace {

inline const base::ContextKey<JobLoggerFactoryPtr> kJobLoggerFactoryKey;
inline const base::ContextKey<MaskListPtr> kMasksKey;

// Masks on a context without a list returns a new empty list on each call, so masks added to it
// would be lost; storing an empty list here gives all contexts derived from this one a single
// shared list.
base::Context WithMasks(const base::Context& ctx, MaskListPtr masks) {
  if (!masks) masks = std::make_shared<MaskList>();
  return base::WithValue(ctx, kMasksKey, std::move(masks));
}

// A console logger of its own for a job: standard output, JSON or the job format.
std::shared_ptr<base::log::Logger> NewConsoleLogger(const Config& config) {
  auto logger = base::log::Logger::New();
  auto out = base::log::StdoutWriter();
  logger->SetOutput(out);
  // JSON loggers take no colour, so only job-format loggers advance the shared colour counter.
  if (config.JSONLogger) {
    logger->SetFormatter(std::make_shared<base::log::JSONFormatter>());
  } else {
    logger->SetFormatter(std::make_shared<jobLogFormatter>(nextJobLogColor(), config.LogPrefixJobID,
                                                           isColored(*out)));
  }
  return logger;
}

std::string Key(std::string_view name) { return std::string(name); }

}  // namespace

base::Context WithJobLoggerFactory(const base::Context& ctx, JobLoggerFactoryPtr factory) {
  return base::WithValue(ctx, kJobLoggerFactoryKey, std::move(factory));
}

JobLoggerFactoryPtr GetJobLoggerFactory(const base::Context& ctx) {
  const auto* f = ctx.Value(kJobLoggerFactoryKey);
  return f ? *f : nullptr;
}

// Never null: a missing or null stored list yields a new empty list, which is not kept in the
// context.
MaskListPtr Masks(const base::Context& ctx) {
  const auto* m = ctx.Value(kMasksKey);
  if (m && *m) return *m;
  return std::make_shared<MaskList>();
}

std::map<std::string, std::string> maskedValues(const Config& config) {
  // The job's token is a secret too, whether or not it is also configured as one.
  std::map<std::string, std::string> values = config.Secrets;
  // emplace leaves an existing entry with the same key in place instead of overwriting it.
  if (!config.Token.empty()) values.emplace("\x01github.token", config.Token);
  if (!config.ArtifactRuntimeToken.empty()) {
    values.emplace("\x01runtime token", config.ArtifactRuntimeToken);
  }
  if (config.PresetGitHubContext && !config.PresetGitHubContext->Token.empty()) {
    values.emplace("\x01preset github.token", config.PresetGitHubContext->Token);
  }
  return values;
}

base::Context WithJobLogger(const base::Context& ctx, const std::string& jobID,
                            const std::string& jobName, const Config& config, MaskListPtr masks,
                            const std::map<std::string, nlohmann::json>& matrix) {
  base::Context job_ctx = WithMasks(ctx, std::move(masks));

  std::shared_ptr<base::log::Logger> logger;
  // The factory is read from the incoming context, and a factory that returns null also falls back
  // to the console logger.
  if (JobLoggerFactoryPtr factory = GetJobLoggerFactory(ctx)) logger = factory->WithJobLogger();
  if (!logger) logger = NewConsoleLogger(config);

  // The masking hook goes first so that the job's hook, and every formatter after it, only
  // ever sees masked text. The job format prints no field but the job's name; other
  // formatters print every field, so they get theirs masked too.
  if (SecretMaskerPtr masker = valueMasker(config.InsecureSecrets, maskedValues(config))) {
    logger->AddHook(std::make_shared<MaskingHook>(masker));
    std::shared_ptr<base::log::Formatter> formatter = logger->formatter();
    if (formatter && !dynamic_cast<jobLogFormatter*>(formatter.get())) {
      logger->SetFormatter(std::make_shared<maskedFormatter>(std::move(formatter), masker));
    }
  }
  if (common::LoggerHookPtr hook = common::LoggerHook(ctx)) logger->AddHook(std::move(hook));
  // With no configured level, every entry down to trace reaches the hooks and the formatter.
  logger->SetLevel(config.JobLoggerLevel.value_or(base::log::Level::kTrace));

  // The matrix is copied into a JSON object, so an empty matrix logs as {} rather than null.
  nlohmann::json matrix_json = nlohmann::json::object();
  for (const auto& [key, value] : matrix) matrix_json[key] = value;
  // The entry is bound to job_ctx, the context that holds this job's mask list.
  base::log::Entry entry = base::log::Entry(logger)
                               .WithField(Key(kFieldJob), jobName)
                               .WithField(Key(kFieldJobID), jobID)
                               .WithField(Key(kFieldDryrun), common::Dryrun(ctx))
                               .WithField(Key(kFieldMatrix), matrix_json)
                               .WithContext(job_ctx);
  return common::WithLogger(job_ctx, std::move(entry));
}

// A composite action gets its own mask list but keeps the parent's logger and fields; only the
// context the entry is bound to changes.
base::Context WithCompositeLogger(const base::Context& ctx, MaskListPtr masks) {
  base::Context composite_ctx = WithMasks(ctx, std::move(masks));
  base::log::Entry entry = common::Logger(ctx).WithContext(composite_ctx);
  return common::WithLogger(composite_ctx, std::move(entry));
}

// Appends to the parent's stepID array, outermost first: a parent ["2"] and stepID "build" give
// ["2", "build"]. Non-string elements are dropped, and a missing or non-array field starts a new
// list.
base::Context WithCompositeStepLogger(const base::Context& ctx, const std::string& stepID) {
  base::log::Entry parent = common::Logger(ctx);
  std::vector<std::string> ids;
  if (const nlohmann::json* v = parent.fields().Get(kFieldStepID); v && v->is_array()) {
    for (const auto& id : *v) {
      if (id.is_string()) ids.push_back(id.get<std::string>());
    }
  }
  ids.push_back(stepID);
  return common::WithLogger(ctx, parent.WithField(Key(kFieldStepID), ids));
}

// Unlike WithCompositeStepLogger, this sets stepID to a one-element list instead of appending, so
// each top-level step stage starts its own chain.
base::Context withStepLogger(const base::Context& ctx, int stepNumber, const std::string& stepID,
                             const std::string& stepName, const std::string& stageName) {
  base::log::Entry entry = common::Logger(ctx)
                               .WithField(Key(kFieldStepNumber), stepNumber)
                               .WithField(Key(kFieldStep), stepName)
                               .WithField(Key(kFieldStepID), std::vector<std::string>{stepID})
                               .WithField(Key(kFieldStage), stageName);
  return common::WithLogger(ctx, std::move(entry));
}

}  // namespace jix::runner
