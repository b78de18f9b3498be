// The in-memory form of a workflow file and the accessors that turn its loosely typed parts
// into typed values.
//
// Several fields are kept as raw YAML nodes (names beginning with `Raw`, and the `If`, `Env`
// and `With` nodes) so that their form can be decided late and the expressions inside them
// can be evaluated in place. The accessors that read raw nodes never fail: a node that does not
// decode is reported through the OnDecodeNodeError hook (decode.h) and the accessor yields its
// absent or empty result.
//
// Ownership: a Workflow owns its jobs and their steps; plans and run contexts point into it and
// the engine writes into it (name and condition defaults, results, computed strategy values).
// Thread safety: a Workflow is a plain value with no locking. GetJob writes defaults on first
// use, so every job is looked up once (as planning does) before the workflow is shared between
// threads; after that concurrent GetJob calls only read. Writers of a job's Result and Outputs
// hold the job's lock kept by the run context.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/yaml.h"

namespace jix::model {

// Default shell and working directory for `run` steps.
struct RunDefaults {
  std::string Shell;             // shell
  std::string WorkingDirectory;  // working-directory
};

// The `defaults` block of a workflow or a job.
struct Defaults {
  RunDefaults Run;  // run
};

// The `concurrency` setting: either one expression text, or a group with a cancel flag.
struct RawConcurrency {
  std::string Group;             // group
  std::string CancelInProgress;  // cancel-in-progress
  std::string RawExpression;     // the whole value when it was written as one text

  // The YAML form to write back: the text when RawExpression is set, otherwise a mapping of the
  // non-empty members.
  base::yaml::Node ToNode() const;
};

// One input of a manually dispatched workflow.
struct WorkflowDispatchInput {
  std::string Description;           // description
  bool Required = false;             // required
  std::string Default;               // default
  std::string Type;                  // type
  std::vector<std::string> Options;  // options
};

// The `workflow_dispatch` trigger configuration.
struct WorkflowDispatch {
  std::map<std::string, WorkflowDispatchInput> Inputs;  // inputs
};

// One input a reusable workflow declares.
struct WorkflowCallInput {
  std::string Description;  // description
  bool Required = false;    // required
  std::string Default;      // default
  std::string Type;         // type
};

// One output a reusable workflow hands back.
struct WorkflowCallOutput {
  std::string Description;  // description
  std::string Value;        // value
};

// The `workflow_call` trigger configuration of a reusable workflow.
struct WorkflowCall {
  std::map<std::string, WorkflowCallInput> Inputs;    // inputs
  std::map<std::string, WorkflowCallOutput> Outputs;  // outputs
};

// The outputs a called workflow's job hands back to its caller.
struct WorkflowCallResult {
  std::map<std::string, std::string> Outputs;
};

// A job container or a service container.
struct ContainerSpec {
  std::string Image;                               // image
  std::map<std::string, std::string> Env;          // env
  std::vector<std::string> Ports;                  // ports
  std::vector<std::string> Volumes;                // volumes
  std::string Options;                             // options (command-line form)
  std::map<std::string, std::string> Credentials;  // credentials (username, password)
  std::vector<std::string> Cmd;                    // cmd
};

// A matrix dimension: name → its list of values (JSON-like values, see <nlohmann/json.hpp>).
using MatrixDimensions = std::map<std::string, std::vector<nlohmann::json>>;
// One combination of a matrix: dimension name → value.
using MatrixCombination = std::map<std::string, nlohmann::json>;

// Largest number of combinations GetMatrixes expands. A few lines of YAML can describe a
// product too large to hold in memory; such a matrix is refused with an error instead.
inline constexpr size_t kMaxMatrixCombinations = 65536;

// The `strategy` of a job: its matrix and how its combinations run.
struct Strategy {
  bool FailFast = false;          // computed by GetMatrixes
  int64_t MaxParallel = 0;        // computed by GetMatrixes
  std::string FailFastString;     // fail-fast (text, may hold an expression)
  std::string MaxParallelString;  // max-parallel (text, may hold an expression)
  base::yaml::Node RawMatrix;     // matrix

