#include "jix/runner/plan_executor.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "jix/common/context_values.h"
#include "jix/runner/expression_evaluator.h"
#include "jix/runner/job_executor.h"
#include "jix/runner/job_logger.h"
#include "jix/runner/secret_masker.h"
#include "jix/runner/step_factory.h"

namespace jix::runner {

namespace {

// A job's combinations run at most this many at once when the job has no strategy.
constexpr int64_t kDefaultJobParallelism = 4;

// A matrix value as the selection compares it: texts as they are, numbers and booleans in
// their plain text form.
std::string valueText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) return base::Sprintf("%v", v.get<double>());
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The plan's own messages (names and matrices being evaluated, their errors) go to the
// caller's logger; they hide the run's secrets like the job logs do.
base::Context withMaskedLogger(const base::Context& ctx, const Config& config) {
  SecretMaskerPtr masker = valueMasker(config.InsecureSecrets, maskedValues(config));
  if (!masker) return ctx;
  base::log::Entry entry = common::Logger(ctx);
  const std::shared_ptr<base::log::Logger>& from = entry.logger();
  auto logger = base::log::Logger::New();
  logger->SetLevel(from->level());
  logger->SetFormatter(from->formatter());
  logger->SetOutput(from->output());
  logger->SetReportCaller(from->report_caller());
  logger->AddHook(std::make_shared<MaskingHook>(masker));
  return common::WithLogger(ctx, base::log::Entry(logger).WithFields(entry.fields()));
}

// `text` with the run's secrets hidden (for names shown in log prefixes and Docker names).
std::string maskText(const Config& config, std::string text) {
  SecretMaskerPtr masker = valueMasker(config.InsecureSecrets, maskedValues(config));
  if (!masker) return text;
  base::log::Record record;
  record.message = std::move(text);
  masker->MaskMessage(record);
  return record.message;
}

// The longest run name of a plan, for aligned log prefixes.
struct NameWidth {
  std::mutex mu;
  size_t width = 0;
  void See(size_t n) {
    std::lock_guard lock(mu);
    width = std::max(width, n);
  }
  size_t Get() {
    std::lock_guard lock(mu);
    return width;
  }
};

class runnerImpl : public Runner {
 public:
  runnerImpl(std::shared_ptr<const Config> config, std::string event_json,
             std::shared_ptr<jix::runner::caller> called_by)
      : config_(std::move(config)),
        eventJSON_(std::move(event_json)),
        caller_(std::move(called_by)) {}

  common::Executor NewPlanExecutor(const model::Plan& plan) override;

  const std::shared_ptr<jix::runner::caller>& caller() const { return caller_; }

 private:
  std::shared_ptr<RunContext> newRunContext(const base::Context& ctx, const model::Run& run,
                                            const model::MatrixCombination& matrix);
  common::Executor stageExecutor(const model::Stage& stage, std::shared_ptr<NameWidth> width);
  common::Executor jobExecutor(const base::Context& ctx, const model::Run& run,
                               std::shared_ptr<NameWidth> width);

