/*
 * Checks how GithubContext fills Ref, Sha, RefType, RefName, BaseRef and HeadRef from an event
 * name and payload, falling back to the checkout and a default branch when the payload says
 * nothing. FakeCheckout swaps the global findGitRef and findGitRevision lookups for the life of
 * one object, so each case decides what the checkout reports. CapturedLog collects the warning and
 * debug lines the setters write. Complete calls the setters in one fixed order: base and head
 * refs, then ref, then sha, then type and name, because the last step is derived from the final
 * Ref. Further tests cover nestedMapLookup, withDefaultBranch, repository and owner parsing, the
 * real lookups on a temporary repository, and the JSON round trip.
 */
#include "jix/model/github_context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "jix/common/git/git_fixture.h"

namespace jix::model {
namespace {

using common::git::testing::CapturedLog;
using common::git::testing::Remote;
using common::git::testing::TempDir;
using nlohmann::json;

// A full 40-character revision that the fake lookup reports; cases that expect the checkout's sha
// compare Sha against this whole value, not the seven-character short form.
constexpr const char* kHeadSha = "0123456789abcdef0123456789abcdef01234567";

// Copies each top-level member of the parsed JSON text into an EventPayload, so cases can write
// payloads as JSON literals; json::parse throws on malformed text, which fails the test.
EventPayload Payload(const std::string& text) {
  EventPayload payload;
  json parsed = json::parse(text);
  for (const auto& [key, value] : parsed.items()) payload.emplace(key, value);
  return payload;
}

// Replaces the checkout lookups for one test and puts the real ones back afterwards.
class FakeCheckout {
 public:
  // The current lookups are saved before they are replaced. A nullopt ref or sha makes the
  // matching fake return a failure, which is how a case models a directory with no checkout.
  FakeCheckout(std::optional<std::string> ref, std::optional<std::string> sha)
      : saved_ref_(findGitRef), saved_revision_(findGitRevision) {
    findGitRef = [ref](const base::Context&, const std::string&) -> base::Result<std::string> {
      if (!ref) return base::Fail(base::Error::New("no ref here"));
      return *ref;
    };
    findGitRevision = [sha](const base::Context&,
                            const std::string&) -> base::Result<common::git::Revision> {
      if (!sha) return base::Fail(base::Error::New("no revision here"));
      // The Revision carries the first seven characters and the full sha. The cases expect Sha to
      // equal the whole kHeadSha, so SetSha must take the full value.
      return common::git::Revision{sha->substr(0, 7), *sha};
    };
  }
  // Restoring here limits each swap to the object's scope, so one loop iteration or one block of a
  // test never leaks its fakes into the next.
  ~FakeCheckout() {
    findGitRef = saved_ref_;
    findGitRevision = saved_revision_;
  }

