// A reporter for one task of a fake forge, reached through the real forge client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "pkg/client/http_client.h"
#include "pkg/report/reporter.h"
#include "support/fake_forge.h"

namespace tarvo::report::testing {

namespace v1 = runner::v1;

inline constexpr std::chrono::seconds kWait{20};

// Short knobs so that uploads happen within a test's patience.
inline Options FastOptions() {
  Options o;
  o.LogReportInterval = std::chrono::milliseconds(200);
  o.LogReportMaxLatency = std::chrono::milliseconds(20);
  o.LogReportBatchSize = 100;
  o.StateReportInterval = std::chrono::milliseconds(100);
  o.ReportCloseTimeout = std::chrono::seconds(2);
  return o;
}

class ReporterTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto forge = support::FakeForge::Start();
    ASSERT_TRUE(forge) << forge.error().message();
    forge_ = std::move(*forge);
    support::FakeRunner runner = forge_->AddRunner("runner-1");
    client_ = client::New(forge_->Address(), false, runner.uuid, runner.token);
  }

  void TearDown() override {
    reporter_.reset();
    forge_->Close();
  }

  // Queues `task` and has the runner fetch it, so that the forge takes its reports.
  v1::Task Assign(v1::Task task) {
    int64_t id = forge_->AddTask(task);
    auto resp = client_->FetchTask(base::Background(), v1::FetchTaskRequest{});
    EXPECT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->msg.task().id(), id);
    return resp->msg.task();
  }

  // Starts a reporter for a new task; `daemon` starts its background loop.
  void Start(v1::Task task = {}, Options options = FastOptions(), bool daemon = true) {
    task_ = Assign(std::move(task));
    std::tie(jobCtx_, cancelJob_) = base::WithCancel(base::Background());
    reporter_ = NewReporter(jobCtx_, cancelJob_, *client_, task_, options);
    if (daemon) reporter_->RunDaemon();
  }

  // A record as a job logger would hand it to its hooks.
  static base::log::Record Rec(std::string message, base::log::Fields fields = {},
                               base::log::Level level = base::log::Level::kInfo) {
    base::log::Record r;
    r.level = level;
    r.message = std::move(message);
    r.time = std::chrono::system_clock::now();
    r.fields = std::move(fields);
    return r;
  }
  // Fields of a record of a step's main stage.
  static base::log::Fields Step(int n, bool raw = true) {
    base::log::Fields f;
    f.SetString("stage", "Main");
    f.SetInt("stepNumber", n);
    f.SetStrings("stepID", {std::to_string(n)});
    if (raw) f.SetBool("raw_output", true);
    return f;
  }
  static base::log::Fields StepResult(int n, const std::string& result) {
    base::log::Fields f = Step(n, false);
    f.SetString("stepResult", result);
    return f;
  }
  static base::log::Fields JobResult(const std::string& result) {
    base::log::Fields f;
    f.SetString("jobResult", result);
    return f;
  }

  void Fire(std::string message, base::log::Fields fields = {},
            base::log::Level level = base::log::Level::kInfo) {
    auto r = Rec(std::move(message), std::move(fields), level);
    ASSERT_FALSE(reporter_->Fire(r));
  }

  // The task's rows at the forge. Close adds an empty last row when the loop had already sent
  // everything; whether it had is a matter of timing, so that row is left out.
  std::vector<std::string> Lines() const {
    auto lines = forge_->LogLines(task_.id());
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    return lines;
  }
  v1::TaskState LastState() const { return forge_->LastTaskState(task_.id()); }

  std::unique_ptr<support::FakeForge> forge_;
  std::unique_ptr<client::HTTPClient> client_;
  v1::Task task_;
  base::Context jobCtx_;
  base::CancelFunc cancelJob_;
  std::shared_ptr<Reporter> reporter_;
};

}  // namespace tarvo::report::testing
