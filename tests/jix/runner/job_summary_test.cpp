// Step summaries sent to a forge stand-in on loopback at the end of a host job.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/http_server.h"
#include "base/log.h"
#include "jix/common/context_values.h"
#include "jix/container/docker_util.h"
#include "jix/model/planner.h"
#include "jix/runner/job_executor.h"
#include "jix/runner/job_logger.h"
#include "jix/runner/plan_executor.h"
#include "support/temp_dir.h"

namespace jix::runner {
namespace {

using tarvo::testing::TempDir;

// Runs one-job host workflows whose steps write step summaries, and checks which summary uploads
// reach a loopback HTTP server and what each upload carries. SummaryServer records every request
// as a Received and answers with scripted statuses. RunJob points ACTIONS_RUNTIME_URL at that
// server and passes a runtime token built by Token, then runs the plan. The tests read the
// recorded requests afterwards. The request handler and the test thread share the record list and
// the script cursor, so both sit behind one mutex, and received() hands out a copy taken under it.
// Token, capability and archive-path parsing are also checked directly.
struct Received {
  std::string path, auth, type;
  // size counts the whole body, or 0 when ReadAll yields nothing. tail holds the last 80 bytes
  // only for bodies longer than 80 bytes, so short bodies leave it empty.
  size_t size = 0;
  std::string tail;
};

// Answers the summary uploads with the statuses of `script` in turn (then 200), after an
// optional delay, and records each request.
class SummaryServer {
 public:
  // Each request takes the next status of script in order, and every request after the script runs
  // out gets 200. For example {500} answers the first request with 500 and all later ones with
  // 200.
  SummaryServer(std::vector<int> script, std::chrono::milliseconds delay = {})
      : script_(std::move(script)), delay_(delay) {
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ServerRequest& req, base::http::ServerResponse& res) {
          // The body is read in full before answering, so size and tail describe exactly what the
          // runner sent.
          auto body = req.ReadAll();
          Received r{req.path, req.headers.Get("Authorization"), req.headers.Get("Content-Type"),
                     body ? body->size() : 0,
                     body && body->size() > 80 ? body->substr(body->size() - 80) : ""};
          int status = 200;
          {
            std::lock_guard lock(mu_);
            received_.push_back(r);
            // The cursor moves under the lock, so requests that overlap still take distinct
            // scripted statuses.
            if (next_ < script_.size()) status = script_[next_++];
          }
          // The delay comes after the request is recorded, so an attempt the runner gives up on is
          // still counted.
          if (delay_.count()) req.ctx.WaitFor(delay_);
          res.status = status;
        });
    // Start reports an error value, so false means the server is listening. EXPECT is used because
    // a constructor cannot return early.
    EXPECT_FALSE(server_->Start());
  }
  std::string url() const { return server_->url(); }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::vector<int> script_;
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  size_t next_ = 0;
  std::vector<Received> received_;
  std::unique_ptr<base::http::Server> server_;
};

// Builds a three-part dotted token whose middle part is the base64 of {"JobID":N} with trailing
// '=' padding removed. Token(7) is the token that makes the upload path use jobs/7.
std::string Token(int64_t job_id) {
  std::string claims = "{\"JobID\":" + std::to_string(job_id) + "}";
  std::string mid = container::docker::Base64Encode(claims, true);
  while (!mid.empty() && mid.back() == '=') mid.pop_back();
  return "header." + mid + ".signature";
}

// Runs a one-job host workflow whose steps write summaries, with the forge stand-in at `url`.
std::string RunJob(const std::string& url, const std::string& capabilities,
                   const std::string& steps) {
  TempDir dir("tarvo-summary");
  auto config = std::make_shared<Config>();
  config->Workdir = dir / "repo";
  config->ActionCacheDir = dir / "cache";
  config->EventName = "push";
  // Maps the workflow label host to the self-hosted platform, so steps run directly on this
  // machine.
  config->Platforms = {{"host", "-self-hosted"}};
  // Run id 42 and the job id 7 carried in the token form the upload path
  // /_apis/pipelines/workflows/42/jobs/7/steps/N/summary. The URL gets a trailing slash so the
  // path can be appended to it.
  config->Env = {{"GIT_ACTIONS_CAPABILITIES", capabilities},
                 {"ACTIONS_RUNTIME_URL", url + "/"},
                 {"ACTIONS_RUNTIME_TOKEN", Token(7)},
                 {"GIT_RUN_ID", "42"}};
  std::filesystem::create_directories(config->Workdir);
  auto planner = model::NewSingleWorkflowPlanner(
      "wf.yml", "on: push\njobs:\n  j:\n    runs-on: host\n    steps:\n" + steps);
  EXPECT_TRUE(planner.has_value());
  auto [plan, err] = (*planner)->PlanEvent("push");
  auto log = std::make_shared<base::log::StringWriter>();
  auto logger = base::log::Logger::New();
  logger->SetOutput(log);
  base::Context ctx = common::WithLogger(base::Background(), base::log::Entry(logger));
  auto runner = New(config);
  // The plan is expected to succeed even when uploads fail, are refused or time out.
  EXPECT_FALSE((*runner)->NewPlanExecutor(plan)(ctx));
  return log->Contents();
}

