/*
 * Tests the exec command's helpers: flag parsing into executeArgs, path resolution against the
 * working directory, loading of environment entries, variables and secrets, event choice, plan
 * listing, engine configuration and platform image picking. Parse builds a fresh CLI11 app for
 * each call, the way the command tree does, so no parsed state carries over between cases.
 * LogCapture redirects the process logger so tests can check which branch ran by the message it
 * logged. Most cases are table driven and compare exact strings, so a changed message or column
 * layout in the command code means updating the expected text here.
 */
#include "app/cmd/exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <sstream>

#include "base/hex.h"
#include "base/log.h"
#include "support/temp_dir.h"

namespace tarvo::cmd {
namespace {

using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Parses exec's flags the way the command tree does (a repeated single value takes the last).
executeArgs Parse(std::vector<std::string> argv, std::vector<std::string>* rest = nullptr) {
  CLI::App app("exec");
  // Unknown arguments are kept instead of failing the parse, so positional leftovers can be handed
  // back through rest.
  app.allow_extras(true);
  // Set before addExecFlags because option defaults only apply to options created afterwards; in
  // this order every exec flag gets the take-last policy for repeated single values.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  executeArgs args;
  addExecFlags(&app, args);
  // CLI11's vector overload consumes arguments from the back, so the list is reversed to be read
  // in the order written.
  std::reverse(argv.begin(), argv.end());
  app.parse(argv);
  if (rest) *rest = app.remaining();
  return args;
}

// Captures the process log for the lifetime of the object.
class LogCapture {
 public:
  // The in-memory writer is shared between this object and the logger, so Contents sees everything
  // logged while the capture lives.
  LogCapture() : out_(std::make_shared<base::log::StringWriter>()) {
    base::log::Std()->SetOutput(out_);
  }
  // Output is set back to standard error, whatever writer was active before construction.
  ~LogCapture() { base::log::Std()->SetOutput(base::log::StderrWriter()); }
  std::string Contents() const { return out_->Contents(); }

