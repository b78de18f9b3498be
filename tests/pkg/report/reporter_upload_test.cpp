// When the reporter uploads, what it does with the forge's acknowledgements, and how it gets a
// whole log through a forge that fails at random or hangs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jix/common/context_values.h"
#include "jix/runner/config.h"
#include "jix/runner/job_logger.h"
#include "pkg/metrics/metrics.h"
#include "pkg/report/reporter.h"
#include "reporter_fixture.h"

namespace tarvo::report::testing {
namespace {

using ::testing::ElementsAreArray;

std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("row " + std::to_string(i));
  return out;
}

TEST_F(ReporterTest, ALoneRowWaitsForTheLatencyLimitABurstGoesAtOnce) {
  Options o = FastOptions();
  o.LogReportInterval = std::chrono::hours(1);
  o.StateReportInterval = std::chrono::hours(1);
  o.LogReportMaxLatency = std::chrono::milliseconds(300);
  Start({}, o);
  const auto logged = base::Clock::now();
  Fire("lonely");
  ASSERT_TRUE(forge_->WaitFor([&] { return Lines().size() == 1; }, kWait));
  EXPECT_GE(base::Clock::now() - logged, o.LogReportMaxLatency);
  EXPECT_EQ(forge_->Requests("UpdateLog").size(), 1u);

  // With the timer out of reach only a full batch makes an upload.
  o.LogReportMaxLatency = std::chrono::hours(1);
  o.LogReportBatchSize = 50;
  Start({}, o);
  forge_->ClearRequests();
  for (const auto& line : Numbered(0, 50)) Fire(line);
  ASSERT_TRUE(forge_->WaitFor([&] { return Lines().size() == 50; }, kWait));
  for (const auto& line : Numbered(50, 100)) Fire(line);
  ASSERT_TRUE(forge_->WaitFor([&] { return Lines().size() == 100; }, kWait));
  auto uploads = forge_->Requests("UpdateLog");
  ASSERT_EQ(uploads.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto req = uploads[i].Decode<v1::UpdateLogRequest>();
    EXPECT_EQ(req.index(), 50 * i);
    EXPECT_EQ(req.rows_size(), 50);
    EXPECT_FALSE(req.no_more());
  }
  EXPECT_THAT(Lines(), ElementsAreArray(Numbered(0, 100)));
}

TEST_F(ReporterTest, AnIdleTaskSendsHeartbeatsAndNoLogs) {
  Start();
  ASSERT_TRUE(forge_->WaitFor([&] { return forge_->Requests("UpdateTask").size() >= 3; }, kWait));
  EXPECT_TRUE(forge_->Requests("UpdateLog").empty());
  reporter_->StopHeartbeats();
}

TEST_F(ReporterTest, PartialAcknowledgementsResendTheRestAtTheRightIndex) {
  Start({}, FastOptions(), false);
  forge_->SetLogAckLimit(7);
  for (const auto& line : Numbered(0, 30)) Fire(line);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(reporter_->ReportLog(false));
  ASSERT_FALSE(reporter_->ReportLog(false));  // nothing left: no request
  auto uploads = forge_->Requests("UpdateLog");
  ASSERT_EQ(uploads.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    auto req = uploads[i].Decode<v1::UpdateLogRequest>();
    EXPECT_EQ(req.index(), 7 * i);
    EXPECT_EQ(req.rows_size(), 30 - 7 * i);
    EXPECT_EQ(req.rows(0).content(), "row " + std::to_string(7 * i));
  }
  EXPECT_THAT(Lines(), ElementsAreArray(Numbered(0, 30)));

  // A final upload the forge only partly takes is an error, and flushFinal's next attempt
  // sends the rest.
  forge_->SetLogAckLimit(2);
  for (const auto& line : Numbered(30, 35)) Fire(line);
  EXPECT_EQ(reporter_->ReportLog(true).message(), kErrLogsNotSubmitted);
  ASSERT_FALSE(reporter_->Close("done"));
  auto want = Numbered(0, 35);
  want.push_back("done");
  EXPECT_THAT(Lines(), ElementsAreArray(want));
  EXPECT_TRUE(forge_->LogFinished(task_.id()));
}

TEST_F(ReporterTest, AcknowledgementsBeyondOrBelowWhatWasSentKeepTheReportersPlace) {
  Start({}, FastOptions(), false);
  forge_->SetLogAckOverrun(5);  // the forge claims 5 rows more than it holds
  for (const auto& line : Numbered(0, 10)) Fire(line);
  ASSERT_FALSE(reporter_->ReportLog(false));
  for (const auto& line : Numbered(10, 20)) Fire(line);
  ASSERT_FALSE(reporter_->ReportLog(false));
  EXPECT_EQ(forge_->Requests("UpdateLog").back().Decode<v1::UpdateLogRequest>().index(), 10);

  // An acknowledgement below the rows already confirmed: the forge lost them.
  v1::UpdateLogResponse lost;
  lost.set_ack_index(3);
  forge_->InjectFault("UpdateLog",
                      support::Fault::Raw(200, "application/proto", lost.SerializeAsString(), 1));
  for (const auto& line : Numbered(20, 25)) Fire(line);
  EXPECT_EQ(reporter_->ReportLog(false).message(), kErrLogsLost);
  ASSERT_FALSE(reporter_->ReportLog(false));
  EXPECT_EQ(forge_->Requests("UpdateLog").back().Decode<v1::UpdateLogRequest>().index(), 20);

  ASSERT_FALSE(reporter_->Close("done"));
  auto want = Numbered(0, 25);
  want.push_back("done");
  EXPECT_THAT(Lines(), ElementsAreArray(want));
  EXPECT_TRUE(forge_->LogFinished(task_.id()));
}

TEST_F(ReporterTest, ABacklogAfterAnOutageGoesOutInRequestsOfBoundedSize) {
  Options o = FastOptions();
  o.LogReportBatchSize = 10;
  Start({}, o);
  forge_->InjectFault("UpdateLog", support::Fault::Error("unavailable"));

  // More rows than one request may carry, and in bytes more than one request may carry.
  constexpr int kRows = kMaxRowsPerUpload * 2 + 500;
  const std::string wide(kMaxRowBytes - 100, 'w');
  std::vector<std::string> want;
  for (int i = 0; i < kRows; ++i) {
    std::string text = "row " + std::to_string(i);
    if (i % 400 == 0) text += wide;
    want.push_back(text);
    Fire(text);
  }
  // Rows over the row limit are cut, at a character boundary.
  const std::string ascii(kMaxRowBytes * 2, 'a');
  Fire(ascii);
  want.push_back(ascii.substr(0, kMaxRowBytes - kRowCutMarker.size()) + std::string(kRowCutMarker));
  std::string accents;
  while (accents.size() <= kMaxRowBytes) accents += "\xC3\xA9";
  Fire(accents);
  Fire("last");

  // Every row has been tried at least once before the forge comes back.
  const size_t tried = forge_->Requests("UpdateLog").size();
  ASSERT_TRUE(
      forge_->WaitFor([&] { return forge_->Requests("UpdateLog").size() >= tried + 2; }, kWait));
  forge_->ClearFaults();
  ASSERT_TRUE(forge_->WaitFor([&] { return Lines().size() == want.size() + 2; }, kWait));

  auto lines = Lines();
  ASSERT_EQ(lines.size(), want.size() + 2);
  EXPECT_EQ(lines.back(), "last");
  const std::string& cut = lines[lines.size() - 2];
  EXPECT_LE(cut.size(), kMaxRowBytes);
  EXPECT_TRUE(cut.ends_with(kRowCutMarker));
  EXPECT_EQ(ToValidUTF8(cut), cut);
  EXPECT_EQ(cut.find('?'), std::string::npos);
  lines.resize(want.size());
  EXPECT_TRUE(lines == want) << "rows lost, repeated or out of order";

  // No request, failed or not, went over the limits; the fields around the rows are small.
  constexpr size_t kRequestFieldsBytes = 64;
  size_t capped = 0;
  for (const auto& r : forge_->Requests("UpdateLog")) {
    auto req = r.Decode<v1::UpdateLogRequest>();
    EXPECT_LE(req.rows_size(), kMaxRowsPerUpload);
    EXPECT_LE(r.body.size(), kMaxUploadBytes + kRequestFieldsBytes);
    if (req.rows_size() == kMaxRowsPerUpload || r.body.size() > kMaxUploadBytes / 2) ++capped;
  }
  EXPECT_GT(capped, 0u);
  reporter_->StopHeartbeats();

  // The final upload sends the whole backlog in pieces, only the last one marked final.
  Start({}, o, false);
  forge_->ClearRequests();
  want = Numbered(0, kMaxRowsPerUpload + 10);
  for (const auto& line : want) Fire(line);
  ASSERT_FALSE(reporter_->Close("done"));
  want.push_back("done");
  EXPECT_THAT(Lines(), ElementsAreArray(want));
  EXPECT_TRUE(forge_->LogFinished(task_.id()));
  auto uploads = forge_->Requests("UpdateLog");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_FALSE(uploads[0].Decode<v1::UpdateLogRequest>().no_more());
  EXPECT_TRUE(uploads[1].Decode<v1::UpdateLogRequest>().no_more());
}

// A job logger whose own output goes nowhere, as the task runner's.
class NullLoggerFactory : public jix::runner::JobLoggerFactory {
 public:
  std::shared_ptr<base::log::Logger> WithJobLogger() override {
    auto logger = base::log::Logger::New();
    logger->SetOutput(base::log::DiscardWriter());
    logger->SetFormatter(nullptr);  // nothing is written, so nothing is formatted
    logger->SetLevel(base::log::Level::kTrace);
    return logger;
  }
};

double Counted(metrics::CounterVec& vec, std::string_view label) {
  return vec.WithLabelValues({std::string(label)}).Value();
}

class RandomFaultTest : public ReporterTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(RandomFaultTest, EveryRowArrivesOnceAndInOrderThroughAFailingForge) {
  constexpr int kSteps = 4;
  constexpr int kRowsPerStep = 2500;
  v1::Task task;
  (*task.mutable_secrets())["DEPLOY_KEY"] = "topsecret";
  Start(task);
  forge_->SetRandomFaults({{"UpdateLog", "UpdateTask"}, 0.3, GetParam(), 0.5});
  const double log_errors = Counted(metrics::ClientErrors(), metrics::kLabelMethodUpdateLog);
  const double log_ok = Counted(metrics::ReportLogTotal(), metrics::kLabelResultSuccess);
  const double state_errors = Counted(metrics::ClientErrors(), metrics::kLabelMethodUpdateTask);
  const double state_failed = Counted(metrics::ReportStateTotal(), metrics::kLabelResultError);
  reporter_->ResetSteps(kSteps);

