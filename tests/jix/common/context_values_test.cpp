/*
 * Checks the context accessors: each With* call returns a derived context holding one value, and
 * the matching getter still finds it through contexts derived later, such as a cancel child. On a
 * bare background context the getters give defaults: the process logger, no hook, no dryrun and no
 * job error. The job error slot is shared by a job's context and its descendants. SetJobError with
 * no slot in the chain is dropped.
 */
#include "jix/common/context_values.h"

#include <gtest/gtest.h>

namespace jix::common {
namespace {

// A hook that does nothing; only its identity is compared.
struct NopHook : base::log::Hook {
  base::Error Fire(base::log::Record&) override { return {}; }
};

TEST(ContextValues, LoggerFallsBackToProcessLogger) {
  EXPECT_EQ(Logger(base::Background()).logger(), base::log::Std());
  auto own = base::log::Logger::New();
  base::Context ctx = WithLogger(base::Background(), base::log::Entry(own).WithField("job", "b"));
  auto [child, cancel] = base::WithCancel(ctx);
  EXPECT_EQ(Logger(child).logger(), own);
  EXPECT_EQ(Logger(child).fields().GetString("job"), "b");
}

TEST(ContextValues, HookAndDryrun) {
  EXPECT_EQ(LoggerHook(base::Background()), nullptr);
  auto hook = std::make_shared<NopHook>();
  base::Context ctx = WithLoggerHook(base::Background(), hook);
  EXPECT_EQ(LoggerHook(ctx), hook);

  EXPECT_FALSE(Dryrun(base::Background()));
  EXPECT_TRUE(Dryrun(WithDryrun(ctx, true)));
  // The nearest WithDryrun wins, so an inner false overrides an outer true.
  EXPECT_FALSE(Dryrun(WithDryrun(WithDryrun(ctx, true), false)));
}

TEST(ContextValues, JobErrorSlot) {
  // Without a slot nothing is recorded.
  SetJobError(base::Background(), base::Error::New("lost"));
  EXPECT_TRUE(JobError(base::Background()).ok());

  base::Context job = WithJobErrorContainer(base::Background());
  EXPECT_TRUE(JobError(job).ok());
  // A step's context derived from the job's writes into the job's slot.
  auto [step, cancel] = base::WithCancel(job);
  SetJobError(step, base::Error::New("first"));
  SetJobError(step, base::Error::New("second"));
  // A later SetJobError overwrites the earlier one; the slot keeps only the last error.
  EXPECT_EQ(JobError(job).String(), "second");

  // Each job run has a slot of its own.
  base::Context other = WithJobErrorContainer(job);
  EXPECT_TRUE(JobError(other).ok());
  SetJobError(other, base::Error::New("other"));
  EXPECT_EQ(JobError(job).String(), "second");
}

}  // namespace
}  // namespace jix::common
