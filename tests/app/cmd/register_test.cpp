/*
 * Tests the runner registration inputs: how initInputs picks the token from a file, a flag or the
 * environment and splits the labels flag, how validate reports a problem, and how assignToNext
 * moves interactive registration from stage to stage. Each token case sets the environment
 * variable only around its own initInputs call and unsets it right after, so no case leaks into
 * the next.
 */
#include "app/cmd/register.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pkg/labels/labels.h"

namespace tarvo::cmd {
namespace {

class TempFile {
 public:
  // mkstemp replaces the X's with a unique name and creates the file; it is then rewritten in
  // binary mode so line endings stay exactly as given.
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/tarvo-token-XXXXXX";
    int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    ::close(fd);
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(RegisterInputs, TokenSources) {
  ::unsetenv(kRegistrationTokenEnv);
  TempFile lf("tok-file\n"), crlf("tok-file\r\n\r\n"), spaced(" tok \n"), blank("\n");
  struct Case {
    registerArgs args;
    const char* env;
    std::string want;
  } cases[] = {
      {{.Token = "flag", .TokenFile = lf.path()}, "env", "tok-file"},
      {{.TokenFile = crlf.path()}, nullptr, "tok-file"},
      // Only line breaks go: other white space may be part of the token.
      {{.TokenFile = spaced.path()}, nullptr, " tok "},
      {{.TokenFile = blank.path()}, nullptr, ""},
      {{.Token = "flag"}, "env", "flag"},
      {{}, "env", "env"},
  };
  // A token file beats both the flag and the environment, and a flag beats the environment;
  // trailing CR and LF are stripped from file contents, so a file holding only a line break gives
  // an empty token without error.
  for (const auto& c : cases) {
    if (c.env) ::setenv(kRegistrationTokenEnv, c.env, 1);
    auto in = initInputs(c.args);
    ::unsetenv(kRegistrationTokenEnv);
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(in->Token, c.want);
  }

  ::setenv(kRegistrationTokenEnv, "", 1);
  auto missing = initInputs({});
  ::unsetenv(kRegistrationTokenEnv);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "missing token, token-file argument, or ORVIK_REGISTRATION_TOKEN environment variable");

