#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace base::process {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

const std::vector<std::string> kPathEnv = {"PATH=/usr/local/bin:/usr/bin:/bin"};

Options ShellOptions() {
  Options o;
  o.env = kPathEnv;
  return o;
}

Output MustRun(std::vector<std::string> argv, Options o = ShellOptions()) {
  auto out = Run(Background(), std::move(argv), std::move(o));
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or(Output{});
}

Output Sh(const std::string& script, Options o = ShellOptions()) {
  return MustRun({"sh", "-c", script}, std::move(o));
}

// Pids of live (not zombie) processes whose process group is `pgid`.
std::vector<pid_t> LiveGroupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    char state;
    long ppid, pgrp;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

std::string MakeTempDir() {
  std::string tmpl = std::filesystem::temp_directory_path() / "tarvo-process-XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

TEST(ProcessTest, ExitStatuses) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Output out = Sh(c.script);
    EXPECT_EQ(out.status.code, c.code);
    EXPECT_EQ(out.status.signal, c.signal);
    EXPECT_EQ(out.status.String(), c.text);
    Error err = out.status.Err();
    EXPECT_EQ(static_cast<bool>(err), c.code != 0);
    if (err) {
      EXPECT_EQ(err.kind(), ErrorKind::kExitCode);
      EXPECT_EQ(err.status(), c.code);
      EXPECT_EQ(err.message(), c.text);
    }
  }
}

TEST(ProcessTest, MergedStreamsKeepWriteOrder) {
  Options o = ShellOptions();
  o.merge_stderr = true;
  Output out = Sh("for i in 1 2 3 4 5; do echo out$i; echo err$i >&2; done; printf tail", o);
  EXPECT_EQ(out.out, "out1\nerr1\nout2\nerr2\nout3\nerr3\nout4\nerr4\nout5\nerr5\ntail");
  EXPECT_EQ(out.err, "");
}

TEST(ProcessTest, SeparateStreamsBothFullDoNotDeadlock) {
  // Each stream far exceeds a pipe buffer, and stderr is written first, so reading only one
  // stream at a time would hang.
  Output out = Sh("head -c 1048576 /dev/zero >&2; head -c 1048577 /dev/zero; echo x >&2");
  EXPECT_TRUE(out.status.ok());
  EXPECT_EQ(out.out.size(), 1048577u);
  EXPECT_EQ(out.err.size(), 1048578u);
  EXPECT_EQ(out.err.back(), '\n');
}

TEST(ProcessTest, EnvironmentIsExactUnlessInherited) {
  Options o;
  o.env = {"PATH=/usr/bin:/bin", "FOO=bar", "EMPTY=", "FOO=baz"};
  Output exact = MustRun({"/usr/bin/env"}, o);
  EXPECT_EQ(exact.out, "PATH=/usr/bin:/bin\nFOO=baz\nEMPTY=\n");

  ::setenv("TARVO_PROCESS_TEST_A", "runner", 1);
  ::setenv("TARVO_PROCESS_TEST_B", "runner", 1);
  o.inherit_env = true;
  o.env = {"TARVO_PROCESS_TEST_B=child"};
  Output inherited = MustRun({"/usr/bin/env"}, o);
  EXPECT_THAT(inherited.out, HasSubstr("TARVO_PROCESS_TEST_A=runner\n"));
  EXPECT_THAT(inherited.out, HasSubstr("TARVO_PROCESS_TEST_B=child\n"));
  EXPECT_THAT(inherited.out, ::testing::Not(HasSubstr("TARVO_PROCESS_TEST_B=runner")));
  ::unsetenv("TARVO_PROCESS_TEST_A");
  ::unsetenv("TARVO_PROCESS_TEST_B");
}

TEST(ProcessTest, WorkingDirectoryAndRelativeProgram) {
  std::string dir = MakeTempDir();
  std::string real = std::filesystem::canonical(dir);
  Options o = ShellOptions();
  o.dir = dir;
  EXPECT_EQ(MustRun({"pwd", "-P"}, o).out, real + "\n");

  // A relative program path names a file relative to the runner, not to the child's directory.
  std::filesystem::create_directories(dir + "/bin");
  {
    std::ofstream f(dir + "/bin/hello");
    f << "#!/bin/sh\necho hello from $(pwd -P)\n";
  }
  ::chmod((dir + "/bin/hello").c_str(), 0755);
  std::string old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  o.dir = "/";
  auto out = process::Run(Background(), {"bin/hello"}, o);
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->out, "hello from /\n");
  std::filesystem::remove_all(dir);
}

