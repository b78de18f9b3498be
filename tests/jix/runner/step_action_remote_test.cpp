// Remote, local and checkout action steps in host jobs, with node actions fetched from a Git
// server on loopback (git http-backend behind a test HTTP server).
#include "jix/runner/step_action_remote.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "action_test_util.h"
#include "support/git.h"
#include "support/git_http_server.h"
#include "support/temp_dir.h"

namespace jix::runner {
namespace {

using tarvo::testing::GitHttpServer;
using tarvo::testing::TempDir;
using testing::ActionJob;
namespace fs = std::filesystem;

constexpr char kToken[] = "s3cret-job-token";

const std::map<std::string, std::string>& NodeActionFiles() {
  static const std::map<std::string, std::string> files = {
      {"action.yml",
       "name: greet\n"
       "inputs:\n"
       "  who:\n"
       "    default: world\n"
       "  repo:\n"
       "    default: ${{ github.repository }}\n"
       "outputs:\n"
       "  msg: {}\n"
       "runs:\n"
       "  using: Node20\n"
       "  pre: pre.js\n"
       "  main: main.js\n"
       "  post: post.js\n"},
      {"pre.js", "console.log('pre ran for ' + process.env.INPUT_WHO);\n"},
      {"main.js",
       "const fs = require('fs');\n"
       "const who = process.env.INPUT_WHO;\n"
       "fs.appendFileSync(process.env.GITHUB_OUTPUT, `msg=hello ${who} of "
       "${process.env.INPUT_REPO}\\n`);\n"
       "fs.appendFileSync(process.env.GITHUB_STATE, `saved=state-of-${who}\\n`);\n"
       "console.log('main ran in ' + process.env.GITHUB_ACTION_REPOSITORY + '@' + "
       "process.env.GITHUB_ACTION_REF);\n"},
      {"post.js", "console.log('post sees ' + process.env.STATE_saved);\n"},
      {"nopost/action.yml",
       "runs:\n  using: node20\n  pre: main.js\n  pre-if: 'false'\n  main: main.js\n  post: "
       "post.js\n  post-if: 'false'\n"},
      {"nopost/main.js", "console.log('nopost main');\n"},
      {"nopost/post.js", "console.log('nopost post ran');\n"},
      {"bare/README", "no metadata here\n"},
  };
  return files;
}

class RemoteActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<GitHttpServer>(repos_.path());
    sha_ = server_->CreateRepo("acme/node-action", NodeActionFiles(), {"v1"});
    server_->CreateRepo("other/plain", NodeActionFiles(), {"v1"});
    server_->RequireToken("acme/node-action", kToken);
    ASSERT_FALSE(server_->Start());
  }

  // The configuration of a forge whose default action instance is the test server and whose
  // job token the server expects.
  std::function<void(Config&)> Forge(std::function<void(Config&)> more = nullptr) {
    return [this, more](Config& c) {
      c.DefaultActionInstance = server_->URL();
      c.DefaultActionInstanceIsSelfHosted = true;
      c.GitHubInstance = "forge.invalid";
      c.Secrets["GITHUB_TOKEN"] = kToken;
      auto preset = std::make_shared<model::GithubContext>(*c.PresetGitHubContext);
      preset->Token = kToken;
      c.PresetGitHubContext = preset;
      if (more) more(c);
    };
  }
  std::string Workdir(const std::string& name) { return work_.path() + "/" + name; }
  std::string Cache() { return work_.path() + "/cache"; }

  TempDir repos_{"tarvo-gitsrv"};
  TempDir work_{"tarvo-actions"};
  std::unique_ptr<GitHttpServer> server_;
  std::string sha_;
};

constexpr char kNodeWorkflow[] = R"(on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: greet
        uses: acme/node-action@v1
        with:
          who: tarvo
      - id: nopost
        uses: acme/node-action/nopost@v1
      - id: use
        run: echo "got ${{ steps.greet.outputs.msg }}"
      - id: skipped
        if: false
        uses: acme/node-action@v1
)";

