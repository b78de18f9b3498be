/*
 * Checks the Job accessors that turn raw YAML fields, parsed through JobFrom, into typed values:
 * needs, runs-on labels, container, secrets and env. It also checks the job type derived from
 * uses, and the continue-on-error rule behind NeedsResult. A DecodeErrors object collects decode
 * reports while it is in scope. Some tests assert on its single report's target type and message;
 * others create it under the name quiet and never check it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jix/model/model_test_util.h"
#include "jix/model/workflow.h"

namespace jix::model {
namespace {

using testing::DecodeErrors;
using ::testing::ElementsAre;
using testing::JobFrom;

using Strings = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

// A scalar, even a number, becomes a one-item list, and a mapping or an empty value gives no
// needs. A list with a nested list fails as a whole and yields one report whose message carries
// the bad entry's index.
TEST(JobTest, Needs) {
  struct Case {
    std::string yaml;
    Strings needs;
  };
  const Case cases[] = {
      {"needs: build", {"build"}},
      {"needs: [build]", {"build"}},
      {"needs: [a, b, c]", {"a", "b", "c"}},
      {"needs: {build: x}", {}},
      {"needs:", {}},
      {"runs-on: x", {}},
      {"needs: 42", {"42"}},
  };
  for (const Case& c : cases) EXPECT_EQ(JobFrom(c.yaml).Needs(), c.needs) << c.yaml;

  // Must exist before decoding so the report from the nested list is captured.
  DecodeErrors errors;
  EXPECT_EQ(JobFrom("needs: [a, [b]]").Needs(), Strings{});
  ASSERT_EQ(errors.reports().size(), 1u);
  EXPECT_EQ(errors.reports()[0].target_type, "a list");
  EXPECT_EQ(errors.reports()[0].error, "line 3: column 16: [1]: expected a string, got a list");
}

// Labels come from a string, a list, or a mapping with labels and group, the group appended after
// the labels, as {a, b, g1} shows. Labels given as a mapping are dropped while the group is kept.
// A group given as a list, or a list holding a list, yields no labels.
TEST(JobTest, RunsOn) {
  struct Case {
    std::string yaml;
    Strings labels;
  };
  const Case cases[] = {
      {"runs-on: ubuntu-latest", {"ubuntu-latest"}},
      {"runs-on: [self-hosted, linux]", {"self-hosted", "linux"}},
      {"runs-on: {group: g1, labels: [a, b]}", {"a", "b", "g1"}},
      {"runs-on: {labels: x}", {"x"}},
      {"runs-on: {group: g1}", {"g1"}},
      {"runs-on: {group: g1, labels: {a: b}}", {"g1"}},
      {"runs-on: 42", {"42"}},
      {"runs-on:", {}},
      {"name: x", {}},
      {"runs-on: {group: [g]}", {}},
      {"runs-on: [a, [b]]", {}},
  };
  for (const Case& c : cases) {
    DecodeErrors quiet;
    EXPECT_EQ(JobFrom(c.yaml).RunsOn(), c.labels) << c.yaml;
  }
}

// A plain string is taken as the image alone. The full form fills every field, with numeric ports
// read as strings. A list, or a mapping with a malformed field, gives no container, the latter
// with one report against a mapping.
TEST(JobTest, Container) {
  auto scalar = JobFrom("container: node:20").Container();
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(scalar->Image, "node:20");
  EXPECT_TRUE(scalar->Env.empty());

  auto full = JobFrom(R"(container:
  image: debian:12
  env: {A: "1"}
  ports: [80, "443:443"]
  volumes: [/a:/b]
  options: --cpus 1
  credentials: {username: u, password: p}
  cmd: [sleep, infinity])")
                  .Container();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->Image, "debian:12");
  EXPECT_EQ(full->Env, (StringMap{{"A", "1"}}));
  EXPECT_THAT(full->Ports, ElementsAre("80", "443:443"));
  EXPECT_THAT(full->Volumes, ElementsAre("/a:/b"));
  EXPECT_EQ(full->Options, "--cpus 1");
  EXPECT_EQ(full->Credentials, (StringMap{{"password", "p"}, {"username", "u"}}));
  EXPECT_THAT(full->Cmd, ElementsAre("sleep", "infinity"));

  EXPECT_FALSE(JobFrom("runs-on: x").Container().has_value());
  EXPECT_FALSE(JobFrom("container: [a]").Container().has_value());
  DecodeErrors errors;
  EXPECT_FALSE(JobFrom("container: {image: x, env: [a]}").Container().has_value());
  ASSERT_EQ(errors.reports().size(), 1u);
  EXPECT_EQ(errors.reports()[0].target_type, "a mapping");
}

// Only the exact scalar inherit sets InheritSecrets, and then Secrets is empty. A mapping of
// strings gives the secrets. Any other scalar, a list, or a mapping with a non-string value gives
// neither.
TEST(JobTest, Secrets) {
  struct Case {
    std::string yaml;
    std::optional<StringMap> secrets;
    bool inherit;
  };
  const Case cases[] = {
      {"secrets: inherit", std::nullopt, true},
      {"secrets: {token: '${{ secrets.T }}'}", StringMap{{"token", "${{ secrets.T }}"}}, false},
      {"secrets: other", std::nullopt, false},
      {"secrets: [inherit]", std::nullopt, false},
      {"secrets: {a: [b]}", std::nullopt, false},
      {"runs-on: x", std::nullopt, false},
  };
  for (const Case& c : cases) {
    DecodeErrors quiet;
    Job job = JobFrom(c.yaml);
    EXPECT_EQ(job.Secrets(), c.secrets) << c.yaml;
    EXPECT_EQ(job.InheritSecrets(), c.inherit) << c.yaml;
  }
}

// Scalar values become strings and an empty value becomes the empty string. An expression or an
// absent env gives an empty map, but one non-string value fails the whole map with nullopt and a
// report naming the key.
TEST(JobTest, Environment) {
  EXPECT_EQ(JobFrom("env: {A: 1, B: two, C: }").Environment(),
            (StringMap{{"A", "1"}, {"B", "two"}, {"C", ""}}));
  EXPECT_EQ(JobFrom("env: ${{ fromJSON(x) }}").Environment(), StringMap{});
  EXPECT_EQ(JobFrom("runs-on: x").Environment(), StringMap{});
  DecodeErrors errors;
  EXPECT_EQ(JobFrom("env: {A: [1]}").Environment(), std::nullopt);
  ASSERT_EQ(errors.reports().size(), 1u);
  EXPECT_EQ(errors.reports()[0].target_type, "a mapping");
  EXPECT_EQ(errors.reports()[0].error, "line 3: column 14: A: expected a string, got a list");
}

// Local paths start with ./ and may carry an @ref. Remote ones need owner/repo/, a workflows
// directory, a .yml or .yaml file and an @ref, and a full URL also passes. Everything else is
// invalid with the shared message: a missing @, a leading dot, a wrong extension or a newline in
// the path.
TEST(JobTest, Type) {
  const std::string invalid_suffix =
      "'. Must start with './' if it's a local workflow, or must start with '<org>/<repo>/' and "
      "include an '@' if it's a remote workflow";
  struct Case {
    std::string uses;
    JobType type;
  };
  const Case cases[] = {
      {"", JobTypeDefault},
      {"./sub/ci.yml", JobTypeReusableWorkflowLocal},
      {"./.github/workflows/build.yaml", JobTypeReusableWorkflowLocal},
      {"./.tarvo/workflows/lib.yml@main", JobTypeReusableWorkflowLocal},
      {"owner/repo/.github/workflows/x.yml@v1", JobTypeReusableWorkflowRemote},
      {"owner/repo/.tarvo/workflows/x.yaml@v1", JobTypeReusableWorkflowRemote},
      {"https://forge.example.test/owner/repo/.tarvo/workflows/x.yml@v2",
       JobTypeReusableWorkflowRemote},
      {"owner/ci.yml", JobTypeInvalid},
      {"owner/repo/.github/workflows/x.yml", JobTypeInvalid},
      {"owner/x.yml@v1", JobTypeInvalid},
      {".hidden/repo/.github/workflows/x.yml@v1", JobTypeInvalid},
      {"owner/repo/x.json@v1", JobTypeInvalid},
      {"o/r/.github/workflows/\nx.yml@v1", JobTypeInvalid},
      {"owner/repo/.github/workflows/x.yml.bak", JobTypeInvalid},
  };
  for (const Case& c : cases) {
    Job job;
    job.Uses = c.uses;
    auto [type, err] = job.Type();
    EXPECT_EQ(type, c.type) << c.uses;
    if (c.type == JobTypeInvalid) {
      EXPECT_EQ(err.message(),
                "`uses` key references invalid workflow path '" + c.uses + invalid_suffix);
    } else {
      EXPECT_TRUE(err.ok()) << c.uses;
    }
  }
  EXPECT_EQ(ToString(JobTypeDefault), "default");
  EXPECT_EQ(ToString(JobTypeReusableWorkflowLocal), "local-reusable-workflow");
  EXPECT_EQ(ToString(JobTypeReusableWorkflowRemote), "remote-reusable-workflow");
  EXPECT_EQ(ToString(JobTypeInvalid), "unknown");
  // Values outside the enum also print unknown.
  EXPECT_EQ(ToString(static_cast<JobType>(9)), "unknown");
}

// NeedsResult turns failure into success only while ContinueOnError holds; any other result,
// including empty, is passed through unchanged.
TEST(JobTest, ContinueOnErrorAndNeedsResult) {
  Job job;
  job.Result = "failure";
  EXPECT_EQ(job.NeedsResult(), "failure");
  job.SetContinueOnError(true);
  EXPECT_TRUE(job.ContinueOnError);
  EXPECT_EQ(job.NeedsResult(), "success");
  job.SetContinueOnError(false);
  EXPECT_FALSE(job.ContinueOnError);
  job.SetContinueOnError(true);  // one false is final
  EXPECT_FALSE(job.ContinueOnError);
  EXPECT_EQ(job.NeedsResult(), "failure");

  Job other;
  other.SetContinueOnError(true);
  for (std::string result : {"success", "skipped", "cancelled", ""}) {
    other.Result = result;
    EXPECT_EQ(other.NeedsResult(), result);
  }
}

}  // namespace
}  // namespace jix::model
