// Rows and state the reporter builds from log records, the workflow commands it handles, the
// secrets it hides, job outputs, cancellation and the ways a task is closed.
#include "pkg/report/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jix/runner/mask_list.h"
#include "reporter_fixture.h"

namespace tarvo::report::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Row 0 is the job-level "preparing", so the test expects step 0's slice to start at row 1 and
// span its two kept rows ("says hi" and "failed loudly"), and step 1 to start at row 3 with one
// row. Rows that are dropped take no index.
TEST_F(ReporterTest, StepsGetTheirSliceOfTheLogTimesAndResults) {
  Start();
  reporter_->ResetSteps(2);
  Fire("preparing");  // before any step: a job row
  Fire("step 0 says hi", Step(0));
  // Built with Rec and fired directly, not through Fire, so the record's own fields can be read
  // back afterwards: the reporter is expected to set raw_output on it.
  base::log::Record err = Rec("step 0 failed loudly", Step(0, false), base::log::Level::kError);
  ASSERT_FALSE(reporter_->Fire(err));
  EXPECT_EQ(err.fields.GetBool("raw_output"), true) << "error records always reach the step log";
  Fire("decoration while steps run", Step(0, false));  // not raw: dropped during steps
  reporter_->Logf("runner row while steps run");       // dropped as well
  // A step record with raw_output explicitly false must not become a row, even though it belongs
  // to a running step.
  Fire("not for the log", [] {
    auto f = Step(0, true);
    f.SetBool("raw_output", false);
    return f;
  }());
  // A stepID with two entries marks an inner step of a composite. Its "failure" must not settle
  // step 0, which later ends as success.
  base::log::Fields nested = StepResult(0, "failure");
  nested.SetStrings("stepID", {"0", "inner"});
  Fire("a composite's inner step ended", nested);  // no result for step 0 from it
  Fire("step 0 done", StepResult(0, "success"));
  Fire("step 1 line", Step(1));
  Fire("step 1 done", StepResult(1, "failure"));
  Fire("Job failed", JobResult("failure"));
  // Sent after the job result. Unlike the Logf above, this one is expected as the last row, so
  // runner rows are kept again once the job has ended.
  reporter_->Logf("runner says %d", 42);
  ASSERT_FALSE(reporter_->Close(""));

  EXPECT_THAT(Lines(), ElementsAre("preparing", "step 0 says hi", "step 0 failed loudly",
                                   "step 1 line", "Job failed", "runner says 42"));
  v1::TaskState st = LastState();
  EXPECT_EQ(st.result(), v1::RESULT_FAILURE);
  EXPECT_TRUE(st.has_started_at() && st.has_stopped_at());
  ASSERT_EQ(st.steps_size(), 2);
  EXPECT_EQ(st.steps(0).result(), v1::RESULT_SUCCESS);
  // Log indexes count kept rows from zero.
  EXPECT_EQ(st.steps(0).log_index(), 1);
  EXPECT_EQ(st.steps(0).log_length(), 2);
  EXPECT_EQ(st.steps(1).result(), v1::RESULT_FAILURE);
  EXPECT_EQ(st.steps(1).log_index(), 3);
  EXPECT_EQ(st.steps(1).log_length(), 1);
  for (const auto& s : st.steps()) EXPECT_TRUE(s.has_started_at() && s.has_stopped_at());
  EXPECT_TRUE(forge_->LogFinished(task_.id()));
}

// Steps without a result of their own take one from the job result. A failed job marks them
// cancelled rather than failed.
TEST_F(ReporterTest, AJobResultSettlesUnfinishedSteps) {
  struct Case {
    std::string job;
    v1::Result result;
    v1::Result unfinished;
  };
  for (const Case& c : {Case{"skipped", v1::RESULT_SKIPPED, v1::RESULT_SKIPPED},
                        Case{"failure", v1::RESULT_FAILURE, v1::RESULT_CANCELLED},
                        Case{"cancelled", v1::RESULT_CANCELLED, v1::RESULT_CANCELLED}}) {
    SCOPED_TRACE(c.job);
    // No daemon, so nothing is uploaded in the background and State() reads the reporter's own
    // view. Start replaces the task and reporter on each pass.
    Start({}, FastOptions(), false);
    reporter_->ResetSteps(3);
    Fire("x", StepResult(0, "success"));
    Fire("job ends", JobResult(c.job));
    v1::TaskState st = reporter_->State();
    EXPECT_EQ(st.steps(0).result(), v1::RESULT_SUCCESS);
    EXPECT_EQ(st.steps(1).result(), c.unfinished);
    EXPECT_EQ(st.steps(2).result(), c.unfinished);
    EXPECT_EQ(reporter_->Result(), c.result);
  }
}