TEST(ProcessTest, StdinFromString) {
  Options o = ShellOptions();
  o.stdin_data = "hello\nworld";
  o.stdin_mode = StdinMode::kString;
  EXPECT_EQ(MustRun({"cat"}, o).out, "hello\nworld");

  // Larger than both pipe buffers: feeding input and draining output must interleave.
  o.stdin_data = std::string(3 << 20, 'z');
  EXPECT_EQ(MustRun({"cat"}, o).out.size(), 3u << 20);

  // A child that never reads its input still ends normally.
  EXPECT_TRUE(MustRun({"true"}, o).status.ok());

  o.stdin_mode = StdinMode::kNone;
  EXPECT_EQ(MustRun({"cat"}, o).out, "");
}

TEST(ProcessTest, StdinFromPipe) {
  std::string got;
  Options o = ShellOptions();
  o.argv = {"tr", "a-z", "A-Z"};
  o.stdin_mode = StdinMode::kPipe;
  o.on_stdout = [&](std::string_view c) { got.append(c); };
  auto proc = Spawn(o);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  std::thread writer([&] {
    EXPECT_FALSE(proc->WriteStdin(Background(), "abc\n"));
    EXPECT_FALSE(proc->WriteStdin(Background(), std::string(1 << 20, 'q')));
    proc->CloseStdin();
  });
  auto st = proc->Wait(Background());
  writer.join();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ok());
  EXPECT_EQ(got.substr(0, 4), "ABC\n");
  EXPECT_EQ(got.size(), 4u + (1 << 20));
}

TEST(ProcessTest, CancellationKillsTheWholeGroup) {
  Options o = ShellOptions();
  o.argv = {"sh", "-c", "sleep 100 & sleep 100 & echo started; wait"};
  o.new_process_group = true;
  std::string out;
  auto [ctx, cancel] = WithCancel(Background());
  size_t members_at_start = 0;
  pid_t pgid = 0;
  o.on_stdout = [&, cancel = cancel](std::string_view c) {
    out.append(c);
    if (out == "started\n") {
      members_at_start = LiveGroupMembers(pgid).size();
      cancel();
    }
  };
  auto proc = Spawn(o);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  pgid = proc->pgid();
  EXPECT_EQ(pgid, proc->pid());

  auto start = Clock::now();
  auto st = proc->Wait(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_LT(Clock::now() - start, 5s);  // not the 100 s of the sleeps
  EXPECT_EQ(st->code, -1);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(st->output_cut);
  EXPECT_EQ(members_at_start, 3u);  // the shell and both sleeps
  // SIGKILL is delivered asynchronously; give the grandchildren a moment to die.
  for (int i = 0; i < 100 && !LiveGroupMembers(pgid).empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(LiveGroupMembers(pgid), ::testing::IsEmpty());

  // Waiting again gives the same answer.
  auto again = proc->Wait(Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->signal, SIGKILL);
}

TEST(ProcessTest, RunReportsTheEndOfItsContext) {
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  Options o = ShellOptions();
  o.new_process_group = true;
  auto out = process::Run(ctx, {"sleep", "100"}, o);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ErrorKind::kDeadlineExceeded);
}

TEST(ProcessTest, KillGroupAndDestructor) {
  Options o = ShellOptions();
  o.argv = {"sleep", "100"};
  o.new_process_group = true;
  auto proc = Spawn(o);
  ASSERT_TRUE(proc.has_value());
  EXPECT_FALSE(proc->KillGroup(SIGTERM));
  auto st = proc->Wait(Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_FALSE(proc->KillGroup(SIGKILL));  // the group is gone: not an error

  // A process dropped without Wait is killed and reaped, never left running or as a zombie.
  o.new_process_group = false;
  pid_t pid;
  {
    auto doomed = Spawn(o);
    ASSERT_TRUE(doomed.has_value());
    pid = doomed->pid();
    EXPECT_EQ(doomed->pgid(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid) + "/stat"));
}

// With defer_reap the ended leader stays a zombie, which keeps its group's id from being
// reused, so what it left in its group can still be killed later; destruction reaps it.
TEST(ProcessTest, DeferredReapKeepsTheGroupReachable) {
  Options o = ShellOptions();
  o.argv = {"sh", "-c", "sleep 100 >/dev/null 2>&1 & exit 3"};
  o.new_process_group = true;
  o.defer_reap = true;
  pid_t leader, pgid;
  {
    auto proc = Spawn(o);
    ASSERT_TRUE(proc.has_value());
    leader = proc->pid();
    pgid = proc->pgid();
    auto st = proc->Wait(Background());
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 3);
    EXPECT_EQ(proc->Wait(Background())->code, 3);  // the same status again
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(leader) + "/stat"));
    EXPECT_EQ(LiveGroupMembers(pgid).size(), 1u);  // the sleep, still running
    EXPECT_FALSE(proc->KillGroup(SIGKILL));
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(leader) + "/stat"));
  for (int i = 0; i < 200 && !LiveGroupMembers(pgid).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(LiveGroupMembers(pgid).empty());
}