 private:
  std::shared_ptr<base::log::StringWriter> out_;
};

TEST(ExecFlags, DefaultsAndValues) {
  // With no arguments every field holds its default; the image default is the labels constant
  // rather than a literal.
  executeArgs d = Parse({});
  EXPECT_EQ(d.workflowsPath, "./.tarvo/workflows/");
  EXPECT_EQ(d.workdir, ".");
  EXPECT_EQ(d.envfile, ".env");
  EXPECT_EQ(d.containerDaemonSocket, "/var/run/docker.sock");
  EXPECT_EQ(d.artifactServerPort, "34567");
  EXPECT_EQ(d.artifactServerPath, "");
  EXPECT_EQ(d.defaultActionsURL, "https://github.com");
  EXPECT_EQ(d.image, labels::kDefaultJobImage);
  EXPECT_TRUE(d.useGitIgnore);
  EXPECT_FALSE(d.runList || d.dryrun || d.debug || d.forcePull);

  // -s is the short form of --secret, and -i takes "-self-hosted" as its value even though it
  // begins with a dash.
  executeArgs a = Parse({"-l",
                         "-j",
                         "build",
                         "-E",
                         "pull_request",
                         "-W",
                         "wf",
                         "-C",
                         "/repo",
                         "--env",
                         "A=1",
                         "--env",
                         "B",
                         "-s",
                         "tok=x",
                         "--secret",
                         "Y",
                         "--var",
                         "V=2",
                         "--use-gitignore=false",
                         "-p",
                         "-n",
                         "-d",
                         "-i",
                         "-self-hosted",
                         "-P",
                         "ubuntu-latest=img",
                         "-P",
                         "x=y",
                         "--container-cap-add",
                         "SYS_PTRACE",
                         "--container-cap-add",
                         "NET_ADMIN",
                         "--artifact-server-port",
                         "1234",
                         "--tarvo-instance",
                         "git.example"});
  EXPECT_TRUE(a.runList && a.forcePull && a.dryrun && a.debug);
  // The explicit =false form is needed because this flag defaults to on.
  EXPECT_FALSE(a.useGitIgnore);
  EXPECT_EQ(a.job, "build");
  EXPECT_EQ(a.event, "pull_request");
  EXPECT_EQ(a.workflowsPath, "wf");
  EXPECT_EQ(a.workdir, "/repo");
  EXPECT_THAT(a.envs, ElementsAre("A=1", "B"));
  EXPECT_THAT(a.secrets, ElementsAre("tok=x", "Y"));
  EXPECT_THAT(a.vars, ElementsAre("V=2"));
  EXPECT_THAT(a.platforms, ElementsAre("ubuntu-latest=img", "x=y"));
  EXPECT_THAT(a.containerCapAdd, ElementsAre("SYS_PTRACE", "NET_ADMIN"));
  EXPECT_EQ(a.image, "-self-hosted");
  EXPECT_EQ(a.artifactServerPort, "1234");
  EXPECT_EQ(a.githubInstance, "git.example");

  // A single value given twice takes the last; a list flag takes one value per use.
  std::vector<std::string> rest;
  // "pos" matches no option, so with extras allowed it ends up in rest instead of making the parse
  // fail.
  executeArgs twice =
      Parse({"-j", "a", "--job", "b", "-W", "x", "-W", "y", "--env", "E", "pos"}, &rest);
  EXPECT_EQ(twice.job, "b");
  EXPECT_EQ(twice.workflowsPath, "y");
  EXPECT_THAT(twice.envs, ElementsAre("E"));
  EXPECT_THAT(rest, ElementsAre("pos"));
}

TEST(ExecPaths, Resolve) {
  struct Case {
    std::string directory, path, want;
  } cases[] = {
      {"/repo", ".", "/repo"},
      {"/repo/", "./.tarvo/workflows/", "/repo/.tarvo/workflows"},
      {"/repo", "sub/../wf.yml", "/repo/wf.yml"},
      {"/repo", "/elsewhere/x/", "/elsewhere/x/"},  // absolute: as given
      {"/repo", "", ""},
  };
  // Relative paths are joined to workdir and normalized, which collapses ".." and drops a trailing
  // separator; an absolute path comes back exactly as given, trailing slash included, and an empty
  // path stays empty instead of becoming workdir.
  for (const auto& c : cases) {
    executeArgs args;
    args.workdir = c.directory;
    auto got = args.resolve(c.path);
    // resolve returns a result that may hold an error, so it is checked before being dereferenced.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.directory << " + " << c.path;
  }
  executeArgs relative;
  // A relative workdir is anchored at the process's current directory, so the expected value
  // depends on where the test runs.
  relative.workdir = "some/dir";
  EXPECT_EQ(*relative.Workdir(), std::filesystem::current_path() / "some/dir");
}

TEST(ExecLoaders, EnvsFromFlagsAndFile) {
  TempDir dir;
  executeArgs args;
  args.workdir = dir.path();
  // Each entry is split at its first '=': B has no '=' and gets an empty value, and C keeps "x=y"
  // whole.
  args.envs = {"A=1", "B", "C=x=y", "D=from-flag"};
  // No .env exists yet in the temporary directory, so only the flags count; the cache address is
  // added as ACTIONS_CACHE_URL with a trailing slash appended.
  auto no_file = LoadEnvs(args, "http://192.0.2.1:40000");
  ASSERT_TRUE(no_file) << no_file.error().message();
  EXPECT_EQ(*no_file,
            (std::map<std::string, std::string>{{"A", "1"},
                                                {"B", ""},
                                                {"C", "x=y"},
                                                {"D", "from-flag"},
                                                {"ACTIONS_CACHE_URL", "http://192.0.2.1:40000/"}}));

  // Values from the env file override flag values for the same key, a single-quoted value keeps a
  // '#' that would otherwise start a comment, and flag-only keys such as A survive.
  WriteFile(dir / ".env", "D=from-file\nE='quoted # not a comment'\n");
  auto with_file = LoadEnvs(args, "http://h:1");
  ASSERT_TRUE(with_file) << with_file.error().message();
  EXPECT_EQ(with_file->at("D"), "from-file");
  EXPECT_EQ(with_file->at("E"), "quoted # not a comment");
  EXPECT_EQ(with_file->at("A"), "1");

  // The env file name is taken relative to workdir; a directory at that path is an error that
  // names the full path.
  args.envfile = "env-dir";
  std::filesystem::create_directories(dir / "env-dir");
  auto unreadable = LoadEnvs(args, "http://h:1");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(),
              HasSubstr("env file " + dir / "env-dir" + " is not a regular file"));