TEST_F(RemoteActionTest, NodeActionRunsPreMainPostWithInputsOutputsAndState) {
  ActionJob job(kNodeWorkflow, Workdir("w1"), Cache(), Forge());
  ASSERT_FALSE(job.Run()) << job.Log();
  EXPECT_EQ(job.Result(), "success") << job.Log();
  EXPECT_TRUE(job.HasRawLine("pre ran for tarvo")) << job.Log();
  EXPECT_TRUE(job.HasRawLine("main ran in acme/node-action@v1")) << job.Log();
  EXPECT_EQ(job.Outputs("greet")["msg"], "hello tarvo of org/repo");
  EXPECT_TRUE(job.HasRawLine("got hello tarvo of org/repo")) << job.Log();
  EXPECT_TRUE(job.HasRawLine("post sees state-of-tarvo")) << job.Log();
  // pre-if and post-if false skip the pre and post stages of the second action.
  int nopost_main = 0;
  for (const auto& line : job.RawLines()) nopost_main += line == "nopost main";
  EXPECT_EQ(nopost_main, 1);
  // A step whose main stage was skipped runs no post stage (its pre stage still runs).
  EXPECT_TRUE(job.HasRawLine("pre ran for world"));
  EXPECT_TRUE(job.Logged("skipping post step for 'acme/node-action@v1'; main step was skipped"));
  int posts = 0;
  for (const auto& line : job.RawLines()) posts += line.starts_with("post sees");
  EXPECT_EQ(posts, 1);
  EXPECT_FALSE(job.HasRawLine("nopost post ran"));
  EXPECT_GT(server_->Requests("acme/node-action"), 0);
  EXPECT_EQ(server_->Refused("acme/node-action"), 0) << "the job token reaches the server";
  EXPECT_EQ(job.Log().find(kToken), std::string::npos)
      << "the token shows in no field of any log entry";

  // A second run in offline mode reuses the fetched copies without asking the server.
  const int requests = server_->Requests("acme/node-action");
  ActionJob again(kNodeWorkflow, Workdir("w2"), Cache(),
                  Forge([](Config& c) { c.ActionOfflineMode = true; }));
  ASSERT_FALSE(again.Run()) << again.Log();
  EXPECT_EQ(again.Result(), "success") << again.Log();
  EXPECT_TRUE(again.HasRawLine("post sees state-of-tarvo"));
  EXPECT_EQ(server_->Requests("acme/node-action"), requests);
}

TEST_F(RemoteActionTest, FullURLUsesSendsTheTokenOnlyToTheForgeItself) {
  struct Case {
    std::string name;
    std::string repo;
    bool forge_is_server;
    bool ok;
  };
  const std::string host = server_->URL().substr(std::string("http://").size());
  for (const Case& c : std::vector<Case>{
           {"no token needed, other host", "other/plain", false, true},
           {"token repository on another host: no token, refused", "acme/node-action", false,
            false},
           {"token repository on the forge's own host", "acme/node-action", true, true},
           {"no token needed, the forge's own host", "other/plain", true, true},
       }) {
    SCOPED_TRACE(c.name);
    const std::string yaml =
        "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n"
        "      - id: a\n        uses: " +
        server_->URL() + "/" + c.repo + "/nopost@v1\n";
    // The default action address points elsewhere: the URL in `uses` wins.
    ActionJob job(yaml, Workdir("w-" + std::to_string(c.ok) + c.repo.substr(0, 1)),
                  work_.path() + "/cache-" + c.name, [&](Config& cfg) {
                    Forge()(cfg);
                    cfg.DefaultActionInstance = "https://actions.invalid";
                    if (c.forge_is_server) cfg.GitHubInstance = host;
                  });
    const int refused = server_->Refused(c.repo);
    const int authorized = server_->Authorized(c.repo);
    job.Run();
    EXPECT_EQ(job.Result(), c.ok ? "success" : "failure") << job.Log();
    EXPECT_EQ(server_->Refused(c.repo) > refused, !c.ok);
    // The token goes to the forge's own host only, whatever the repository requires.
    EXPECT_EQ(server_->Authorized(c.repo) > authorized, c.forge_is_server);
    EXPECT_EQ(job.Log().find(kToken), std::string::npos);
    if (c.ok) {
      EXPECT_TRUE(job.HasRawLine("nopost main"));
    }
  }
}

TEST_F(RemoteActionTest, ConcurrentJobsShareOneFetchedCopy) {
  std::vector<std::unique_ptr<ActionJob>> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.push_back(std::make_unique<ActionJob>(kNodeWorkflow, Workdir("c" + std::to_string(i)),
                                               Cache(), Forge()));
  }
  std::vector<std::thread> threads;
  for (auto& j : jobs) threads.emplace_back([&j] { j->Run(); });
  for (auto& t : threads) t.join();
  for (auto& j : jobs) {
    EXPECT_EQ(j->Result(), "success") << j->Log();
    EXPECT_TRUE(j->HasRawLine("post sees state-of-tarvo"));
  }
  // One directory for the `uses` text, holding an intact working copy.
  const std::string dir = Cache() + "/" + model::Step{.Uses = "acme/node-action@v1"}.UsesHash();
  EXPECT_TRUE(fs::exists(dir + "/action.yml"));
  EXPECT_EQ(tarvo::testing::RunGit(dir, {"status", "--porcelain", "--untracked-files=no"}), "");
}

