// The state of one job run: one job of a plan for one matrix combination. The plan runner
// makes one per run and asks it for its executor; the job executor drives it through its
// jobInfo operations; steps read and update it (environment, step results, masks, PATH
// additions, saved state).
//
// Thread safety: a run context is driven by one job executor, one step at a time, and its maps
// are not locked. What matrix runs of one job share (the job record's Result and Outputs) is
// written under lockJob. The mask list is safe for concurrent use (mask_list.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jix/common/executor.h"
#include "jix/common/line_writer.h"
#include "jix/container/container.h"
#include "jix/model/github_context.h"
#include "jix/model/planner.h"
#include "jix/model/results.h"
#include "jix/model/workflow.h"
#include "jix/runner/config.h"
#include "jix/runner/expression_evaluator.h"
#include "jix/runner/mask_list.h"

namespace jix::runner {

class step;

// A step output that feeds another one (a composite action's step output that is one of the
// action's own outputs).
struct MappableOutput {
  std::string StepID;
  std::string OutputName;
  auto operator<=>(const MappableOutput&) const = default;
};

using EnvMap = std::map<std::string, std::string>;

// What the job executor needs of a run context.
class jobInfo {
 public:
  virtual ~jobInfo() = default;
  virtual model::MatrixCombination matrix() = 0;
  virtual std::vector<model::Step> steps() = 0;
  virtual common::Executor startContainer() = 0;
  virtual common::Executor stopContainer() = 0;
  virtual common::Executor closeContainer() = 0;
  virtual common::Executor interpolateOutputs() = 0;
  virtual void result(const std::string& result) = 0;
};

struct RunContext {
  std::string Name;  // display name (with the matrix suffix)
  std::shared_ptr<const jix::runner::Config> Config;
  model::MatrixCombination Matrix;         // this run's combination
  model::Run Run;                          // workflow and job ID
  std::string EventJSON;                   // the event payload as JSON text
  EnvMap Env;                              // the job environment, composed by GetEnv
  bool envComposed = false;                // Env was composed from its sources
  std::shared_ptr<EnvMap> GlobalEnv;       // exported by steps for later steps
  std::vector<std::string> ExtraPath;      // PATH additions, most recent first
  std::string CurrentStep;                 // ID of the running step
  int CurrentStepIndex = 0;                // position of the running step
  const EnvMap* CurrentStepEnv = nullptr;  // environment of the running step, when known
  // A workflow command that fails the running step; the step framework takes it after the step.
  base::Error StepCommandError;
  std::map<std::string, model::StepResult> StepResults;
  std::map<std::string, std::map<std::string, std::string>> IntraActionState;
  ExpressionEvaluatorPtr ExprEval;                                 // the job-level evaluator
  std::shared_ptr<container::ExecutionsEnvironment> JobContainer;  // may be null
  // The job environment's per-job directory (GetJixPath()) as a directory on the runner's own
  // machine, when the runner can read and write it directly (the host environment, or a job
  // container whose per-job volume is reachable); empty when its files go through archives.
  std::string LocalJixPath;
  std::vector<std::shared_ptr<container::ExecutionsEnvironment>> ServiceContainers;
  std::map<MappableOutput, MappableOutput> OutputMappings;
  std::string JobName;           // Name before the matrix suffix
  std::string ActionPath;        // directory of a composite action
  RunContext* Parent = nullptr;  // enclosing run context of a composite action
  MaskListPtr Masks = std::make_shared<MaskList>();
  common::Executor cleanUpJobContainer;         // stops and removes the job's environment
  std::shared_ptr<jix::runner::caller> caller;  // set inside a called workflow
  std::map<int, bool> summaryFileInitialized;
  std::map<std::string, std::string> outputTemplate;
  bool jobCancelled = false;
  bool jobFailed = false;

  // The job environment: workflow env, job env and configured env (later wins), composed on
  // first use; JIX and JIX_SKIP_CHECKOUT are set on every call.
  EnvMap& GetEnv();
  // A fresh github context for this run. What it derives from the event and the working
  // copy (with Git) is worked out once per run and kept.
  model::GithubContext getGithubContext(const base::Context& ctx);
  std::shared_ptr<const model::GithubContext> githubBase;
  // The job environment's `runner` context, asked for once per environment.
  std::shared_ptr<const std::map<std::string, nlohmann::json>> runnerContext(
      const base::Context& ctx);
  std::shared_ptr<const std::map<std::string, nlohmann::json>> runnerContextCache;
  const container::ExecutionsEnvironment* runnerContextOf = nullptr;
  // The job image's variables, asked for once per environment (ApplyExtraPath).
  std::shared_ptr<const EnvMap> imageEnvCache;
  const container::ExecutionsEnvironment* imageEnvOf = nullptr;
  // Adds the GITHUB_* and related variables to `env` and returns it.
  EnvMap& withGithubEnv(const base::Context& ctx, const model::GithubContext& github, EnvMap& env);