  std::shared_ptr<const Config> config_;
  std::string eventJSON_;
  std::shared_ptr<jix::runner::caller> caller_;
};

std::shared_ptr<RunContext> runnerImpl::newRunContext(const base::Context& ctx,
                                                      const model::Run& run,
                                                      const model::MatrixCombination& matrix) {
  auto rc = std::make_shared<RunContext>();
  rc->Config = config_;
  rc->Run = run;
  rc->EventJSON = eventJSON_;
  rc->Matrix = matrix;
  rc->caller = caller_;
  if (config_->Masks) rc->Masks = config_->Masks;
  if (caller_ && caller_->runContext) {
    // A called workflow's secrets need not be configured ones (a literal, another job's
    // output, a value built from secrets): the job logger knows only the configured ones, so
    // every value this workflow was handed is hidden through the job's mask list, which is the
    // run's shared list when one is configured.
    auto secrets = getWorkflowSecrets(ctx, *rc);
    for (const auto& [name, value] : *secrets) {
      if (!value.empty()) rc->Masks->AppendIfMissing(value);
    }
  }
  rc->ExprEval = rc->NewExpressionEvaluator(ctx);
  model::Job* job = run.Job();
  std::string name = job && !job->Name.empty() ? job->Name : run.JobID;
  rc->Name = maskText(*config_, rc->ExprEval->Interpolate(ctx, name));
  if (job) rc->outputTemplate = job->Outputs;
  return rc;
}

// The executor of one job: its combinations side by side up to the job's parallel limit.
common::Executor runnerImpl::jobExecutor(const base::Context& ctx, const model::Run& run,
                                         std::shared_ptr<NameWidth> width) {
  auto log = common::Logger(ctx);
  model::Job* job = run.Job();
  if (!job)
    return common::NewErrorExecutor(base::Errorf("job %q is not in the workflow", run.JobID));
  if (job->Strategy) {
    auto rc = newRunContext(ctx, run, {});
    if (base::Error err = rc->ExprEval->EvaluateYamlNode(ctx, job->Strategy->RawMatrix)) {
      log.Errorf("Error while evaluating matrix: %v", err);
    }
  }
  auto matrixes = job->GetMatrixes();
  if (!matrixes) {
    log.Errorf("Error while get job's matrix: %v", matrixes.error());
    // A matrix that cannot be expanded fails the job; it is not left without a result.
    base::Error err = matrixes.error();
    std::shared_ptr<jix::runner::caller> called_by = caller_;
    std::string name = run.String();
    return [job, err, called_by, name](const base::Context& c) -> base::Error {
      auto unlock = lockJob(job);
      job->Result = "failure";
      unlock();
      if (called_by) {
        called_by->setReusedWorkflowJobResult(name, "failure");
      } else {
        common::Logger(c).WithField("jobResult", "failure").WithError(err).Info("Job failed");
      }
      return base::Error();
    };
  }
  std::vector<model::MatrixCombination> selected = selectMatrixes(*matrixes, config_->Matrix);

  int64_t max_parallel = kDefaultJobParallelism;
  if (job->Strategy) {
    max_parallel = job->Strategy->MaxParallel;
    if (max_parallel == 0) max_parallel = job->Strategy->GetMaxParallel();
  }
  if (static_cast<int64_t>(selected.size()) < max_parallel) {
    log.Debugf("Adjusting maxParallel from %d to %d (number of matrix combinations)", max_parallel,
               static_cast<int64_t>(selected.size()));
    max_parallel = static_cast<int64_t>(selected.size());
  }
  log.Infof("Running job with maxParallel=%d for %d matrix combinations", max_parallel,
            static_cast<int64_t>(selected.size()));

  // With fail-fast, the first failing combination cancels those still running or waiting.
  struct Group {
    std::mutex mu;
    std::optional<base::CancelFunc> cancel;
    bool failed_fast = false;
  };
  auto group = std::make_shared<Group>();
  const bool fail_fast = job->Strategy && job->Strategy->FailFast;

  std::vector<common::Executor> combinations;
  for (size_t i = 0; i < selected.size(); ++i) {
    std::shared_ptr<RunContext> rc = newRunContext(ctx, run, selected[i]);
    rc->JobName = rc->Name;
    if (selected.size() > 1)
      rc->Name = base::Sprintf("%s-%d", rc->Name, static_cast<int64_t>(i + 1));
    width->See(rc->String().size());
    if (rc->caller) rc->caller->setReusedWorkflowJobResult(rc->JobName, "pending");
    std::shared_ptr<const Config> config = config_;
    std::string job_id = run.JobID;
    combinations.push_back(
        [rc, width, config, job_id, group, fail_fast, job](const base::Context& c) -> base::Error {
          std::string padded = base::Sprintf("%-*s", static_cast<int64_t>(width->Get()), rc->Name);
          auto executor = rc->Executor();
          if (!executor) return executor.error();
          base::Context job_ctx = WithJobLogger(c, job_id, padded, *config, rc->Masks, rc->Matrix);
          job_ctx = common::WithJobErrorContainer(job_ctx);
          auto [timed, cancel] = applyJobTimeout(job_ctx, rc.get());
          base::Error err = (*executor)(timed);
          cancel();
          bool continue_on_error = false;
          if (fail_fast) {
            // Combinations of one job share it, and a finishing sibling may be setting it.
            auto unlock = lockJob(job);
            continue_on_error = job->ContinueOnError;
            unlock();
          }
          if (fail_fast && rc->jobFailed && !rc->jobCancelled && !continue_on_error) {
            std::lock_guard lock(group->mu);
            if (group->cancel && !group->failed_fast) {
              group->failed_fast = true;
              common::Logger(c).Infof("Cancelling the other combinations of job %s (fail-fast)",
                                      rc->JobName);
              (*group->cancel)();
            }
          }
          return err;
        });
  }
  int workers = static_cast<int>(max_parallel);
  return [combinations, workers, job, group](const base::Context& c) -> base::Error {
    auto [matrix_ctx, cancel] = base::WithCancel(c);
    {
      std::lock_guard lock(group->mu);
      group->cancel = cancel;
      group->failed_fast = false;
    }
    base::Error err = common::NewParallelExecutor(workers, combinations)(matrix_ctx);
    bool failed_fast;
    {
      std::lock_guard lock(group->mu);
      failed_fast = group->failed_fast;
      group->cancel.reset();
    }
    cancel();
    forgetJobLock(job);
    // Cancelling the siblings is the job's own doing, not the caller's: the failure is in
    // the job's result.
    if (failed_fast && !c.Err() && base::IsKind(err, base::ErrorKind::kCancelled)) return {};
    return err;
  };
}

common::Executor runnerImpl::stageExecutor(const model::Stage& stage,
                                           std::shared_ptr<NameWidth> width) {
  return [this, stage, width](const base::Context& ctx) -> base::Error {
    auto log = common::Logger(ctx);
    std::vector<common::Executor> jobs;
    for (const model::Run& run : stage.Runs) jobs.push_back(jobExecutor(ctx, run, width));
    if (jobs.empty()) return {};
    if (jobs.size() == 1) {
      log.Debug("Single pipeline element, executing directly");
      return jobs.front()(ctx);
    }
    int parallelism = config_->MaxParallel;
    if (parallelism < 1) {
      parallelism = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
      log.Debugf("Using CPU count for parallelism: %d", parallelism);
    } else {
      log.Debugf("Using configured max-parallel: %d", parallelism);
    }
    parallelism = std::min(parallelism, static_cast<int>(jobs.size()));
    log.Infof("Executing %d pipeline elements with parallelism %d",
              static_cast<int64_t>(jobs.size()), parallelism);
    return common::NewParallelExecutor(parallelism, jobs)(ctx);
  };
}

common::Executor runnerImpl::NewPlanExecutor(const model::Plan& plan) {
  auto width = std::make_shared<NameWidth>();
  std::vector<common::Executor> stages;
  for (const model::Stage& stage : plan.Stages) stages.push_back(stageExecutor(stage, width));
  common::Executor chain = common::NewPipelineExecutor(stages);
  std::shared_ptr<const Config> config = config_;
  return [plan, chain, config](const base::Context& outer) -> base::Error {
    base::Context ctx = withMaskedLogger(outer, *config);
    std::vector<std::string> ids;
    for (const auto& stage : plan.Stages)
      ids.push_back("[" + base::Join(stage.GetJobIDs(), " ") + "]");
    common::Logger(ctx).Debugf("Plan Stages: %v", "[" + base::Join(ids, " ") + "]");
    base::Error err = chain(ctx);
    // Every run has ended: nothing writes the job records any more, and the per-job locks that
    // later stages took again to read their needs can go.
    for (const model::Stage& stage : plan.Stages) {
      for (const model::Run& run : stage.Runs) {
        if (const model::Job* job = run.Job()) forgetJobLock(job);
      }
    }
    if (err) return err;
    for (const model::Stage& stage : plan.Stages) {
      for (const model::Run& run : stage.Runs) {
        model::Job* job = run.Job();
        if (job && job->Result == "failure" && !job->ContinueOnError) {
          return base::Errorf("Job '%s' failed", run.String());
        }
      }
    }
    return {};
  };
}

}  // namespace