  // A link from the repository to a file elsewhere (the user's credentials) is refused.
  TempDir elsewhere;
  WriteFile(elsewhere / "credentials", "TOKEN=s3cr3t\n");
  // The link lives inside workdir but points outside it, and loading is refused because of where
  // it points.
  std::filesystem::create_symlink(elsewhere / "credentials", dir / "linked.env");
  args.envfile = "linked.env";
  auto linked = LoadEnvs(args, "http://h:1");
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().message(), HasSubstr("outside the working directory"));

  args.vars = {"V=1", "W"};
  // LoadVars splits entries the same way but ignores the .env file that now exists and adds no
  // keys.
  EXPECT_EQ(LoadVars(args), (std::map<std::string, std::string>{{"V", "1"}, {"W", ""}}));
}

TEST(ExecLoaders, Secrets) {
  LogCapture log;
  std::vector<std::string> asked;
  // The first source stands for the environment lookup, the second for the interactive prompt,
  // which records each name it is asked for.
  SecretSources sources{[](const std::string& name) -> std::optional<std::string> {
                          if (name == "TOKEN") return "from-env";
                          if (name == "EMPTY") return "";
                          return std::nullopt;
                        },
                        [&](const std::string& name) -> base::Result<std::string> {
                          asked.push_back(name);
                          return "typed-" + name;
                        }};
  executeArgs args;
  // Names are upper-cased; a NAME=value entry needs no lookup and its value is split at the first
  // '=', so "a=b=c" gives A with "b=c".
  args.secrets = {"token", "empty", "other", "a=b=c", "dup=a", "DUP=b"};
  auto secrets = LoadSecrets(args, sources);
  ASSERT_TRUE(secrets) << secrets.error().message();
  // EMPTY is set but empty in the lookup, so it is treated as unset and prompted for; when a name
  // repeats in any case, the later entry wins.
  EXPECT_EQ(*secrets, (std::map<std::string, std::string>{{"TOKEN", "from-env"},
                                                          {"EMPTY", "typed-EMPTY"},
                                                          {"OTHER", "typed-OTHER"},
                                                          {"A", "b=c"},
                                                          {"DUP", "b"}}));
  // The prompt is used only for names with no value from the entry or the lookup, in the order the
  // names were given.
  EXPECT_THAT(asked, ElementsAre("EMPTY", "OTHER"));
  EXPECT_THAT(log.Contents(),
              HasSubstr("Secret DUP is already defined (secrets are case insensitive)"));
  // Only a repeated name triggers the warning; TOKEN appears once.
  EXPECT_THAT(log.Contents(), ::testing::Not(HasSubstr("Secret TOKEN")));

  // A failing prompt aborts loading and its error is passed through unchanged.
  sources.prompt = [](const std::string&) -> base::Result<std::string> {
    return base::Fail(base::Error::New("failed to read input: EOF"));
  };
  args.secrets = {"missing"};
  auto failed = LoadSecrets(args, sources);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to read input: EOF");
}

TEST(ExecLoaders, SecretPromptReadsLinesFromStandardInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Both answers arrive at once: the second prompt must still get its line.
  std::string typed = "first value\r\nsecond\n";
  // All input is written and the write end closed before any read, so the reader meets EOF right
  // after the last line.
  ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(fds[1]);
  // The prompt reads from the given descriptor, here the pipe's read end.
  auto prompt = NewSecretPrompt(base::Background(), fds[0]);
  // A trailing CR LF is stripped as well as a lone LF.
  EXPECT_EQ(prompt("A").value_or("<error>"), "first value");
  EXPECT_EQ(prompt("B").value_or("<error>"), "second");
  // With the input used up, the third prompt fails with the EOF message that LoadSecrets would
  // pass on.
  auto eof = prompt("C");
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().message(), "failed to read input: EOF");
  ::close(fds[0]);
}

