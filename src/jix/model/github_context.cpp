/*
 * Implements the `github` context record: its JSON conversion, nested payload lookups, and the
 * Set* steps that fill ref, sha, repository and the ref-derived fields. Each step tries the event
 * payload first and falls back to the checkout through the findGitRef and findGitRevision hooks or
 * FindGithubRepo; failures only log a warning. to_json and from_json walk the same field table, so
 * the two directions stay aligned. SetRefTypeAndName derives its values from Ref, so it has
 * something to work with only after Ref is set. For pull_request_target, SetRef reads BaseRef,
 * which SetBaseAndHeadRef fills.
 */
#include "jix/model/github_context.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "jix/common/context_values.h"

namespace jix::model {
namespace {

using nlohmann::json;

// Branch name SetRef writes into the payload when the caller passes an empty default branch.
constexpr const char* kDefaultBranch = "master";

// The fields of the record and their JSON keys, in the order they are written.
template <class Context, class Fn>
void ForEachTextField(Context& c, Fn&& fn) {
  // Context is either a const or a mutable GithubContext, so one table serves reading in to_json
  // and writing in from_json; a field added here appears in both. Event is not in the table and is
  // handled on its own.
  fn("event_path", c.EventPath);
  fn("workflow", c.Workflow);
  fn("run_id", c.RunID);
  fn("run_number", c.RunNumber);
  fn("actor", c.Actor);
  fn("repository", c.Repository);
  fn("event_name", c.EventName);
  fn("sha", c.Sha);
  fn("ref", c.Ref);
  fn("ref_name", c.RefName);
  fn("ref_type", c.RefType);
  fn("head_ref", c.HeadRef);
  fn("base_ref", c.BaseRef);
  fn("token", c.Token);
  fn("workspace", c.Workspace);
  fn("action", c.Action);
  fn("action_path", c.ActionPath);
  fn("action_ref", c.ActionRef);
  fn("action_repository", c.ActionRepository);
  fn("job", c.Job);
  fn("job_name", c.JobName);
  fn("repository_owner", c.RepositoryOwner);
  fn("retention_days", c.RetentionDays);
  fn("runner_perflog", c.RunnerPerflog);
  fn("runner_tracking_id", c.RunnerTrackingID);
  fn("server_url", c.ServerURL);
  fn("api_url", c.APIURL);
  fn("graphql_url", c.GraphQLURL);
  fn("run_attempt", c.RunAttempt);
}

// A payload value read as text: the value when it is a text, else empty.
std::string AsString(const json* value) {
  // A value that is present but not a text (a number, an object) also gives "", so callers cannot
  // tell it from a missing key.
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string Lookup(const EventPayload& payload, std::initializer_list<std::string_view> keys) {
  // For example, {"release", "tag_name"} reads payload["release"]["tag_name"] as text, or "" when
  // any step is missing.
  return AsString(nestedMapLookup(payload, keys));
}

}  // namespace

FindGitRefFunc findGitRef = common::git::FindGitRef;
FindGitRevisionFunc findGitRevision = common::git::FindGitRevision;

GithubContext::GithubContext() = default;
GithubContext::~GithubContext() = default;
GithubContext::GithubContext(const GithubContext&) = default;
GithubContext& GithubContext::operator=(const GithubContext&) = default;
GithubContext::GithubContext(GithubContext&&) noexcept = default;
GithubContext& GithubContext::operator=(GithubContext&&) noexcept = default;

void to_json(json& j, const GithubContext& context) {
  // Replaces whatever j held, so keys from an earlier value never leak into the result.
  j = json::object();
  j["event"] = json(context.Event);
  ForEachTextField(context, [&j](const char* key, const std::string& value) { j[key] = value; });
}

void from_json(const json& j, GithubContext& context) {
  // Resetting first means keys absent from j leave empty fields rather than earlier values; input
  // that is not an object gives a blank record.
  context = GithubContext();
  if (!j.is_object()) return;
  if (auto event = j.find("event"); event != j.end() && event->is_object()) {
    for (const auto& [key, value] : event->items()) context.Event.emplace(key, value);
  }
  // Values of the wrong type are skipped, leaving the field as the empty text set by the reset.
  ForEachTextField(context, [&j](const char* key, std::string& value) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) value = it->get<std::string>();
  });
}

const json* nestedMapLookup(const EventPayload& payload,
                            std::initializer_list<std::string_view> keys) {
  // An empty key list gives nullptr, not the whole payload.
  if (keys.size() == 0) return nullptr;
  auto key = keys.begin();
  // Only the first key is looked up in the std::map; the following keys descend through JSON
  // objects.
  auto top = payload.find(std::string(*key));
  if (top == payload.end()) return nullptr;
  const json* value = &top->second;
  for (++key; key != keys.end(); ++key) {
    // A text or list midway, such as a string `base` under {"pull_request", "base", "sha"}, ends
    // the walk with nullptr instead of throwing.
    if (!value->is_object()) return nullptr;
    auto next = value->find(std::string(*key));
    if (next == value->end()) return nullptr;
    value = &*next;
  }
  return value;
}

EventPayload withDefaultBranch(const base::Context& ctx, const std::string& branch,
                               EventPayload event) {
  json repository = json::object();
  // With no `repository` key the empty object above is used, so the key gets created below.
  if (auto it = event.find("repository"); it != event.end()) repository = it->second;
  if (!repository.is_object()) {
    common::Logger(ctx).Warnf("unable to set default branch to %v", branch);
    return event;
  }
  // An existing default_branch is kept whatever its value or type.
  if (!repository.contains("default_branch")) repository["default_branch"] = branch;
  event["repository"] = std::move(repository);
  return event;
}

