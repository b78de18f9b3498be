// Feeds arbitrary bytes to ReadWorkflow and, when they read, runs every accessor over the
// result, so that no document can crash the model or make an accessor misbehave.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "jix/model/action.h"
#include "jix/model/decode.h"
#include "jix/model/workflow.h"

namespace {

void Exercise(jix::model::Workflow& w) {
  (void)w.On();
  (void)w.OnEvent("push");
  (void)w.OnSchedule();
  (void)w.WorkflowDispatchConfig();
  (void)w.WorkflowCallConfig();
  (void)jix::model::validateJobName(w);
  if (w.RawConcurrency) (void)w.RawConcurrency->ToNode();
  for (const std::string& id : w.GetJobIDs()) {
    jix::model::Job* job = w.GetJob(id);
    if (job == nullptr) __builtin_trap();
    (void)job->Needs();
    (void)job->RunsOn();
    (void)job->Container();
    (void)job->Secrets();
    (void)job->InheritSecrets();
    (void)job->Environment();
    (void)job->Type();
    (void)job->NeedsResult();
    auto combos = job->GetMatrixes();
    if (combos && combos->empty()) __builtin_trap();  // always at least one combination
    for (const jix::model::Step& step : job->Steps) {
      (void)step.Type();
      (void)step.String();
      (void)step.ShellCommand();
      (void)step.GetEnv();
      (void)step.Clone();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  jix::model::SetOnDecodeNodeError(nullptr);  // the default hook would flood the output
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto w = jix::model::ReadWorkflow(text, "fuzz.yml")) {
    Exercise(*w);
  } else if (w.error().message().empty()) {
    __builtin_trap();  // every failure explains itself
  }
  if (auto a = jix::model::ReadAction(text, "action.yml")) {
    for (const jix::model::Step& step : a->Runs.Steps) (void)step.GetEnv();
  }
  return 0;
}
