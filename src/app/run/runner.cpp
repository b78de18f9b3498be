#include "app/run/runner.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/run/engine_config.h"
#include "app/run/idle_cleanup.h"
#include "app/run/outputs.h"
#include "app/run/post_task.h"
#include "app/run/task_context.h"
#include "app/run/workflow.h"
#include "base/http_client.h"
#include "base/log.h"
#include "jix/artifactcache/handler.h"
#include "jix/common/context_values.h"
#include "jix/model/planner.h"
#include "jix/runner/job_logger.h"
#include "jix/runner/plan_executor.h"
#include "pkg/metrics/metrics.h"
#include "pkg/report/reporter.h"
#include "pkg/ver/ver.h"
#include "runner/v1/messages.pb.h"

namespace tarvo::run {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultJobTimeout = 3h;
constexpr base::Duration kInternalCacheTimeout = 5s;
// The answer of a shared cache server to the registration of a token that is live for another
// repository.
constexpr int kStatusTokenOfAnotherRepository = 409;

std::string TrimOneTrailingSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Job loggers that write nowhere and format nothing, so that job output reaches only the
// job's hooks (the reporter) and not the runner's own log.
class NullLogger : public jix::runner::JobLoggerFactory {
 public:
  std::shared_ptr<base::log::Logger> WithJobLogger() override {
    auto logger = base::log::Logger::New();
    logger->SetOutput(base::log::DiscardWriter());
    logger->SetFormatter(nullptr);
    logger->SetLevel(base::log::Level::kTrace);
    return logger;
  }
};

}  // namespace

base::Error runWithRecover(const std::function<base::Error()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::Errorf("panic: %v", std::string(e.what()));
  } catch (...) {
    return base::Errorf("panic: %v", std::string("unknown exception"));
  }
}

Runner::Runner(const config::Config& cfg, const config::Registration& reg, client::Client& client)
    : name_(reg.Name), cfg_(cfg), client_(client) {
  auto labels = std::make_shared<labels::Labels>();
  for (const std::string& text : reg.Labels) {
    if (auto label = labels::Parse(text)) labels->Add(std::move(*label));
  }
  labels_ = std::move(labels);
  envs_ = cfg_.Runner.Envs;

  if (cfg_.Cache.Enabled.value_or(true)) {
    if (!cfg_.Cache.ExternalServer.empty()) {
      envs_["ACTIONS_CACHE_URL"] = cfg_.Cache.ExternalServer;
    } else {
      auto handler = jix::artifactcache::StartHandler(
          cfg_.Cache.Dir, cfg_.Cache.Host, cfg_.Cache.Port, "",
          base::log::StdEntry().WithField("module", "cache_request"));
      if (!handler) {
        base::log::StdEntry().Errorf("cannot init cache server, it will be disabled: %v",
                                     handler.error());
      } else {
        cacheHandler_ = std::move(*handler);
        envs_["ACTIONS_CACHE_URL"] = cacheHandler_->ExternalURL() + "/";
      }
    }
  }
  std::string address = TrimOneTrailingSlash(client_.Address());
  envs_["ACTIONS_RUNTIME_URL"] = address + "/api/actions_pipeline/";
  envs_["ACTIONS_RESULTS_URL"] = address;
  envs_["GIT_ACTIONS"] = "true";
  envs_["GIT_ACTIONS_RUNNER_VERSION"] = ver::Version();
}

Runner::~Runner() { (void)jix::artifactcache::Close(cacheHandler_); }

base::Result<client::Response<runner::v1::DeclareResponse>> Runner::Declare(
    const base::Context& ctx, const std::vector<std::string>& labels) {
  runner::v1::DeclareRequest req;
  req.set_version(ver::Version());
  for (const std::string& label : labels) req.add_labels(label);
  req.add_capabilities("cancelling");
  return client_.Declare(ctx, req);
}

void Runner::SetCapabilitiesFromDeclare(const client::Response<runner::v1::DeclareResponse>* resp) {
  if (resp == nullptr) return;
  std::string value = resp->header.Get(std::string(client::kCapabilitiesHeader));
  size_t first = value.find_first_not_of(" \t\r\n");
  size_t last = value.find_last_not_of(" \t\r\n");
  capabilities_ = first == std::string::npos ? "" : value.substr(first, last - first + 1);
}

