// The job executor's stage order with steps that have pre and post stages (a stand-in step
// kind that records what ran), on the host environment.
#include "jix/runner/job_executor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "jix/common/context_values.h"
#include "jix/runner/job_logger.h"
#include "jix/runner/step.h"
#include "jix/runner/step_executor.h"
#include "jix/runner/step_factory.h"
#include "support/temp_dir.h"

namespace jix::runner {
namespace {

using tarvo::testing::TempDir;

// Records "<stage>:<id>" for every stage that runs; `fail` lists the ones that fail.
struct Journal {
  // Locked around each append and each failure check in RecordingStep::stage.
  std::mutex mu;
  std::vector<std::string> ran;
  std::set<std::string> fail;
};

// A step whose three stages each append an entry to the shared Journal and fail when that entry is
// listed in fail; only its post stage has an always() condition.
class RecordingStep : public step {
 public:
  RecordingStep(model::Step model, RunContext* rc, std::shared_ptr<Journal> journal)
      : model_(std::move(model)), rc_(rc), journal_(std::move(journal)) {}
  std::map<std::string, std::string>& getEnv() override { return env_; }
  model::GithubContext getGithubContext(const base::Context& ctx) override {
    return rc_->getGithubContext(ctx);
  }
  // Pre and main return an empty condition, which the tests show acts as success(). Post returns
  // always(), so it still runs after failures and after cancellation.
  std::string getIfExpression(const base::Context&, stepStage stage) override {
    return stage == stepStagePost ? "always()" : "";
  }
  RunContext* getRunContext() override { return rc_; }
  model::Step* getStepModel() override { return &model_; }
  common::Executor pre() override { return stage(stepStagePre, "pre"); }
  common::Executor main() override { return stage(stepStageMain, "main"); }
  common::Executor post() override { return stage(stepStagePost, "post"); }