base::Result<std::shared_ptr<Runner>> New(std::shared_ptr<const Config> config,
                                          std::shared_ptr<jix::runner::caller> called_by) {
  std::string event_json;
  if (!config->EventJSON.empty()) {
    event_json = config->EventJSON;
  } else if (!config->EventPath.empty()) {
    common::Logger(base::Background()).Debugf("Reading event.json from %s", config->EventPath);
    std::ifstream in(config->EventPath, std::ios::binary);
    if (!in) {
      return base::Fail(base::Errorf("open %s: %s", config->EventPath, std::strerror(errno)));
    }
    std::stringstream buf;
    buf << in.rdbuf();
    event_json = buf.str();
  } else if (!config->Inputs.empty()) {
    nlohmann::json payload = {{"inputs", config->Inputs}};
    event_json = payload.dump();
  } else {
    event_json = "{}";
  }
  return std::shared_ptr<Runner>(
      std::make_shared<runnerImpl>(std::move(config), std::move(event_json), std::move(called_by)));
}

base::Result<std::shared_ptr<Runner>> NewReusableWorkflowRunner(RunContext* rc) {
  auto called_by = std::make_shared<jix::runner::caller>();
  called_by->runContext = rc;
  return std::shared_ptr<Runner>(
      std::make_shared<runnerImpl>(rc->Config, rc->EventJSON, std::move(called_by)));
}

