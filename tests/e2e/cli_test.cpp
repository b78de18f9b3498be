// The built binary's command line: generate-config, --version, and the parser's errors.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/process.h"
#include "pkg/config/config.h"
#include "pkg/ver/ver.h"

namespace {

// Runs the binary named by TARVO_RUNNER_BIN with args and returns its output; if the variable is
// unset the test fails but still tries "tarvo-runner", and if spawning fails it returns an empty
// Output, so callers' checks fail rather than crash.
base::process::Output RunBinary(std::vector<std::string> args) {
  const char* bin = std::getenv("TARVO_RUNNER_BIN");
  EXPECT_NE(bin, nullptr) << "TARVO_RUNNER_BIN is set by ctest";
  args.insert(args.begin(), bin ? bin : "tarvo-runner");
  auto out = base::process::Run(base::Background(), args);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? *out : base::process::Output{};
}

TEST(Cli, GenerateConfigPrintsTheExampleByteForByte) {
  auto out = RunBinary({"generate-config"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.out, std::string(tarvo::config::Example));
  EXPECT_EQ(out.err, "");
}

TEST(Cli, VersionFlag) {
  auto out = RunBinary({"--version"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.out, "tarvo-runner version " + tarvo::ver::Version() + "\n");
}

TEST(Cli, ParserErrorsExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string stderr_has;
  } cases[] = {
      {{"generate-config", "extra"}, "accepts at most 0 arg(s), received 1"},
      {{"generate-config", "a", "b"}, "accepts at most 0 arg(s), received 2"},
      {{"generate-config", "--bogus"}, "unknown flag: --bogus"},
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"no-such-command"}, "unknown command \"no-such-command\""},
      {{"generate-config", "--config"}, "--config"},
  };
  // Each case must exit 1, write nothing to standard output and name its fragment in standard
  // error; the last case gives --config no value and only checks that the message names the flag.
  for (auto& c : cases) {
    auto out = RunBinary(c.args);
    EXPECT_EQ(out.status.code, 1) << c.args[0];
    EXPECT_NE(out.err.find(c.stderr_has), std::string::npos) << out.err;
    EXPECT_EQ(out.out, "");
  }
}

// The flag is accepted both before the subcommand, as -c, and after it, as --config; exit 0 shows
// that generate-config succeeds even though the named file does not exist.
TEST(Cli, ConfigFlagIsPersistent) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-c", "/nonexistent.yaml", "generate-config"},
           {"generate-config", "--config", "/nonexistent.yaml"}}) {
    auto out = RunBinary(args);
    EXPECT_EQ(out.status.code, 0) << out.err;
  }
}

TEST(Cli, HelpListsTheCommands) {
  auto out = RunBinary({"--help"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_NE(out.out.find("generate-config"), std::string::npos);
  EXPECT_NE(out.out.find("Orvik"), std::string::npos);
}

}  // namespace