TEST(ExecEvent, Choice) {
  LogCapture log;
  struct Case {
    std::string flag;
    bool detect;
    std::vector<std::string> events;
    std::string want;
  } cases[] = {
      {"release", false, {"push"}, "release"},
      {"", false, {"pull_request"}, "pull_request"},
      {"", false, {"pull_request", "push"}, "push"},
      {"", true, {"pull_request", "push"}, "pull_request"},
      {"", true, {}, "push"},
      {"", false, {""}, "push"},
  };
  // An explicit event wins over anything detected; a single detected event is used; several events
  // fall back to push unless autodetect picks the first; an empty list, or a lone empty event
  // name, also gives push.
  for (const auto& c : cases) {
    executeArgs args;
    args.event = c.flag;
    args.autodetectEvent = c.detect;
    EXPECT_EQ(chooseEvent(args, c.events), c.want) << c.flag << " " << c.detect;
  }
  // Each log line shows which branch chose the event, so these strings must match the command code
  // exactly.
  EXPECT_THAT(log.Contents(), HasSubstr("Using chosed event for filtering: release"));
  EXPECT_THAT(log.Contents(), HasSubstr("Using the only detected workflow event: pull_request"));
  EXPECT_THAT(log.Contents(), HasSubstr("Using first detected workflow event: pull_request"));
  EXPECT_THAT(log.Contents(), HasSubstr("Using default workflow event: push"));
}

TEST(ExecList, TableAndDuplicateNotice) {
  TempDir dir;
  // a.yml names its workflow and its build job, and test needs build, so test lands in stage 1.
  WriteFile(dir / "a.yml", R"(name: Build all
on: [push, workflow_dispatch]
jobs:
  build:
    name: Build it
    runs-on: x
    steps: [{run: "true"}]
  test:
    needs: build
    runs-on: x
    steps: [{run: "true"}]
)");
  // b.yaml has neither a workflow name nor a job name, so the table shows its file name and its
  // job ID instead; its job ID build repeats one in a.yml.
  WriteFile(dir / "b.yaml", R"(on: pull_request
jobs:
  build:
    runs-on: x
    steps: [{run: "true"}]
)");
  auto planner = jix::model::NewWorkflowPlanner(dir.path(), false);
  ASSERT_TRUE(planner) << planner.error().message();
  LogCapture log;
  std::ostringstream all;
  executeArgs args;
  // listPlan returns an error value that is falsy on success.
  ASSERT_FALSE(listPlan(**planner, args, all));
  // Runs within a stage come in no fixed order: compare the lines of each stage as sets.
  std::vector<std::string> lines;
  std::istringstream in(all.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Header, two stage-0 rows, one stage-1 row, a blank line and the duplicate notice.
  ASSERT_EQ(lines.size(), 6u) << all.str();
  // Columns are padded to their widest cell: the Events column is 22 wide for
  // "push,workflow_dispatch", so the 6-letter header gets 16 trailing spaces and "pull_request"
  // gets 10.
  EXPECT_EQ(lines[0],
            "Stage  Job ID  Job name  Workflow name  Workflow file  Events" + std::string(16, ' '));
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.begin() + 3),
              ::testing::UnorderedElementsAre(
                  "0      build   Build it  Build all      a.yml          push,workflow_dispatch",
                  "0      build   build     b.yaml         b.yaml         pull_request" +
                      std::string(10, ' ')));
  EXPECT_EQ(lines[3],
            "1      test    test      Build all      a.yml          push,workflow_dispatch");
  EXPECT_EQ(lines[4], "");
  // The notice appears because job ID build occurs in two workflows.
  EXPECT_EQ(lines[5],
            "Detected multiple jobs with the same job name, use `-W` to specify the path to the "
            "specific workflow.");
  EXPECT_THAT(log.Contents(), HasSubstr("Preparing plan with all jobs"));

  std::ostringstream one;
  // Selecting one job plans only that job, so no duplicate can be reported.
  args.job = "test";
  ASSERT_FALSE(listPlan(**planner, args, one));
  EXPECT_THAT(one.str(), ::testing::Not(HasSubstr("Detected multiple")));
  EXPECT_THAT(log.Contents(), HasSubstr("Preparing plan with a job: test"));

  std::ostringstream detected;
  args.job = "";
  args.autodetectEvent = true;  // the first event is pull_request, which only b.yaml has
  ASSERT_FALSE(listPlan(**planner, args, detected));
  EXPECT_THAT(detected.str(), HasSubstr("b.yaml"));
  EXPECT_THAT(detected.str(), ::testing::Not(HasSubstr("a.yml")));
  EXPECT_THAT(log.Contents(),
              HasSubstr("Using first detected workflow event for filtering: pull_request"));

  args.job = "nosuch";
  std::ostringstream none;
  // A job found in no workflow yields an error, and nothing is written to the stream.
  base::Error err = listPlan(**planner, args, none);
  EXPECT_THAT(err.message(), HasSubstr("Could not find any stages to run"));
  EXPECT_EQ(none.str(), "");
}