void GithubContext::SetRef(const base::Context& ctx, const std::string& default_branch,
                           const std::string& repo_path) {
  const std::string& e = EventName;
  if (e == "pull_request_target") {
    // Always non-empty, so the checkout fallback is never used here; with BaseRef unset this
    // yields just "refs/heads/".
    Ref = "refs/heads/" + BaseRef;
  } else if (e == "pull_request" || e == "pull_request_review" ||
             e == "pull_request_review_comment") {
    // Without a number there is no merge ref to name; the checkout decides below.
    auto number = Event.find("number");
    if (number != Event.end() && number->second.is_number()) {
      // %.0f rounds the JSON number, so number 42 gives "refs/pull/42/merge".
      Ref = base::Sprintf("refs/pull/%.0f/merge", number->second.get<double>());
    }
  } else if (e == "deployment" || e == "deployment_status") {
    Ref = Lookup(Event, {"deployment", "ref"});
  } else if (e == "release") {
    // Even a missing tag_name yields "refs/tags/", which is non-empty and skips the fallbacks
    // below.
    Ref = "refs/tags/" + Lookup(Event, {"release", "tag_name"});
  } else if (e == "push" || e == "create" || e == "workflow_dispatch") {
    Ref = Lookup(Event, {"ref"});
  } else {
    std::string branch = Lookup(Event, {"repository", "default_branch"});
    if (!branch.empty()) Ref = "refs/heads/" + branch;
  }

  // The checkout is consulted only when the event rules produced nothing; a failed lookup leaves
  // Ref empty for the last step.
  if (Ref.empty()) {
    auto ref = findGitRef(ctx, repo_path);
    if (!ref) {
      common::Logger(ctx).Warnf("unable to get git ref: %v", ref.error());
    } else {
      common::Logger(ctx).Debugf("using github ref: %s", *ref);
      Ref = *ref;
    }
  }

  // The default branch is written into the payload in every case, even when Ref is already known,
  // so later readers of Event see it.
  Event = withDefaultBranch(ctx, default_branch.empty() ? kDefaultBranch : default_branch,
                            std::move(Event));
  // When `repository` is not an object the lookup gives "" and Ref becomes "refs/heads/".
  if (Ref.empty()) Ref = "refs/heads/" + Lookup(Event, {"repository", "default_branch"});
}

void GithubContext::SetSha(const base::Context& ctx, const std::string& repo_path) {
  const std::string& e = EventName;
  if (e == "push" || e == "create" || e == "workflow_dispatch") {
    auto deleted = Event.find("deleted");
    // Only an explicit `deleted: false` uses `after`; a missing or true `deleted` leaves Sha empty
    // for the checkout fallback.
    if (deleted != Event.end() && deleted->second.is_boolean() && !deleted->second.get<bool>()) {
      Sha = Lookup(Event, {"after"});
    }
  } else if (e == "deployment" || e == "deployment_status") {
    Sha = Lookup(Event, {"deployment", "sha"});
  } else if (e == "pull_request_target") {
    Sha = Lookup(Event, {"pull_request", "base", "sha"});
  }

  if (Sha.empty()) {
    auto revision = findGitRevision(ctx, repo_path);
    if (!revision) {
      common::Logger(ctx).Warnf("unable to get git revision: %v", revision.error());
    } else {
      // Sha stays empty when the revision lookup fails.
      Sha = revision->full_hash;
    }
  }
}

void GithubContext::SetRepositoryAndOwner(const base::Context& ctx, const std::string& instance,
                                          const std::string& remote_name,
                                          const std::string& repo_path) {
  // A Repository already given is kept; when the lookup fails the function returns before touching
  // RepositoryOwner.
  if (Repository.empty()) {
    auto repo = common::git::FindGithubRepo(ctx, repo_path, instance, remote_name);
    if (!repo) {
      common::Logger(ctx).Warnf(
          "unable to get git repo (githubInstance: %v; remoteName: %v, repoPath: %v): %v", instance,
          remote_name, repo_path, repo.error());
      return;
    }
    Repository = *repo;
  }
  // Text before the first '/': "octo/app" gives "octo"; with no '/' find returns npos and the
  // whole name becomes the owner.
  RepositoryOwner = Repository.substr(0, Repository.find('/'));
}

void GithubContext::SetRefTypeAndName() {
  std::string type;
  std::string name;
  // "refs/tags/v1" gives tag and "v1"; "refs/pull/7/merge" gives an empty type and the name
  // "7/merge".
  if (Ref.starts_with("refs/tags/")) {
    type = "tag";
    name = Ref.substr(std::string_view("refs/tags/").size());
  } else if (Ref.starts_with("refs/heads/")) {
    type = "branch";
    name = Ref.substr(std::string_view("refs/heads/").size());
  } else if (Ref.starts_with("refs/pull/")) {
    name = Ref.substr(std::string_view("refs/pull/").size());
  }
  // Only empty fields are filled, so values supplied earlier win.
  if (RefType.empty()) RefType = type;
  if (RefName.empty()) RefName = name;
}

void GithubContext::SetBaseAndHeadRef() {
  // The review events that SetRef treats as pull requests are not handled here.
  if (EventName != "pull_request" && EventName != "pull_request_target") return;
  if (BaseRef.empty()) BaseRef = Lookup(Event, {"pull_request", "base", "ref"});
  if (HeadRef.empty()) HeadRef = Lookup(Event, {"pull_request", "head", "ref"});
}

}  // namespace jix::model
