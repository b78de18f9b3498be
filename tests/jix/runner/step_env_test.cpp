/*
 * Tests how a step's environment is put together and how expressions inside it are evaluated. The
 * workflow, job and step `env` maps are layered, with later layers overriding earlier ones. Values
 * that arrive at run time are kept as literal text, while what the workflow declares is still
 * evaluated. An expression that fails to evaluate fails the step before its command runs. Two
 * merge helpers are also compared: one treats keys as case-sensitive, the other does not.
 */
#include "jix/runner/step_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "step_test_util.h"

namespace jix::runner {
namespace {

using tarvo::testing::TempDir;
using testing::FileAccess;
using testing::StepJob;

TEST(StepEnv, StepOverridesJobAndSeesWhatItShould) {
  // `OWN` resolves to from-job, not from-step, so expressions in a step's `env` are evaluated
  // against the environment as it stood before that step's own entries. The `with` input does see
  // from-step, because inputs are evaluated after the step's `env` is applied.
  StepJob job(R"Y(
on: push
env: {WF: workflow, SHARED: from-workflow}
jobs:
  j:
    runs-on: self-hosted
    env: {SHARED: from-job, JOBVAL: job-value}
    steps:
      - id: s
        env:
          SHARED: from-step
          COPY: "${{ env.JOBVAL }}"
          OWN: "${{ env.SHARED }}"
        with:
          input: "${{ env.SHARED }}"
        run: |
          test "$SHARED" = from-step
          test "$WF" = workflow
          test "$COPY" = job-value
          test "$OWN" = from-job
          test "$INPUT_INPUT" = from-step
)Y");
  ASSERT_TRUE(job.ok());
  auto errors = job.RunSteps();
  // The job has one step, so `RunSteps` returns exactly one error slot.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(errors[0]) << errors[0].message() << job.Log();
  EXPECT_EQ(job.rc().Env["SHARED"], "from-job") << "the job environment itself is unchanged";
}

// Values that arrive while the job runs are text, never expressions: a branch name, the
// configuration's variables, variables exported by a step and the host's own variables.
TEST(StepEnv, RuntimeValuesAreNeverEvaluated) {
  // If this text were ever evaluated as an expression, it would expand to the secrets. The
  // assertions below only pass if it comes through unchanged.
  const std::string injected = "x${{ toJSON(secrets) }}";
  ::setenv("STEP_ENV_TEST_HOST_VAR", injected.c_str(), 1);
  // The host variable is set before the job is built and removed before `RunSteps`. Step b still
  // sees it, so the host environment is captured while the job is set up. In step a, `${{ '$' }}`
  // evaluates to a literal `$`, so the exported line holds exactly the injected text.
  StepJob job(
      R"Y(
on: push
env: {DECLARED: "${{ secrets.TOKEN }}"}
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: a
        run: echo 'EXPORTED=x${{ '$' }}{{ toJSON(secrets) }}' >> "$GITHUB_ENV"
      - id: b
        run: "true"
)Y",
      FileAccess::kLocal, [&](Config& config) {
        // The preset context is copied into a new object, and only the copy gets the altered
        // `Ref`.
        auto preset = std::make_shared<model::GithubContext>(*config.PresetGitHubContext);
        preset->Ref = "refs/heads/" + injected;
        config.PresetGitHubContext = preset;
        config.Env["FROM_CONFIG"] = injected;
        config.Secrets["TOKEN"] = "s3cret";
      });
  ::unsetenv("STEP_ENV_TEST_HOST_VAR");
  ASSERT_TRUE(job.ok());
  auto errors = job.RunSteps();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_FALSE(errors[0]) << errors[0].message() << job.Log();
  EXPECT_FALSE(errors[1]) << errors[1].message() << job.Log();
  ASSERT_EQ(job.Steps().size(), 2u);
  // Step b's environment is read after both steps have run, so it includes what step a exported.
  auto& env = job.Steps()[1]->getEnv();
  EXPECT_EQ(env["GITHUB_REF"], "refs/heads/" + injected);
  EXPECT_EQ(env["FROM_CONFIG"], injected);
  EXPECT_EQ(env["EXPORTED"], injected);
  EXPECT_EQ(env["STEP_ENV_TEST_HOST_VAR"], injected);
  EXPECT_EQ(env["DECLARED"], "s3cret") << "what the workflow declares is still evaluated";
}

// An expression that cannot be evaluated fails the step; the command never runs with an empty
// text in its place.
TEST(StepEnv, FailedInterpolationFailsTheStep) {
  // Every case would create the file `marker` in this directory if its command ran. Its absence is
  // the proof that the command did not run.
  TempDir dir;
  struct Case {
    std::string name;
    // Each case puts an uninterpolable expression in a different field: the command itself, `env`,
    // `shell` or `working-directory`.
    std::string step;  // YAML lines of the step after its id
  } cases[] = {
      {"run", "        run: touch " + dir / "${{ nosuchfunction() }}marker\n"},
      {"env", "        env: {TARGET: \"${{ nosuchfunction() }}\"}\n        run: touch \"" +
                  dir.path() + "/${TARGET}marker\"\n"},
      {"shell",
       "        shell: \"${{ nosuchfunction() }}\"\n        run: touch " + dir / "marker\n"},
      {"working-directory",
       "        working-directory: \"${{ nosuchfunction() }}\"\n        run: touch " +
           dir / "marker\n"},
  };
  // Each case builds and runs a fresh job, so no marker or result carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepJob job(R"Y(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: s
)Y" + c.step);
    ASSERT_TRUE(job.ok());
    auto errors = job.RunSteps();
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(errors[0]) << job.Log();
    EXPECT_NE(errors[0].message().find("nosuchfunction"), std::string::npos) << errors[0].message();
    EXPECT_FALSE(std::filesystem::exists(dir / "marker"));
    // Both outcome and conclusion are failure, since no `continue-on-error` is set.
    EXPECT_EQ(job.Result("s").Outcome, model::StepStatusFailure);
    EXPECT_EQ(job.Result("s").Conclusion, model::StepStatusFailure);
  }
}

TEST(StepEnvMerge, CaseSensitiveAndInsensitive) {
  EnvMap job{{"Path", "/job"}, {"A", "1"}};
  EnvMap step{{"PATH", "/step"}, {"a", "2"}, {"B", "3"}};

  EnvMap sensitive;
  // The case-sensitive merge keeps `Path` and `PATH` as separate keys, and likewise `A` and `a`.
  mergeIntoMapCaseSensitive(sensitive, {&job, &step});
  EXPECT_EQ(sensitive,
            (EnvMap{{"Path", "/job"}, {"PATH", "/step"}, {"A", "1"}, {"a", "2"}, {"B", "3"}}));

  EnvMap insensitive;
  // The case-insensitive merge keeps the key spelling seen first but takes the later value. For
  // example, `Path` ends up holding /step and `A` holds 2, and `B` is added as-is.
  mergeIntoMapCaseInsensitive(insensitive, {&job, &step});
  EXPECT_EQ(insensitive, (EnvMap{{"Path", "/step"}, {"A", "2"}, {"B", "3"}}));
}

}  // namespace
}  // namespace jix::runner