  // True when fail-fast is empty; otherwise the text as a boolean ("1", "t", "T", "TRUE",
  // "true", "True" / "0", "f", "F", "FALSE", "false", "False"). A text that is none of these is
  // logged and gives false.
  bool GetFailFast() const;
  // 4 when max-parallel is empty; otherwise the text as a decimal integer. A text that is not
  // one is logged and gives 0.
  int64_t GetMaxParallel() const;
};

// What a step does, by its `run` and `uses`.
enum StepType : int {
  StepTypeRun = 0,
  StepTypeUsesDockerURL = 1,
  StepTypeUsesActionLocal = 2,
  StepTypeUsesActionRemote = 3,
  StepTypeReusableWorkflowLocal = 4,
  StepTypeReusableWorkflowRemote = 5,
  StepTypeInvalid = 6,
};
// "run", "docker", "local-action", "remote-action", "local-reusable-workflow",
// "remote-reusable-workflow", "invalid"; "unknown" for any other value.
std::string_view ToString(StepType type);

// What a job does, by its `uses`.
enum JobType : int {
  JobTypeDefault = 0,
  JobTypeReusableWorkflowLocal = 1,
  JobTypeReusableWorkflowRemote = 2,
  JobTypeInvalid = 3,
};
// "default", "local-reusable-workflow", "remote-reusable-workflow"; "unknown" otherwise.
std::string_view ToString(JobType type);

// One step of a job (or of a composite action).
struct Step {
  int Number = 0;                           // position in its job, set by the engine
  std::string ID;                           // id
  base::yaml::Node If;                      // if
  std::string Name;                         // name
  std::string Uses;                         // uses
  std::string Run;                          // run
  std::string WorkingDirectory;             // working-directory
  std::string Shell;                        // shell
  base::yaml::Node Env;                     // env (a mapping)
  std::map<std::string, std::string> With;  // with
  std::string RawContinueOnError;           // continue-on-error
  std::string TimeoutMinutes;               // timeout-minutes

  StepType Type() const;
  // The first non-empty of Name, Uses, Run, else ID.
  std::string String() const;
  // The command template for the step's shell, "{0}" standing for the script file.
  std::string ShellCommand() const;
  // SHA-256 of Uses as 64 lower-case hexadecimal digits.
  std::string UsesHash() const;
  // The `env` mapping: empty for anything but a mapping, absent when a mapping fails to decode.
  std::optional<std::map<std::string, std::string>> Environment() const;
  // Environment() plus one INPUT_<NAME> variable per `with` input.
  std::map<std::string, std::string> GetEnv() const;
  // An independent copy (the If and Env nodes and the With map are not shared).
  Step Clone() const;
};

// "INPUT_" + the input name upper-cased, with every character other than A-Z, 0-9 and "-"
// replaced by "_": node-version gives INPUT_NODE-VERSION, "my input" gives INPUT_MY_INPUT.
std::string InputEnvName(std::string_view input);

// One job of a workflow.
struct Job {
  std::string Name;                               // name
  base::yaml::Node RawNeeds;                      // needs
  base::yaml::Node RawRunsOn;                     // runs-on
  base::yaml::Node Env;                           // env (a mapping)
  base::yaml::Node If;                            // if
  std::vector<Step> Steps;                        // steps
  std::string TimeoutMinutes;                     // timeout-minutes
  std::string RawContinueOnError;                 // continue-on-error
  std::map<std::string, ContainerSpec> Services;  // services
  std::optional<jix::model::Strategy> Strategy;   // strategy
  base::yaml::Node RawContainer;                  // container
  jix::model::Defaults Defaults;                  // defaults
  std::map<std::string, std::string> Outputs;     // outputs
  std::string Uses;                               // uses
  std::map<std::string, base::yaml::Node> With;   // with (any YAML value)
  base::yaml::Node RawSecrets;                    // secrets
  base::yaml::Node RawPermissions;                // permissions
  std::string Result;                             // "success", "failure", ... set by the engine
  bool ContinueOnError = false;                   // a failure counts as success for dependants

