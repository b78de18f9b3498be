/*
 * Checks how a job's container is named and set up from a parsed workflow and a Config. MakeRun
 * builds a RunContext for job "build", and the tests query it for container and network names,
 * socket and volume binds, and registry credentials. createContainerName and
 * getDockerDaemonSocketMountPath are checked as plain functions of their inputs. Each case builds
 * a fresh Config and RunContext, so no state carries over from one case to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "base/context.h"
#include "jix/model/workflow.h"
#include "jix/runner/run_context.h"

namespace jix::runner {
namespace {

// Parses the YAML and wires up a RunContext for job "build". A parse error is recorded as a
// non-fatal failure and an empty Workflow is used in its place, so the test goes on and fails on
// its own expectations. The Config is shared, so the default Workdir written here is also visible
// through the caller's pointer.
std::unique_ptr<RunContext> MakeRun(const std::string& yaml, std::shared_ptr<Config> config) {
  auto wf = model::ReadWorkflow(yaml, "test.yml");
  if (!wf) {
    ADD_FAILURE() << wf.error().message();
    wf = model::Workflow{};
  }
  auto rc = std::make_unique<RunContext>();
  // Workdir is filled in only when the caller left it empty; /src/repo is the path the bind and
  // mount expectations look for.
  if (config->Workdir.empty()) config->Workdir = "/src/repo";
  rc->Config = config;
  rc->Run = model::Run{std::make_shared<model::Workflow>(std::move(*wf)), "build"};
  rc->Name = rc->JobName = "build";
  // The evaluator is created once Config, Run and the names are in place. The volume and
  // credential cases rely on it to interpolate ${{ }} expressions, for example u${{ 1 }} becomes
  // u1.
  rc->ExprEval = rc->NewExpressionEvaluator(base::Background());
  return rc;
}

TEST(ContainerName, ReadableUniqueAndBounded) {
  // Parts are joined with dashes. Spaces, slashes and the two non-ASCII bytes act as separators,
  // and a run of separators collapses to one dash, which gives the readable head checked below.
  std::string name = createContainerName({"pre", "WORKFLOW-my flow/ci", "JOB-b\xc3\xa9 x"});
  // The last 65 characters are a dash followed by a 64-character lowercase hex suffix; everything
  // before them is the cleaned, readable part.
  ASSERT_GT(name.size(), 65u);
  std::string head = name.substr(0, name.size() - 65);
  EXPECT_EQ(head, "pre-WORKFLOW-my-flow-ci-JOB-b-x");
  EXPECT_EQ(name[name.size() - 65], '-');
  EXPECT_TRUE(std::all_of(name.end() - 64, name.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
  }));
  // No doubled dash survives here, even where a space sat next to a slash or next to the dropped
  // bytes.
  EXPECT_EQ(name.find("--"), std::string::npos);
  // Three dashes in a row become two in one pass; long names are cut to 63 characters
  // before the hash, with no dash at either end.
  EXPECT_TRUE(createContainerName({"a", "", "", "b"}).starts_with("a--b-"));
  // 100 x's plus a trailing dash, then "y": the readable part is cut to 63 characters, leaving
  // only x's with no edge dash, so the length is 63 + 1 + 64 = 128.
  std::string long_name = createContainerName({std::string(100, 'x') + "-", "y"});
  EXPECT_EQ(long_name.size(), 63u + 1 + 64);
  // Different inputs give different hash suffixes, even when the readable part is short.
  EXPECT_NE(createContainerName({"a"}), createContainerName({"b"}));
  // Names that clean up alike still differ.
  EXPECT_NE(createContainerName({"lint (js)"}), createContainerName({"lint [js]"}));
  // Leading and trailing dashes of the readable part are trimmed, so the name starts with the
  // letter.
  EXPECT_TRUE(createContainerName({"-a-"}).starts_with("a-"));
}

TEST(ContainerName, DaemonSocketMountPath) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/var/run/docker.sock", "/var/run/docker.sock"},
      {"unix:///run/user/1/docker.sock", "/run/user/1/docker.sock"},
      {"UNIX:///x.sock", "/x.sock"},
      {"tcp://127.0.0.1:2375", "/var/run/docker.sock"},
      {"ssh://me@host", "/var/run/docker.sock"},
      {"npipe:////./pipe/docker", "/var/run/docker.sock"},
      {"c0de://x", "c0de://x"},
      {"-", "-"},
  };
  // Each failure message carries the input, which names the failing case.
  for (const Case& c : cases) EXPECT_EQ(getDockerDaemonSocketMountPath(c.in), c.out) << c.in;
}

// One workflow is run under four socket settings to check which binds and named mounts the job
// container gets and which volumes are then allowed.
TEST(JobContainer, BindsMountsNetworkAndVolumes) {
  // The volumes are a named volume, an allowed host path, an anonymous path, and a named volume
  // whose name comes from an expression.
  const std::string yaml = R"(
on: push
name: ci
jobs:
  build:
    runs-on: ubuntu-latest
    container:
      image: node:18
      volumes: ["data:/data", "/srv:/srv", "/cache", "${{ 'x' }}:/x"]
    steps: []
)";
  struct Case {
    std::string socket;
    bool bind_workdir;
    std::string want_socket_bind;  // empty: none
  } cases[] = {
      {"", false, "/var/run/docker.sock:/var/run/docker.sock"},
      {"-", true, ""},
      {"tcp://127.0.0.1:2375", false, "/var/run/docker.sock:/var/run/docker.sock"},
      {"unix:///run/d.sock", false, "/run/d.sock:/var/run/docker.sock"},
  };
  // An empty socket and a tcp address both bind the default socket path. "-" turns the socket bind
  // off. A unix address binds its own path onto the container's fixed socket path.
  for (const Case& c : cases) {
    auto config = std::make_shared<Config>();
    config->ContainerDaemonSocket = c.socket;
    config->BindWorkdir = c.bind_workdir;
    // Only /srv is an allowed host bind; validVolumes later returns it first.
    config->ValidVolumes = {"/srv"};
    auto rc = MakeRun(yaml, config);
    // binds holds host:container strings as written; mounts maps a volume name to its container
    // path.
    auto [binds, mounts] = rc->GetBindsAndMounts(base::Background());
    std::string name = rc->jobContainerName();
    // When there is a socket bind, it is expected as the first entry of binds.
    bool has_socket = !binds.empty() && binds[0].ends_with(":/var/run/docker.sock");
    EXPECT_EQ(has_socket, !c.want_socket_bind.empty()) << c.socket;
    if (has_socket) {
      EXPECT_EQ(binds[0], c.want_socket_bind);
    }
    EXPECT_NE(std::find(binds.begin(), binds.end(), "/srv:/srv"), binds.end());
    // An anonymous volume with no colon stays in binds unchanged.
    EXPECT_NE(std::find(binds.begin(), binds.end(), "/cache"), binds.end());
    EXPECT_EQ(mounts["data"], "/data");
    // The expression ${{ 'x' }} is evaluated, so this volume is named x.
    EXPECT_EQ(mounts["x"], "/x");
    EXPECT_EQ(mounts["jix-toolcache"], "/opt/hostedtoolcache");
    // Each job container gets its own env volume, named after the container with -env appended.
    EXPECT_EQ(mounts[name + "-env"], "/var/run/jix");
    // With BindWorkdir set, the workspace is a host bind that begins /src/repo:/src/repo, and
    // options may follow. Without it, a volume named after the container holds the workspace.
    if (c.bind_workdir) {
      EXPECT_EQ(mounts.count(name), 0u);
      EXPECT_TRUE(std::any_of(binds.begin(), binds.end(), [](const std::string& b) {
        return b.starts_with("/src/repo:/src/repo");
      }));
    } else {
      EXPECT_EQ(mounts[name], "/src/repo");
    }
    // The configured list comes first, and the job's env volume is added to it.
    auto valid = rc->validVolumes();
    EXPECT_EQ(valid.front(), "/srv");
    EXPECT_NE(std::find(valid.begin(), valid.end(), name + "-env"), valid.end());
  }
}

// The prefix and the workflow and job names go into the readable part of the name; the hash keeps
// called jobs and same-named jobs apart.
TEST(JobContainer, NamesOfCalledJobsAndNetworks) {
  auto config = std::make_shared<Config>();
  config->ContainerNamePrefix = "pfx";
  auto rc = MakeRun("on: push\nname: wf\njobs:\n  build:\n    runs-on: x\n    steps: []\n", config);
  std::string plain = rc->jobContainerName();
  EXPECT_TRUE(plain.starts_with("pfx-WORKFLOW-wf-JOB-build-")) << plain;
  // The network is named after the job container with -build-network appended, and the second
  // value is true for a network named this way.
  auto [network, owned] = rc->networkNameForTarvo();
  EXPECT_EQ(network, plain + "-build-network");
  EXPECT_TRUE(owned);

  // Two matrix runs of one calling job must not share names.
  RunContext caller1, caller2;
  caller1.Name = "call-1";
  caller1.JobName = caller2.JobName = "call";
  caller2.Name = "call-2";
  // The caller's run context changes the name. Callers that share JobName "call" but differ in
  // Name give different names, and both differ from the uncalled name.
  rc->caller = std::make_shared<jix::runner::caller>();
  rc->caller->runContext = &caller1;
  std::string first = rc->jobContainerName();
  rc->caller->runContext = &caller2;
  EXPECT_NE(first, rc->jobContainerName());
  EXPECT_NE(first, plain);

  // Two jobs with one display name get names of their own.
  auto twins = MakeRun(
      "on: push\njobs:\n  build:\n    name: Same\n    runs-on: x\n    steps: []\n"
      "  other:\n    name: Same\n    runs-on: x\n    steps: []\n",
      config);
  std::string first_twin = twins->jobContainerName();
  // Changing only the job ID changes the name, so two jobs with the same display name get distinct
  // containers.
  twins->Run.JobID = "other";
  EXPECT_NE(first_twin, twins->jobContainerName());

  auto host_mode = std::make_shared<Config>();
  host_mode->ContainerNetworkMode = "host";
  auto rc2 = MakeRun("on: push\njobs:\n  build:\n    runs-on: x\n    steps: []\n", host_mode);
  // In host network mode the network name is the literal host and the second value is false.
  EXPECT_EQ(rc2->networkNameForTarvo(), std::make_pair(std::string("host"), false));
}

// handleCredentials interpolates username and password from the container block. On success it
// returns the pair; on failure it returns a message naming the field that failed.
TEST(JobContainer, Credentials) {
  struct Case {
    std::string credentials;
    std::string error;  // empty: success
    std::string user;
  } cases[] = {
      {"", "", ""},
      {"\n        username: u${{ 1 }}\n        password: p", "", "u1"},
      {"{username: u}", "invalid property count for key 'credentials:'", ""},
      {"{username: '${{ null }}', password: p}",
       "failed to interpolate container.credentials.username", ""},
      {"{username: u, password: ''}", "failed to interpolate container.credentials.password", ""},
  };
  for (const Case& c : cases) {
    // The credentials key is written only when the case has one, so the first case has no
    // credentials at all.
    std::string yaml =
        "on: push\njobs:\n  build:\n    runs-on: x\n    container:\n      image: i\n";
    if (!c.credentials.empty()) yaml += "      credentials: " + c.credentials + "\n";
    yaml += "    steps: []\n";
    auto rc = MakeRun(yaml, std::make_shared<Config>());
    auto got = rc->handleCredentials(base::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // first is the username, which is empty when no credentials are given.
      EXPECT_EQ(got->first, c.user);
    } else {
      ASSERT_FALSE(got.has_value()) << c.credentials;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  auto rc = MakeRun("on: push\njobs:\n  build:\n    runs-on: x\n    steps: []\n",
                    std::make_shared<Config>());
  // The service variant takes a map directly. An empty password fails here too, but the message
  // names credentials.password rather than container.credentials.password.
  auto bad =
      rc->handleServiceCredentials(base::Background(), {{"username", "u"}, {"password", ""}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "failed to interpolate credentials.password");
}

}  // namespace
}  // namespace jix::runner
