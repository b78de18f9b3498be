// Struct mapping of the workflow and action records: one decoder per record, found next to the
// record types by the generic decoders of decode.h. Include it to decodeNode into a record.
#pragma once

#include "jix/model/action.h"
#include "jix/model/decode.h"
#include "jix/model/workflow.h"

namespace jix::model {

decode::Failure Into(const base::yaml::Node& n, RunDefaults* out);
decode::Failure Into(const base::yaml::Node& n, Defaults* out);
decode::Failure Into(const base::yaml::Node& n, RawConcurrency* out);
decode::Failure Into(const base::yaml::Node& n, WorkflowDispatchInput* out);
decode::Failure Into(const base::yaml::Node& n, WorkflowDispatch* out);
decode::Failure Into(const base::yaml::Node& n, WorkflowCallInput* out);
decode::Failure Into(const base::yaml::Node& n, WorkflowCallOutput* out);
decode::Failure Into(const base::yaml::Node& n, WorkflowCall* out);
decode::Failure Into(const base::yaml::Node& n, ContainerSpec* out);
decode::Failure Into(const base::yaml::Node& n, Strategy* out);
decode::Failure Into(const base::yaml::Node& n, Step* out);
decode::Failure Into(const base::yaml::Node& n, Job* out);
decode::Failure Into(const base::yaml::Node& n, Workflow* out);
decode::Failure Into(const base::yaml::Node& n, ActionRunsUsing* out);
decode::Failure Into(const base::yaml::Node& n, Input* out);
decode::Failure Into(const base::yaml::Node& n, Output* out);
decode::Failure Into(const base::yaml::Node& n, ActionRuns* out);
decode::Failure Into(const base::yaml::Node& n, ActionBranding* out);
decode::Failure Into(const base::yaml::Node& n, Action* out);

// The `env` rule shared by jobs and steps: a mapping is decoded (absent when that fails), and
// anything else gives an empty map.
std::optional<std::map<std::string, std::string>> EnvironmentFromNode(const base::yaml::Node& n);

// The {group, labels} form of runs-on.
struct RunsOnGroup {
  std::string Group;        // group
  base::yaml::Node Labels;  // labels
};
decode::Failure Into(const base::yaml::Node& n, RunsOnGroup* out);

namespace decode {
#define JIX_MODEL_TYPE_NAME(T, words)          \
  template <>                                  \
  struct TypeName<T> {                         \
    static std::string Get() { return words; } \
  };
JIX_MODEL_TYPE_NAME(RunDefaults, "a mapping")
JIX_MODEL_TYPE_NAME(Defaults, "a mapping")
JIX_MODEL_TYPE_NAME(RawConcurrency, "a group name or a mapping")
JIX_MODEL_TYPE_NAME(WorkflowDispatchInput, "a mapping")
JIX_MODEL_TYPE_NAME(WorkflowDispatch, "a mapping")
JIX_MODEL_TYPE_NAME(WorkflowCallInput, "a mapping")
JIX_MODEL_TYPE_NAME(WorkflowCallOutput, "a mapping")
JIX_MODEL_TYPE_NAME(WorkflowCall, "a mapping")
JIX_MODEL_TYPE_NAME(ContainerSpec, "a mapping")
JIX_MODEL_TYPE_NAME(Strategy, "a mapping")
JIX_MODEL_TYPE_NAME(Step, "a mapping")
JIX_MODEL_TYPE_NAME(Job, "a mapping")
JIX_MODEL_TYPE_NAME(Workflow, "a mapping")
JIX_MODEL_TYPE_NAME(ActionRunsUsing, "a string")
JIX_MODEL_TYPE_NAME(Input, "a mapping")
JIX_MODEL_TYPE_NAME(Output, "a mapping")
JIX_MODEL_TYPE_NAME(ActionRuns, "a mapping")
JIX_MODEL_TYPE_NAME(ActionBranding, "a mapping")
JIX_MODEL_TYPE_NAME(Action, "a mapping")
JIX_MODEL_TYPE_NAME(RunsOnGroup, "a mapping")
#undef JIX_MODEL_TYPE_NAME
}  // namespace decode

}  // namespace jix::model
