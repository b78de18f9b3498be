// Run steps and their command files in a job container on the real Docker Engine.
#include <gtest/gtest.h>

#include "jix/container/docker_test_util.h"
#include "jix/runner/step_run.h"
#include "step_test_util.h"
#include "support/test_images.h"

namespace jix::runner {
namespace {

using container::testing::RequireDocker;
using container::testing::TestPrefix;
using testing::FileAccess;
using testing::StepJob;

::testing::Environment* const kNoLeftovers =
    ::testing::AddGlobalTestEnvironment(new container::testing::NoLeftoversEnvironment());

// Adjusts a StepJob's configuration for a container run: names carry the test prefix so leftovers
// can be found, linux maps to the Debian test image, and job files go through archives only for
// the kArchive parameter.
std::function<void(Config&)> InContainer(FileAccess access) {
  return [access](Config& config) {
    config.ContainerNamePrefix = TestPrefix();
    config.ContainerDaemonSocket = "-";
    config.ArchiveJobFiles = access == FileAccess::kArchive;
    config.Platforms["linux"] = tarvo::test::kDebianImage;
  };
}

// Each test runs once per way of reaching the job files.
class DockerStepTest : public ::testing::TestWithParam<FileAccess> {
 protected:
  void SetUp() override { RequireDocker(); }
};

// Each instance is named after its access mode through AccessName.
INSTANTIATE_TEST_SUITE_P(Access, DockerStepTest,
                         ::testing::Values(FileAccess::kLocal, FileAccess::kArchive),
                         [](const auto& info) { return testing::AccessName(info.param); });

// The first steps try the default shell, sh, perl, python3 and a shell that does not exist. Step a
// then writes every command file, and step b checks their effects, including that each file is
// handed over empty.
TEST_P(DockerStepTest, ShellsAndCommandFiles) {
  StepJob job(R"Y(
on: push
jobs:
  j:
    runs-on: linux
    steps:
      - id: default-shell
        run: |
          [[ -n "$BASH_VERSION" ]] && echo default-is-bash
          set -o | grep -q 'pipefail.*on'
      - id: sh
        shell: sh
        run: echo sh-ok
      - id: perl
        shell: perl {0}
        run: print "perl-ok\n";
      - id: python
        shell: python3 {0}
        run: print("python3-ok")
        continue-on-error: true
      - id: missing
        shell: no-such-shell {0}
        run: echo never
        continue-on-error: true
      - id: a
        run: |
          echo "A=1" >> "$GITHUB_ENV"
          { echo 'M<<EOF'; echo 'line one'; echo 'line two'; echo 'EOF'; } >> "$GITHUB_ENV"
          echo "out=hello" >> "$GITHUB_OUTPUT"
          echo "pid=42" >> "$GITHUB_STATE"
          echo "/opt/first-bin" >> "$GITHUB_PATH"
          echo "## Summary" >> "$GITHUB_STEP_SUMMARY"
      - id: b
        run: |
          test "$A" = 1
          test "$M" = "$(printf 'line one\nline two')"
          test "${{ steps.a.outputs.out }}" = hello
          case "$PATH" in /opt/first-bin:*) ;; *) echo "PATH is $PATH"; exit 3;; esac
          for f in "$GITHUB_ENV" "$GITHUB_OUTPUT" "$GITHUB_STATE" "$GITHUB_PATH"; do
            test -f "$f" && test ! -s "$f"
          done
)Y",
              GetParam(), InContainer(GetParam()));
  ASSERT_TRUE(job.ok());
  // LocalJixPath is empty exactly when job files go through archives.
  EXPECT_EQ(job.rc().LocalJixPath.empty(), GetParam() == FileAccess::kArchive);
  auto errors = job.RunSteps();
  // One entry per step; python and missing are continue-on-error, so they yield no error even when
  // they fail.
  ASSERT_EQ(errors.size(), 7u);
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_FALSE(errors[i]) << i << ": " << errors[i].message() << job.Log();
  }
  EXPECT_TRUE(job.Logged("default-is-bash")) << job.Log();
  EXPECT_TRUE(job.Logged("sh-ok"));
  EXPECT_TRUE(job.Logged("perl-ok"));
  // The test image may come without Python; when it has it, the step ran.
  if (job.Result("python").Outcome == model::StepStatusSuccess) {
    EXPECT_TRUE(job.Logged("python3-ok"));
  }
  // The missing shell still fails: continue-on-error clears the error but leaves the outcome.
  EXPECT_EQ(job.Result("missing").Outcome, model::StepStatusFailure);
  EXPECT_EQ(job.Result("a").Outputs.at("out"), "hello");
  // The heredoc form of GITHUB_ENV: the lines between M<<EOF and EOF become one value joined by a
  // newline.
  EXPECT_EQ(job.rc().Env["M"], "line one\nline two");
  // Values written to GITHUB_STATE are stored under the id of the step that wrote them.
  EXPECT_EQ(job.rc().IntraActionState["a"]["pid"], "42");
  EXPECT_EQ(job.Result("b").Conclusion, model::StepStatusSuccess);
}

// A job with its own container image runs steps without a shell with sh.
TEST_P(DockerStepTest, JobContainerDefaultsToSh) {
  // With a job container image and no shell given, the step model itself ends up recording sh as
  // its shell.
  StepJob job(std::string(R"Y(
on: push
jobs:
  j:
    runs-on: linux
    container: )Y") +
                  tarvo::test::kBusyboxImage + R"Y(
    steps:
      - id: s
        run: echo "busybox-sh-ok"
)Y",
              GetParam(), InContainer(GetParam()));
  ASSERT_TRUE(job.ok());
  auto errors = job.RunSteps();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(errors[0]) << errors[0].message() << job.Log();
  EXPECT_TRUE(job.Logged("busybox-sh-ok"));
  ASSERT_EQ(job.Steps().size(), 1u);
  EXPECT_EQ(job.Steps()[0]->getStepModel()->Shell, "sh");
}

}  // namespace
}  // namespace jix::runner