// Lines printed by one step, and the rows they become.
struct CommandCase {
  std::string name;
  bool stepDebug;
  // Each line is fired with a trailing newline added.
  std::vector<std::string> lines;
  // The expected rows exclude the final "Job succeeded" row, which the loop appends.
  std::vector<std::string> rows;
};

// The command lines themselves leave no row. "abcabc" collapses to a single "***". "x%0Ay" is not
// a command and stays unescaped. After stop-commands, lines pass through verbatim until "::tok::",
// so x1 is never masked, while y2, added after the token, is.
TEST_F(ReporterTest, WorkflowCommandsTheReporterHandles) {
  const CommandCase cases[] = {
      {"add-mask hides later rows only",
       false,
       {"before abc", "::add-mask::abc", "after abc and abcabc", "x%0Ay"},
       {"before abc", "after *** and ***", "x%0Ay"}},
      {"add-mask data is unescaped", false, {"::add-mask::p%25q", "p%q"}, {"***"}},
      {"stop-commands keeps commands verbatim until the token",
       false,
       {"::stop-commands::tok", "::add-mask::x1", "::debug::hidden?", "x1",
        "::tok::", "::add-mask::y2", "y2 x1"},
       {"::add-mask::x1", "::debug::hidden?", "x1", "*** x1"}},
      {"debug is dropped without step debug",
       false,
       {"::debug::hello", "::warning file=a::careful", "::group::g",
        "::endgroup::", "::set-output name=a::b", ":: not a command"},
       {"::warning file=a::careful", "::group::g", "::endgroup::", "::set-output name=a::b",
        ":: not a command"}},
      {"debug shows its data with step debug", true, {"::debug::hello%0Aworld"}, {"hello\nworld"}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Task task;
    // A secret named ACTIONS_STEP_DEBUG set to "true" turns on step debug. ::debug:: data is then
    // shown, with %0A unescaped to a newline.
    if (c.stepDebug) (*task.mutable_secrets())["ACTIONS_STEP_DEBUG"] = "true";
    Start(task, FastOptions(), false);
    reporter_->ResetSteps(1);
    for (const auto& line : c.lines) Fire(line + "\n", Step(0));
    Fire("done", StepResult(0, "success"));
    Fire("Job succeeded", JobResult("success"));
    ASSERT_FALSE(reporter_->Close(""));
    std::vector<std::string> want = c.rows;
    want.push_back("Job succeeded");
    EXPECT_THAT(Lines(), ElementsAreArray(want));
  }
}

// The multi-line CERT secret is expected to be masked line by line, with surrounding spaces
// trimmed, so "line-one" and "line-two" each become "***". The one-character secret "q" stays
// visible.
TEST_F(ReporterTest, EverySecretTheTaskCarriesIsHiddenInEveryRow) {
  v1::Task task;
  (*task.mutable_secrets())["PASSWORD"] = "hunter22";
  (*task.mutable_secrets())["CERT"] = "line-one\n  line-two  \nz";
  (*task.mutable_secrets())["SHORT"] = "q";
  // Besides the secrets, these three context fields are expected to be masked too.
  auto& ctx = *task.mutable_context()->mutable_fields();
  ctx["token"].set_string_value("ctx-token");
  ctx["tarvo_runtime_token"].set_string_value("rt-token");
  ctx["actions_id_token_request_token"].set_string_value("oidc-token");
  Start(task, FastOptions(), false);
  reporter_->Logf("runner row with %s", "hunter22");
  Fire("pw hunter22 cert line-one line-two q");
  Fire("tokens ctx-token rt-token oidc-token");
  // The invalid two-byte run becomes a single "?", and the valid sequence after it survives
  // unchanged.
  Fire("bad utf8 \xff\xfe end \xc3\xa9");
  // Close's last words become the final row and are masked like any other row.
  ASSERT_FALSE(reporter_->Close("failed: oidc-token rejected"));
  EXPECT_THAT(Lines(),
              ElementsAre("runner row with ***", "pw *** cert *** *** q", "tokens *** *** ***",
                          "bad utf8 ? end \xc3\xa9", "failed: *** rejected"));
}

// Swaps the process logger for a string writer at trace level. This captures the reporter's echo
// of each record, in which both the message and the field values must be masked.
TEST_F(ReporterTest, TraceEchoToTheProcessLogIsMasked) {
  auto out = std::make_shared<base::log::StringWriter>();
  auto old_out = base::log::Std()->output();
  auto old_level = base::log::Std()->level();
  base::log::Std()->SetOutput(out);
  base::log::Std()->SetLevel(base::log::Level::kTrace);
  v1::Task task;
  (*task.mutable_secrets())["PASSWORD"] = "hunter22";
  Start(task, FastOptions(), false);
  base::log::Fields f;
  f.SetString("detail", "has hunter22 too");
  Fire("echo hunter22", f);
  // Restored before the expectations run, so later tests log normally.
  base::log::Std()->SetOutput(old_out);
  base::log::Std()->SetLevel(old_level);
  EXPECT_THAT(out->Contents(), HasSubstr("echo ***"));
  EXPECT_THAT(out->Contents(), HasSubstr("has *** too"));
  EXPECT_THAT(out->Contents(), ::testing::Not(HasSubstr("hunter22")));
}

// Limits traced from the cases: a 300-character key is refused but a 255-character one is kept,
// and a value of 2<<20 = 2097152 bytes is refused but one of 1<<20 = 1048576 is kept. That leaves
// three outputs, and each refusal adds a row.
TEST_F(ReporterTest, OutputsOverTheLimitsAreRefusedWithARow) {
  Start();
  reporter_->SetOutputs({{std::string(300, 'k'), "v"},
                         {std::string(255, 'n'), "longest name"},
                         {"big", std::string((2 << 20), 'x')},
                         {"edge", std::string(1 << 20, 'y')},
                         {"ok", "fine"}});
  // A key that is already set keeps its first value.
  reporter_->SetOutputs({{"ok", "second value is ignored"}});
  ASSERT_FALSE(reporter_->Close(""));
  auto outputs = forge_->TaskOutputs(task_.id());
  EXPECT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs["ok"], "fine");
  EXPECT_EQ(outputs[std::string(255, 'n')], "longest name");
  EXPECT_EQ(outputs["edge"].size(), size_t{1} << 20);
  EXPECT_THAT(Lines(), ::testing::Contains("ignore output because the key is too long: \"" +
                                           std::string(300, 'k') + "\""));
  EXPECT_THAT(Lines(),
              ::testing::Contains("ignore output because the value \"big\" is too long: 2097152"));
}