base::Error Runner::Run(const base::Context& ctx, const runner::v1::Task& task) {
  {
    std::lock_guard lock(mu_);
    if (!runningTasks_.insert(task.id()).second) {
      return base::Errorf("task %d is already running", task.id());
    }
  }
  runningCount_.fetch_add(1);
  // The task's own work turns whatever it throws into an error; this undoes the registration
  // above also when the reporter's set-up or its close throws, so that neither the running
  // count (idle cleanup, the running-jobs metric) nor the task id is left behind.
  struct Registration {
    Runner& runner;
    int64_t id;
    bool counted = true;
    void Uncount() {
      if (counted) runner.runningCount_.fetch_sub(1);
      counted = false;
    }
    ~Registration() {
      Uncount();
      std::lock_guard lock(runner.mu_);
      runner.runningTasks_.erase(id);
    }
  } registration{*this, task.id()};
  auto start = std::chrono::steady_clock::now();

  base::Duration timeout =
      cfg_.Runner.Timeout > base::Duration::zero() ? cfg_.Runner.Timeout : kDefaultJobTimeout;
  auto [job_ctx, cancel] = base::WithTimeout(ctx, timeout);
  std::shared_ptr<report::Reporter> reporter =
      report::NewReporter(job_ctx, cancel, client_, task, report::OptionsFromConfig(cfg_));
  reporter->RunDaemon();

  base::Error run_err = runWithRecover([&] { return run(job_ctx, task, reporter); });

  registration.Uncount();
  // From here on the job's outcome is settled; a shutdown now cancels nothing of it.
  if (poll::TaskProgress* progress = poll::TaskProgress::From(ctx)) progress->FinalReportBegun();
  if (base::Error err = reporter->Close(run_err ? run_err.message() : "")) {
    // The forge may not have learned how the task ended, or lacks log rows; the runner's own
    // log says so at least.
    base::log::StdEntry().Errorf("task %d: the final report to the forge failed: %v", task.id(),
                                 err);
  }
  metrics::JobDuration().Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  metrics::JobTotal().WithLabelValues({jobStatus(reporter->Result())}).Inc();
  cancel();
  return {};
}

base::Error Runner::run(const base::Context& ctx, const runner::v1::Task& task,
                        const std::shared_ptr<report::Reporter>& reporter_ptr) {
  report::Reporter& reporter = *reporter_ptr;
  reporter.Logf("%s(version:%s) received task %v of job %v, be triggered by event: %s", name_,
                ver::Version(), task.id(), contextString(task, "job"),
                contextString(task, "event_name"));

  auto generated = generateWorkflow(task);
  if (!generated) return generated.error();
  auto& [workflow, job_id] = *generated;
  if (base::Error err = jix::model::validateJobName(*workflow)) return err;
  // The jobs the task needs ran elsewhere; only the task's own job is planned, so the plan is
  // one stage with one run (GetJob fills its name and `if` defaults).
  jix::model::Job* job = workflow->GetJob(job_id);
  jix::model::Plan plan;
  plan.Stages.push_back(jix::model::Stage{{jix::model::Run{workflow, job_id}}});

  reporter.ResetSteps(static_cast<int>(job->Steps.size()));

  RunnerFacts facts{&cfg_, labels_, &envs_, capabilities_, client_.Address(), cacheURL()};
  auto setup = newTaskSetup(facts, task, ctx.Deadline(), base::Clock::now());
  if (!setup) return setup.error();

  reporter.SetMaskList(setup->Config->Masks);

  base::log::StdEntry().Infof("task %v repo is %v %v %v", task.id(), setup->Repository,
                              setup->DefaultActionsURL, client_.Address());

  std::function<void()> release_cache =
      registerCacheForTask(setup->CacheCredential, setup->Repository, reporter);
  struct Releaser {
    std::function<void()>& fn;
    ~Releaser() {
      if (fn) fn();
    }
  } releaser{release_cache};

  auto engine = jix::runner::New(setup->Config);
  if (!engine) return engine.error();
  // Taken before the run: the engine replaces each output expression with its value only when
  // the job gets that far.
  std::map<std::string, std::string> output_templates = job->Outputs;
  jix::common::Executor executor = (*engine)->NewPlanExecutor(plan);
  reporter.Logf("workflow prepared");

  base::Context run_ctx = jix::common::WithLoggerHook(ctx, reporter_ptr);
  if (!base::log::Std()->IsLevelEnabled(base::log::Level::kDebug)) {
    run_ctx = jix::runner::WithJobLoggerFactory(run_ctx, std::make_shared<NullLogger>());
  }
  base::Error run_err = executor(run_ctx);

  reporter.SetOutputs(interpolatedOutputs(output_templates, job->Outputs));

  if (!setup->TaskWorkdirRoot.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(setup->TaskWorkdirRoot, ec);
    if (ec) {
      base::log::StdEntry().Warnf("failed to clean up workspace %s: %v", setup->TaskWorkdirRoot,
                                  ec.message());
    }
  }
  reporter.StopHeartbeats();
  runPostTaskScript(ctx, cfg_.Runner.PostTaskScript, cfg_.Runner.PostTaskScriptTimeout,
                    postTaskScriptEnv(envs_, {.TaskID = task.id(),
                                              .Workspace = setup->Config->Workdir,
                                              .JobResult = jobStatus(reporter.Result()),
                                              .RunID = contextString(task, "run_id"),
                                              .Repository = setup->Repository}),
                    task.id());
  return run_err;
}