TEST(JobSummary, UploadRulesAndLimits) {
  SummaryServer server({500});  // the first request fails, its retry succeeds
  const std::string steps = R"(
      - run: echo "# step zero" >> "$GITHUB_STEP_SUMMARY"
      - run: "true"
      - run: head -c 2097152 /dev/zero | tr '\0' a >> "$GITHUB_STEP_SUMMARY"
)";
  // The capability list mixes a comma and a space as separators. job-summary is one whole token in
  // it, so uploads are enabled.
  RunJob(server.url(), "cap-a, job-summary other", steps);
  auto got = server.received();
  // Expect three requests: step 0 twice (a 500 and then its retry), nothing for step 1 because it
  // wrote no summary, and step 2 once.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "/_apis/pipelines/workflows/42/jobs/7/steps/0/summary");
  EXPECT_EQ(got[1].path, got[0].path) << "a 500 is retried once";
  EXPECT_EQ(got[2].path, "/_apis/pipelines/workflows/42/jobs/7/steps/2/summary")
      << "an empty summary is not sent";
  EXPECT_EQ(got[0].auth, "Bearer " + Token(7));
  EXPECT_EQ(got[0].type, "text/markdown; charset=utf-8");
  EXPECT_EQ(got[0].size, std::string("# step zero\n").size());
  // Step 2 writes 2097152 bytes, which is over the limit. The uploaded body is cut to exactly
  // kJobSummaryLimit bytes, and the truncation notice is the last thing in it.
  EXPECT_EQ(got[2].size, kJobSummaryLimit);
  EXPECT_TRUE(
      got[2].tail.ends_with("*Job summary truncated: it exceeded the maximum allowed size.*\n"));
}

TEST(JobSummary, NothingWithoutTheCapabilityAndNoRetryOn404) {
  {
    SummaryServer server({});
    // job-summaryx is not the token job-summary, so summaries must not be uploaded at all.
    RunJob(server.url(), "other, job-summaryx",
           "      - run: echo x >> \"$GITHUB_STEP_SUMMARY\"\n");
    EXPECT_TRUE(server.received().empty());
  }
  {
    SummaryServer server({404});
    std::string log =
        RunJob(server.url(), "job-summary", "      - run: echo x >> \"$GITHUB_STEP_SUMMARY\"\n");
    // A 404 is final: exactly one request and no retry, unlike the 500 case above.
    EXPECT_EQ(server.received().size(), 1u);
  }
}

TEST(JobSummary, SlowForgeIsGivenUpOnWithoutFailingTheJob) {
  // Each attempt waits past the per-request limit; two attempts, then the job goes on.
  SummaryServer server({}, std::chrono::milliseconds(7000));
  auto t0 = std::chrono::steady_clock::now();
  RunJob(server.url(), "job-summary", "      - run: echo x >> \"$GITHUB_STEP_SUMMARY\"\n");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(server.received().size(), 2u);
  EXPECT_LT(took, kJobSummaryPhaseBudget + std::chrono::seconds(10));
}

TEST(JobSummary, TokenAndCapabilityParsing) {
  // A well-formed token yields its JobID. The cases below yield 0 in turn: only two parts, a
  // middle part that is not base64, and a middle part that decodes to a JSON array rather than an
  // object.
  EXPECT_EQ(extractJobIDFromRuntimeToken(Token(12)), 12);
  EXPECT_EQ(extractJobIDFromRuntimeToken("a.b"), 0);
  EXPECT_EQ(extractJobIDFromRuntimeToken("a.!!.c"), 0);
  EXPECT_EQ(
      extractJobIDFromRuntimeToken("a." + container::docker::Base64Encode("[1]", true) + ".c"), 0);
  // Tokens are split on commas and whitespace, tabs included, and must match whole. An empty list
  // has no capability.
  EXPECT_TRUE(hasJobSummaryCapability("job-summary"));
  EXPECT_TRUE(hasJobSummaryCapability("a,job-summary\tb"));
  EXPECT_FALSE(hasJobSummaryCapability("job-summaryx"));
  EXPECT_FALSE(hasJobSummaryCapability(""));
  struct Case {
    std::string entry, requested;
    bool match;
  } cases[] = {
      {"step-summary-0.md", "/var/run/jix/workflow/step-summary-0.md", true},
      {"/var/run/jix/workflow/step-summary-0.md", "var/run/jix/workflow/step-summary-0.md", true},
      {"other.md", "/var/run/jix/workflow/step-summary-0.md", false},
      {"x", "/a/x/", true},
  };
  // The cases show matching ignores a leading slash on either side and a trailing slash on the
  // requested path, and that a bare entry name matches the last path component.
  for (const Case& c : cases) {
    EXPECT_EQ(archiveEntryMatchesPath(c.entry, c.requested), c.match) << c.entry;
  }
}

}  // namespace
}  // namespace jix::runner