  std::string containerImage(const base::Context& ctx);
  std::vector<std::string> runsOnPlatformNames(const base::Context& ctx);
  std::string runsOnImage(const base::Context& ctx);
  std::string platformImage(const base::Context& ctx);
  bool IsHostEnv(const base::Context& ctx);
  std::string options(const base::Context& ctx);

  base::Result<bool> isEnabled(const base::Context& ctx);
  // The job's executor: checks isEnabled first, then runs the job by its type.
  base::Result<common::Executor> Executor();

  std::string String() const;
  RunContext* topLevelRunContext();
  void markInterrupted(const base::Error& err);
  // Inside a composite action the value is hidden in the enclosing runs at once too, so that
  // the caller's log (and whoever masks with the job's list, like the daemon's reporter) never
  // shows it, rather than only once the action has ended.
  void AddMask(std::string value) {
    for (RunContext* up = Parent; up; up = up->Parent) {
      // A composite action's run shares its caller's list; that list gets the value below.
      if (up->Masks && up->Masks != Masks) up->Masks->AppendIfMissing(value);
    }
    Masks->Append(std::move(value));
  }

  void ApplyExtraPath(const base::Context& ctx, EnvMap& env);
  base::Error UpdateExtraPath(const base::Context& ctx, const std::string& path);
  std::string ActionCacheDir() const;
  bool isLocalCheckout(const model::GithubContext& github, const model::Step& step) const;

  // Evaluators (expression_evaluator.cpp).
  ExpressionEvaluatorPtr NewExpressionEvaluator(const base::Context& ctx);
  ExpressionEvaluatorPtr NewExpressionEvaluatorWithEnv(const base::Context& ctx,
                                                       std::shared_ptr<const EnvMap> env);
  ExpressionEvaluatorPtr NewStepExpressionEvaluator(const base::Context& ctx, step* s);

  // Workflow commands (command_handler.cpp).
  common::LineHandler commandHandler(const base::Context& ctx);
  // What a command of the job writes goes here: workflow commands are handled, and every
  // line lands in the job log as raw output (at info level with `LogOutput`, else debug).
  std::shared_ptr<common::Writer> outputWriter(const base::Context& ctx);
  void setEnv(const base::Context& ctx, const std::map<std::string, std::string>& properties,
              const std::string& value);
  void setOutput(const base::Context& ctx, const std::map<std::string, std::string>& properties,
                 const std::string& value);
  void addPath(const base::Context& ctx, const std::string& directory);
  void saveState(const base::Context& ctx, const std::map<std::string, std::string>& properties,
                 const std::string& value);

  // The job's environment (job_container.cpp): a Docker container with its services on a
  // network, or scratch directories on the host.
  std::string jobContainerName();
  std::pair<std::string, bool> networkNameForTarvo();
  std::vector<std::string> validVolumes();
  std::pair<std::vector<std::string>, std::map<std::string, std::string>> GetBindsAndMounts(
      const base::Context& ctx);
  std::pair<std::vector<std::string>, std::map<std::string, std::string>> GetServiceBindsAndMounts(
      const base::Context& ctx, const std::vector<std::string>& volumes);
  base::Result<std::pair<std::string, std::string>> handleCredentials(const base::Context& ctx);
  base::Result<std::pair<std::string, std::string>> handleServiceCredentials(
      const base::Context& ctx, const std::map<std::string, std::string>& credentials);
  common::Executor pullServicesImages(bool force);
  common::Executor startServiceContainers(const std::string& network);
  common::Executor stopServiceContainers();
  common::Executor execJobContainer(std::vector<std::string> command, EnvMap env, std::string user,
                                    std::string workdir);
  void cleanupFailedStart(const base::Context& ctx);

  // What the job executor drives.
  common::Executor startContainer();
  common::Executor stopContainer();
  common::Executor closeContainer();
  model::MatrixCombination matrix() { return Matrix; }
  std::vector<model::Step> steps();
  common::Executor interpolateOutputs();
  void result(const std::string& result);
};

// A Docker object name made of `parts`: readable letters, digits and dashes, then "-" and the
// SHA-256 of the joined parts, so names are unique per input and at most 128 characters.
std::string createContainerName(const std::vector<std::string>& parts);
// The path of the Docker socket to bind into containers for the daemon address `daemon_path`.
std::string getDockerDaemonSocketMountPath(const std::string& daemon_path);

// One lock per job record, shared by the matrix runs of the job; returns the unlock function.
std::function<void()> lockJob(const model::Job* job);
// Forgets the job's lock once every run of the job has finished.
void forgetJobLock(const model::Job* job);

// Reads a command file into variables and hands each to `setter` ({"name": name}, value).
using CommandSetter = void (RunContext::*)(const base::Context&,
                                           const std::map<std::string, std::string>&,
                                           const std::string&);
base::Error processRunnerEnvFileCommand(const base::Context& ctx, const std::string& file_name,
                                        RunContext& rc, CommandSetter setter);

}  // namespace jix::runner
