// The pieces of the `exec` command, which runs the workflows of a local checkout with the
// engine the daemon uses but without any forge: its flags, the paths they resolve to, the
// env/var/secret loaders, the choice of the event, the `--list` table and the engine
// configuration made from all of it.
//
// Thread safety: plain functions over values; the secret prompt owns standard input while it
// runs.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "jix/model/planner.h"
#include "jix/runner/config.h"
#include "pkg/labels/labels.h"

namespace CLI {
class App;
}

namespace tarvo::cmd {

inline constexpr const char* kDefaultWorkflowsPath = "./.tarvo/workflows/";
inline constexpr const char* kDefaultEnvFile = ".env";
inline constexpr const char* kDefaultContainerDaemonSocket = "/var/run/docker.sock";
inline constexpr const char* kDefaultArtifactServerPort = "34567";
// The start of the names of every container, network and volume of an exec run; the event
// name and a per-run random part follow.
inline constexpr const char* kExecContainerNamePrefix = "TARVO-ACTIONS-TASK-";
// The repository the runtime token of an exec run is registered for with the cache server.
inline constexpr const char* kExecCacheRepo = "__local/__exec";
// The environment variable that holds the token jobs show the cache and artifact servers.
inline constexpr const char* kRuntimeTokenEnv = "ACTIONS_RUNTIME_TOKEN";

// The flags of `exec`.
struct executeArgs {
  bool runList = false;
  std::string job;
  std::string event;
  std::string workdir = ".";
  std::string workflowsPath = kDefaultWorkflowsPath;
  bool noWorkflowRecurse = false;
  bool autodetectEvent = false;
  bool forcePull = false;
  bool forceRebuild = false;
  bool jsonLogger = false;
  std::vector<std::string> envs;  // NAME=value or NAME
  std::string envfile = kDefaultEnvFile;
  std::vector<std::string> secrets;  // NAME=value or NAME
  std::vector<std::string> vars;     // NAME=value or NAME
  std::string defaultActionsURL = std::string(jix::runner::kDefaultActionHost);
  bool insecureSecrets = false;
  bool privileged = false;
  std::string usernsMode;
  std::string containerArchitecture;
  std::string containerDaemonSocket = kDefaultContainerDaemonSocket;
  bool useGitIgnore = true;
  std::vector<std::string> containerCapAdd;
  std::vector<std::string> containerCapDrop;
  std::string containerOptions;
  std::string artifactServerPath;  // empty: a fresh temporary directory for the run
  std::string artifactServerAddr;  // empty: the machine's outbound address
  std::string artifactServerPort = kDefaultArtifactServerPort;  // "0": any free port
  bool noSkipCheckout = false;
  bool debug = false;
  bool dryrun = false;
  std::string image = std::string(labels::kDefaultJobImage);
  std::vector<std::string> platforms;  // LABEL=IMAGE, checked before `image`
  std::string network;
  std::string githubInstance;

  // `path` made absolute against the absolute --directory: an empty path and one beginning
  // with "/" are returned as they are, any other is joined to it.
  base::Result<std::string> resolve(const std::string& path) const;
  base::Result<std::string> Workdir() const { return resolve("."); }
  base::Result<std::string> WorkflowsPath() const { return resolve(workflowsPath); }
  base::Result<std::string> Envfile() const { return resolve(envfile); }
};

// The --env entries, then the env file's pairs (when the file exists) over them, then
// ACTIONS_CACHE_URL = `cache_url` followed by "/".
base::Result<std::map<std::string, std::string>> LoadEnvs(const executeArgs& args,
                                                          const std::string& cache_url);
// The --var entries.
std::map<std::string, std::string> LoadVars(const executeArgs& args);

// Where a secret named without a value comes from: the environment variable of that name
// (nullopt when unset), else the answer to a prompt.
struct SecretSources {
  std::function<std::optional<std::string>(const std::string& name)> lookupEnv;
  std::function<base::Result<std::string>(const std::string& name)> prompt;
};
// The --secret entries under upper-case names. A name given twice logs an error and the later
// value wins.
base::Result<std::map<std::string, std::string>> LoadSecrets(const executeArgs& args,
                                                             const SecretSources& sources);
// Asks for a secret on standard output and reads the answer from standard input with the
// terminal's echo off; `in_fd` is standard input (one reader for all prompts of a run).
std::function<base::Result<std::string>(const std::string& name)> NewSecretPrompt(
    const base::Context& ctx, int in_fd);

// The event to run: --event, the workflows' only event, the first with --detect-event, or
// "push". `events` is the planner's GetEvents().
std::string chooseEvent(const executeArgs& args, const std::vector<std::string>& events);

// The plan of job `job_id` of every workflow that has it. A workflow without that job is
// no failure as long as some workflow has it (the planner reports those as warnings).
jix::model::PlanResult planJob(jix::model::WorkflowPlanner& planner, const std::string& job_id);

// Plans what `--list` shows and writes the table to `out`.
base::Error listPlan(jix::model::WorkflowPlanner& planner, const executeArgs& args,
                     std::ostream& out);
// One line per run of `plan` (Stage, Job ID, Job name, Workflow name, Workflow file,
// Events), then a notice when a job ID occurs more than once.
void writePlanList(std::ostream& out, const jix::model::Plan& plan);

// What a run decides before its engine configuration can be made.
struct execRunValues {
  std::string workdir;
  std::string eventName;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> vars;
  std::map<std::string, std::string> secrets;
  base::Duration containerMaxLifetime{};
  std::string artifactServerPath;
  std::string artifactServerAddr;
  std::string artifactServerPort;  // as bound
  std::string runtimeToken;
  // A random text of this run; it keeps the names of two runs' containers apart.
  std::string runID;
};

// The engine configuration of an exec run.
jix::runner::Config newEngineConfig(const executeArgs& args, const execRunValues& run);

// The job image for runs-on `labels`: the image of the first label named by a
// --platform LABEL=IMAGE entry (labels compared without regard to case), else --image.
jix::runner::PlatformPickerFunc newPlatformPicker(const executeArgs& args);

// Fails on a --platform entry that is not LABEL=IMAGE with a label.
base::Error checkPlatforms(const executeArgs& args);

// Declares the flags of `exec` on `app`, filling `args`.
void addExecFlags(CLI::App* app, executeArgs& args);

// The `exec` command's body.
base::Error runExec(const base::Context& ctx, const executeArgs& args);

}  // namespace tarvo::cmd
