/*
 * Turns a task's protobuf Struct context into the values the engine reads: single texts by key,
 * the event payload as JSON, and a preset github context. contextString and contextEvent each look
 * up one field and fall back to an empty value when the context, the key or the expected kind is
 * missing. presetGithubContext builds on both, then lets the task's secrets replace the token.
 */
#include "app/run/task_context.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "runner/v1/messages.pb.h"

namespace tarvo::run {

namespace {

// Protobuf Struct values to JSON. Numbers are doubles on the wire; integral ones come back as
// integers so that run numbers and ids print without a fraction.
nlohmann::json ToJSON(const google::protobuf::Value& value, int depth = 0) {
  // The forge's payloads are shallow; a pathological nesting is cut rather than followed.
  constexpr int kMaxDepth = 100;
  // Past 100 levels the subtree becomes JSON null; depth grows by one per struct or list entered.
  if (depth > kMaxDepth) return nullptr;
  switch (value.kind_case()) {
    case google::protobuf::Value::kBoolValue:
      return value.bool_value();
    case google::protobuf::Value::kNumberValue: {
      double d = value.number_value();
      // Only finite whole numbers below 9e15 in magnitude become int64, a range where a double
      // holds every integer exactly; 42.0 becomes 42, while 42.5, 1e16 or NaN stay doubles.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
        return static_cast<int64_t>(d);
      }
      return d;
    }
    case google::protobuf::Value::kStringValue:
      return value.string_value();
    case google::protobuf::Value::kStructValue: {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [k, v] : value.struct_value().fields()) object[k] = ToJSON(v, depth + 1);
      return object;
    }
    case google::protobuf::Value::kListValue: {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& v : value.list_value().values()) list.push_back(ToJSON(v, depth + 1));
      return list;
    }
    default:
      // Null values and a value with no kind set both come out as JSON null.
      return nullptr;
  }
}

// A missing secret and a secret set to empty look the same to the caller.
std::string SecretOrEmpty(const runner::v1::Task& task, const std::string& name) {
  auto it = task.secrets().find(name);
  return it == task.secrets().end() ? std::string() : it->second;
}

}  // namespace

std::string contextString(const runner::v1::Task& task, std::string_view key) {
  if (!task.has_context()) return "";
  const auto& fields = task.context().fields();
  auto it = fields.find(std::string(key));
  // A number or bool under the key yields empty, not its printed form.
  if (it == fields.end() || it->second.kind_case() != google::protobuf::Value::kStringValue) {
    return "";
  }
  return it->second.string_value();
}

jix::model::EventPayload contextEvent(const runner::v1::Task& task) {
  jix::model::EventPayload event;
  if (!task.has_context()) return event;
  const auto& fields = task.context().fields();
  auto it = fields.find("event");
  if (it == fields.end() || !it->second.has_struct_value()) return event;
  // Each top-level field starts at depth 0, so the event object itself does not count toward the
  // nesting limit.
  for (const auto& [k, v] : it->second.struct_value().fields()) event[k] = ToJSON(v);
  return event;
}

jix::model::GithubContext presetGithubContext(const runner::v1::Task& task) {
  jix::model::GithubContext gh;
  gh.Event = contextEvent(task);
  gh.RunID = contextString(task, "run_id");
  gh.RunNumber = contextString(task, "run_number");
  gh.RunAttempt = contextString(task, "run_attempt");
  gh.Actor = contextString(task, "actor");
  gh.Repository = contextString(task, "repository");
  gh.EventName = contextString(task, "event_name");
  gh.Sha = contextString(task, "sha");
  gh.Ref = contextString(task, "ref");
  gh.RefName = contextString(task, "ref_name");
  gh.RefType = contextString(task, "ref_type");
  gh.HeadRef = contextString(task, "head_ref");
  gh.BaseRef = contextString(task, "base_ref");
  gh.Token = contextString(task, "token");
  gh.RepositoryOwner = contextString(task, "repository_owner");
  gh.RetentionDays = contextString(task, "retention_days");
  // GIT_TOKEN wins over GITHUB_TOKEN, and either wins over the context's token; an empty secret
  // counts as unset, so the context token then stays.
  if (std::string t = SecretOrEmpty(task, "GIT_TOKEN"); !t.empty()) {
    gh.Token = t;
  } else if (std::string t2 = SecretOrEmpty(task, "GITHUB_TOKEN"); !t2.empty()) {
    gh.Token = t2;
  }
  return gh;
}

}  // namespace tarvo::run
