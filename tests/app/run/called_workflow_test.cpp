// A task whose job calls a workflow of its own repository: in daemon mode the working copy is
// not on the runner, so the called file is fetched from the forge at the triggering commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/run/runner.h"
#include "base/context.h"
#include "jix/runner/remote_action.h"
#include "support/git.h"
#include "support/git_http_server.h"
#include "task_fixture.h"

namespace tarvo::run {
namespace {

using tarvo::testing::GitHttpServer;
using tarvo::testing::RunGit;

// The fake forge's RPCs under another address: the one where the forge serves its
// repositories (here a Git server of its own).
class ForgeAt : public client::Client {
 public:
  // Keeps only a reference to `inner`, so the wrapped client must outlive this object; in the
  // tests it is the fixture's client and the wrapper is a local of the test body.
  ForgeAt(client::Client& inner, std::string address)
      : inner_(inner), address_(std::move(address)) {}

  // The runner is handed the Git server's URL as the forge address, so repository clones and
  // fetches go there, while every RPC below still reaches the fake forge through `inner_`.
  const std::string& Address() const override { return address_; }
  base::Result<client::Response<runner::v1::DeclareResponse>> Declare(
      const base::Context& ctx, const client::Request<runner::v1::DeclareRequest>& req) override {
    return inner_.Declare(ctx, req);
  }
  base::Result<client::Response<runner::v1::FetchTaskResponse>> FetchTask(
      const base::Context& ctx, const client::Request<runner::v1::FetchTaskRequest>& req) override {
    return inner_.FetchTask(ctx, req);
  }
  bool Insecure() const override { return inner_.Insecure(); }
  base::Result<client::Response<ping::v1::PingResponse>> Ping(
      const base::Context& ctx, const client::Request<ping::v1::PingRequest>& req) override {
    return inner_.Ping(ctx, req);
  }
  base::Result<client::Response<runner::v1::RegisterResponse>> Register(
      const base::Context& ctx, const client::Request<runner::v1::RegisterRequest>& req) override {
    return inner_.Register(ctx, req);
  }
  base::Result<client::Response<runner::v1::UpdateLogResponse>> UpdateLog(
      const base::Context& ctx, const client::Request<runner::v1::UpdateLogRequest>& req) override {
    return inner_.UpdateLog(ctx, req);
  }
  base::Result<client::Response<runner::v1::UpdateTaskResponse>> UpdateTask(
      const base::Context& ctx,
      const client::Request<runner::v1::UpdateTaskRequest>& req) override {
    return inner_.UpdateTask(ctx, req);
  }

