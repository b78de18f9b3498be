// Child processes: spawn with an exact argument vector (never through a shell), an exact
// environment, a working directory, standard input from nothing, a text or a pipe, and the
// output delivered to callbacks; optionally in a process group of its own or in a new session
// whose controlling terminal is a pseudo-terminal. Cancelling the context given to Wait kills
// the whole group with SIGKILL, so a job's grandchildren die with it.
//
// Thread safety: one thread calls Wait (output callbacks run on it); KillGroup, Signal, pid and
// pgid may be called from any thread at the same time. WriteStdin/CloseStdin belong to one
// writer thread, which may run while another thread is in Wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace base::process {

// How long output is still read after the process has ended or the context was cancelled;
// a descendant that keeps the output open longer is cut off so the caller is never held.
inline constexpr Duration kDefaultOutputWait = std::chrono::seconds(10);

// Receives output in chunks as the child writes them (not split into lines).
using OutputCallback = std::function<void(std::string_view chunk)>;

enum class StdinMode {
  kNone,    // /dev/null
  kString,  // Options::stdin_data, then end of input
  kPipe,    // the caller writes with Process::WriteStdin and ends with CloseStdin
};

// What to start and how.
struct Options {
  // argv[0] is the program unless `program` is set. A program without "/" is looked up in the
  // runner's own PATH; a relative path with "/" is taken relative to the runner's current
  // directory (not to `dir`).
  std::vector<std::string> argv;
  std::string program;

  // The child's environment as "NAME=value" entries, exactly; with `inherit_env` the runner's
  // own environment comes first and these entries replace same-named ones. A later entry of a
  // name replaces an earlier one.
  std::vector<std::string> env;
  bool inherit_env = false;

  // Working directory; empty keeps the runner's.
  std::string dir;

  StdinMode stdin_mode = StdinMode::kNone;
  std::string stdin_data;

  // Output receivers. A stream without a receiver goes to /dev/null. With `merge_stderr` the
  // child's stderr shares the stdout pipe, so on_stdout sees both streams in the order written.
  OutputCallback on_stdout;
  OutputCallback on_stderr;
  bool merge_stderr = false;

  // The child leads a new process group (its pgid is its pid).
  bool new_process_group = false;
  // The child leads a new session whose controlling terminal is a new pseudo-terminal; its
  // stdin, stdout and stderr are that terminal, and all output reaches on_stdout. The terminal
  // is put in raw mode (no echo, no "\n" to "\r\n" translation) unless `pty_cooked`.
  bool new_session_with_pty = false;
  bool pty_cooked = false;
  // The child leads a new session whose controlling terminal is the terminal device at this
  // path (the terminal side of a pseudo-terminal pair the caller opened); its stdin, stdout and
  // stderr are that terminal. The caller reads and writes the master side itself, so the
  // output receivers are not used and Wait only waits for the child. Overrides
  // new_session_with_pty.
  std::string session_terminal;

  // How long output is still read after the child ended by itself.
  Duration output_wait = kDefaultOutputWait;
  // How long, once the context given to Wait has ended, the child's end and its output are
  // still awaited; output_wait when unset. A child that has not ended by then (the kill did
  // not reach it) is given up on: Wait returns an error instead of waiting for good.
  std::optional<Duration> cancel_output_wait;

  // Wait reports the child's end without reaping it. While the zombie remains, its id (and so
  // the id of the group it led) cannot be handed out again, so KillGroup still reaches only
  // what the child left running in its group, however late. Destroying the Process kills the
  // group and reaps the child.
  bool defer_reap = false;
};

// How a process ended.
struct ExitStatus {
  int code = 0;    // the exit status, or -1 when a signal ended the process
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool core_dumped = false;
  // Output was still open output_wait after the end and was closed unread.
  bool output_cut = false;

  bool ok() const { return code == 0 && signal == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
  // Success when ok(); otherwise an kExitCode error with String() and `code`.
  Error Err() const;
};

// A started child. Move-only. Destroying a Process that was not reaped (not waited for, or
// waited for with Options::defer_reap) kills its group (or the process alone) with SIGKILL
// and reaps it; a child that cannot be signalled, or that Wait gave up on, is not waited for.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const;
  // The id of the group the child leads, or 0 when it stays in the runner's group.
  pid_t pgid() const;

  // Delivers output until the child has ended and its output is closed, and reaps it. When
  // `ctx` ends first, the group (or the lone process) gets SIGKILL and the status tells of the
  // kill; callers that care why check ctx.Err(). An error means the child could not be waited
  // for, or did not end within Options::cancel_output_wait of the kill. Calling Wait again
  // returns the same status.
  Result<ExitStatus> Wait(const Context& ctx);

  // Reaps a child whose end Wait reported under Options::defer_reap, without signalling what
  // it left in its group. From then on the group's id may be handed out again, so the caller
  // must have stopped everything that could still signal it. Does nothing when the child was
  // reaped already or has not ended.
  void Release();

  // Sends `sig` to the child's whole group, or to the child alone when it leads none. A group
  // or process that is already gone is not an error. After the child was reaped the group's
  // id may belong to someone else once the group has emptied; Options::defer_reap prevents
  // that.
  Error KillGroup(int sig);
  // Sends `sig` to the child alone (a no-op once it was reaped).
  Error Signal(int sig);

  // Writes all of `data` to the child's input (StdinMode::kPipe, or the terminal in pty mode).
  Error WriteStdin(const Context& ctx, std::string_view data);
  // Ends the child's input.
  void CloseStdin();

 private:
  friend Result<Process> Spawn(Options options);
  struct State;
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts a child. Fails (without starting anything) on an empty argv, a program that is not
// found, cannot be executed, or a working directory that does not exist.
Result<Process> Spawn(Options options);

// Everything a finished child wrote, and how it ended.
struct Output {
  std::string out;
  std::string err;  // empty with merge_stderr: both streams are in `out`
  ExitStatus status;
};

// Runs `argv` to the end capturing its output (options.argv and the output callbacks are
// replaced). A non-zero exit is not an error here (see Output::status); a failed start, a
// failed wait, or the end of `ctx` (the child is killed) are errors.
Result<Output> Run(const Context& ctx, std::vector<std::string> argv, Options options = {});

// The longest line LineSplitter hands over, as long as the longest row of a job's log. Output
// that goes on longer without a line feed (a progress bar, a binary dump) is handed over in
// pieces of at most this size, so a child never makes the reader hold more than this.
inline constexpr size_t kMaxLineBytes = size_t{64} << 10;

// Turns output chunks into lines. A line is handed over without its "\n" (a "\r" before it is
// kept); a partial last line waits for more input or for Flush. A line longer than
// kMaxLineBytes comes in pieces of at most that size, cut at a UTF-8 character boundary
// where there is one nearby.
class LineSplitter {
 public:
  using LineCallback = std::function<void(std::string_view line)>;
  explicit LineSplitter(LineCallback on_line) : on_line_(std::move(on_line)) {}

  void Write(std::string_view chunk);
  // Hands over a pending partial line, if any.
  void Flush();
  // An OutputCallback feeding this splitter; the splitter must outlive it.
  OutputCallback Sink() {
    return [this](std::string_view chunk) { Write(chunk); };
  }

 private:
  // Hands over full pieces while pending_ is longer than kMaxLineBytes.
  void CutLongLine();

  LineCallback on_line_;
  std::string pending_;
};

}  // namespace base::process
