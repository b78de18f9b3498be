// What an expression can see: the named contexts (`github`, `env`, `steps`, ...) and how the
// interpreter is placed in a run.
//
// The environment only points at its data. Each context is held by a shared_ptr so that the
// filler can choose per context: hand over a private copy (std::make_shared), or share data it
// keeps and updates itself (Borrow), such as the step results of a running job; evaluations
// then see the data as it is at that moment. The interpreter never writes through these
// pointers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jix/exprparser/value.h"
#include "jix/model/github_context.h"
#include "jix/model/planner.h"
#include "jix/model/results.h"
#include "jix/model/workflow.h"

namespace jix::exprparser {

// The status function that guards a condition which names none itself.
enum DefaultStatusCheck : int {
  DefaultStatusCheckNone = 0,
  DefaultStatusCheckSuccess = 1,
  DefaultStatusCheckAlways = 2,
  DefaultStatusCheckCancelled = 3,
  DefaultStatusCheckFailure = 4,
};
// The function name: "", "success", "always", "cancelled", "failure".
std::string_view ToString(DefaultStatusCheck check);

// One dependency's outcome, as the `needs` context shows it.
struct Needs {
  std::map<std::string, std::string> Outputs;  // outputs
  std::string Result;                          // result
};

using TextMap = std::map<std::string, std::string>;
using ValueMap = std::map<std::string, nlohmann::json>;

// hashFiles(patterns...): gets the evaluated arguments, returns the hash text or an error.
using HashFilesFunc = std::function<base::Result<Value>(std::span<const Value> args)>;

// A shared_ptr that does not own `value`: the caller keeps it alive (and unchanged during each
// evaluation) for as long as the environment is used.
template <class T>
std::shared_ptr<const T> Borrow(const T& value) {
  return std::shared_ptr<const T>(std::shared_ptr<const T>(), &value);
}

// The contexts, in the order the workflow language lists them. An unset map reads as an empty
// object (and is written by toJSON as null); an unset record reads as an empty record; an unset
// `Jobs` makes the `jobs` context unavailable.
struct EvaluationEnvironment {
  std::shared_ptr<const model::GithubContext> Github;                            // github, tarvo
  std::shared_ptr<const TextMap> Env;                                            // env
  std::shared_ptr<const model::JobContext> Job;                                  // job
  std::shared_ptr<const std::map<std::string, model::WorkflowCallResult>> Jobs;  // jobs
  std::shared_ptr<const std::map<std::string, model::StepResult>> Steps;         // steps
  std::shared_ptr<const ValueMap> Runner;                                        // runner
  std::shared_ptr<const TextMap> Secrets;                                        // secrets
  std::shared_ptr<const TextMap> Vars;                                           // vars
  std::shared_ptr<const ValueMap> Strategy;                                      // strategy
  std::shared_ptr<const ValueMap> Matrix;                                        // matrix
  std::shared_ptr<const std::map<std::string, jix::exprparser::Needs>> Needs;    // needs
  std::shared_ptr<const ValueMap> Inputs;                                        // inputs
  HashFilesFunc HashFiles;                                                       // hashFiles()
};

// Where the interpreter stands: the plan run (its workflow and the current job; job-level
// success() and failure() judge that job's dependencies, found with GetJob, which fills job
// defaults in place), the run's working directory on the host, and whether expressions are
// evaluated for the job ("job") or for one of its steps ("step").
struct Config {
  model::Run Run;
  std::string WorkingDir;
  std::string Context;
};

// Values of the engine's records, read in place (see composite.h). `record` must outlive the
// value and every value read from it.
Value RecordValue(const model::StepResult& record);
Value RecordValue(const Needs& record);
Value RecordValue(const model::WorkflowCallResult& record);
Value ReferenceTo(const model::GithubContext& record);
Value ReferenceTo(const model::JobContext& record);

}  // namespace jix::exprparser