 private:
  // Not owned; see the constructor.
  client::Client& inner_;
  std::string address_;
};

// The repository's callable workflow at one commit: it says which version it is.
std::string Library(const std::string& version) {
  // The version is spliced into the middle of the step's run line, so `Library("first")` called
  // with `who` set to `owner/repo` writes `said=first for owner/repo` to the output file.
  return R"(
on:
  workflow_call:
    inputs:
      who: {type: string}
    outputs:
      said: {value: "${{ jobs.say.outputs.said }}"}
jobs:
  say:
    runs-on: linux
    outputs:
      said: ${{ steps.s.outputs.said }}
    steps:
      - id: s
        run: echo "said=)" +
         version + R"( for ${{ inputs.who }}" >> "$GITHUB_OUTPUT"
)";
}

using CalledWorkflowTest = TaskFixture;

TEST_F(CalledWorkflowTest, TheLocalFormIsFetchedFromTheForgeAtTheTriggeringCommit) {
  // With the cache off, the runner starts no cache handler.
  cfg_.Cache.Enabled = false;
  GitHttpServer git(dir_.path() + "/git");
  ASSERT_FALSE(git.Start());
  const std::string file = ".tarvo/workflows/lib.yml";
  // `triggering` is the commit that holds the "first" version; the task is later pinned to it.
  const std::string triggering = git.CreateRepo("owner/repo", {{file, Library("first")}});
  // The branch moves on after the run was triggered.
  const std::string work = dir_.path() + "/git/.work/owner/repo";
  // Writes the "second" version in the server's working clone, commits it and pushes it to the
  // served repository's main. The branch tip then no longer equals `triggering`, so a fetch of the
  // branch instead of the commit would make the output read "second".
  std::ofstream(work + "/" + file) << Library("second");
  RunGit(work, {"commit", "-q", "-am", "second"});
  RunGit(work, {"push", "-q", dir_.path() + "/git/owner/repo", "main"});
  // From here on, the repository is served only to requests that carry this token; the task passes
  // it as its `GIT_TOKEN` secret below.
  git.RequireToken("owner/repo", "job-token");

  // RPCs go to the fake forge, repositories come from `git`.
  ForgeAt forge(*client_, git.URL());
  Runner runner(cfg_, reg_, forge);
  runner::v1::Task task;
  task.set_id(TaskID(1));
  // The `./` form names a workflow file in the task's own repository, which is not checked out on
  // the runner.
  task.set_workflow_payload(
      "on: push\njobs:\n  build:\n    uses: ./.tarvo/workflows/lib.yml\n    with:\n"
      "      who: ${{ github.repository }}\n");
  SetContext(task, "repository", "owner/repo");
  SetContext(task, "sha", triggering);
  (*task.mutable_secrets())["GIT_TOKEN"] = "job-token";
  task = Assign(std::move(task));

  // An empty error only means the runner handled the task; the job's own result is what it
  // reported to the forge, checked next.
  EXPECT_FALSE(runner.Run(base::Background(), task));
  std::string lines = Lines(task.id());
  EXPECT_EQ(forge_->LastTaskState(task.id()).result(), runner::v1::RESULT_SUCCESS) << lines;
  // "first" proves the file was read at the triggering commit, and "owner/repo" that the caller's
  // `with` input was evaluated from the task's context.
  EXPECT_EQ(forge_->TaskOutputs(task.id()),
            (std::map<std::string, std::string>{{"said", "first for owner/repo"}}))
      << lines;
  // No request was turned away, so the token reached the server.
  EXPECT_EQ(git.Refused("owner/repo"), 0);
  // The fetched copy's folder carries the server's host and a digest of the clone URL
  // around the reference's own name.
  const std::string name = jix::runner::safeFilename("owner/repo/" + file + "@" + triggering);
  std::string cached;
  for (const auto& entry : std::filesystem::directory_iterator(cfg_.Host.WorkdirParent)) {
    if (entry.path().filename().string().find(name) != std::string::npos) {
      cached = entry.path().string();
    }
  }
  ASSERT_FALSE(cached.empty()) << "no fetched copy of " << name;
  // `rev-parse` prints the commit followed by a newline.
  EXPECT_EQ(RunGit(cached, {"rev-parse", "HEAD"}), triggering + "\n");
}

// `exit 4` fails the only called job. The task is reported as failed, yet `Run` itself still
// returns no error.
TEST_F(CalledWorkflowTest, AFailingCalledJobFailsTheTask) {
  cfg_.Cache.Enabled = false;
  GitHttpServer git(dir_.path() + "/git");
  ASSERT_FALSE(git.Start());
  const std::string sha = git.CreateRepo(
      "owner/repo", {{".tarvo/workflows/lib.yml",
                      "on: workflow_call\njobs:\n  broken:\n    runs-on: linux\n    steps:\n"
                      "      - run: exit 4\n"}});
  ForgeAt forge(*client_, git.URL());
  Runner runner(cfg_, reg_, forge);
  runner::v1::Task task;
  task.set_id(TaskID(2));
  task.set_workflow_payload("on: push\njobs:\n  build:\n    uses: ./.tarvo/workflows/lib.yml\n");
  SetContext(task, "repository", "owner/repo");
  SetContext(task, "sha", sha);
  task = Assign(std::move(task));

  EXPECT_FALSE(runner.Run(base::Background(), task));
  std::string lines = Lines(task.id());
  EXPECT_EQ(forge_->LastTaskState(task.id()).result(), runner::v1::RESULT_FAILURE) << lines;
  EXPECT_NE(lines.find("Job 'broken' failed"), std::string::npos) << lines;
}

}  // namespace
}  // namespace tarvo::run