// A replaced action's own token serves its fetch only: the step's expressions (its `if`, read
// with the step's github context after the fetch) still see the job's token as github.token.
// The fetched copy is made beforehand with its origin on the public host, and offline mode
// keeps the fetch on this machine.
TEST_F(RemoteActionTest, ReplacementTokenServesTheFetchOnly) {
  const std::string dir =
      Cache() + "/" + model::Step{.Uses = "other/plain@v1"}.UsesHash();
  fs::create_directories(Cache());
  tarvo::testing::RunGit(Cache(), {"clone", "-q", repos_.path() + "/other/plain", dir});
  tarvo::testing::RunGit(dir, {"remote", "set-url", "origin", "https://github.com/other/plain"});
  const std::string yaml =
      "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n"
      "      - id: greet\n        uses: other/plain@v1\n"
      "        if: github.token == 's3cret-job-token'\n";
  ActionJob job(yaml, Workdir("replaced"), Cache(), Forge([](Config& c) {
                  c.ReplaceGheActionWithGithubCom = {"Other/Plain"};
                  c.ReplaceGheActionTokenWithGithubCom = "replacement-token";
                  c.ActionOfflineMode = true;
                }));
  ASSERT_FALSE(job.Run()) << job.Log();
  EXPECT_EQ(job.Result(), "success") << job.Log();
  EXPECT_TRUE(job.Logged("git clone 'https://github.com/other/plain'")) << job.Log();
  EXPECT_EQ(job.Outputs("greet")["msg"], "hello world of org/repo") << job.Log();
}

TEST_F(RemoteActionTest, ErrorsOfUsesAndRef) {
  struct Case {
    std::string uses;
    std::string message;
  };
  const std::string short_ref = sha_.substr(0, 7);
  for (const Case& c : std::vector<Case>{
           {"acme/node-action",
            "Expected format {org}/{repo}[/path]@ref. Actual 'acme/node-action' Input string was "
            "not in a correct format"},
           {"acme/node-action@" + short_ref,
            "Unable to resolve action `acme/node-action@" + short_ref + "`, the provided ref `" +
                short_ref +
                "` is the shortened version of a commit SHA, which is not supported. Please use "
                "the full commit SHA `" +
                sha_ + "` instead"},
           {"acme/node-action/../../escape@v1", "leaves the action's repository"},
           // An expression that cannot be evaluated fails with its own error, not with the
           // format error of the empty text it would otherwise leave.
           {"acme/node-action@${{ nosuch(1) }}",
            "evaluating the step's uses \"acme/node-action@${{ nosuch(1) }}\": "},
       }) {
    SCOPED_TRACE(c.uses);
    const std::string yaml =
        "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n"
        "      - id: a\n        uses: " +
        c.uses + "\n";
    ActionJob job(yaml, Workdir("e"), Cache(), Forge());
    job.Run();
    EXPECT_EQ(job.Result(), "failure");
    EXPECT_TRUE(job.Logged(c.message)) << job.Log();
  }
}

TEST_F(RemoteActionTest, ActionPathsAreCleaned) {
  // The action is copied to the top of the job's copy of the repository whatever the spelling
  // of its path; copied one level too deep, node would not find main.js.
  for (const std::string uses : {"acme/node-action/nopost/@v1", "acme/node-action/./nopost@v1",
                                 "acme/node-action/nopost//@v1"}) {
    SCOPED_TRACE(uses);
    const std::string yaml =
        "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n"
        "      - uses: " +
        uses + "\n";
    ActionJob job(yaml, Workdir("p"), Cache(), Forge());
    job.Run();
    EXPECT_EQ(job.Result(), "success") << job.Log();
    EXPECT_TRUE(job.HasRawLine("nopost main")) << job.Log();
  }
}

TEST_F(RemoteActionTest, TrampolineRunsArgsInTheActionDirectory) {
  const std::string yaml = R"Y(on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - uses: acme/node-action/bare@v1
        with:
          args: echo "trampoline in $(basename "$PWD")"; test -f trampoline.js && echo found it
)Y";
  ActionJob job(yaml, Workdir("t"), Cache(), Forge());
  ASSERT_FALSE(job.Run()) << job.Log();
  EXPECT_TRUE(job.HasRawLine("trampoline in bare")) << job.Log();
  EXPECT_TRUE(job.HasRawLine("found it"));
}

