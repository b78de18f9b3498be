/*
 * Tests the text and JSON forms of step results and job context. StepStatus converts both ways:
 * ToString gives the lowercase name, and ParseStepStatus takes that exact name back, failing on
 * any other spelling. StepResult and JobContext serialize through nlohmann::json, whose objects
 * keep keys sorted, so each dump is compared as one fixed string.
 */
#include "jix/model/results.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jix::model {
namespace {

TEST(StepStatusTest, TextForms) {
  EXPECT_EQ(ToString(StepStatusSuccess), "success");
  EXPECT_EQ(ToString(StepStatusFailure), "failure");
  EXPECT_EQ(ToString(StepStatusSkipped), "skipped");
  // Values outside the named statuses have no text form and do not fail.
  EXPECT_EQ(ToString(static_cast<StepStatus>(3)), "");
  EXPECT_EQ(ToString(static_cast<StepStatus>(-1)), "");

  EXPECT_EQ(ParseStepStatus("success").value(), StepStatusSuccess);
  EXPECT_EQ(ParseStepStatus("failure").value(), StepStatusFailure);
  EXPECT_EQ(ParseStepStatus("skipped").value(), StepStatusSkipped);
  // Matching is exact: case, surrounding blanks and other status words are all refused, and the
  // error quotes the input.
  for (std::string_view bad : {"Success", "cancelled", "", " success"}) {
    auto s = ParseStepStatus(bad);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error().message(), "invalid step status \"" + std::string(bad) + "\"");
  }
}

TEST(ResultsTest, JSONForms) {
  StepResult r;
  r.Outputs["v"] = "1";
  r.Outcome = StepStatusFailure;
  // Conclusion and Outcome are separate fields: setting only Outcome to failure leaves conclusion
  // at its default of success.
  EXPECT_EQ(nlohmann::json(r).dump(),
            R"({"conclusion":"success","outcome":"failure","outputs":{"v":"1"}})");
  EXPECT_EQ(nlohmann::json(StepResult{}).dump(),
            R"({"conclusion":"success","outcome":"success","outputs":{}})");

  JobContext job;
  job.Status = "success";
  job.Container.ID = "c1";
  job.Container.Network = "net";
  job.Services["db"].ID = "s1";
  // Services serialize as a map keyed by service name, with each entry showing only its id.
  EXPECT_EQ(nlohmann::json(job).dump(),
            R"({"container":{"id":"c1","network":"net"},"services":{"db":{"id":"s1"}},)"
            R"("status":"success"})");
  EXPECT_EQ(nlohmann::json(JobContext{}).dump(),
            R"({"container":{"id":"","network":""},"services":{},"status":""})");
}

}  // namespace
}  // namespace jix::model
