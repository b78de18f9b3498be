/*
 * Checks two parts of the container layer: the exit-code error made by ExitCodeError and read back
 * by ExitCodeOf, and the Linux conventions that LinuxContainerEnvironmentExtensions supplies for
 * paths, the PATH variable and the runner context. The convention tests go through LinuxOnly,
 * which answers every engine operation with an empty Executor, an empty result or a failure, so
 * only the convention methods do real work.
 */
#include "jix/container/container.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <nlohmann/json.hpp>

namespace jix::container {
namespace {

TEST(ExitCodeError, MessageAndCode) {
  const std::pair<int, std::string> cases[] = {
      {2, "Process completed with exit code 2."},
      {-1, "Process completed with exit code -1."},
      {255, "Process completed with exit code 255."},
  };
  // Each code must round-trip: it is formatted into the message, and ExitCodeOf recovers it even
  // after the error has been wrapped with %w.
  for (const auto& [code, message] : cases) {
    base::Error err = ExitCodeError(code);
    EXPECT_EQ(err.message(), message);
    EXPECT_EQ(ExitCodeOf(err), code);
    EXPECT_EQ(ExitCodeOf(base::Errorf("this step has been cancelled: %w", err)), code);
  }
  // An error that carries no exit code, and the empty Error, both give nullopt.
  EXPECT_EQ(ExitCodeOf(base::Error::New("other")), std::nullopt);
  EXPECT_EQ(ExitCodeOf(base::Error()), std::nullopt);
}

// The Linux conventions with every engine operation left out.
class LinuxOnly : public LinuxContainerEnvironmentExtensions {
 public:
  // RunnerArchitecture returns this field, so a test can choose the architecture that the runner
  // context reports.
  std::string arch;
  common::Executor Close() override { return {}; }
  common::Executor ConnectToNetwork(std::string) override { return {}; }
  common::Executor Copy(std::string, std::vector<FileEntry>) override { return {}; }
  common::Executor CopyDir(std::string, std::string, bool) override { return {}; }
  base::Error CopyTarStream(const base::Context&, const std::string&, Reader*) override {
    return {};
  }
  common::Executor Create(std::vector<std::string>, std::vector<std::string>) override {
    return {};
  }
  common::Executor Exec(std::vector<std::string>, EnvMap, std::string, std::string) override {
    return {};
  }
  base::Result<std::unique_ptr<ReadCloser>> GetContainerArchive(const base::Context&,
                                                                const std::string&) override {
    // There is no engine, so asking for an archive always fails.
    return base::Fail(base::Error::New("none"));
  }
  common::Executor Pull(bool) override { return {}; }
  common::Executor Remove() override { return {}; }
  std::pair<WriterPtr, WriterPtr> ReplaceLogWriter(WriterPtr, WriterPtr) override { return {}; }
  common::Executor Start(bool) override { return {}; }
  common::Executor UpdateFromEnv(std::string, EnvMap*) override { return {}; }
  common::Executor UpdateFromImageEnv(EnvMap*) override { return {}; }

 protected:
  std::string RunnerArchitecture(const base::Context&) override { return arch; }
};

TEST(LinuxConventions, Paths) {
  LinuxOnly env;
  // Relative paths resolve against the working directory, so the expected values are built from
  // it.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string here = cwd;
  // Cuts the last path component off the working directory. For a directory one level below the
  // root, such as /work, rfind gives 0 and the result is empty, hence the fallback to /.
  std::string parent = here.substr(0, here.rfind('/'));
  if (parent.empty()) parent = "/";

  // .. and a trailing slash are resolved as text. For example, /a/b/../c/ becomes /a/c.
  EXPECT_EQ(env.ToContainerPath("/a/b/../c/"), "/a/c");
  EXPECT_EQ(env.ToContainerPath("x/../y"), here + "/y");
  EXPECT_EQ(env.ToContainerPath(".."), parent);
  // An empty path resolves to the working directory itself.
  EXPECT_EQ(env.ToContainerPath(""), here);
  EXPECT_EQ(env.GetJixPath(), "/var/run/jix");
  EXPECT_EQ(env.GetPathVariableName(), "PATH");
  EXPECT_EQ(env.DefaultPathVariable(),
            "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  // Entries are joined with colons and nothing is added at either end, so an empty list gives an
  // empty string.
  EXPECT_EQ(env.JoinPathVariable({}), "");
  EXPECT_EQ(env.JoinPathVariable({"/only"}), "/only");
  EXPECT_EQ(env.JoinPathVariable({"/a", "/b"}), "/a:/b");
  EXPECT_FALSE(env.IsEnvironmentCaseInsensitive());
}

TEST(LinuxConventions, RunnerContextHasFourEntriesEvenWithoutAnArchitecture) {
  LinuxOnly env;
  RunnerContext rc = env.GetRunnerContext(base::Background());
  // The arch key is present even when RunnerArchitecture returns an empty string, so the context
  // always has four entries.
  EXPECT_EQ(rc, (RunnerContext{{"os", "Linux"},
                               {"arch", ""},
                               {"temp", "/tmp"},
                               {"tool_cache", "/opt/hostedtoolcache"}}));
  env.arch = "ARM64";
  EXPECT_EQ(env.GetRunnerContext(base::Background())["arch"], "ARM64");
}

}  // namespace
}  // namespace jix::container
