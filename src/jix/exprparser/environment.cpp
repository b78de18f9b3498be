/*
 * Builds the values through which the interpreter sees the engine's records and maps. Each record
 * type has a table of FieldInfo entries (JSON name, member name, reader); RecordOps turns each
 * table into a CompositeOps sharing RecordLookup and RecordForEach. The public RecordValue,
 * ReferenceTo and ObjectOf functions pair a pointer to the caller's data with the matching table,
 * without copying the data. Nested data, such as maps inside records or records inside maps, is
 * reached through template readers that build the child value only when it is read and pass on the
 * parent value's owner. The public functions here pass no owner, so the caller's data must outlive
 * the values.
 */
#include "jix/exprparser/environment.h"

#include <array>
#include <nlohmann/json.hpp>

#include "jix/exprparser/composite.h"
#include "jix/exprparser/records.h"

namespace jix::exprparser {
namespace {

using model::GithubContext;
using model::JobContainerContext;
using model::JobContext;
using model::JobServiceContext;
using model::StepResult;
using model::WorkflowCallResult;

// Map elements as values.
Value TextElement(const std::string& text, const Value& self) {
  // The value points at the map's string, kept alive through the enclosing value's owner.
  return Value::StrRef(text, self.owner());
}
Value JsonElement(const nlohmann::json& node, const Value& self) {
  return FromJsonNode(node, self.owner());
}
// Used as the ToValue of MapOps over maps of records: each element becomes a record value with the
// field table `Ops`.
template <const CompositeOps* Ops, class Record>
Value RecordElement(const Record& record, const Value& self) {
  return Value::Composite(Kind::kRecord, &record, Ops, self.owner());
}

// Record fields.
template <class T, std::string T::*Member>
Value TextField(const void* record, const Value& self) {
  // One instantiation per member pointer, so each table entry is a plain function pointer that
  // reads a fixed string member.
  return Value::StrRef(static_cast<const T*>(record)->*Member, self.owner());
}
template <class T, model::StepStatus T::*Member>
Value StatusField(const void* record, const Value& self) {
  // The status enum has no stored text; model::ToString supplies the text that is returned.
  return Value::StrRef(model::ToString(static_cast<const T*>(record)->*Member));
}
template <class T, std::map<std::string, std::string> T::*Member>
Value TextMapField(const void* record, const Value& self) {
  // The member map becomes an object read through the text MapOps, so for example
  // `steps.x.outputs.y` finds key `y` ignoring case when no exact match exists.
  return Value::Composite(Kind::kObject, &(static_cast<const T*>(record)->*Member),
                          &MapOps<std::string, &TextElement>::kOps, self.owner());
}

// Declared ahead because the job fields below take the addresses of these tables before RecordOps
// defines them.
extern const CompositeOps kContainerOps;
extern const CompositeOps kServiceOps;

// JSON names are the snake_case names expressions use; member names are the case-insensitive
// fallback. Table order is the order in which RecordForEach visits the fields.
constexpr FieldInfo kGithubFields[] = {
    {"event", "Event",
     [](const void* record, const Value& self) {
       // Event is a map of JSON nodes, exposed as an object whose entries are converted with
       // FromJsonNode when read.
       return Value::Composite(Kind::kObject, &static_cast<const GithubContext*>(record)->Event,
                               &MapOps<nlohmann::json, &JsonElement>::kOps, self.owner());
     }},
    {"event_path", "EventPath", &TextField<GithubContext, &GithubContext::EventPath>},
    {"workflow", "Workflow", &TextField<GithubContext, &GithubContext::Workflow>},
    {"run_id", "RunID", &TextField<GithubContext, &GithubContext::RunID>},
    {"run_number", "RunNumber", &TextField<GithubContext, &GithubContext::RunNumber>},
    {"actor", "Actor", &TextField<GithubContext, &GithubContext::Actor>},
    {"repository", "Repository", &TextField<GithubContext, &GithubContext::Repository>},
    {"event_name", "EventName", &TextField<GithubContext, &GithubContext::EventName>},
    {"sha", "Sha", &TextField<GithubContext, &GithubContext::Sha>},
    {"ref", "Ref", &TextField<GithubContext, &GithubContext::Ref>},
    {"ref_name", "RefName", &TextField<GithubContext, &GithubContext::RefName>},
    {"ref_type", "RefType", &TextField<GithubContext, &GithubContext::RefType>},
    {"head_ref", "HeadRef", &TextField<GithubContext, &GithubContext::HeadRef>},
    {"base_ref", "BaseRef", &TextField<GithubContext, &GithubContext::BaseRef>},
    {"token", "Token", &TextField<GithubContext, &GithubContext::Token>},
    {"workspace", "Workspace", &TextField<GithubContext, &GithubContext::Workspace>},
    {"action", "Action", &TextField<GithubContext, &GithubContext::Action>},
    {"action_path", "ActionPath", &TextField<GithubContext, &GithubContext::ActionPath>},
    {"action_ref", "ActionRef", &TextField<GithubContext, &GithubContext::ActionRef>},
    {"action_repository", "ActionRepository",
     &TextField<GithubContext, &GithubContext::ActionRepository>},
    {"job", "Job", &TextField<GithubContext, &GithubContext::Job>},
    {"job_name", "JobName", &TextField<GithubContext, &GithubContext::JobName>},
    {"repository_owner", "RepositoryOwner",
     &TextField<GithubContext, &GithubContext::RepositoryOwner>},
    {"retention_days", "RetentionDays", &TextField<GithubContext, &GithubContext::RetentionDays>},
    {"runner_perflog", "RunnerPerflog", &TextField<GithubContext, &GithubContext::RunnerPerflog>},
    {"runner_tracking_id", "RunnerTrackingID",
     &TextField<GithubContext, &GithubContext::RunnerTrackingID>},
    {"server_url", "ServerURL", &TextField<GithubContext, &GithubContext::ServerURL>},
    {"api_url", "APIURL", &TextField<GithubContext, &GithubContext::APIURL>},
    {"graphql_url", "GraphQLURL", &TextField<GithubContext, &GithubContext::GraphQLURL>},
    {"run_attempt", "RunAttempt", &TextField<GithubContext, &GithubContext::RunAttempt>},
};

constexpr FieldInfo kContainerFields[] = {
    {"id", "ID", &TextField<JobContainerContext, &JobContainerContext::ID>},
    {"network", "Network", &TextField<JobContainerContext, &JobContainerContext::Network>},
};

constexpr FieldInfo kServiceFields[] = {
    {"id", "ID", &TextField<JobServiceContext, &JobServiceContext::ID>},
};

// Container is a nested record and Services a map of service records; both are wrapped when read,
// pointing at the job's own members.
constexpr FieldInfo kJobFields[] = {
    {"status", "Status", &TextField<JobContext, &JobContext::Status>},
    {"container", "Container",
     [](const void* record, const Value& self) {
       return Value::Composite(Kind::kRecord, &static_cast<const JobContext*>(record)->Container,
                               &kContainerOps, self.owner());
     }},
    {"services", "Services",
     [](const void* record, const Value& self) {
       // Each service in the map is read as a record with kServiceOps, so `job.services.db.id`
       // reads the service's ID.
       return Value::Composite(
           Kind::kObject, &static_cast<const JobContext*>(record)->Services,
           &MapOps<JobServiceContext, &RecordElement<&kServiceOps, JobServiceContext>>::kOps,
           self.owner());
     }},
};

// Conclusion and Outcome are statuses, turned into text on each read by StatusField.
constexpr FieldInfo kStepResultFields[] = {
    {"outputs", "Outputs", &TextMapField<StepResult, &StepResult::Outputs>},
    {"conclusion", "Conclusion", &StatusField<StepResult, &StepResult::Conclusion>},
    {"outcome", "Outcome", &StatusField<StepResult, &StepResult::Outcome>},
};

// Needs is declared in environment.h; its Result is stored as text already.
constexpr FieldInfo kNeedsFields[] = {
    {"outputs", "Outputs", &TextMapField<Needs, &Needs::Outputs>},
    {"result", "Result", &TextField<Needs, &Needs::Result>},
};

// A called workflow's result has no JSON names: it is found and written by member name.
constexpr FieldInfo kCallResultFields[] = {
    {"", "Outputs", &TextMapField<WorkflowCallResult, &WorkflowCallResult::Outputs>},
};

// Every record kind shares lookup and iteration and differs only in its field span; size and at
// stay null because records are not arrays.
constexpr CompositeOps RecordOps(std::span<const FieldInfo> fields) {
  return {Kind::kRecord, &RecordLookup, &RecordForEach, nullptr, nullptr, fields};
}

const CompositeOps kGithubOps = RecordOps(kGithubFields);
const CompositeOps kContainerOps = RecordOps(kContainerFields);
const CompositeOps kServiceOps = RecordOps(kServiceFields);
const CompositeOps kJobOps = RecordOps(kJobFields);
const CompositeOps kStepResultOps = RecordOps(kStepResultFields);
const CompositeOps kNeedsOps = RecordOps(kNeedsFields);
const CompositeOps kCallResultOps = RecordOps(kCallResultFields);

}  // namespace

// Values with no name, DefaultStatusCheckNone among them, give "".
std::string_view ToString(DefaultStatusCheck check) {
  switch (check) {
    case DefaultStatusCheckSuccess:
      return "success";
    case DefaultStatusCheckAlways:
      return "always";
    case DefaultStatusCheckCancelled:
      return "cancelled";
    case DefaultStatusCheckFailure:
      return "failure";
    default:
      return "";
  }
}

// A kRecord value: the interpreter's Lookup reads a name the record lacks as the empty text
// instead of null.
Value RecordValue(const StepResult& record) {
  return Value::Composite(Kind::kRecord, &record, &kStepResultOps);
}

Value RecordValue(const Needs& record) {
  return Value::Composite(Kind::kRecord, &record, &kNeedsOps);
}

Value RecordValue(const WorkflowCallResult& record) {
  return Value::Composite(Kind::kRecord, &record, &kCallResultOps);
}

// A kReference value: the interpreter's Lookup first calls Deref on it and looks the name up in
// the result.
Value ReferenceTo(const GithubContext& record) {
  return Value::Composite(Kind::kReference, &record, &kGithubOps);
}

Value ReferenceTo(const JobContext& record) {
  return Value::Composite(Kind::kReference, &record, &kJobOps);
}

// `map` may be null; MapOps treat null data as empty, so an unset context reads as an empty
// object.
Value ObjectOf(const TextMap* map) {
  return Value::Composite(Kind::kObject, map, &MapOps<std::string, &TextElement>::kOps);
}

// Elements are JSON nodes, converted with FromJsonNode each time they are read.
Value ObjectOf(const ValueMap* map) {
  return Value::Composite(Kind::kObject, map, &MapOps<nlohmann::json, &JsonElement>::kOps);
}

// Each step result is read as a record, so `steps.build.outputs` and `steps.build.outcome` resolve
// through kStepResultOps.
Value ObjectOf(const std::map<std::string, StepResult>* map) {
  return Value::Composite(Kind::kObject, map,
                          &MapOps<StepResult, &RecordElement<&kStepResultOps, StepResult>>::kOps);
}

Value ObjectOf(const std::map<std::string, Needs>* map) {
  return Value::Composite(Kind::kObject, map,
                          &MapOps<Needs, &RecordElement<&kNeedsOps, Needs>>::kOps);
}

// Takes a reference rather than a pointer: the interpreter fails on an unset `jobs` context before
// calling this.
Value ReferenceTo(const std::map<std::string, WorkflowCallResult>& map) {
  return Value::Composite(
      Kind::kReference, &map,
      &MapOps<WorkflowCallResult, &RecordElement<&kCallResultOps, WorkflowCallResult>>::kOps);
}

}  // namespace jix::exprparser