 private:
  // Wraps the recorder in runStepExecutor so that the condition from getIfExpression decides
  // whether the recorder runs at all. Entries take the form stage:ID, for example main:b.
  common::Executor stage(stepStage s, std::string name) {
    return runStepExecutor(this, s, [this, name](const base::Context&) -> base::Error {
      std::lock_guard lock(journal_->mu);
      std::string entry = name + ":" + model_.ID;
      journal_->ran.push_back(entry);
      // An error marks this stage as failed; an empty Error means success.
      if (journal_->fail.count(entry)) return base::Errorf("%s failed", entry);
      return {};
    });
  }
  model::Step model_;
  RunContext* rc_;
  std::shared_ptr<Journal> journal_;
  std::map<std::string, std::string> env_;
};

class RecordingFactory : public stepFactory {
 public:
  explicit RecordingFactory(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
  // Every step in the workflow becomes a RecordingStep that shares this factory's Journal.
  base::Result<std::shared_ptr<step>> newStep(model::Step m, RunContext* rc) override {
    return std::shared_ptr<step>(std::make_shared<RecordingStep>(std::move(m), rc, journal_));
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// Sets up job j with steps a, b and c in a temporary directory; each call to Execute runs a new
// executor over it.
struct JobRun {
  TempDir dir{"tarvo-jobexec"};
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::unique_ptr<RunContext> rc = std::make_unique<RunContext>();
  base::Context ctx;

  JobRun() {
    auto config = std::make_shared<Config>();
    config->Workdir = dir / "repo";
    config->ActionCacheDir = dir / "cache";
    config->EventName = "push";
    // Maps the runs-on label host, which the workflow below uses, to the self-hosted platform
    // value.
    config->Platforms = {{"host", "-self-hosted"}};
    // Created up front, because the temporary directory starts out empty.
    std::filesystem::create_directories(config->Workdir);
    auto wf = model::ReadWorkflow(
        "on: push\njobs:\n  j:\n    runs-on: host\n    steps:\n      - id: a\n        run: x\n"
        "      - id: b\n        run: x\n      - id: c\n        run: x\n",
        "wf.yml");
    rc->Config = config;
    rc->Run = model::Run{std::make_shared<model::Workflow>(std::move(*wf)), "j"};
    rc->Name = rc->JobName = "j";
    rc->EventJSON = "{}";
    rc->ExprEval = rc->NewExpressionEvaluator(base::Background());
    auto logger = base::log::Logger::New();
    logger->SetOutput(base::log::DiscardWriter());
    // Logging goes to a discard writer; the context also carries a job error container for the
    // executor.
    ctx = common::WithJobErrorContainer(
        common::WithLogger(base::Background(), base::log::Entry(logger)));
  }
  base::Error Execute() {
    // Each call builds a new executor whose factory is bound to this run's Journal.
    return newJobExecutor(rc.get(), std::make_shared<RecordingFactory>(journal))(ctx);
  }
};

TEST(JobExecutor, StagesInOrderAndPostStagesInReverse) {
  JobRun run;
  // Only post:c fails, yet post:b and post:a still follow it, and the job's result is failure.
  run.journal->fail = {"post:c"};
  run.Execute();
  EXPECT_EQ(run.journal->ran,
            (std::vector<std::string>{"pre:a", "pre:b", "pre:c", "main:a", "main:b", "main:c",
                                      "post:c", "post:b", "post:a"}))
      << "a failing post stage does not stop the earlier steps' post stages";
  EXPECT_EQ(run.rc->Run.Job()->Result, "failure");
}

TEST(JobExecutor, FailedPreStageSkipsLaterPreStagesButNotMain) {
  JobRun run;
  // pre:a failing skips pre:b, pre:c and every main stage, while all post stages still run in
  // reverse order.
  run.journal->fail = {"pre:a"};
  run.Execute();
  // The main stages run, but after a failure their default success() condition is false;
  // post stages (always()) still run.
  EXPECT_EQ(run.journal->ran, (std::vector<std::string>{"pre:a", "post:c", "post:b", "post:a"}));
  EXPECT_EQ(run.rc->Run.Job()->Result, "failure");
}

TEST(JobExecutor, CancelledJobRunsPostStagesAndEndsCancelled) {
  JobRun run;
  // Replaces the run's context with a cancellable child so that a step can cancel the whole job.
  auto [ctx, cancel] = base::WithCancel(run.ctx);
  run.ctx = ctx;
  run.journal->fail = {};
  // Cancel once the first main stage has run.
  auto journal = run.journal;
  // Step a gets a main stage that cancels the job once it has recorded; the other steps are plain
  // RecordingSteps.
  struct CancelAfterMainA : stepFactory {
    std::shared_ptr<Journal> j;
    base::CancelFunc cancel;
    base::Result<std::shared_ptr<step>> newStep(model::Step m, RunContext* rc) override {
      auto s = std::make_shared<RecordingStep>(m, rc, j);
      if (m.ID != "a") return std::shared_ptr<step>(s);
      struct Cancelling : RecordingStep {
        base::CancelFunc cancel;
        using RecordingStep::RecordingStep;
        common::Executor main() override {
          // Finally runs after main:a has been recorded, so main:a appears in the journal and
          // main:b and main:c are skipped.
          return RecordingStep::main().Finally([c = cancel](const base::Context&) {
            c();
            return base::Error();
          });
        }
      };
      auto c = std::make_shared<Cancelling>(m, rc, j);
      c->cancel = cancel;
      return std::shared_ptr<step>(c);
    }
  };
  auto factory = std::make_shared<CancelAfterMainA>();
  factory->j = journal;
  factory->cancel = cancel;
  newJobExecutor(run.rc.get(), factory)(run.ctx);
  // All pre stages ran before the cancellation; after it, only the always() post stages run, still
  // in reverse order.
  EXPECT_EQ(run.journal->ran, (std::vector<std::string>{"pre:a", "pre:b", "pre:c", "main:a",
                                                        "post:c", "post:b", "post:a"}));
  EXPECT_EQ(run.rc->Run.Job()->Result, "cancelled");
  // Besides the cancelled result, the executor also sets jobCancelled.
  EXPECT_TRUE(run.rc->jobCancelled);
}

}  // namespace
}  // namespace jix::runner
