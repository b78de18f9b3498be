// The workflow planner: loads workflow files and turns a request (the jobs an event triggers,
// one job and what it needs, or everything) into a Plan of stages that run one after another.
//
// A stage holds the jobs whose deepest need sits in the stage before it, so every job runs only
// after everything it needs. Plans of several workflows are merged stage by stage.
//
// Ownership: runs share ownership of their workflow, so a plan stays valid after its planner
// is gone. Planning fills job defaults in place (see Workflow::GetJob); a planner and the plans
// it made are used by one thread until the plan is handed to the engine.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "jix/model/workflow.h"

namespace jix::model {

// One job of one workflow, before its matrix is expanded.
struct Run {
  std::shared_ptr<jix::model::Workflow> Workflow;
  std::string JobID;

  // The job, with its defaults filled in (Workflow::GetJob); nullptr when there is none.
  jix::model::Job* Job() const;
  // The job's name (the ID when the job has none), or the ID when the job does not exist.
  std::string String() const;
};

// Runs that may execute side by side: everything they need is in earlier stages.
struct Stage {
  std::vector<Run> Runs;

  std::vector<std::string> GetJobIDs() const;
};

// Stages to execute in order.
struct Plan {
  std::vector<Stage> Stages;

  // The longest Run::String() of all stages in bytes (0 for an empty plan); aligns job names in
  // log prefixes.
  size_t MaxRunNameLen() const;
};

// A plan together with the last staging error met while making it. Planning goes on past a
// workflow that cannot be staged, so a non-empty plan may come with an error; the caller
// decides whether that is acceptable.
using PlanResult = std::pair<Plan, base::Error>;

// Plans runs of the workflows it has loaded.
class WorkflowPlanner {
 public:
  virtual ~WorkflowPlanner() = default;

  // The jobs of every workflow that `event` triggers.
  virtual PlanResult PlanEvent(std::string_view event) = 0;
  // The job `job_id` of every workflow that has it, with everything it needs.
  virtual PlanResult PlanJob(std::string_view job_id) = 0;
  // Every job of every workflow.
  virtual PlanResult PlanAll() = 0;
  // The distinct trigger event names of the loaded workflows, in ascending byte order.
  virtual std::vector<std::string> GetEvents() = 0;
};

// Loads the workflow files (*.yml, *.yaml) found at `path`: the file itself, the entries of a
// directory, or with `no_recursion` false every file below the directory in lexical order.
// Any failure ends loading with an error and no planner.
base::Result<std::unique_ptr<WorkflowPlanner>> NewWorkflowPlanner(const std::string& path,
                                                                  bool no_recursion);

// A planner holding the one workflow read from `in`; `name` stands for its file name.
base::Result<std::unique_ptr<WorkflowPlanner>> NewSingleWorkflowPlanner(const std::string& name,
                                                                        std::istream& in);
// As above for a workflow already in memory.
base::Result<std::unique_ptr<WorkflowPlanner>> NewSingleWorkflowPlanner(const std::string& name,
                                                                        std::string_view text);

}  // namespace jix::model