TEST(ExecConfig, FromFlagsAndRun) {
  // The socket value "-" is passed through to the engine unchanged, as a later check shows.
  executeArgs args = Parse({"--pull",
                            "--rebuild",
                            "--json",
                            "--insecure-secrets",
                            "--privileged",
                            "--userns",
                            "host",
                            "--container-architecture",
                            "linux/arm64",
                            "--container-daemon-socket",
                            "-",
                            "--use-gitignore=false",
                            "--container-cap-add",
                            "A",
                            "--container-cap-drop",
                            "B",
                            "--container-opts",
                            "--cpus 1",
                            "--no-skip-checkout",
                            "--network",
                            "host",
                            "--tarvo-instance",
                            "git.example",
                            "--default-actions-url",
                            "https://git.example"});
  // run holds the values worked out at run time rather than parsed from flags.
  execRunValues run;
  run.workdir = "/repo";
  run.eventName = "pull_request";
  run.env = {{"E", "1"}};
  run.vars = {{"V", "2"}};
  run.secrets = {{"GIT_TOKEN", ""}, {"GITHUB_TOKEN", "gh"}};
  run.containerMaxLifetime = std::chrono::minutes(7);
  run.artifactServerPath = "/tmp/arts";
  run.artifactServerAddr = "192.0.2.3";
  run.artifactServerPort = "4000";
  run.runtimeToken = "tok";
  run.runID = "0a1b2c3d";

  jix::runner::Config c = newEngineConfig(args, run);
  EXPECT_EQ(c.Workdir, "/repo");
  EXPECT_EQ(c.EventName, "pull_request");
  // The working directory is not bind-mounted and containers are not reused; AutoRemove is on
  // instead.
  EXPECT_FALSE(c.BindWorkdir || c.ReuseContainers);
  EXPECT_TRUE(c.ForcePull && c.ForceRebuild && c.LogOutput && c.JSONLogger);
  // The engine environment is the run's entries plus JIX_EXEC=true.
  EXPECT_EQ(c.Env, (std::map<std::string, std::string>{{"E", "1"}, {"JIX_EXEC", "true"}}));
  EXPECT_EQ(c.Vars, run.vars);
  EXPECT_EQ(c.Secrets, run.secrets);
  EXPECT_TRUE(c.InsecureSecrets && c.Privileged && c.AutoRemove && c.NoSkipCheckout);
  EXPECT_EQ(c.UsernsMode, "host");
  EXPECT_EQ(c.ContainerArchitecture, "linux/arm64");
  EXPECT_EQ(c.ContainerDaemonSocket, "-");
  EXPECT_FALSE(c.UseGitIgnore);
  EXPECT_EQ(c.GitHubInstance, "git.example");
  EXPECT_THAT(c.ContainerCapAdd, ElementsAre("A"));
  EXPECT_THAT(c.ContainerCapDrop, ElementsAre("B"));
  EXPECT_EQ(c.ContainerOptions, "--cpus 1");
  EXPECT_EQ(c.ArtifactServerPath, "/tmp/arts");
  EXPECT_EQ(c.ArtifactServerAddr, "192.0.2.3");
  EXPECT_EQ(c.ArtifactServerPort, "4000");
  EXPECT_EQ(c.ArtifactRuntimeToken, "tok");
  // The prefix joins a fixed tag, the event name and the run ID: "TARVO-ACTIONS-TASK-" +
  // "pull_request" + "-" + "0a1b2c3d".
  EXPECT_EQ(c.ContainerNamePrefix, "TARVO-ACTIONS-TASK-pull_request-0a1b2c3d");
  EXPECT_EQ(c.ContainerMaxLifetime, std::chrono::minutes(7));
  EXPECT_EQ(c.ContainerNetworkMode, "host");
  EXPECT_EQ(c.DefaultActionInstance, "https://git.example");
  // True because the given default-actions URL differs from the built-in default.
  EXPECT_TRUE(c.DefaultActionInstanceIsSelfHosted);
  EXPECT_THAT(c.ValidVolumes, ElementsAre("**"));
  // GIT_TOKEN is empty here, so GITHUB_TOKEN supplies the token; the last check shows a non-empty
  // GIT_TOKEN takes precedence.
  EXPECT_EQ(c.Token, "gh");
  // Without -d the job logger level is fixed at info; with -d it is left unset.
  EXPECT_EQ(c.JobLoggerLevel, base::log::Level::kInfo);
  EXPECT_TRUE(c.ActionCacheDir.empty() && c.Platforms.empty() && !c.ActionCache);

  jix::runner::Config d = newEngineConfig(Parse({"-d"}), run);
  EXPECT_FALSE(d.JobLoggerLevel.has_value());
  EXPECT_FALSE(d.DefaultActionInstanceIsSelfHosted);  // the default action host
  // An empty URL does not count as self-hosted either.
  EXPECT_FALSE(
      newEngineConfig(Parse({"--default-actions-url", ""}), run).DefaultActionInstanceIsSelfHosted);
  run.secrets = {{"GIT_TOKEN", "git"}, {"GITHUB_TOKEN", "gh"}};
  EXPECT_EQ(newEngineConfig(args, run).Token, "git");
}