std::vector<model::MatrixCombination> selectMatrixes(
    const std::vector<model::MatrixCombination>& combinations,
    const std::map<std::string, std::set<std::string>>& selection) {
  std::vector<model::MatrixCombination> kept;
  for (const auto& combination : combinations) {
    bool keep = true;
    for (const auto& [key, value] : combination) {
      auto it = selection.find(key);
      if (it != selection.end() && !it->second.count(valueText(value))) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(combination);
  }
  return kept;
}

namespace {

// How bad a job result is: a result never replaces a worse one that another matrix
// combination of the same calling job has already recorded.
int resultSeverity(const std::string& result) {
  if (result == "failure") return 2;
  if (result == "cancelled") return 1;
  return 0;
}

// `result` or, when worse, `recorded`.
std::string worseResult(const std::string& recorded, const std::string& result) {
  return resultSeverity(recorded) > resultSeverity(result) ? recorded : result;
}

}  // namespace

common::Executor setReusedWorkflowCallerResult(RunContext* rc, std::shared_ptr<Runner> runner) {
  return [rc, runner](const base::Context& ctx) -> base::Error {
    auto* impl = dynamic_cast<runnerImpl*>(runner.get());
    if (!impl || !impl->caller()) {
      common::Logger(ctx).Warn("Failed to get caller from runner");
      return {};
    }
    auto results = impl->caller()->getReusedWorkflowJobResults();
    bool failed = false;
    bool cancelled = false;
    for (const auto& [name, result] : results) {
      if (result == "pending") return {};
      if (result == "failure") failed = true;
      if (result == "cancelled") cancelled = true;
    }
    std::string result = failed ? "failure" : cancelled ? "cancelled" : "success";
    if (rc->caller) {
      // One level up the calling job is known by its name alone, which all its matrix
      // combinations share.
      std::lock_guard<std::mutex> lock(rc->caller->mu);
      std::string& recorded = rc->caller->reusedWorkflowJobResults[rc->JobName];
      recorded = worseResult(recorded, result);
      return {};
    }
    model::Job* job = rc->Run.Job();
    if (!job) return {};
    auto unlock = lockJob(job);
    result = worseResult(job->Result, result);
    job->Result = result;
    unlock();
    common::Logger(ctx)
        .WithField("jobResult", result)
        .Infof("Job %s", result == "success" ? "succeeded" : "failed");
    return {};
  };
}

}  // namespace jix::runner