TEST_F(ReporterTest, TheJobsMaskListIsHiddenInRowsTheReporterWrites) {
  // Values steps register with add-mask reach the reporter only through the job's mask list.
  // The quote in the second one changes under quoting.
  Start();
  // The list is shared with the reporter, so a later Append still applies to later rows.
  auto masks = std::make_shared<jix::runner::MaskList>();
  masks->Append("hunter2");
  reporter_->SetMaskList(masks);
  masks->Append("pa\"ss");  // added later: taken in from the next row on
  reporter_->Logf("runner note: %s", "hunter2 and pa\"ss");
  // The rows reporting refused outputs quote the key or value, and the mask must apply inside
  // those quotes as well.
  reporter_->SetOutputs(
      {{"pa\"ss" + std::string(300, 'k'), "v"}, {"big pa\"ss", std::string((2 << 20), 'x')}});
  ASSERT_FALSE(reporter_->Close("job failed: login hunter2 rejected"));
  EXPECT_THAT(
      Lines(),
      ElementsAre("runner note: *** and ***",
                  "ignore output because the value \"big ***\" is too long: 2097152",
                  "ignore output because the key is too long: \"***" + std::string(300, 'k') + "\"",
                  "job failed: login *** rejected"));
}

// The forge's cancellation reaches the job only through the answer to a state report.
TEST_F(ReporterTest, AStateAnswerWithResultCancelledCancelsTheJob) {
  Start();
  reporter_->ResetSteps(1);
  forge_->CancelTask(task_.id());
  // Firing a step start forces an immediate state report, so the test does not depend on the
  // loop's interval.
  Fire("step starts", Step(0));  // a step start is reported at once
  // WaitFor returns true once the job context is done within kWait.
  ASSERT_TRUE(jobCtx_.WaitFor(kWait));
  EXPECT_TRUE(base::IsKind(jobCtx_.Err(), base::ErrorKind::kCancelled));
  ASSERT_FALSE(reporter_->Close(""));
  EXPECT_EQ(LastState().result(), v1::RESULT_CANCELLED);
  EXPECT_EQ(Lines().back(), "Cancelled");
}