TEST(ExecConfig, PlatformPicker) {
  auto pick = newPlatformPicker(Parse({"-i", "default-img", "-P", "Ubuntu-Latest=u1", "-P",
                                       "host=-self-hosted", "-P", "ubuntu-latest=u2"}));
  EXPECT_EQ(pick({"ubuntu-latest"}), "u2");  // later entries win, labels ignore case
  // With several labels, the one that has an entry supplies the image, and an image beginning with
  // a dash is returned as written.
  EXPECT_EQ(pick({"other", "host"}), "-self-hosted");
  // With no matching label, or no labels at all, the -i image is used; without -i the built-in
  // default.
  EXPECT_EQ(pick({"other"}), "default-img");
  EXPECT_EQ(pick({}), "default-img");
  EXPECT_EQ(newPlatformPicker(Parse({}))({"ubuntu-latest"}), labels::kDefaultJobImage);

  // An empty image after '=' is accepted, giving a falsy error; an entry with no '=' is rejected
  // with a message quoting it, and an entry with an empty label is rejected too.
  EXPECT_FALSE(checkPlatforms(Parse({"-P", "a=b", "-P", "c="})));
  EXPECT_EQ(checkPlatforms(Parse({"-P", "a=b", "-P", "ubuntu-latest"})).message(),
            "invalid --platform \"ubuntu-latest\": write it as LABEL=IMAGE");
  EXPECT_TRUE(checkPlatforms(Parse({"-P", "=img"})));
}

TEST(ExecRandom, HexOfFreshBytes) {
  // 12 random bytes encode as 24 lowercase hex digits, and two draws differing shows the bytes are
  // not fixed.
  auto a = base::RandomHex(12), b = base::RandomHex(12);
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{24}"));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tarvo::cmd
