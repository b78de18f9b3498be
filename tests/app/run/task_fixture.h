// A fake forge with one registered runner, a host-only configuration, and tasks handed to the
// runner through FetchTask, for tests that run host jobs through the task runner.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "pkg/client/http_client.h"
#include "pkg/config/config.h"
#include "support/fake_forge.h"
#include "support/temp_dir.h"

namespace tarvo::run {

using namespace std::chrono_literals;

// Task ids unique to this test process, so that folders named by them never meet another's.
inline int64_t TaskID(int n) { return int64_t{::getpid()} * 100 + n; }

inline void SetContext(runner::v1::Task& task, const std::string& key, const std::string& value) {
  (*task.mutable_context()->mutable_fields())[key].set_string_value(value);
}

// A one-job workflow whose single step runs `script` on the host.
inline std::string HostJob(const std::string& script) {
  return "on: push\njobs:\n  build:\n    runs-on: linux\n    steps:\n      - run: " + script + "\n";
}

class TaskFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto forge = support::FakeForge::Start();
    ASSERT_TRUE(forge) << forge.error().message();
    forge_ = std::move(*forge);
    fr_ = forge_->AddRunner("test-runner", {"linux"});
    client_ = client::New(forge_->Address() + "/", false, fr_.uuid, fr_.token);
    auto cfg = config::LoadDefault("");
    ASSERT_TRUE(cfg) << cfg.error().message();
    cfg_ = *cfg;
    cfg_.Cache.Dir = dir_.path() + "/cache";
    cfg_.Cache.Host = "127.0.0.1";
    cfg_.Host.WorkdirParent = dir_.path() + "/host";
    cfg_.Runner.ReportCloseTimeout = 5s;
    reg_.Name = "test-runner";
    reg_.Labels = {"linux:host", "bad label:nope://x"};
  }

  // Queues the task and has the runner fetch it, so that the forge takes its reports.
  runner::v1::Task Assign(int n, const std::string& payload, const std::string& repo,
                          const std::string& token) {
    runner::v1::Task task;
    task.set_id(TaskID(n));
    task.set_workflow_payload(payload);
    SetContext(task, "repository", repo);
    (*task.mutable_secrets())["GIT_TOKEN"] = token;
    return Assign(std::move(task));
  }
  runner::v1::Task Assign(runner::v1::Task task) {
    int64_t id = forge_->AddTask(task);
    auto resp = client_->FetchTask(base::Background(), runner::v1::FetchTaskRequest{});
    EXPECT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->msg.task().id(), id);
    return resp->msg.task();
  }

  std::string Lines(int64_t id) {
    std::string all;
    for (const std::string& line : forge_->LogLines(id)) all += line + "\n";
    return all;
  }

  tarvo::testing::TempDir dir_;
  std::unique_ptr<support::FakeForge> forge_;
  support::FakeRunner fr_;
  std::unique_ptr<client::HTTPClient> client_;
  config::Config cfg_;
  config::Registration reg_;
};

}  // namespace tarvo::run
