/*
 * Stores each job-scoped value in the context under a private key, so only these accessors reach
 * it, and each getter falls back to a default when the key is absent. The job-error slot is a
 * shared, mutex-guarded object placed once by WithJobErrorContainer. Contexts derived from that
 * context hold the same slot, so an error set by one step is visible to JobError anywhere in the
 * job.
 */
#include "jix/common/context_values.h"

#include <map>
#include <mutex>
#include <string>

namespace jix::common {
namespace {

// The slot is written by the steps of one job, one after another, but a mutex keeps a stray
// concurrent reader (a log hook, a parallel service start) safe at no real cost.
struct JobErrorSlot {
  mutable std::mutex mu;
  std::map<std::string, base::Error> errors;
};

inline const base::ContextKey<base::log::Entry> kLoggerKey;
inline const base::ContextKey<LoggerHookPtr> kLoggerHookKey;
inline const base::ContextKey<bool> kDryrunKey;
inline const base::ContextKey<std::shared_ptr<JobErrorSlot>> kJobErrorKey;

// The slot's map is keyed only by this one name, so each SetJobError replaces the previous error.
constexpr const char* kJobErrorName = "error";

}  // namespace

base::Context WithLogger(const base::Context& ctx, base::log::Entry logger) {
  return base::WithValue(ctx, kLoggerKey, std::move(logger));
}

base::log::Entry Logger(const base::Context& ctx) {
  if (const auto* e = ctx.Value(kLoggerKey)) return *e;
  return base::log::StdEntry();
}

base::Context WithLoggerHook(const base::Context& ctx, LoggerHookPtr hook) {
  return base::WithValue(ctx, kLoggerHookKey, std::move(hook));
}

LoggerHookPtr LoggerHook(const base::Context& ctx) {
  if (const auto* h = ctx.Value(kLoggerHookKey)) return *h;
  return nullptr;
}

base::Context WithDryrun(const base::Context& ctx, bool dryrun) {
  return base::WithValue(ctx, kDryrunKey, dryrun);
}

bool Dryrun(const base::Context& ctx) {
  const bool* v = ctx.Value(kDryrunKey);
  return v && *v;
}

base::Context WithJobErrorContainer(const base::Context& ctx) {
  return base::WithValue(ctx, kJobErrorKey, std::make_shared<JobErrorSlot>());
}

void SetJobError(const base::Context& ctx, const base::Error& err) {
  const auto* slot = ctx.Value(kJobErrorKey);
  // A missing key or a null pointer means no WithJobErrorContainer ran upstream, so the error is
  // dropped silently.
  if (!slot || !*slot) return;
  std::lock_guard lock((*slot)->mu);
  (*slot)->errors[kJobErrorName] = err;
}

base::Error JobError(const base::Context& ctx) {
  const auto* slot = ctx.Value(kJobErrorKey);
  if (!slot || !*slot) return {};
  std::lock_guard lock((*slot)->mu);
  auto it = (*slot)->errors.find(kJobErrorName);
  return it == (*slot)->errors.end() ? base::Error() : it->second;
}

}  // namespace jix::common