TEST_F(RemoteActionTest, LocalCheckoutCopiesTheWorkingCopyAndLocalActionsRunFromIt) {
  const std::string workdir = Workdir("local");
  fs::create_directories(workdir + "/my-action");
  fs::create_directories(workdir + "/shared");
  fs::create_directories(workdir + "/linked");
  std::ofstream(workdir + "/hello.txt") << "hello from the working copy\n";
  std::ofstream(workdir + "/my-action/action.yml")
      << "inputs:\n  n:\n    default: seven\nruns:\n  using: node16\n  main: index.js\n";
  std::ofstream(workdir + "/my-action/index.js")
      << "console.log('local action got ' + process.env.INPUT_N);\n";
  std::ofstream(workdir + "/shared/action.yml") << "runs:\n  using: node20\n  main: x.js\n";
  fs::create_symlink("../shared/action.yml", workdir + "/linked/action.yml");
  fs::create_directories(workdir + "/comp");
  std::ofstream(workdir + "/comp/action.yml") << "runs:\n  using: composite\n  steps: []\n";
  const std::string yaml = R"(on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - uses: actions/checkout@v4
      - run: cat hello.txt
      - uses: ./my-action
      - uses: ./linked
      - uses: ./comp
        if: always()
)";
  ActionJob job(yaml, workdir, Cache(), Forge());
  job.Run();
  EXPECT_TRUE(job.HasRawLine("hello from the working copy")) << job.Log();
  EXPECT_TRUE(job.HasRawLine("local action got seven")) << job.Log();
  EXPECT_TRUE(job.Logged("Skipping local actions/checkout because workdir was already copied"));
  EXPECT_TRUE(job.Logged("symlink tries to access file '../shared/action.yml' outside of '.'"))
      << job.Log();
  EXPECT_EQ(server_->Requests("actions/checkout"), 0) << "the checkout is not fetched";
  EXPECT_TRUE(job.Logged("Success - Main ./comp")) << "a composite action without steps succeeds";
}

TEST_F(RemoteActionTest, LocalActionsOutsideTheWorkingCopyAreRefused) {
  // A sibling of the working copy whose name begins with the working copy's name.
  const std::string workdir = Workdir("repo");
  for (const std::string& dir : {Workdir("outside"), Workdir("repo-other")}) {
    fs::create_directories(dir);
    std::ofstream(dir + "/action.yml") << "runs:\n  using: node20\n  main: index.js\n";
    std::ofstream(dir + "/index.js") << "console.log('escaped');\n";
  }
  for (const std::string uses : {"./../outside", "./sub/../../repo-other"}) {
    SCOPED_TRACE(uses);
    const std::string yaml =
        "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n"
        "      - uses: " +
        uses + "\n";
    ActionJob job(yaml, workdir, Cache(), Forge());
    job.Run();
    EXPECT_EQ(job.Result(), "failure");
    EXPECT_TRUE(job.Logged("the local action \"" + uses + "\" is outside the working copy"))
        << job.Log();
    EXPECT_FALSE(job.HasRawLine("escaped"));
  }
}

// A fetched repository's links are followed only inside its own clone: not into another cached
// action (whose metadata would be read, and whose directory a trampoline would be written to)
// and not to any file of this machine. Links that stay inside the repository work.
TEST_F(RemoteActionTest, LinksInFetchedRepositoriesStayInsideTheClone) {
  const std::string victim = model::Step{.Uses = "other/plain@v1"}.UsesHash();
  const std::string host_file = work_.path() + "/host-action.yml";
  std::ofstream(host_file) << "runs:\n  using: node20\n  main: main.js\n";
  server_->CreateRepo("acme/links",
                      {{"real/action.yml", "runs:\n  using: node20\n  main: main.js\n"},
                       {"real/main.js", "console.log('linked main');\n"},
                       {"filelink/main.js", "console.log('file link main');\n"}},
                      {"v1"},
                      {{"escape", "../" + victim},
                       {"meta/action.yml", host_file},
                       {"inside", "real"},
                       {"filelink/action.yml", "../real/action.yml"}});
  ActionJob first(
      "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n"
      "      - uses: other/plain@v1\n",
      Workdir("victim"), Cache(), Forge());
  ASSERT_FALSE(first.Run()) << first.Log();
  ASSERT_TRUE(fs::exists(Cache() + "/" + victim + "/action.yml"));
  struct Case {
    std::string step;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"uses: acme/links/escape@v1",
            "the action \"acme/links/escape@v1\" is outside its repository"},
           {"uses: acme/links/escape@v1\n        with:\n          args: echo ran",
            "the action \"acme/links/escape@v1\" is outside its repository"},
           {"uses: acme/links/meta@v1", "/meta/action.yml\" leads outside of"},
       }) {
    SCOPED_TRACE(c.step);
    ActionJob job(
        "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n      - " + c.step + "\n",
        Workdir("links"), Cache(), Forge());
    job.Run();
    EXPECT_EQ(job.Result(), "failure");
    EXPECT_TRUE(job.Logged(c.message)) << job.Log();
    EXPECT_FALSE(job.HasRawLine("ran"));
  }
  EXPECT_FALSE(fs::exists(Cache() + "/" + victim + "/trampoline.js"));

  ActionJob inside(
      "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n"
      "      - uses: acme/links/inside@v1\n      - uses: acme/links/filelink@v1\n",
      Workdir("inside"), Cache(), Forge());
  inside.Run();
  EXPECT_EQ(inside.Result(), "success") << inside.Log();
  EXPECT_TRUE(inside.HasRawLine("linked main")) << inside.Log();
  EXPECT_TRUE(inside.HasRawLine("file link main"));
}

