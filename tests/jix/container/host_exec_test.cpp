// Commands run by the host environment on the real machine.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "jix/container/host_environment.h"
#include "jix/container/host_test_util.h"
#include "jix/lookpath/lookpath.h"

namespace jix::container {
namespace {

using tarvo::testing::ReadFile;
using testing::BaseEnv;
using testing::HostFixture;
using testing::TempDir;

// Wraps a script as sh -c <script>, so the program looked up is sh and the whole script travels as
// one argument; the shell then does all expansion inside it.
std::vector<std::string> Sh(const std::string& script) { return {"sh", "-c", script}; }

// One exit case: the script to run and the exit code its error must carry, where nullopt means
// Exec must return no error at all.
struct ExitCase {
  std::string script;
  std::optional<int> code;  // nullopt: success
};

// A non-zero exit becomes an error whose exit code and message carry the status, e.g. "exit 3"
// gives code 3 and "Process completed with exit code 3."; a shell killed by a signal has no exit
// status and is reported as -1.
TEST(HostExec, ExitStatusBecomesExitCodeError) {
  const ExitCase cases[] = {
      {"exit 0", std::nullopt}, {"exit 3", 3},
      {"exit 255", 255},        {"kill -9 $$", -1},  // a signal death has no status
      {"kill -TERM $$", -1},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case keeps one case's output and scratch tree out of the next.
    HostFixture f;
    // Exec only builds an executor; the command runs when the executor is called with a context.
    // The fourth argument is the working directory, and empty means env.Path.
    base::Error err = f.env.Exec(Sh(c.script), BaseEnv(), "", "")(base::Background());
    SCOPED_TRACE(c.script);
    if (!c.code) {
      EXPECT_FALSE(err) << err.String();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(ExitCodeOf(err), c.code);
    EXPECT_EQ(err.message(), base::Sprintf("Process completed with exit code %d.", *c.code));
  }
}

// The expected text interleaves stdout and stderr lines in the order the shell wrote them, so both
// streams must land in f.out as they are produced.
TEST(HostExec, BothStreamsReachTheOneWriterInOrder) {
  HostFixture f;
  base::Error err = f.env.Exec(Sh("echo one; echo two >&2; echo three; echo four >&2"), BaseEnv(),
                               "", "")(base::Background());
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(f.out->Contents(), "one\ntwo\nthree\nfour\n");
}

TEST(HostExec, TheEnvironmentMapIsTheWholeEnvironment) {
  HostFixture f;
  ::setenv("HOST_EXEC_TEST_LEAK", "runner", 1);
  // HOST_EXEC_TEST_LEAK is set in the runner's own environment. ${...-unset} expands to "unset"
  // only when the variable is absent, so "hello world|unset" shows the command gets exactly the
  // map, not the runner's environment plus the map.
  EnvMap env = BaseEnv();
  env["GREETING"] = "hello world";
  base::Error err = f.env.Exec(Sh("echo \"$GREETING|${HOST_EXEC_TEST_LEAK-unset}\""), env, "",
                               "")(base::Background());
  ::unsetenv("HOST_EXEC_TEST_LEAK");
  // The variable was removed before this first assertion, so a failing check does not leave it set
  // for later tests.
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(f.out->Contents(), "hello world|unset\n");
}

// pwd runs directly, without a shell, and prints where the process runs: an empty workdir means
// env.Path, a relative one is taken from env.Path ("sub/../sub" ends in Path/sub), and an absolute
// one is used as given.
TEST(HostExec, WorkingDirectory) {
  HostFixture f;
  std::filesystem::create_directories(f.env.Path + "/sub/dir");
  TempDir elsewhere;
  const std::pair<std::string, std::string> cases[] = {
      {"", f.env.Path},
      {"sub/dir", f.env.Path + "/sub/dir"},
      {"sub/../sub", f.env.Path + "/sub"},
      {elsewhere.path(), elsewhere.path()},
  };
  for (const auto& [workdir, want] : cases) {
    auto out = std::make_shared<testing::StringOutput>();
    // Each case gets its own output, so the comparison sees only that case's line.
    f.env.StdOut = out;
    base::Error err = f.env.Exec({"pwd"}, BaseEnv(), "", workdir)(base::Background());
    ASSERT_FALSE(err) << workdir << ": " << err.String();
    EXPECT_EQ(out->Contents(), want + "\n") << workdir;
  }
}

// A missing working directory is an error without an exit code, so the command never started, and
// the message names the directory as it was given.
TEST(HostExec, MissingWorkingDirectoryFailsWithoutRunning) {
  HostFixture f;
  base::Error err = f.env.Exec({"pwd"}, BaseEnv(), "", "no/such/dir")(base::Background());
  ASSERT_TRUE(err);
  EXPECT_FALSE(ExitCodeOf(err));
  EXPECT_NE(err.message().find("no/such/dir"), std::string::npos) << err.message();
}

// The runner's own PATH is present, yet each command environment lacks a usable one, so these
// failures show that sh is looked up in the command's PATH: no PATH, an empty PATH and a PATH of
// absent directories all give ErrNotFound.
TEST(HostExec, ProgramIsSearchedInTheCommandsPathNotTheRunners) {
  // The runner itself finds sh.
  ASSERT_NE(std::getenv("PATH"), nullptr);
  const EnvMap cases[] = {
      {},                                    // no PATH at all
      {{"PATH", ""}},                        // an empty one
      {{"PATH", "/nonexistent:/also/not"}},  // one without sh
  };
  for (const auto& env : cases) {
    HostFixture f;
    base::Error err = f.env.Exec(Sh("echo ran"), env, "", "")(base::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Cannot find: sh in PATH");
    EXPECT_TRUE(base::Is(err, lookpath::ErrNotFound()));
    // The not-found message is also written to the step's output, followed by a line feed.
    EXPECT_EQ(f.out->Contents(), "Cannot find: sh in PATH\n");
  }
}

// Arguments after the script become $0, $1 and $2 without any shell processing, so "a b" stays one
// word and "$HOME;x" arrives literally.
TEST(HostExec, ArgumentsArePassedAsGivenAndTheFirstStaysAsWritten) {
  HostFixture f;
  base::Error err =
      f.env.Exec({"sh", "-c", "printf '%s|' \"$0\" \"$1\" \"$2\"", "sh", "a b", "$HOME;x"},
                 BaseEnv(), "", "")(base::Background());
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(f.out->Contents(), "sh|a b|$HOME;x|");
}

TEST(HostExec, EmptyPathElementSearchesTheRunnersCurrentDirectory) {
  HostFixture f;
  TempDir tools;
  // The script exists only in tools, and the PATH below has an empty element between two colons,
  // which the lookup takes as the runner's current directory.
  testing::WriteFile(tools / "only-here", "#!/bin/sh\necho found in runner dir\n", 0755);
  char old_cwd[PATH_MAX];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  // The runner moves into tools so that the empty element finds only-here there, while the command
  // itself still runs in env.Path.
  ASSERT_EQ(::chdir(tools.path().c_str()), 0);
  // Runs in Path, yet the program is the one the search accepted in the runner's directory.
  base::Error err = f.env.Exec({"only-here"}, {{"PATH", "/nonexistent::/usr/bin:/bin"}}, "",
                               "")(base::Background());
  // The old directory is restored before the assertions on err, so a failing check does not leave
  // the process inside a directory that TempDir deletes.
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(f.out->Contents(), "found in runner dir\n");
}

// The members of process group `pgid` that have not ended, from the process table.
std::vector<pid_t> LiveGroupMembers(pid_t pgid) {
  // Scans every numeric /proc entry; strtol with the end check skips entries such as self, and a
  // process that exits between readdir and opening its stat makes getline fail and is skipped.
  std::vector<pid_t> live;
  DIR* proc = ::opendir("/proc");
  if (!proc) return live;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    // For "812 (my sh) S 1 800 ..." the text after ") " yields state S, ppid 1 and pgrp 800;
    // states Z and X have ended and are not counted.
    char state;
    long ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') live.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return live;
}

// The shell prints $$, which the test takes as the group id. It then starts a direct sleep, a
// sleep in a subshell that exits at once so that sleep is orphaned, and a nested sh with its own
// sleep, then prints started and waits.
TEST(HostExec, CancellationKillsTheWholeTree) {
  HostFixture f;
  // The shell prints its own id (the group's id), then starts children and grandchildren,
  // one of them orphaned at once, and waits.
  const std::string script =
      "echo $$; sleep 300 & (sleep 300 &); sh -c 'sleep 300 & wait' & echo started; wait";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  // ctx is copied into the lambda so the runner thread has its own handle; cancel() on this thread
  // must end Exec before join returns.
  std::thread runner([&, ctx = ctx] { err = f.env.Exec(Sh(script), BaseEnv(), "", "")(ctx); });
  // Two line feeds mean both $$ and started have been printed; std::stoi then reads the leading
  // number and stops at the first line feed.
  ASSERT_TRUE(f.out->WaitForLines(2)) << f.out->Contents();
  pid_t pgid = std::stoi(f.out->Contents());
  // Every sleep has started once three are in the group besides the shells.
  for (int i = 0; i < 500 && LiveGroupMembers(pgid).size() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The outer shell, the nested shell and the three sleeps make five live members; the loop above
  // gives them up to 500 × 10 ms = 5 s to appear.
  ASSERT_GE(LiveGroupMembers(pgid).size(), 5u);
  cancel();
  runner.join();

  // The cancellation message wraps the exit error, and the exit code is -1, as for a signal death.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "this step has been cancelled: Process completed with exit code -1.");
  EXPECT_EQ(ExitCodeOf(err), -1);
  std::vector<pid_t> left;
  // Orphaned sleeps belong to init once the shell dies, so the test only waits, up to 200 × 10 ms,
  // for the group to have no live member.
  for (int i = 0; i < 200; ++i) {  // orphans are reaped by init, not by us
    left = LiveGroupMembers(pgid);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the group survived";
}

// Even when the context is cancelled before the call, Exec fails with the cancellation prefix; the
// rest of the message is not checked.
TEST(HostExec, AlreadyCancelledContextFailsAsCancelled) {
  HostFixture f;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Error err = f.env.Exec(Sh("sleep 300"), BaseEnv(), "", "")(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("this step has been cancelled: ", 0), 0u) << err.message();
}

// The executor is built while StdOut is first, and the writer is replaced before it runs; all
// output reaching second shows the writer is taken when the command starts, not when Exec is
// called.
TEST(HostExec, OutputGoesToTheWriterOfTheTimeTheCommandStarted) {
  HostFixture f;
  auto first = std::make_shared<testing::StringOutput>();
  auto second = std::make_shared<testing::StringOutput>();
  f.env.StdOut = first;
  common::Executor run = f.env.Exec(Sh("echo hi"), BaseEnv(), "", "");
  f.env.ReplaceLogWriter(second, nullptr);
  ASSERT_FALSE(run(base::Background()));
  EXPECT_EQ(first->Contents(), "");
  EXPECT_EQ(second->Contents(), "hi\n");
}

// tty prints the terminal's /dev/pts path and test -t 1 confirms stdout is a terminal; the
// unterminated "partial" must come out followed by one added line feed.
TEST(HostExecPty, CommandSeesATerminalAndAPartialLastLineIsClosed) {
  HostFixture f;
  f.env.AllocatePTY = true;
  base::Error err = f.env.Exec(Sh("tty; test -t 1 && echo stdout-is-tty; printf partial"),
                               BaseEnv(), "", "")(base::Background());
  ASSERT_FALSE(err) << err.String();
  std::string out = f.out->Contents();
  EXPECT_EQ(out.rfind("/dev/pts/", 0), 0u) << out;
  EXPECT_NE(out.find("\nstdout-is-tty\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\npartial\n")) << out;
  // Raw mode: no carriage returns are added to the line feeds.
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
}

// 3000 lines, each ending in a line feed, must give exactly 3000 line feeds: nothing is lost
// across reads, and no line feed is added after a complete last line.
TEST(HostExecPty, CompleteLastLineGetsNoExtraNewlineAndLargeOutputIsComplete) {
  HostFixture f;
  f.env.AllocatePTY = true;
  // Enough output to need many reads of the terminal.
  base::Error err = f.env.Exec(Sh("i=0; while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); done"),
                               BaseEnv(), "", "")(base::Background());
  ASSERT_FALSE(err) << err.String();
  std::string out = f.out->Contents();
  EXPECT_TRUE(out.ends_with("\nline2999\n")) << out.substr(out.size() - 40);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3000);
}

// The partial last line is still flushed and closed with a line feed when the command fails, and
// exit status 4 still reaches the error.
TEST(HostExecPty, FailingCommandKeepsItsLastOutput) {
  HostFixture f;
  f.env.AllocatePTY = true;
  base::Error err =
      f.env.Exec(Sh("printf 'why it failed'; exit 4"), BaseEnv(), "", "")(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(ExitCodeOf(err), 4);
  EXPECT_EQ(f.out->Contents(), "why it failed\n");
}

// The same check as the non-terminal case, on a shell that prints its id and waits on one
// background sleep: after cancel, no live process remains in its group.
TEST(HostExecPty, CancellationKillsTheSession) {
  HostFixture f;
  f.env.AllocatePTY = true;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::thread runner([&, ctx = ctx] {
    err = f.env.Exec(Sh("echo $$; sleep 300 & wait"), BaseEnv(), "", "")(ctx);
  });
  ASSERT_TRUE(f.out->WaitForLines(1));
  pid_t pgid = std::stoi(f.out->Contents());
  cancel();
  runner.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "this step has been cancelled: Process completed with exit code -1.");
  std::vector<pid_t> left;
  for (int i = 0; i < 200; ++i) {
    left = LiveGroupMembers(pgid);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(left.empty());
}

// Whether process `pid` still runs (a zombie has ended: it only waits to be reaped).
bool Alive(pid_t pid) {
  // Reads the whole stat file. A process that no longer exists gives an empty string with no ')',
  // so it counts as not running, and "42 (sleep) Z ..." counts as ended.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat(std::istreambuf_iterator<char>(in), {});
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren, 4, ") Z ") != 0;
}

// Waits (bounded) until `pid` has ended.
bool AwaitEnd(pid_t pid) {
  // Polls for up to 200 × 10 ms = 2 s, then answers from one last look.
  for (int i = 0; i < 200 && Alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !Alive(pid);
}

// Runs a step that prints a process id and returns it.
pid_t StartInBackground(HostFixture& f, const std::string& script) {
  // Clears earlier output so the only text is the id the script echoes; empty output gives -1,
  // which callers reject with ASSERT_GT.
  f.out->Clear();
  base::Error err = f.env.Exec(Sh(script), BaseEnv(), "", "")(base::Background());
  EXPECT_FALSE(err) << err.String();
  std::string out = f.out->Contents();
  return out.empty() ? -1 : static_cast<pid_t>(std::stol(out));
}

// The background sleep writes to /dev/null, so it holds none of the step's output, and it outlives
// the step; Remove must end it and delete env.Path.
TEST(HostExecGroups, WhatAStepLeavesRunningIsKilledByRemove) {
  HostFixture f;
  pid_t pid = StartInBackground(f, "sleep 600 >/dev/null 2>&1 & echo $!");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Alive(pid));  // the step's end leaves it alone
  EXPECT_FALSE(f.env.Remove()(base::Background()));
  EXPECT_TRUE(AwaitEnd(pid));
  EXPECT_FALSE(std::filesystem::exists(f.env.Path));
}

// The server starts in one step and keeps running. The next step signals it and polls for up to
// 200 × 0.05 s = 10 s for a non-empty answer file, which the server writes in env.Path because
// both steps run there.
TEST(HostExecGroups, AServerStartedByOneStepServesTheNextUntilRemove) {
  HostFixture f;
  // Answers SIGUSR1 by writing a file, like a server answering a request.
  pid_t server = StartInBackground(
      f,
      "(trap 'echo pong > answer' USR1; while :; do sleep 0.05; done) >/dev/null 2>&1 & "
      "echo $!");
  ASSERT_GT(server, 0);
  base::Error err = f.env.Exec(Sh(base::Sprintf("kill -USR1 %d; for i in $(seq 200); do "
                                                "[ -s answer ] && exit 0; sleep 0.05; done; exit 1",
                                                server)),
                               BaseEnv(), "", "")(base::Background());
  EXPECT_FALSE(err) << err.String();
  EXPECT_EQ(ReadFile(f.env.Path + "/answer"), "pong\n");
  EXPECT_FALSE(f.env.Remove()(base::Background()));
  EXPECT_TRUE(AwaitEnd(server));
}

// Steps that leave nothing behind are let go during a long job, so the runner does not
// collect an unreaped process per step.
TEST(HostExecGroups, FinishedStepsDoNotPileUp) {
  // Twice the prune threshold of steps that leave nothing running are run, plus one step that
  // leaves a sleep behind. Afterwards, zombies whose parent is this process must number no more
  // than the threshold.
  HostFixture f;
  for (size_t i = 0; i < 2 * kHostGroupPruneThreshold; ++i) {
    ASSERT_FALSE(f.env.Exec({"true"}, BaseEnv(), "", "")(base::Background()));
  }
  pid_t pid = StartInBackground(f, "sleep 600 >/dev/null 2>&1 & echo $!");
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    if (!std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat(std::istreambuf_iterator<char>(in), {});
    // After the last ')', sscanf reads the state and the parent id, e.g. ") Z 4711" gives Z and
    // 4711; only zombies whose parent is the test process are counted.
    size_t paren = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (paren != std::string::npos &&
        std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' &&
        ppid == ::getpid()) {
      ++zombies;
    }
  }
  EXPECT_LE(zombies, static_cast<int>(kHostGroupPruneThreshold));
  // Remove still ends the sleep that was started after all those steps.
  EXPECT_FALSE(f.env.Remove()(base::Background()));
  EXPECT_TRUE(AwaitEnd(pid));
}

}  // namespace
}  // namespace jix::container
