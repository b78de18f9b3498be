/*
 * Exercises the workflow-command machinery in three layers. First it tests the pure parsers: the
 * "::cmd props::data" and "##[cmd props]data" line forms, key=value splitting, and unescaping.
 * Next it sends text through a line writer into the run context's command handler. A recording
 * hook notes each log entry together with the mask count at that moment, which shows what each
 * command changed and when. Last, it runs the command-file readers against a host environment
 * rooted in a temporary directory.
 */
#include "jix/runner/command_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "jix/common/context_values.h"
#include "jix/common/line_writer.h"
#include "jix/container/host_environment.h"
#include "jix/runner/run_context.h"
#include "support/temp_dir.h"

namespace jix::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Props = std::map<std::string, std::string>;
using base::log::Level;

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(CommandParseTest, RecognisesBothFormsAndKeepsDataWhole) {
  // Cases with ok false give only the line; the other fields stay default and are never checked.
  struct Case {
    std::string line;
    bool ok;
    std::string command;
    Props properties;
    std::string data;
  };
  // Worked examples: in "::set-output name=ip::fe80::1" the first "::" after the properties ends
  // them, so the data is "fe80::1". In "name=a=b" the pair has two '=' and is dropped, leaving no
  // properties. Data stays escaped here, so "a%0Ab" is kept as is.
  const Case cases[] = {
      {"::set-output name=x::v\n", true, "set-output", {{"name", "x"}}, "v"},
      {"::debug::\n", true, "debug", {}, ""},
      {"::warning file=a.txt,line=3::look here\r\n",
       true,
       "warning",
       {{"file", "a.txt"}, {"line", "3"}},
       "look here"},
      // The first "::" ends the command and its properties; the rest is data.
      {"::add-mask::user::pw\n", true, "add-mask", {}, "user::pw"},
      {"::set-output name=ip::fe80::1\n", true, "set-output", {{"name", "ip"}}, "fe80::1"},
      {"::set-output name=result::a::b\n", true, "set-output", {{"name", "result"}}, "a::b"},
      {"::a:b::c\n", true, "a:b", {}, "c"},
      {"::set-env name=a=b::1\n", true, "set-env", {}, "1"},
      {"::set-env name=a b,x=y::1\n", true, "set-env", {{"name", "a b"}, {"x", "y"}}, "1"},
      {"##[set-output name=x;]v\n", true, "set-output", {{"name", "x"}}, "v"},
      {"##[set-output name=x;y=2]a]b\n", true, "set-output", {{"name", "x"}, {"y", "2"}}, "a]b"},
      {"##[group]\n", true, "group", {}, ""},
      {"::set-output name=x::a%0Ab\n", true, "set-output", {{"name", "x"}}, "a%0Ab"},
      // Not commands.
      {"::add-mask::x", false},  // a last line flushed without a line feed
      {"##[debug]x", false},
      {"::add-mask\n", false},
      {":: x::y\n", false},
      {"::::y\n", false},
      {"::cmd ::y\n", false},
      {"##[]x\n", false},
      {"##[cmd x\n", false},
      {" ::add-mask::x\n", false},
      {"echo ::add-mask::x\n", false},
      {"::add-mask::a\rb\n", false},
      {"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = tryParseRawActionCommand(c.line);
    // ASSERT stops at the first mismatch in recognition; the continue then skips the field checks
    // for lines that are not commands.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->Command, c.command);
    EXPECT_EQ(got->Properties, c.properties);
    EXPECT_EQ(got->Data, c.data);
  }
}

// The last duplicate wins ("a=2"). A piece with no '=' or more than one '=' is dropped ("a=b=c",
// "d"), and "e=" keeps an empty value.
TEST(CommandParseTest, KeyValuePairs) {
  struct Case {
    std::string text;
    std::string separator;
    Props want;
  };
  // With ";" as separator, the empty piece between ";;" is skipped and the comma stays inside b's
  // value.
  const Case cases[] = {
      {"a=1,b=2", ",", {{"a", "1"}, {"b", "2"}}},
      {"a=1,a=2", ",", {{"a", "2"}}},
      {"a=b=c,d,e=", ",", {{"e", ""}}},
      {"", ",", {}},
      {"a=1;;b=x,y", ";", {{"a", "1"}, {"b", "x,y"}}},
      {"a=1::b=2", "::", {{"a", "1"}, {"b", "2"}}},
      // An empty separator cuts the text into single bytes; only "=" alone forms a pair.
      {"a=1", "", {{"", ""}}},
      {"ab", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.separator);
    EXPECT_EQ(parseKeyValuePairs(c.text, c.separator), c.want);
  }
}

// Data decoding turns %0A, %0D and %25 into characters, while property decoding also turns %3A and
// %2C into characters. Each escape is decoded once, so "%250A" becomes "%0A" and not a line feed.
// Lower-case "%0a" and a lone trailing "%" are left as they are.
TEST(CommandParseTest, Unescaping) {
  struct Case {
    std::string text;
    std::string data;
    std::string property;
  };
  const Case cases[] = {
      {"a%0Ab", "a\nb", "a\nb"},
      {"%0D%0A", "\r\n", "\r\n"},
      {"100%25", "100%", "100%"},
      {"a%3Ab%2Cc", "a%3Ab%2Cc", "a:b,c"},
      // An escaped escape stays literal text.
      {"%250A", "%0A", "%0A"},
      {"%250D%253A%252C", "%0D%3A%2C", "%0D%3A%2C"},
      {"%2525", "%25", "%25"},
      {"%0a%", "%0a%", "%0a%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UnescapeCommandData(c.text), c.data);
    EXPECT_EQ(unescapeCommandProperty(c.text), c.property);
  }
}

// ---------------------------------------------------------------------------------------------
// The line handler on a run context

struct LogLine {
  Level level;
  std::string message;
  // Captured inside Fire, so it shows whether a mask was registered before its own line was
  // logged.
  size_t masks;  // masks registered when the line was logged
};

// Records every entry of the job log, with how many masks were registered at that moment.
class RecordingHook : public base::log::Hook {
 public:
  // Reads rc_->Masks on every fire, so the run context must hold a mask list whenever anything is
  // logged.
  explicit RecordingHook(const RunContext* rc) : rc_(rc) {}
  base::Error Fire(base::log::Record& record) override {
    // The lock guards lines_ against a Fire that runs while the test copies the list.
    std::lock_guard lock(mu_);
    lines_.push_back({record.level, record.message, rc_->Masks->Values().size()});
    return {};
  }
  std::vector<LogLine> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  const RunContext* rc_;
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

class CommandHandlerTest : public ::testing::Test {
 protected:
  // The hook keeps the address of the rc_ member. Tests that assign a fresh RunContext to rc_ are
  // therefore still observed through the same pointer.
  CommandHandlerTest() : hook_(std::make_shared<RecordingHook>(&rc_)) {
    auto logger = base::log::Logger::New();
    logger->SetOutput(base::log::DiscardWriter());
    logger->SetLevel(Level::kDebug);
    logger->AddHook(hook_);
    ctx_ = common::WithLogger(base::Background(), base::log::Entry(logger));
    rc_.CurrentStep = "s1";
    // Creates the s1 entry, because outputs go only to steps that already have a result entry (see
    // the pre-s9 case).
    rc_.StepResults["s1"];
  }

  // Writes the text through a line writer whose only handler is the run context's.
  void Print(const std::string& text) {
    auto writer = common::NewLineWriter(rc_.commandHandler(ctx_));
    ASSERT_TRUE(writer->Write(text).has_value());
    common::FlushWriter(writer);
  }

  // Points the current step's environment at the member map, which outlives the handler calls that
  // read it.
  void AllowUnsecureCommands() {
    step_env_[kAllowUnsecureCommandsVar] = "true";
    rc_.CurrentStepEnv = &step_env_;
  }

  std::vector<std::string> Messages(Level level) const {
    std::vector<std::string> out;
    for (const LogLine& l : hook_->Lines()) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  std::string AllLog() const {
    std::string out;
    for (const LogLine& l : hook_->Lines()) out += l.message + "\n";
    return out;
  }

  RunContext rc_;
  EnvMap step_env_;
  std::shared_ptr<RecordingHook> hook_;
  base::Context ctx_;
};

// The handler returns true for plain lines and for commands alike. The debug command is shown at
// info level without its line feed, and the unterminated add-mask registers nothing.
TEST_F(CommandHandlerTest, HandlerAlwaysPassesLinesOn) {
  auto handler = rc_.commandHandler(ctx_);
  EXPECT_TRUE(handler("plain output\n"));
  EXPECT_TRUE(handler("::debug::hello\n"));
  EXPECT_TRUE(handler("::add-mask::x"));
  EXPECT_THAT(Messages(Level::kInfo), ElementsAre("::debug::hello"));
  EXPECT_TRUE(rc_.Masks->Values().empty());  // the flushed line was no command
}

// The property name "two%3Alines" decodes to "two:lines" and the value "a%0Ab" to "a\nb". Each of
// the four set-output lines logs a warning pointing to GITHUB_OUTPUT.
TEST_F(CommandHandlerTest, SetOutputStoresUnescapedValuesOfTheCurrentStep) {
  Print(
      "::set-output name=plain::v\n"
      "::set-output name=ip::fe80::1\n"
      "::set-output name=two%3Alines::a%0Ab\n"
      "##[set-output name=x;]bracket\n");
  EXPECT_EQ(rc_.StepResults["s1"].Outputs,
            (Props{{"plain", "v"}, {"ip", "fe80::1"}, {"two:lines", "a\nb"}, {"x", "bracket"}}));
  EXPECT_THAT(Messages(Level::kInfo), ::testing::Contains("::set-output:: ip=fe80::1"));
  EXPECT_THAT(Messages(Level::kWarn), ::testing::Each(HasSubstr("GITHUB_OUTPUT")));
  EXPECT_EQ(Messages(Level::kWarn).size(), 4u);
}

// The mapping sends output "inner" of s1 to step "composite" under the name "outer"; the unmapped
// "other" stays on s1.
TEST_F(CommandHandlerTest, SetOutputFollowsMappingsAndDropsStepsWithoutResult) {
  rc_.StepResults["composite"];
  rc_.OutputMappings[{"s1", "inner"}] = {"composite", "outer"};
  Print("::set-output name=inner::1\n::set-output name=other::2\n");
  EXPECT_EQ(rc_.StepResults["composite"].Outputs, (Props{{"outer", "1"}}));
  EXPECT_EQ(rc_.StepResults["s1"].Outputs, (Props{{"other", "2"}}));

  rc_.CurrentStep = "pre-s9";
  // pre-s9 has no result entry, so the output is dropped with an info message and no entry is
  // created for it.
  Print("::set-output name=x::3\n");
  EXPECT_THAT(Messages(Level::kInfo),
              ::testing::Contains("No outputs registered for step 'pre-s9'"));
  EXPECT_EQ(rc_.StepResults.count("pre-s9"), 0u);
}

TEST_F(CommandHandlerTest, SetEnvAndAddPathNeedTheStepToAllowThem) {
  // No step environment at all, then one without the variable, then one that says "false".
  for (const char* allow : {"<none>", "<unset>", "false"}) {
    SCOPED_TRACE(allow);
    // rc_ is reset on each pass, and the hook still sees it through its stored pointer.
    rc_ = RunContext();
    step_env_.clear();
    if (std::string(allow) != "<none>") rc_.CurrentStepEnv = &step_env_;
    if (std::string(allow) == "false") step_env_[kAllowUnsecureCommandsVar] = "false";

    Print("::set-env name=A::1\n::add-path::/opt/bin\n");
    EXPECT_TRUE(rc_.Env.empty());
    EXPECT_TRUE(rc_.GlobalEnv == nullptr || rc_.GlobalEnv->empty());
    EXPECT_TRUE(rc_.ExtraPath.empty());
    // The first refusal is the step's error; it tells where to write instead.
    ASSERT_TRUE(rc_.StepCommandError);
    EXPECT_THAT(rc_.StepCommandError.message(), HasSubstr("set-env"));
    EXPECT_THAT(rc_.StepCommandError.message(), HasSubstr("GITHUB_ENV"));
    EXPECT_THAT(Messages(Level::kError), ::testing::Contains(HasSubstr("GITHUB_PATH")));
  }
}

TEST_F(CommandHandlerTest, SetEnvAndAddPathWorkWhenAllowed) {
  AllowUnsecureCommands();
  rc_.Env["KEEP"] = "k";
  Print(
      "::set-env name=A::1\n"
      "::set-env name=MULTI::x%0Ay\n"
      "::set-env name=a=b::2\n"  // the malformed property is dropped: empty name
      "::add-path::/a\n"
      "::add-path::/b\n"
      "::add-path::/a\n");
  EXPECT_FALSE(rc_.StepCommandError);
  // "a=b" drops the name property, so the value is stored under an empty key. KEEP is in Env only,
  // because GlobalEnv gets just the values set by commands.
  EXPECT_EQ(rc_.Env, (EnvMap{{"KEEP", "k"}, {"A", "1"}, {"MULTI", "x\ny"}, {"", "2"}}));
  ASSERT_NE(rc_.GlobalEnv, nullptr);
  EXPECT_EQ(*rc_.GlobalEnv, (EnvMap{{"A", "1"}, {"MULTI", "x\ny"}, {"", "2"}}));
  // The repeated /a is added once, and the order of first appearance is kept.
  EXPECT_THAT(rc_.ExtraPath, ElementsAre("/a", "/b"));
  EXPECT_THAT(Messages(Level::kInfo),
              ::testing::IsSupersetOf({"::set-env:: A=1", "::add-path:: /a", "::add-path:: /b"}));
}

// A backend whose variable names compare without regard to case; only that answer differs.
class CaseInsensitiveHost : public container::HostEnvironment {
 public:
  // Everything else is inherited from the host environment.
  bool IsEnvironmentCaseInsensitive() const override { return true; }
};

// With case-insensitive names, PATH overwrites the existing "Path" entry under its old spelling,
// and the lower-case opt-in with value "TRUE" is accepted. With case-sensitive names, the opt-in
// name does not match, so the command is refused.
TEST_F(CommandHandlerTest, SetEnvMatchesNamesByTheEnvironmentsCaseRule) {
  for (bool insensitive : {false, true}) {
    SCOPED_TRACE(insensitive);
    rc_ = RunContext();
    if (insensitive) {
      rc_.JobContainer = std::make_shared<CaseInsensitiveHost>();
    } else {
      rc_.JobContainer = std::make_shared<container::HostEnvironment>();
    }
    rc_.Env["Path"] = "/old";
    rc_.GlobalEnv = std::make_shared<EnvMap>(EnvMap{{"Path", "/old"}});
    step_env_ = {{"actions_allow_unsecure_commands", "TRUE"}};
    rc_.CurrentStepEnv = &step_env_;
    Print("::set-env name=PATH::/new\n");
    if (insensitive) {
      EXPECT_EQ(rc_.Env, (EnvMap{{"Path", "/new"}}));
      EXPECT_EQ(*rc_.GlobalEnv, (EnvMap{{"Path", "/new"}}));
    } else {
      // The lower-case opt-in does not count on a case-sensitive environment.
      EXPECT_TRUE(rc_.StepCommandError);
      // Calling setEnv directly skips the opt-in check; under case-sensitive rules it adds PATH
      // beside Path.
      rc_.setEnv(ctx_, {{"name", "PATH"}}, "/new");
      EXPECT_EQ(rc_.Env, (EnvMap{{"Path", "/old"}, {"PATH", "/new"}}));
      EXPECT_EQ(*rc_.GlobalEnv, (EnvMap{{"Path", "/old"}, {"PATH", "/new"}}));
    }
  }
}

TEST_F(CommandHandlerTest, AddMaskRegistersTheValueBeforeAnythingIsLogged) {
  // "%25secret%0A" decodes to "%secret\n". The empty add-mask adds nothing to the list, but its
  // line is still logged as "***".
  Print("::add-mask::user::pw\n::add-mask::%25secret%0A\n::add-mask::\n");
  EXPECT_THAT(rc_.Masks->Values(), ElementsAre("user::pw", "%secret\n"));
  auto lines = hook_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "***");
  // The mask count at log time is already 1, so the value was registered before its own command
  // line reached the log.
  EXPECT_EQ(lines[0].masks, 1u);
  EXPECT_EQ(lines[1].message, "***");
  EXPECT_EQ(lines[1].masks, 2u);
  EXPECT_EQ(lines[2].message, "***");
  EXPECT_THAT(AllLog(), ::testing::Not(HasSubstr("pw")));
  EXPECT_THAT(AllLog(), ::testing::Not(HasSubstr("secret")));
}

// Between "::stop-commands::pause" and "::pause::", commands are only shown at info level.
// Afterwards they take effect again, so only x=2 is stored.
TEST_F(CommandHandlerTest, StopCommandsUntilTheToken) {
  Print(
      "::stop-commands::pause\n"
      "::set-output name=x::1\n"
      "::add-mask::shown\n"
      "::pause::\n"
      "::set-output name=x::2\n");
  EXPECT_EQ(rc_.StepResults["s1"].Outputs, (Props{{"x", "2"}}));
  EXPECT_TRUE(rc_.Masks->Values().empty());
  EXPECT_THAT(Messages(Level::kInfo),
              ::testing::IsSupersetOf({"::stop-commands::pause", "::set-output name=x::1",
                                       "::add-mask::shown", "::pause::"}));
}

// With the token "add-mask", the "::add-mask::tok" line still registers the mask and does not
// resume command handling, so neither set-output is stored.
TEST_F(CommandHandlerTest, TokenNamedLikeACommandRunsThatCommandAndNeverResumes) {
  Print(
      "::stop-commands::add-mask\n"
      "::set-output name=x::1\n"
      "::add-mask::tok\n"
      "::set-output name=x::2\n");
  EXPECT_THAT(rc_.Masks->Values(), ElementsAre("tok"));
  EXPECT_TRUE(rc_.StepResults["s1"].Outputs.empty());
}

// Copies of one handler share its stopped state, while a handler made afterwards starts active, so
// only y=2 is stored.
TEST_F(CommandHandlerTest, ResumeStateBelongsToOneHandler) {
  auto first = rc_.commandHandler(ctx_);
  auto copy = first;
  first("::stop-commands::t1\n");
  copy("::set-output name=x::1\n");  // the copy shares the stopped state
  auto second = rc_.commandHandler(ctx_);
  second("::set-output name=y::2\n");  // a new handler starts active
  EXPECT_EQ(rc_.StepResults["s1"].Outputs, (Props{{"y", "2"}}));
}

TEST_F(CommandHandlerTest, SaveStateKeepsValuesForTheCurrentStep) {
  Print("::save-state name=pid::42\n::save-state name=note::a%0Ab\n");
  // With no current step, the saved state is dropped, so only s1 holds state afterwards.
  rc_.CurrentStep = "";
  Print("::save-state name=lost::1\n");
  EXPECT_EQ(rc_.IntraActionState,
            (std::map<std::string, Props>{{"s1", {{"pid", "42"}, {"note", "a\nb"}}}}));
  EXPECT_THAT(Messages(Level::kInfo), ::testing::Contains("::save-state name=pid::42"));
  EXPECT_THAT(Messages(Level::kWarn), ::testing::Contains(HasSubstr("GITHUB_STATE")));
}

// Commands without an effect here are shown at info level exactly as written, minus the line
// ending; "::error::e\r\n" shows as "::error::e". The plain line is not shown at info level.
TEST_F(CommandHandlerTest, OtherCommandsAreOnlyShown) {
  Print(
      "::debug::d\n::warning file=f::w\n::error::e\r\n::add-matcher::m.json\n##[group]g\n"
      "::made-up a=1::x\nnot a command\n");
  EXPECT_THAT(Messages(Level::kInfo),
              ElementsAre("::debug::d", "::warning file=f::w", "::error::e",
                          "::add-matcher::m.json", "##[group]g", "::made-up a=1::x"));
  EXPECT_TRUE(rc_.Env.empty());
  EXPECT_FALSE(rc_.StepCommandError);
}

// ---------------------------------------------------------------------------------------------
// Command files on a real host environment

class CommandFileTest : public CommandHandlerTest {
 protected:
  // Builds host directories under the temporary root; files written to jix/workflow are found by
  // the readers under the relative name "workflow/<name>".
  CommandFileTest() {
    for (const char* d : {"hostexecutor", "jix/workflow", "tmp"}) {
      std::filesystem::create_directories(root_ / d);
    }
    host_->Path = root_ / "hostexecutor";
    host_->JixPath = root_ / "jix";
    host_->TmpDir = root_ / "tmp";
    host_->Workdir = root_.path();
    rc_.JobContainer = host_;
  }
  void WriteCommandFile(const std::string& name, const std::string& content) {
    tarvo::testing::WriteFile(root_ / ("jix/workflow/" + name), content);
  }

  tarvo::testing::TempDir root_{"command-file-test"};
  std::shared_ptr<container::HostEnvironment> host_ =
      std::make_shared<container::HostEnvironment>();
};

TEST_F(CommandFileTest, EnvFileSetsJobVariablesWithoutTheUnsecureOptIn) {
  // B uses the heredoc form with delimiter EOF, giving "x\ny". C splits at its first '=' only,
  // giving "has=equals".
  WriteCommandFile("envs.txt", "A=1\nB<<EOF\nx\ny\nEOF\nC=has=equals\n");
  ASSERT_FALSE(processRunnerEnvFileCommand(ctx_, "workflow/envs.txt", rc_, &RunContext::setEnv));
  EnvMap want{{"A", "1"}, {"B", "x\ny"}, {"C", "has=equals"}};
  EXPECT_EQ(rc_.Env, want);
  ASSERT_NE(rc_.GlobalEnv, nullptr);
  EXPECT_EQ(*rc_.GlobalEnv, want);
  EXPECT_FALSE(rc_.StepCommandError);
}

TEST_F(CommandFileTest, OutputAndStateFiles) {
  // In command files "::" has no special meaning, so "a::b" is stored as the output value.
  WriteCommandFile("outputcmd.txt", "result=a::b\nlines<<END\none\ntwo\nEND\n");
  WriteCommandFile("statecmd.txt", "pid=42\n");
  ASSERT_FALSE(
      processRunnerEnvFileCommand(ctx_, "workflow/outputcmd.txt", rc_, &RunContext::setOutput));
  ASSERT_FALSE(
      processRunnerEnvFileCommand(ctx_, "workflow/statecmd.txt", rc_, &RunContext::saveState));
  EXPECT_EQ(rc_.StepResults["s1"].Outputs, (Props{{"result", "a::b"}, {"lines", "one\ntwo"}}));
  EXPECT_EQ(rc_.IntraActionState["s1"], (Props{{"pid", "42"}}));
}

TEST_F(CommandFileTest, MissingFileChangesNothing) {
  // An absent command file returns no error and changes nothing.
  ASSERT_FALSE(processRunnerEnvFileCommand(ctx_, "workflow/envs.txt", rc_, &RunContext::setEnv));
  EXPECT_TRUE(rc_.Env.empty());
}

TEST_F(CommandFileTest, BlockWithoutItsClosingLineFails) {
  WriteCommandFile("envs.txt", "A=1\nB<<EOF\nx\n");
  base::Error err =
      processRunnerEnvFileCommand(ctx_, "workflow/envs.txt", rc_, &RunContext::setEnv);
  ASSERT_TRUE(err);
  // The whole error text is compared, and B must not be set from the unfinished block.
  EXPECT_EQ(err.message(), "invalid format delimiter 'EOF' not found before end of file");
  EXPECT_EQ(rc_.Env.count("B"), 0u);
}

TEST_F(CommandFileTest, NeedsAJobEnvironmentAndASetter) {
  // A null setter gives an error, and so does a missing job environment on the next call.
  ASSERT_TRUE(processRunnerEnvFileCommand(ctx_, "workflow/envs.txt", rc_, nullptr));
  rc_.JobContainer = nullptr;
  ASSERT_TRUE(processRunnerEnvFileCommand(ctx_, "workflow/envs.txt", rc_, &RunContext::setEnv));
}

}  // namespace
}  // namespace jix::runner