TEST(ProcessTest, OutputHeldByAnEscapedDescendantIsCutAfterTheWait) {
  // setsid takes the sleep out of the group; it still holds stdout.
  Options o = ShellOptions();
  o.output_wait = 300ms;
  o.cancel_output_wait = 1h;  // not this one: the child ended by itself
  auto out = Sh("setsid sleep 30 & echo $!", o);
  pid_t escaped = std::atoi(out.out.c_str());
  ASSERT_GT(escaped, 0);
  EXPECT_TRUE(out.status.ok());
  EXPECT_TRUE(out.status.output_cut);
  ::kill(escaped, SIGKILL);
}

// After the context's end the kill's own wait applies, not the one after a normal end:
// output a descendant outside the group writes after the kill is still read.
TEST(ProcessTest, OutputIsAwaitedLongerAfterAKill) {
  Options o = ShellOptions();
  // "started" comes from the descendant once it has left the group.
  o.argv = {"sh", "-c", "setsid sh -c 'echo started; sleep 0.3; echo late' & sleep 100"};
  o.new_process_group = true;
  o.output_wait = 0s;
  o.cancel_output_wait = 1min;
  std::string out;
  auto [ctx, cancel] = WithCancel(Background());
  o.on_stdout = [&, cancel = cancel](std::string_view c) {
    out.append(c);
    if (out == "started\n") cancel();
  };
  auto proc = Spawn(o);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  auto st = proc->Wait(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(st->output_cut);
  EXPECT_EQ(out, "started\nlate\n");
}

// Release reaps a child kept as a zombie without touching what it left in its group.
TEST(ProcessTest, ReleaseReapsWithoutKillingTheGroup) {
  Options o = ShellOptions();
  o.argv = {"sh", "-c", "sleep 100 >/dev/null 2>&1 & echo $!"};
  o.new_process_group = true;
  o.defer_reap = true;
  std::string out;
  o.on_stdout = [&](std::string_view c) { out.append(c); };
  auto proc = Spawn(o);
  ASSERT_TRUE(proc.has_value());
  pid_t leader = proc->pid();
  proc->Release();  // still running: nothing to reap yet
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(leader) + "/stat"));
  ASSERT_TRUE(proc->Wait(Background()).has_value());
  pid_t left = std::atoi(out.c_str());
  ASSERT_GT(left, 0);
  proc->Release();
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(leader) + "/stat"));
  { Process gone = std::move(*proc); }  // destroying it does not kill the group either
  EXPECT_EQ(::kill(left, 0), 0);
  ::kill(left, SIGKILL);
}

TEST(ProcessTest, PseudoTerminal) {
  Options o = ShellOptions();
  o.new_session_with_pty = true;
  Output tty = MustRun({"tty"}, o);
  EXPECT_THAT(tty.out, MatchesRegex("/dev/pts/[0-9]+\n"));
  EXPECT_TRUE(tty.status.ok());

  // All three streams are the terminal, it is the controlling one, and raw mode keeps "\n".
  Output sh =
      Sh("test -t 0 && test -t 1 && test -t 2 && : </dev/tty && echo yes; echo err >&2; "
         "printf partial",
         o);
  EXPECT_EQ(sh.out, "yes\nerr\npartial");
  EXPECT_EQ(sh.status.code, 0);

  Output exit3 = Sh("exit 3", o);
  EXPECT_EQ(exit3.status.code, 3);

  // The child leads its own session and group.
  o.argv = {"sh", "-c", "cat /proc/$$/stat"};
  std::string stat;
  o.on_stdout = [&](std::string_view c) { stat.append(c); };
  auto proc = Spawn(o);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  EXPECT_EQ(proc->pgid(), proc->pid());
  ASSERT_TRUE(proc->Wait(Background()).has_value());
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  char state;
  long ppid, pgrp, session;
  ASSERT_TRUE(rest >> state >> ppid >> pgrp >> session) << stat;
  EXPECT_EQ(session, proc->pid());
}

TEST(ProcessTest, PseudoTerminalInput) {
  Options o = ShellOptions();
  o.new_session_with_pty = true;
  o.stdin_data = "typed\n";
  o.stdin_mode = StdinMode::kString;
  EXPECT_EQ(Sh("read line; echo got $line", o).out, "got typed\n");
}