  // The IDs this job depends on: one for a scalar, all for a sequence, none otherwise.
  std::vector<std::string> Needs() const;
  // The runner labels of runs-on (for {group, labels}: the labels, then the group).
  std::vector<std::string> RunsOn() const;
  // The job container: a mapping decoded, or a scalar image name.
  std::optional<ContainerSpec> Container() const;
  // The secrets mapping for a called workflow; absent unless `secrets` is a mapping.
  std::optional<std::map<std::string, std::string>> Secrets() const;
  // True when `secrets` is the text "inherit".
  bool InheritSecrets() const;
  // The `env` mapping: empty for anything but a mapping, absent when a mapping fails to decode.
  std::optional<std::map<std::string, std::string>> Environment() const;
  // The job's kind, with an error for a `uses` that is no valid workflow reference.
  std::pair<JobType, base::Error> Type() const;
  // false is final: once set, a later true does not change ContinueOnError.
  void SetContinueOnError(bool flag);
  // Result as dependants see it: "success" for a failure that continue-on-error forgives.
  std::string NeedsResult() const;
  // The matrix as dimension → values, or absent (no strategy, no mapping, or a bad value).
  std::optional<MatrixDimensions> Matrix() const;
  // Every combination to run, with include and exclude applied; one empty combination when the
  // job has no matrix. Also computes Strategy->FailFast and Strategy->MaxParallel.
  base::Result<std::vector<MatrixCombination>> GetMatrixes();

 private:
  bool hasFirmFailure = false;
};

// The runner labels of a runs-on node: a scalar gives one label, a sequence its items, a
// mapping {group, labels} the labels followed by the group; anything else gives none.
std::vector<std::string> RunsOnFromNode(const base::yaml::Node& node);

// One workflow file.
struct Workflow {
  std::string File;                        // base name of the file (set by the planner)
  std::string Name;                        // name
  base::yaml::Node RawOn;                  // on
  std::map<std::string, std::string> Env;  // env
  std::map<std::string, Job> Jobs;         // jobs
  jix::model::Defaults Defaults;           // defaults
  std::optional<jix::model::RawConcurrency> RawConcurrency;  // concurrency
  base::yaml::Node RawPermissions;                           // permissions

  // The trigger event names (the keys of the mapping form come in no fixed order).
  std::vector<std::string> On() const;
  // For the mapping form of `on`, the value under `event` as a generic value.
  std::optional<nlohmann::json> OnEvent(std::string_view event) const;
  // The cron texts of the `schedule` trigger.
  std::vector<std::string> OnSchedule() const;
  // The workflow_dispatch configuration, or absent when the workflow has no such trigger.
  std::optional<WorkflowDispatch> WorkflowDispatchConfig() const;
  // The workflow_call configuration; empty when there is none.
  WorkflowCall WorkflowCallConfig() const;
  // The job with this ID, after filling its defaults in place: an empty Name becomes the ID
  // and an empty `if` becomes "success()". nullptr when there is no such job.
  Job* GetJob(std::string_view id);
  // All job IDs, in no fixed order.
  std::vector<std::string> GetJobIDs() const;
};

// The error ReadWorkflow and ReadAction return for input that holds no document; its text is
// "EOF".
const base::Error& ErrEOF();

// Decodes the first YAML document of `text` into a new Workflow. `file` only names the source
// in error messages ("ci.yml: yaml: line 3: column 5: ..."). Input with no document gives
// ErrEOF(). Nothing beyond the document's shape is checked (see validateJobName).
base::Result<Workflow> ReadWorkflow(std::string_view text, std::string_view file = "");
// As above, reading the whole stream first.
base::Result<Workflow> ReadWorkflow(std::istream& in, std::string_view file = "");

// Checks every job ID against ^([[:alpha:]_][[:alnum:]_\-]*)$.
base::Error validateJobName(const Workflow& workflow);

}  // namespace jix::model