  // The error names the path and then the underlying open error.
  auto unreadable = initInputs({.TokenFile = "/nonexistent/token"});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "cannot read the token file: /nonexistent/token, open /nonexistent/token: no such file "
            "or directory");
}

TEST(RegisterInputs, LabelsFlag) {
  struct Case {
    std::string flag;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  \t", {}},
      {" a, b ,c\n", {"a", " b ", "c"}},
      {"a,,b", {"a", "", "b"}},
      {"x:docker://img:1", {"x:docker://img:1"}},
  };
  // Outer whitespace is trimmed from the whole flag and a blank flag gives no labels; the rest is
  // split at commas only, keeping inner spaces and empty pieces, and colons do not split.
  for (const auto& c : cases) {
    auto in = initInputs({.Token = "t", .Labels = c.flag});
    ASSERT_TRUE(in);
    EXPECT_EQ(in->Labels, c.want) << c.flag;
  }
}

TEST(RegisterInputs, Validate) {
  registerInputs ok{.InstanceAddr = "http://f", .Token = "t", .Labels = {"a", "b:docker://i"}};
  // validate returns a falsy error when everything is acceptable.
  EXPECT_FALSE(ok.validate());
  struct Case {
    registerInputs in;
    std::string message;
  } cases[] = {
      {{.Token = "t"}, "instance address is empty"},
      {{.InstanceAddr = "http://f"}, "token is empty"},
      {{.InstanceAddr = "http://f", .Token = "t", .Labels = {"a:vm", "b:"}},
       "unsupported schema: vm"},
      {{.InstanceAddr = "http://f", .Token = "t", .RunnerName = "bad\xff"},
       "runner name is not valid UTF-8 text"},
      {{.InstanceAddr = "http://f", .Token = "t\xc0\x80"}, "token is not valid UTF-8 text"},
      {{.InstanceAddr = "http://f", .Token = "t", .Labels = {"a\xed\xa0\x80"}},
       "a label is not valid UTF-8 text"},
  };
  // The address is checked before the token, since the first case lacks both and reports the
  // address; every other case has a single fault, including byte sequences that are not valid
  // UTF-8.
  for (const auto& c : cases) EXPECT_EQ(c.in.validate().message(), c.message);
}

TEST(RegisterInputs, StagesMoveOn) {
  config::Config none;
  config::Config configured;
  configured.Runner.Labels = {"good:host", "bad:vm", "also:docker://img"};
  config::Config all_bad;
  all_bad.Runner.Labels = {"bad:vm"};
  struct Case {
    registerStage stage;
    std::string value;
    const config::Config* cfg;
    registerStage next;
  } cases[] = {
      {StageOverwriteLocalConfig, "y", &none, StageInputInstance},
      {StageOverwriteLocalConfig, "Y", &none, StageInputInstance},
      {StageOverwriteLocalConfig, "yes", &none, StageExit},
      {StageOverwriteLocalConfig, "", &none, StageExit},
      {StageInputInstance, "", &none, StageInputInstance},
      {StageInputInstance, "http://f", &none, StageInputToken},
      {StageInputToken, "", &none, StageInputToken},
      {StageInputToken, "t", &none, StageInputRunnerName},
      {StageInputRunnerName, "n", &none, StageInputLabels},
      {StageInputRunnerName, "n", &configured, StageWaitingForRegistration},
      {StageInputRunnerName, "n", &all_bad, StageWaitingForRegistration},
      {StageInputLabels, "", &none, StageWaitingForRegistration},
      {StageInputLabels, "a:docker://x,b:vm", &none, StageInputLabels},
      {StageInputLabels, "a:docker://x,b", &none, StageWaitingForRegistration},
      {StageWaitingForRegistration, "", &none, StageUnknown},
      {StageExit, "x", &none, StageUnknown},
  };
  // Only a bare y or Y confirms overwriting; an empty address or token repeats its stage;
  // configured labels skip the labels question even when none are usable; a labels answer with an
  // unsupported schema repeats the stage; the two final stages lead to StageUnknown.
  for (const auto& c : cases) {
    registerInputs in;
    EXPECT_EQ(in.assignToNext(c.stage, c.value, *c.cfg), c.next)
        << static_cast<int>(c.stage) << " " << c.value;
  }

  registerInputs in;
  // An empty runner name falls back to the host name, and configured labels with unsupported
  // schemas are dropped.
  in.assignToNext(StageInputRunnerName, "", configured);
  EXPECT_EQ(in.RunnerName, Hostname());
  EXPECT_EQ(in.Labels, (std::vector<std::string>{"good:host", "also:docker://img"}));
  in.assignToNext(StageInputRunnerName, "n", all_bad);
  EXPECT_TRUE(in.Labels.empty());

  // A rejected labels answer leaves Labels empty, so stageValue shows nothing for that stage.
  in.assignToNext(StageInputLabels, "a:docker://x,b:vm", none);
  EXPECT_TRUE(in.Labels.empty()) << "a rejected answer is not kept";
  EXPECT_EQ(in.stageValue(StageInputLabels), "");
  // An empty answer takes the default labels, and stageValue joins them with commas.
  in.assignToNext(StageInputLabels, "", none);
  EXPECT_EQ(in.Labels, labels::DefaultLabels());
  EXPECT_EQ(in.stageValue(StageInputLabels), labels::DefaultLabels()[0] + "," +
                                                 labels::DefaultLabels()[1] + "," +
                                                 labels::DefaultLabels()[2]);
  EXPECT_EQ(in.stageValue(StageExit), "");
}

}  // namespace
}  // namespace tarvo::cmd
