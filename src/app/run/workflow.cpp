#include "app/run/workflow.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "runner/v1/messages.pb.h"

namespace tarvo::run {

namespace {

constexpr std::string_view kResultPrefix = "RESULT_";

}  // namespace

std::string needResultName(int result) {
  std::string name = runner::v1::Result_Name(static_cast<runner::v1::Result>(result));
  if (name.empty()) name = "RESULT_UNSPECIFIED";  // a value this build does not know
  if (name.starts_with(kResultPrefix)) name.erase(0, kResultPrefix.size());
  return base::AsciiLower(name);
}

base::Result<std::pair<std::shared_ptr<jix::model::Workflow>, std::string>> generateWorkflow(
    const runner::v1::Task& task) {
  auto read = jix::model::ReadWorkflow(task.workflow_payload());
  if (!read) return base::Fail(read.error());
  auto workflow = std::make_shared<jix::model::Workflow>(std::move(*read));

  std::vector<std::string> ids = workflow->GetJobIDs();
  std::sort(ids.begin(), ids.end());
  if (ids.size() != 1) return base::Fail(base::Errorf("multiple jobs found: %v", ids));
  std::string job_id = ids.front();

  // Sorted, so that the job's needs do not depend on the order of the forge's map.
  std::vector<std::string> need_ids;
  for (const auto& [id, need] : task.needs()) {
    // A placeholder under the job's own id would replace the job that is to run.
    if (id == job_id) return base::Fail(base::Errorf("job %q of the task needs itself", id));
    jix::model::Job placeholder;
    placeholder.Outputs = {need.outputs().begin(), need.outputs().end()};
    placeholder.Result = needResultName(need.result());
    workflow->Jobs[id] = std::move(placeholder);
    need_ids.push_back(id);
  }
  std::sort(need_ids.begin(), need_ids.end());

  base::yaml::Node needs = base::yaml::Node::Sequence();
  for (const std::string& id : need_ids) needs.Append(base::yaml::Node::Scalar(id));
  workflow->Jobs[job_id].RawNeeds = std::move(needs);
  return std::make_pair(std::move(workflow), std::move(job_id));
}

}  // namespace tarvo::run