bool Runner::shouldRunIdleCleanup() {
  if (cfg_.Runner.WorkdirCleanupAge <= base::Duration::zero() ||
      cfg_.Runner.IdleCleanupInterval <= base::Duration::zero() || runningCount_.load() != 0) {
    return false;
  }
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return claimIdleCleanup(lastIdleCleanupUnixNano_, now, cfg_.Runner.IdleCleanupInterval);
}

void Runner::OnIdle(const base::Context& ctx) {
  if (!shouldRunIdleCleanup()) return;
  auto cutoff = std::chrono::system_clock::now() -
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    cfg_.Runner.WorkdirCleanupAge);
  if (cfg_.Container.BindWorkdir) {
    cleanupStaleDirs(ctx, containerWorkdirParent(cfg_), isTaskIDDir, cutoff);
  }
  if (!cfg_.Host.WorkdirParent.empty()) {
    cleanupStaleDirs(ctx, cfg_.Host.WorkdirParent, isHostScratchDir, cutoff);
  }
}

bool Runner::externalCache() const {
  return !cfg_.Cache.ExternalServer.empty() && !cfg_.Cache.ExternalSecret.empty();
}

std::string Runner::cacheURL() const {
  if (cacheHandler_) return cacheHandler_->ExternalURL();
  if (externalCache()) return TrimTrailingSlashes(cfg_.Cache.ExternalServer);
  return "";
}

std::function<void()> Runner::registerCacheForTask(const std::string& credential,
                                                   const std::string& repository,
                                                   report::Reporter& reporter) {
  if (credential.empty()) return nullptr;
  if (cacheHandler_) {
    std::function<void()> release = cacheHandler_->RegisterJob(credential, repository);
    // Only a forge-issued token can meet itself here (a job's own secret is fresh), and only
    // when the forge handed it to a job of another repository that is still running.
    if (!release) {
      base::log::StdEntry().Warnf(
          "the cache token of a job of %s is in use by another repository's job", repository);
      reporter.AddRunnerRow(
          "::warning::the job's token is in use by a job of another repository; cache requests "
          "from this job will be unauthenticated and likely return 401");
    }
    return release;
  }
  if (externalCache()) return registerExternalCacheJob(credential, repository, reporter);
  return nullptr;
}

std::function<void()> Runner::registerExternalCacheJob(const std::string& token,
                                                       const std::string& repository,
                                                       report::Reporter& reporter) {
  std::string base_url = TrimTrailingSlashes(cfg_.Cache.ExternalServer);
  std::string secret = cfg_.Cache.ExternalSecret;
  int status = 0;
  if (base::Error err = postInternalCache(base_url + "/_internal/register", secret,
                                          {{"repo", repository}, {"token", token}}, &status)) {
    base::log::StdEntry().Warnf("cache external_server register failed (%s): %v", base_url, err);
    reporter.Logf(
        "::warning::cache external_server register failed (%s): %v — cache requests from this "
        "job will be unauthenticated and likely return 401",
        base_url, err);
    // The server refused the credential because it is live for another repository, which
    // only a forge-issued token handed to two jobs can be; revoking would end the other
    // job's registration, not ours. After any other failure the revoke is sent: the
    // registration may have landed, and the credential is this job's alone.
    if (status == kStatusTokenOfAnotherRepository) return nullptr;
  }
  return [base_url, secret, token, &reporter] {
    if (base::Error err =
            postInternalCache(base_url + "/_internal/revoke", secret, {{"token", token}})) {
      base::log::StdEntry().Warnf("cache external_server revoke failed (%s): %v", base_url, err);
      reporter.Logf("::warning::cache external_server revoke failed (%s): %v", base_url, err);
    }
  };
}

base::Error postInternalCache(const std::string& url, const std::string& secret,
                              const std::map<std::string, std::string>& body, int* status) {
  base::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Authorization", "Bearer " + secret);
  req.headers.Set("Content-Type", "application/json");
  req.body = nlohmann::json(body).dump();
  req.timeout = kInternalCacheTimeout;
  static const base::http::Client client;
  auto resp = client.Do(base::Background(), req);
  if (!resp) return resp.error();
  if (status) *status = resp->status;
  if (resp->status < 200 || resp->status > 299) return base::Errorf("status %d", resp->status);
  return {};
}

}  // namespace tarvo::run