  jix::runner::Config cfg;
  cfg.Secrets = {{"DEPLOY_KEY", "topsecret"}};
  base::Context ctx = jix::common::WithLoggerHook(jobCtx_, reporter_);
  ctx = jix::runner::WithJobLoggerFactory(ctx, std::make_shared<NullLoggerFactory>());
  ctx = jix::runner::WithJobLogger(ctx, "build", "build", cfg, nullptr, {});
  std::vector<std::string> want = {"job starts"};
  jix::common::Logger(ctx).Info("job starts");
  for (int s = 0; s < kSteps; ++s) {
    base::Context step_ctx = jix::runner::withStepLogger(ctx, s, std::to_string(s), "step", "Main");
    base::log::Entry log = jix::common::Logger(step_ctx);
    // Decoration: before the first step has a row it is a job row; later ones are dropped.
    log.Info("set up step");
    if (s == 0) want.push_back("set up step");
    for (int i = 0; i < kRowsPerStep; ++i) {
      log.WithField("raw_output", true).Infof("step %d line %d uses topsecret", s, i);
      want.push_back(base::Sprintf("step %d line %d uses ***", s, i));
    }
    log.WithField("stepResult", "success").Info("step done");
  }
  jix::common::Logger(ctx).WithField("jobResult", "success").Info("Job succeeded");
  want.push_back("Job succeeded");
  ASSERT_FALSE(reporter_->Close(""));

