/*
 * Reads a workflow file into a Workflow and answers questions about its `on` trigger and its jobs.
 * Each trigger accessor first passes RawOn through OnNode and then branches on whether it is a
 * scalar, a sequence or a mapping. A value that does not decode gives the accessor's empty or
 * absent result rather than an error, and OnEvent also reports it through the OnDecodeNodeError
 * hook. GetJob fills a job's name and condition defaults in place on lookup. ReadWorkflow parses
 * and decodes into a fresh Workflow, and job IDs are checked separately by validateJobName.
 */
#include "jix/model/workflow.h"

#include <algorithm>
#include <istream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/yaml_json.h"
#include "jix/model/decode_records.h"

namespace jix::model {

using base::yaml::Kind;
using base::yaml::Node;

namespace {

constexpr std::string_view kWorkflowDispatch = "workflow_dispatch";
constexpr std::string_view kWorkflowCall = "workflow_call";

// The form of `on` that decides how it is read: the node itself with aliases resolved, or the
// zero node for null.
const Node& OnNode(const Node& raw) {
  // Static, so the reference returned for a null `on` stays valid after the call.
  static const Node kNone;
  const Node* n = decode::Unwrap(raw);
  return n == nullptr ? kNone : *n;
}

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// ^([[:alpha:]_][[:alnum:]_\-]*)$ without a regular expression engine.
bool IsValidJobID(std::string_view id) {
  // The first character must be an ASCII letter or '_': "_build" passes, while "1job" and "" fail
  // here.
  if (id.empty() || !(IsAsciiAlpha(id[0]) || id[0] == '_')) return false;
  // Later characters also allow digits and '-': "build-1" passes, "build.1" fails, and any
  // non-ASCII byte fails.
  return std::all_of(id.begin() + 1, id.end(), [](char c) {
    return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '_' || c == '-';
  });
}

}  // namespace

Node RawConcurrency::ToNode() const {
  // When RawExpression is set, Group and CancelInProgress are dropped from the output.
  if (!RawExpression.empty()) return Node::Scalar(RawExpression);
  Node m = Node::Mapping();
  // Empty members are left out, so a concurrency with all three members empty gives an empty
  // mapping.
  if (!Group.empty()) m.Add("group", Node::Scalar(Group));
  if (!CancelInProgress.empty()) m.Add("cancel-in-progress", Node::Scalar(CancelInProgress));
  return m;
}

std::vector<std::string> Workflow::On() const {
  const Node& on = OnNode(RawOn);
  // A scalar gives one event, a sequence its items and a mapping its keys: `on: [push,
  // pull_request]` gives both names.
  switch (on.kind) {
    case Kind::kScalar: {
      std::string event;
      // A node that fails to decode as text gives no events rather than an error.
      if (!decodeNode(on, &event)) return {};
      return {event};
    }
    case Kind::kSequence: {
      std::vector<std::string> events;
      if (!decodeNode(on, &events)) return {};
      return events;
    }
    case Kind::kMapping: {
      std::map<std::string, Node> events;
      if (!decodeNode(on, &events)) return {};
      std::vector<std::string> names;
      names.reserve(events.size());
      // Only the keys are kept; decoding into a map of nodes accepts any value under each key.
      for (auto& [name, value] : events) names.push_back(name);
      return names;
    }
    default:
      return {};
  }
}

std::optional<nlohmann::json> Workflow::OnEvent(std::string_view event) const {
  const Node& on = OnNode(RawOn);
  // Only the mapping form carries per-event settings, so `on: push` or a list gives absent even
  // for an event it names.
  if (on.kind != Kind::kMapping) return std::nullopt;
  const Node* value = on.Find(event);
  if (value == nullptr) return std::nullopt;
  auto json = base::yaml::DecodeJson(*value);
  if (!json) {
    // The hook is optional; when none is set the failure is silent and the caller only sees
    // absent.
    if (auto hook = OnDecodeNodeError()) hook("any value", json.error(), *value);
    return std::nullopt;
  }
  return std::move(*json);
}

std::vector<std::string> Workflow::OnSchedule() const {
  std::vector<std::string> crons;
  auto schedule = OnEvent("schedule");
  // A missing trigger or a non-list value gives no crons. Items that are not objects, or whose
  // cron is not a string, are skipped: [{cron: A}, 5, {cron: 7}] gives only A.
  if (!schedule || !schedule->is_array()) return crons;
  for (const nlohmann::json& item : *schedule) {
    if (!item.is_object()) continue;
    auto cron = item.find("cron");
    if (cron != item.end() && cron->is_string()) crons.push_back(cron->get<std::string>());
  }
  return crons;
}

std::optional<WorkflowDispatch> Workflow::WorkflowDispatchConfig() const {
  const Node& on = OnNode(RawOn);
  switch (on.kind) {
    case Kind::kScalar: {
      std::string event;
      // The scalar and sequence forms name the trigger without settings, so they give a
      // configuration with no inputs.
      if (decodeNode(on, &event) && event == kWorkflowDispatch) return WorkflowDispatch{};
      return std::nullopt;
    }
    case Kind::kSequence: {
      std::vector<std::string> events;
      if (!decodeNode(on, &events)) return std::nullopt;
      if (std::find(events.begin(), events.end(), kWorkflowDispatch) == events.end()) {
        return std::nullopt;
      }
      return WorkflowDispatch{};
    }
    case Kind::kMapping: {
      const Node* value = on.Find(kWorkflowDispatch);
      if (value == nullptr) return std::nullopt;
      WorkflowDispatch config;
      // A workflow_dispatch value that fails to decode gives absent, as if the trigger were not
      // there.
      if (!decodeNode(*value, &config)) return std::nullopt;
      return config;
    }
    default:
      return std::nullopt;
  }
}

WorkflowCall Workflow::WorkflowCallConfig() const {
  const Node& on = OnNode(RawOn);
  // Only the mapping form is read: a workflow naming workflow_call in a scalar or a sequence gets
  // an empty configuration, the same as one without the trigger.
  if (on.kind != Kind::kMapping) return {};
  const Node* value = on.Find(kWorkflowCall);
  if (value == nullptr) return {};
  WorkflowCall config;
  if (!decodeNode(*value, &config)) return {};
  return config;
}

Job* Workflow::GetJob(std::string_view id) {
  auto it = Jobs.find(std::string(id));
  if (it == Jobs.end()) return nullptr;
  Job& job = it->second;
  // Only written when empty, so that lookups after the first one never write.
  if (job.Name.empty()) job.Name = std::string(id);
  // An empty `if` becomes success(). A null or scalar node is also made a string scalar, while a
  // mapping or sequence keeps its kind and only gets the value.
  if (job.If.value.empty()) {
    if (job.If.kind == Kind::kNone || job.If.kind == Kind::kScalar) {
      job.If.kind = Kind::kScalar;
      job.If.tag = std::string(base::yaml::kStrTag);
    }
    job.If.value = "success()";
  }
  return &job;
}

std::vector<std::string> Workflow::GetJobIDs() const {
  std::vector<std::string> ids;
  ids.reserve(Jobs.size());
  for (const auto& [id, job] : Jobs) ids.push_back(id);
  return ids;
}

const base::Error& ErrEOF() {
  // Allocated on first use and never deleted, so the returned reference stays valid for the rest
  // of the process, static destruction included.
  static const base::Error* err = new base::Error(base::Error::New("EOF"));
  return *err;
}

base::Result<Workflow> ReadWorkflow(std::string_view text, std::string_view file) {
  auto doc = base::yaml::Parse(text, file);
  if (!doc) return base::Fail(doc.error());
  // Input that parses but holds no document gives ErrEOF rather than an empty Workflow.
  if (doc->children.empty()) return base::Fail(ErrEOF());
  Workflow workflow;
  // Decode failures become an error naming the file, with the yaml prefix.
  if (decode::Failure f = Into(*doc, &workflow)) {
    return base::Fail(decode::ToError(f, file, /*yaml_prefix=*/true));
  }
  return workflow;
}

base::Result<Workflow> ReadWorkflow(std::istream& in, std::string_view file) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Reaching the end of the stream is expected here, so only badbit counts as a read failure.
  if (in.bad()) {
    return base::Fail(base::Errorf("read workflow %s: input/output error", base::Quote(file)));
  }
  return ReadWorkflow(text, file);
}

base::Error validateJobName(const Workflow& workflow) {
  for (const auto& [id, job] : workflow.Jobs) {
    // Stops at the first bad ID; Jobs is a std::map, so when several IDs are bad the one reported
    // is the first in sorted order.
    if (!IsValidJobID(id)) {
      return base::Errorf(
          "workflow is not valid. '%s': Job name '%s' is invalid. Names must start with a "
          "letter or '_' and contain only alphanumeric characters, '-', or '_'",
          workflow.Name, id);
    }
  }
  return {};
}

}  // namespace jix::model