 private:
  FindGitRefFunc saved_ref_;
  FindGitRevisionFunc saved_revision_;
};

// The order in which a local run completes the context.
void Complete(const base::Context& ctx, GithubContext& gh, const std::string& default_branch) {
  gh.SetBaseAndHeadRef();
  // Ref and Sha are looked up only when the payload left them empty, so a payload value wins over
  // the checkout, for example push's after "abc" over HEAD.
  if (gh.Ref.empty()) gh.SetRef(ctx, default_branch, "/repo");
  if (gh.Sha.empty()) gh.SetSha(ctx, "/repo");
  // This runs last because type and name come from the final Ref: refs/tags/v2 gives type tag and
  // name v2, while a bare HEAD gives neither.
  gh.SetRefTypeAndName();
}

// Each case fixes the event name, the payload and what the checkout reports, then checks all six
// derived fields. A pull_request numbered 12 yields refs/pull/12/merge, name 12/merge and no type.
// pull_request_target instead uses the base branch and base sha.
TEST(GithubContextTest, EventRules) {
  struct Case {
    std::string name;
    std::string event_name;
    std::string payload;
    std::optional<std::string> git_ref;  // what the checkout says; nullopt = no checkout
    std::optional<std::string> git_sha;
    // Passed to SetRef; empty falls back to master, as the schedule case without payload or
    // checkout shows.
    std::string default_branch;
    // Expected.
    std::string ref, sha, ref_type, ref_name, base_ref, head_ref;
  };
  const std::string head = kHeadSha;
  // Payload values count only with the right JSON type. deleted given as the string "false" is not
  // false, so after is ignored and the checkout's HEAD is used, while number 7.0 still reads as 7.
  // A schedule uses the payload's default branch even when the checkout names another ref.
  const Case cases[] = {
      {"push", "push", R"({"ref":"refs/heads/dev","deleted":false,"after":"abc"})", std::nullopt,
       head, "", "refs/heads/dev", "abc", "branch", "dev", "", ""},
      {"push without deleted takes HEAD", "push", R"({"ref":"refs/heads/dev","after":"abc"})",
       std::nullopt, head, "", "refs/heads/dev", head, "branch", "dev", "", ""},
      {"push of a deletion takes HEAD", "push",
       R"({"ref":"refs/heads/dev","deleted":true,"after":"000"})", std::nullopt, head, "",
       "refs/heads/dev", head, "branch", "dev", "", ""},
      {"deleted as text is not a boolean", "push",
       R"({"ref":"refs/heads/dev","deleted":"false","after":"abc"})", std::nullopt, head, "",
       "refs/heads/dev", head, "branch", "dev", "", ""},
      {"create of a tag", "create", R"({"ref":"refs/tags/v2","deleted":false,"after":"c2"})",
       std::nullopt, head, "", "refs/tags/v2", "c2", "tag", "v2", "", ""},
      {"workflow_dispatch", "workflow_dispatch", R"({"ref":"refs/heads/main"})", std::nullopt, head,
       "", "refs/heads/main", head, "branch", "main", "", ""},
      {"push without ref asks the checkout", "push", R"({})", "refs/heads/local", head, "",
       "refs/heads/local", head, "branch", "local", "", ""},
      {"pull_request", "pull_request",
       R"({"number":12,"pull_request":{"base":{"ref":"main","sha":"b1"},)"
       R"("head":{"ref":"feature"}}})",
       std::nullopt, head, "", "refs/pull/12/merge", head, "", "12/merge", "main", "feature"},
      {"pull_request_review with a float number", "pull_request_review", R"({"number":7.0})",
       std::nullopt, head, "", "refs/pull/7/merge", head, "", "7/merge", "", ""},
      {"pull_request_review_comment", "pull_request_review_comment", R"({"number":3})",
       std::nullopt, std::nullopt, "", "refs/pull/3/merge", "", "", "3/merge", "", ""},
      {"pull_request without number asks the checkout", "pull_request", R"({})", "refs/heads/topic",
       head, "", "refs/heads/topic", head, "branch", "topic", "", ""},
      {"pull_request_target", "pull_request_target",
       R"({"pull_request":{"base":{"ref":"main","sha":"base-sha"},"head":{"ref":"feat"}}})",
       std::nullopt, head, "", "refs/heads/main", "base-sha", "branch", "main", "main", "feat"},
      {"deployment", "deployment", R"({"deployment":{"ref":"refs/heads/prod","sha":"d1"}})",
       std::nullopt, head, "", "refs/heads/prod", "d1", "branch", "prod", "", ""},
      {"deployment_status", "deployment_status",
       R"({"deployment":{"ref":"refs/tags/v3","sha":"d2"}})", std::nullopt, head, "",
       "refs/tags/v3", "d2", "tag", "v3", "", ""},
      {"release", "release", R"({"release":{"tag_name":"v1"}})", std::nullopt, head, "",
       "refs/tags/v1", head, "tag", "v1", "", ""},
      {"schedule on the default branch", "schedule", R"({"repository":{"default_branch":"main"}})",
       "refs/heads/ignored", head, "", "refs/heads/main", head, "branch", "main", "", ""},
      {"schedule without payload or checkout", "schedule", R"({})", std::nullopt, std::nullopt, "",
       "refs/heads/master", "", "branch", "master", "", ""},
      {"configured default branch", "schedule", R"({})", std::nullopt, head, "trunk",
       "refs/heads/trunk", head, "branch", "trunk", "", ""},
      {"other event takes the checkout's tag", "issues", R"({})", "refs/tags/v9", head, "",
       "refs/tags/v9", head, "tag", "v9", "", ""},
      {"an odd ref has neither type nor name", "push", R"({"ref":"HEAD"})", std::nullopt, head, "",
       "HEAD", head, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the context so the fakes are active while Complete runs, and restored when
    // the iteration ends.
    FakeCheckout checkout(c.git_ref, c.git_sha);
    CapturedLog log;
    GithubContext gh;
    gh.EventName = c.event_name;
    gh.Event = Payload(c.payload);
    Complete(log.Context(), gh, c.default_branch);
    EXPECT_EQ(gh.Ref, c.ref);
    EXPECT_EQ(gh.Sha, c.sha);
    EXPECT_EQ(gh.RefType, c.ref_type);
    EXPECT_EQ(gh.RefName, c.ref_name);
    EXPECT_EQ(gh.BaseRef, c.base_ref);
    EXPECT_EQ(gh.HeadRef, c.head_ref);
    // When neither the payload nor the checkout supplies a sha, Sha stays empty and SetSha must
    // have logged the fake's failure text.
    if (!c.git_sha && c.sha.empty()) {
      EXPECT_TRUE(log.Contains("warning: unable to get git revision: no revision here"));
    }
  }
}

// With no ref in the payload, SetRef asks the checkout and logs the ref it used. It also writes
// the default branch into the event's repository object. When the checkout fails, the branch falls
// back to master.
TEST(GithubContextTest, SetRefLogsTheCheckoutLookupAndFillsTheDefaultBranch) {
  {
    FakeCheckout checkout("refs/heads/feature", kHeadSha);
    CapturedLog log;
    GithubContext gh;
    gh.EventName = "push";
    gh.SetRef(log.Context(), "trunk", "/repo");
    EXPECT_EQ(gh.Ref, "refs/heads/feature");
    EXPECT_TRUE(log.Contains("debug: using github ref: refs/heads/feature"));
    // Even for a push, an empty event gains a repository object holding the default branch passed
    // in.
    EXPECT_EQ(json(gh.Event), json::parse(R"({"repository":{"default_branch":"trunk"}})"));
  }
  {
    FakeCheckout checkout(std::nullopt, std::nullopt);
    CapturedLog log;
    GithubContext gh;
    gh.EventName = "push";
    gh.SetRef(log.Context(), "", "/repo");
    // An empty default branch plus a failed checkout leaves master as the branch name.
    EXPECT_EQ(gh.Ref, "refs/heads/master");
    EXPECT_TRUE(log.Contains("warning: unable to get git ref: no ref here"));
  }
  {
    // A repository that is not an object keeps its shape; the ref ends up without a branch.
    FakeCheckout checkout(std::nullopt, std::nullopt);
    CapturedLog log;
    GithubContext gh;
    gh.EventName = "schedule";
    gh.Event = Payload(R"({"repository":"alice/tools"})");
    gh.SetRef(log.Context(), "", "/repo");
    EXPECT_EQ(gh.Ref, "refs/heads/");
    EXPECT_EQ(json(gh.Event), json::parse(R"({"repository":"alice/tools"})"));
    // The warning names master, so the empty default branch was replaced by master before the
    // insert into the repository value was tried.
    EXPECT_TRUE(log.Contains("warning: unable to set default branch to master"));
  }
}

// nestedMapLookup follows object keys only. It returns a pointer to the value at the full path, or
// nullptr when a key is missing, when an intermediate value is a number or an array (even with a
// numeric key), or when the path is empty.
TEST(GithubContextTest, NestedMapLookup) {
  EventPayload payload = Payload(R"({"a":{"b":{"c":"deep"},"list":[1]},"top":5})");
  ASSERT_NE(nestedMapLookup(payload, {"a", "b", "c"}), nullptr);
  EXPECT_EQ(*nestedMapLookup(payload, {"a", "b", "c"}), "deep");
  EXPECT_EQ(*nestedMapLookup(payload, {"top"}), 5);
  EXPECT_TRUE(nestedMapLookup(payload, {"a", "b"})->is_object());
  EXPECT_EQ(nestedMapLookup(payload, {"missing"}), nullptr);
  EXPECT_EQ(nestedMapLookup(payload, {"a", "missing"}), nullptr);
  EXPECT_EQ(nestedMapLookup(payload, {"top", "b"}), nullptr);
  EXPECT_EQ(nestedMapLookup(payload, {"a", "list", "0"}), nullptr);
  EXPECT_EQ(nestedMapLookup(payload, {}), nullptr);
}

// withDefaultBranch sets repository.default_branch only when it is absent. An existing value is
// kept, other repository keys survive, and a missing repository is created. A repository that is
// not an object, such as null, comes back unchanged with a warning.
TEST(GithubContextTest, WithDefaultBranch) {
  CapturedLog log;
  EXPECT_EQ(json(withDefaultBranch(log.Context(), "main", {})),
            json::parse(R"({"repository":{"default_branch":"main"}})"));
  EXPECT_EQ(json(withDefaultBranch(log.Context(), "main",
                                   Payload(R"({"repository":{"default_branch":"dev","x":1}})"))),
            json::parse(R"({"repository":{"default_branch":"dev","x":1}})"));
  EXPECT_EQ(json(withDefaultBranch(log.Context(), "main", Payload(R"({"repository":{"x":1}})"))),
            json::parse(R"({"repository":{"default_branch":"main","x":1}})"));
  // Checked before the null case, so the warning asserted afterwards can only come from that case.
  EXPECT_FALSE(log.Contains("warning"));
  EXPECT_EQ(json(withDefaultBranch(log.Context(), "main", Payload(R"({"repository":null})"))),
            json::parse(R"({"repository":null})"));
  EXPECT_TRUE(log.Contains("warning: unable to set default branch to main"));
}

// A preset RefType is left alone, but RefName is still derived from Ref.
TEST(GithubContextTest, SetRefTypeAndNameKeepsWhatIsSet) {
  GithubContext gh;
  gh.Ref = "refs/tags/v1";
  gh.RefType = "custom";
  gh.SetRefTypeAndName();
  EXPECT_EQ(gh.RefType, "custom");
  EXPECT_EQ(gh.RefName, "v1");
}

// Base and head refs are read from the payload only for pull request events. An empty BaseRef is
// filled, but a preset HeadRef is not overwritten.
TEST(GithubContextTest, SetBaseAndHeadRefOnlyForPullRequests) {
  const std::string payload = R"({"pull_request":{"base":{"ref":"main"},"head":{"ref":"f"}}})";
  GithubContext push;
  push.EventName = "push";
  push.Event = Payload(payload);
  push.SetBaseAndHeadRef();
  EXPECT_EQ(push.BaseRef, "");
  EXPECT_EQ(push.HeadRef, "");

  GithubContext pr;
  pr.EventName = "pull_request";
  pr.Event = Payload(payload);
  pr.HeadRef = "preset";
  pr.SetBaseAndHeadRef();
  EXPECT_EQ(pr.BaseRef, "main");
  EXPECT_EQ(pr.HeadRef, "preset");
}

// The owner is the text before the first slash of Repository, or the whole name when there is no
// slash, so org/group/name gives org. Here Repository is preset and the checkout path does not
// exist.
TEST(GithubContextTest, RepositoryAndOwner) {
  CapturedLog log;
  for (auto [repository, owner] :
       {std::pair{"alice/tools", "alice"}, {"solo", "solo"}, {"org/group/name", "org"}}) {
    GithubContext gh;
    gh.Repository = repository;
    gh.SetRepositoryAndOwner(log.Context(), "gitea.example.com", "", "/nonexistent");
    EXPECT_EQ(gh.RepositoryOwner, owner);
  }

  // From the checkout's remote.
  TempDir tmp;
  Remote remote(tmp.path());
  remote.Commit("one");
  // Points origin at an SSH-style URL on the same host as the instance argument, so with
  // Repository empty the owner and name are read from this remote, with the remote name left
  // empty.
  common::git::testing::Git(remote.work(),
                            {"remote", "set-url", "origin", "git@gitea.example.com:bob/lib.git"});
  GithubContext gh;
  gh.SetRepositoryAndOwner(log.Context(), "gitea.example.com", "", remote.work());
  EXPECT_EQ(gh.Repository, "bob/lib");
  EXPECT_EQ(gh.RepositoryOwner, "bob");

  // No checkout: a warning, and the owner is left alone.
  GithubContext none;
  none.RepositoryOwner = "kept";
  none.SetRepositoryAndOwner(log.Context(), "gitea.example.com", "upstream", tmp.path());
  EXPECT_EQ(none.Repository, "");
  EXPECT_EQ(none.RepositoryOwner, "kept");
  // Only the prefix up to the colon is compared, since the text of the underlying git error
  // follows it.
  EXPECT_TRUE(
      log.Contains("warning: unable to get git repo (githubInstance: gitea.example.com; "
                   "remoteName: upstream, repoPath: " +
                   tmp.path() + "): "));
}

// The default lookups read a real checkout.
TEST(GithubContextTest, DefaultLookupsReadTheCheckout) {
  // No FakeCheckout is active here, so the real lookups read a fresh repository whose branch is
  // main. The payload's after is ignored because the push carries no deleted flag, so Sha is the
  // new commit.
  TempDir tmp;
  Remote remote(tmp.path());
  std::string commit = remote.Commit("one");
  CapturedLog log;
  GithubContext gh;
  gh.EventName = "push";
  gh.Event = Payload(R"({"after":"ignored"})");
  gh.SetRef(log.Context(), "", remote.work());
  gh.SetSha(log.Context(), remote.work());
  gh.SetRefTypeAndName();
  EXPECT_EQ(gh.Ref, "refs/heads/main");
  EXPECT_EQ(gh.Sha, commit);
  EXPECT_EQ(gh.RefName, "main");
}

// Converting to JSON gives 30 members, every one a string except event, which keeps the payload
// object; unset fields such as graphql_url appear as empty strings. Converting back and forth
// gives the same JSON. Reading tolerates wrong types: a non-string field or a non-object event
// reads as empty, and a non-object document yields an empty context.
TEST(GithubContextTest, JSONForm) {
  GithubContext gh;
  gh.Event = Payload(R"({"ref":"refs/heads/main","n":1})");
  gh.EventName = "push";
  gh.RunID = "42";
  gh.APIURL = "http://forge/api/v1";
  gh.RunnerTrackingID = "t";
  json j = gh;
  EXPECT_EQ(j["event"], json::parse(R"({"ref":"refs/heads/main","n":1})"));
  EXPECT_EQ(j["event_name"], "push");
  EXPECT_EQ(j["run_id"], "42");
  EXPECT_EQ(j["api_url"], "http://forge/api/v1");
  EXPECT_EQ(j["runner_tracking_id"], "t");
  EXPECT_EQ(j["graphql_url"], "");
  EXPECT_EQ(j.size(), 30u);
  for (const auto& [key, value] : j.items()) {
    if (key != "event") {
      EXPECT_TRUE(value.is_string()) << key;
    }
  }

  GithubContext back = j.get<GithubContext>();
  EXPECT_EQ(json(back), j);

  // Values of the wrong type read as empty.
  GithubContext odd = json::parse(R"({"run_id":7,"event":[1],"sha":"s"})").get<GithubContext>();
  EXPECT_EQ(odd.RunID, "");
  EXPECT_TRUE(odd.Event.empty());
  EXPECT_EQ(odd.Sha, "s");
  EXPECT_EQ(json::parse("[]").get<GithubContext>().Sha, "");
}

}  // namespace
}  // namespace jix::model
