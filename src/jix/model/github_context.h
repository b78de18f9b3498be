// The `github` context every expression and step environment of a job sees: the triggering
// event's payload and the facts derived from it. In daemon mode the forge supplies nearly all
// values; in local execution the Set* operations complete the record from the payload and,
// where the payload is silent, from the local Git checkout.
//
// The record is a plain value. The lookups findGitRef and findGitRevision are process-wide
// hooks: replace them only while no job runs (tests do).
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "jix/common/git/git.h"

namespace jix::model {

// An event payload: name → JSON value (use <nlohmann/json.hpp> to work with the values).
using EventPayload = std::map<std::string, nlohmann::json>;

// The `github` context. Its JSON form has the keys given beside the fields; every value is a
// text except `event`, the payload object.
struct GithubContext {
  GithubContext();
  ~GithubContext();
  GithubContext(const GithubContext&);
  GithubContext& operator=(const GithubContext&);
  GithubContext(GithubContext&&) noexcept;
  GithubContext& operator=(GithubContext&&) noexcept;

  EventPayload Event;            // event
  std::string EventPath;         // event_path
  std::string Workflow;          // workflow
  std::string RunID;             // run_id
  std::string RunNumber;         // run_number
  std::string Actor;             // actor
  std::string Repository;        // repository: owner/name
  std::string EventName;         // event_name
  std::string Sha;               // sha
  std::string Ref;               // ref: full ref, e.g. refs/heads/main
  std::string RefName;           // ref_name
  std::string RefType;           // ref_type: "branch", "tag" or empty
  std::string HeadRef;           // head_ref
  std::string BaseRef;           // base_ref
  std::string Token;             // token (a secret)
  std::string Workspace;         // workspace
  std::string Action;            // action
  std::string ActionPath;        // action_path
  std::string ActionRef;         // action_ref
  std::string ActionRepository;  // action_repository
  std::string Job;               // job
  std::string JobName;           // job_name
  std::string RepositoryOwner;   // repository_owner
  std::string RetentionDays;     // retention_days
  std::string RunnerPerflog;     // runner_perflog
  std::string RunnerTrackingID;  // runner_tracking_id
  std::string ServerURL;         // server_url
  std::string APIURL;            // api_url
  std::string GraphQLURL;        // graphql_url
  std::string RunAttempt;        // run_attempt

  // Fills Ref from the payload by event, else from the checkout at `repo_path`, else from the
  // payload's default branch (`default_branch`, or "master" when empty, filled into the
  // payload's repository when it has none).
  void SetRef(const base::Context& ctx, const std::string& default_branch,
              const std::string& repo_path);
  // Fills Sha from the payload by event, else with the HEAD commit of the checkout.
  void SetSha(const base::Context& ctx, const std::string& repo_path);
  // Fills an empty Repository from the checkout's remote, then RepositoryOwner from it.
  void SetRepositoryAndOwner(const base::Context& ctx, const std::string& instance,
                             const std::string& remote_name, const std::string& repo_path);
  // Derives empty RefType and RefName from Ref.
  void SetRefTypeAndName();
  // For pull request events, fills empty BaseRef and HeadRef from the payload.
  void SetBaseAndHeadRef();
};

void to_json(nlohmann::json& j, const GithubContext& context);
// Missing keys and values that are not texts read as empty texts; an `event` that is not an
// object reads as an empty payload.
void from_json(const nlohmann::json& j, GithubContext& context);

// Follows `keys` through nested objects of `payload`. Returns nullptr when a key is missing or
// an intermediate value is not an object.
const nlohmann::json* nestedMapLookup(const EventPayload& payload,
                                      std::initializer_list<std::string_view> keys);

// `event` with `repository.default_branch` set to `branch` unless it is set already. A
// missing `repository` becomes an object; one that is not an object is left alone (with a
// warning).
EventPayload withDefaultBranch(const base::Context& ctx, const std::string& branch,
                               EventPayload event);

// The lookups that read the local checkout; they default to the Git queries of the same names.
using FindGitRefFunc =
    std::function<base::Result<std::string>(const base::Context&, const std::string& path)>;
using FindGitRevisionFunc = std::function<base::Result<common::git::Revision>(
    const base::Context&, const std::string& path)>;
extern FindGitRefFunc findGitRef;
extern FindGitRevisionFunc findGitRevision;

}  // namespace jix::model