  EXPECT_GT(forge_->RandomFaultCount(), 0);
  EXPECT_THAT(Lines(), ElementsAreArray(want));
  EXPECT_TRUE(forge_->LogFinished(task_.id()));
  v1::TaskState st = LastState();
  EXPECT_EQ(st.result(), v1::RESULT_SUCCESS);
  ASSERT_EQ(st.steps_size(), kSteps);
  for (int s = 0; s < kSteps; ++s) {
    EXPECT_EQ(st.steps(s).result(), v1::RESULT_SUCCESS);
    EXPECT_EQ(st.steps(s).log_index(), 2 + s * kRowsPerStep);
    EXPECT_EQ(st.steps(s).log_length(), kRowsPerStep);
  }
  EXPECT_GT(Counted(metrics::ClientErrors(), metrics::kLabelMethodUpdateLog), log_errors);
  EXPECT_GT(Counted(metrics::ReportLogTotal(), metrics::kLabelResultSuccess), log_ok);
  EXPECT_EQ(metrics::ReportLogBufferRows().Value(), 0);
  EXPECT_EQ(Counted(metrics::ClientErrors(), metrics::kLabelMethodUpdateTask) - state_errors,
            Counted(metrics::ReportStateTotal(), metrics::kLabelResultError) - state_failed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomFaultTest, ::testing::Values(1, 7, 2026));

TEST_F(ReporterTest, AHungForgeCallCannotHoldTheTask) {
  Options o = FastOptions();
  o.ReportCloseTimeout = std::chrono::milliseconds(300);
  Start({}, o);
  const double errors = Counted(metrics::ClientErrors(), metrics::kLabelMethodUpdateLog);
  // The forge swallows the first upload and never answers; the call ends at the close
  // time-out even though the job is still running, so Close gets the RPC lock.
  forge_->InjectFault("UpdateLog", support::Fault::Delay(std::chrono::hours(1), 1));
  Fire("first");
  ASSERT_TRUE(forge_->WaitFor(
      [&] { return Counted(metrics::ClientErrors(), metrics::kLabelMethodUpdateLog) > errors; },
      kWait));
  Fire("second");
  ASSERT_FALSE(reporter_->Close("done"));
  EXPECT_THAT(Lines(), ElementsAreArray({"first", "second", "done"}));
  EXPECT_FALSE(jobCtx_.Done()) << "the job went on meanwhile";
}

}  // namespace
}  // namespace tarvo::report::testing