// Each case goes through the daemon and Close. A cancelled job ends with "Cancelled", a passed
// deadline ends as failure with "Early termination", and non-empty last words on an unfinished job
// mean failure. Unfinished steps become cancelled, except after a skipped job.
TEST_F(ReporterTest, CloseSettlesTheResult) {
  struct Case {
    std::string name;
    std::function<void(ReporterTest&)> before;  // what happened to the job
    std::string lastWords;
    v1::Result result;
    std::string lastRow;
    v1::Result unfinishedStep;
  };
  const Case cases[] = {
      {"cancelled", [](ReporterTest& t) { t.cancelJob_(); }, "", v1::RESULT_CANCELLED, "Cancelled",
       v1::RESULT_CANCELLED},
      {"deadline", nullptr, "", v1::RESULT_FAILURE, "Early termination", v1::RESULT_CANCELLED},
      {"error text", nullptr, "multiple jobs found: [a b]", v1::RESULT_FAILURE,
       "multiple jobs found: [a b]", v1::RESULT_CANCELLED},
      {"skipped job", [](ReporterTest& t) { t.Fire("Job skipped", JobResult("skipped")); }, "",
       v1::RESULT_SKIPPED, "Job skipped", v1::RESULT_SKIPPED},
      {"succeeded job with last words",
       [](ReporterTest& t) { t.Fire("Job succeeded", JobResult("success")); }, "post script ran",
       v1::RESULT_SUCCESS, "post script ran", v1::RESULT_CANCELLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task_ = Assign({});
    // The deadline is already a second in the past, so the job context is done before the reporter
    // is even built.
    if (c.name == "deadline") {
      std::tie(jobCtx_, cancelJob_) =
          base::WithDeadline(base::Background(), base::Clock::now() - std::chrono::seconds(1));
    } else {
      std::tie(jobCtx_, cancelJob_) = base::WithCancel(base::Background());
    }
    reporter_ = NewReporter(jobCtx_, cancelJob_, *client_, task_, FastOptions());
    reporter_->RunDaemon();
    reporter_->ResetSteps(2);
    if (c.before) c.before(*this);
    ASSERT_FALSE(reporter_->Close(c.lastWords));
    v1::TaskState st = LastState();
    EXPECT_EQ(st.result(), c.result);
    EXPECT_TRUE(st.has_stopped_at());
    EXPECT_EQ(st.steps(0).result(), c.unfinishedStep);
    EXPECT_EQ(st.steps(1).result(), c.unfinishedStep);
    ASSERT_FALSE(Lines().empty());
    EXPECT_EQ(Lines().back(), c.lastRow);
    EXPECT_TRUE(forge_->LogFinished(task_.id()));
  }
}

// ReportLog(false) uploads "Job succeeded" first. Close therefore has no new rows and sends one
// empty row, which is why LogLines is read directly instead of through Lines(), since Lines()
// drops that row.
TEST_F(ReporterTest, CloseWithNothingLoggedSendsOneEmptyRow) {
  Start();
  Fire("Job succeeded", JobResult("success"));
  ASSERT_FALSE(reporter_->ReportLog(false));
  ASSERT_FALSE(reporter_->Close(""));
  EXPECT_THAT(forge_->LogLines(task_.id()), ElementsAre("Job succeeded", ""));
  EXPECT_TRUE(forge_->LogFinished(task_.id()));
}

// Each maximal run of invalid bytes becomes one "?". That includes a sequence cut off at the end
// of the string, as in "cut ". Valid multi-byte text passes through unchanged.
TEST(ToValidUTF8Test, EachBadRunBecomesOneQuestionMark) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c :
       {Case{"plain", "plain"},
        Case{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        Case{"a\xff\xfe"
             "b",
             "a?b"},
        Case{"\xc0\xaf", "?"}, Case{"\xed\xa0\x80x", "?x"}, Case{"cut \xe2\x82", "cut ?"},
        Case{"\xf4\x90\x80\x80", "?"}}) {
    EXPECT_EQ(ToValidUTF8(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tarvo::report::testing