TEST(ProcessTest, StartFailuresAreErrors) {
  std::string dir = MakeTempDir();
  std::string plain = dir + "/plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string message;
    ErrorKind kind;
  } cases[] = {
      {{"tarvo-no-such-program"},
       "",
       "exec: \"tarvo-no-such-program\": executable file not found in $PATH",
       ErrorKind::kNotFound},
      {{"/nonexistent/prog"},
       "",
       "fork/exec /nonexistent/prog: no such file or directory",
       ErrorKind::kNotFound},
      {{plain}, "", "fork/exec " + plain + ": permission denied", ErrorKind::kGeneric},
      {{dir}, "", "fork/exec " + dir + ": permission denied", ErrorKind::kGeneric},
      {{"true"},
       dir + "/missing",
       "chdir " + dir + "/missing: no such file or directory",
       ErrorKind::kNotFound},
      {{"true"}, plain, "chdir " + plain + ": not a directory", ErrorKind::kGeneric},
      {{}, "", "exec: no command", ErrorKind::kGeneric},
      {{"echo", std::string("a\0b", 3)},
       "",
       "exec: argument contains a NUL byte",
       ErrorKind::kGeneric},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Options o = ShellOptions();
    o.argv = c.argv;
    o.dir = c.dir;
    auto proc = Spawn(o);
    ASSERT_FALSE(proc.has_value());
    EXPECT_EQ(proc.error().message(), c.message);
    EXPECT_EQ(proc.error().kind(), c.kind);
  }
  std::filesystem::remove_all(dir);
}

TEST(ProcessTest, NoDescriptorLeaksIntoChildren) {
  // Descriptors without close-on-exec, as a careless library would leave them.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 100), 100);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);

  for (bool pty : {false, true}) {
    SCOPED_TRACE(pty ? "pty" : "pipes");
    Options o = ShellOptions();
    o.new_session_with_pty = pty;
    o.on_stderr = [](std::string_view) {};
    o.stdin_mode = StdinMode::kString;
    // ls opens the directory it lists as descriptor 3.
    Output out = MustRun({"ls", "-1", "/proc/self/fd"}, o);
    std::set<std::string> fds;
    std::istringstream lines(out.out);
    for (std::string l; std::getline(lines, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      fds.insert(l);
    }
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << out.out;
  }
  ::close(fd);
  ::close(100);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(LineSplitterTest, SplitsChunksIntoLines) {
  std::vector<std::string> lines;
  LineSplitter s([&](std::string_view l) { lines.emplace_back(l); });
  auto sink = s.Sink();
  for (std::string_view chunk : {"a\nb", "c", "\n\n", "dos\r\n", "", "tail"}) sink(chunk);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc", "", "dos\r"}));
  s.Flush();
  EXPECT_EQ(lines.back(), "tail");
  s.Flush();  // nothing pending: no empty line
  EXPECT_EQ(lines.size(), 5u);
}

// A child that writes megabytes without a line feed is handed over in pieces as it writes,
// so the reader never holds more than one line's worth.
TEST(LineSplitterTest, ALongRunWithoutLineFeedComesInPieces) {
  constexpr size_t kTotal = 5 << 20;
  size_t pieces = 0, bytes = 0, longest = 0;
  bool only_a = true;
  LineSplitter s([&](std::string_view piece) {
    ++pieces;
    bytes += piece.size();
    longest = std::max(longest, piece.size());
    only_a = only_a && piece.find_first_not_of('a') == std::string_view::npos;
  });
  Options o = ShellOptions();
  o.argv = {"sh", "-c", "head -c " + std::to_string(kTotal) + " /dev/zero | tr '\\0' a"};
  o.on_stdout = s.Sink();
  auto proc = Spawn(o);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  auto st = proc->Wait(Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ok());
  // All but the last piece arrived while the child was still writing.
  EXPECT_GE(pieces, kTotal / kMaxLineBytes - 1);
  s.Flush();
  EXPECT_EQ(bytes, kTotal);
  EXPECT_EQ(longest, kMaxLineBytes);
  EXPECT_TRUE(only_a);

  // A long line of two-byte characters is cut between characters, never inside one; a line
  // of exactly the limit stays whole.
  std::vector<std::string> lines;
  LineSplitter t([&](std::string_view l) { lines.emplace_back(l); });
  std::string wide;
  for (size_t i = 0; i < kMaxLineBytes; ++i) wide += "\xC3\xA9";  // é
  t.Write("x" + wide + "\n" + std::string(kMaxLineBytes, 'b') + "\n");
  ASSERT_GE(lines.size(), 3u);
  size_t total = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    total += l.size();
    EXPECT_LE(l.size(), kMaxLineBytes);
    EXPECT_NE(static_cast<unsigned char>(l.back()), 0xC3) << "piece " << i << " ends mid-character";
  }
  EXPECT_EQ(total, 1 + wide.size());
  EXPECT_EQ(lines.back(), std::string(kMaxLineBytes, 'b'));
}

}  // namespace
}  // namespace base::process