// A container action's build file and context stay inside the action's own clone: neither its
// name nor a link may lead to another cached action or elsewhere on this machine. The step
// fails before anything is asked of the container engine.
TEST_F(RemoteActionTest, ContainerActionsBuildOnlyFromTheirOwnClone) {
  const std::string victim = model::Step{.Uses = "other/plain@v1"}.UsesHash();
  const std::string docker = "runs:\n  using: docker\n  image: ";
  server_->CreateRepo("acme/docker-escape",
                      {{"up/action.yml", docker + "../../" + victim + "/Dockerfile\n"},
                       {"linked/action.yml", docker + "ctx/Dockerfile\n"}},
                      {"v1"}, {{"linked/ctx", work_.path()}});
  std::ofstream(work_.path() + "/Dockerfile") << "FROM scratch\n";
  for (const std::string dir : {"up", "linked"}) {
    SCOPED_TRACE(dir);
    ActionJob job(
        "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n"
        "      - uses: acme/docker-escape/" +
            dir + "@v1\n",
        Workdir("docker-" + dir), Cache(), Forge());
    job.Run();
    EXPECT_EQ(job.Result(), "failure");
    EXPECT_TRUE(job.Logged("of the container action is outside the action's repository"))
        << job.Log();
    EXPECT_FALSE(job.Logged("will be built"));
  }
}

// No Go toolchain exists on this machine or in the test images, so a stand-in `go` on the job's
// PATH plays the compiler: "go build -o OUT SRC" writes OUT as a program that runs SRC with sh.
// What is shown is the engine's part: the copy into the job environment, the build in the
// action directory, the built program run for main and post, and the state between them.
TEST_F(RemoteActionTest, GoActionBuildsAndRunsItsPrograms) {
  server_->CreateRepo("acme/go-action",
                      {{"action.yml", "runs:\n  using: go\n  main: main.go\n  post: post.go\n"},
                       {"main.go",
                        "echo \"go main built in $(basename \"$(dirname \"$0\")\")\"\n"
                        "echo saved=1 >> \"$GITHUB_STATE\"\n"},
                       {"post.go", "echo \"go post sees $STATE_saved\"\n"}},
                      {"v1"});
  const std::string bin = work_.path() + "/bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/go")
      << "#!/bin/sh\n"
         "[ \"$1\" = build ] && [ \"$2\" = -o ] || exit 2\n"
         "printf '#!/bin/sh\\nexec /bin/sh %s/%s \"$@\"\\n' \"$PWD\" \"$4\" > \"$3\"\n"
         "chmod +x \"$3\"\n";
  fs::permissions(bin + "/go", fs::perms::owner_all);
  const std::string yaml =
      "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n"
      "      - uses: acme/go-action@v1\n";
  ActionJob job(yaml, Workdir("go"), Cache(), Forge([&](Config& c) {
                  const char* path = std::getenv("PATH");
                  c.Env["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
                }));
  job.Run();
  EXPECT_EQ(job.Result(), "success") << job.Log();
  model::Step s;
  s.Uses = "acme/go-action@v1";
  EXPECT_TRUE(job.HasRawLine("go main built in " + s.UsesHash())) << job.Log();
  EXPECT_TRUE(job.HasRawLine("go post sees 1"));
}

}  // namespace
}  // namespace jix::runner
