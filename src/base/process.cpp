#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

extern char** environ;

#include "base/unique_fd.h"

namespace base::process {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Without a pidfd the end of the child is noticed by polling waitpid this often.
constexpr auto kReapPollInterval = std::chrono::milliseconds(20);
// However short the wait after a kill, the killed child itself is given this long to end.
constexpr auto kKilledEndGrace = std::chrono::seconds(1);
// WriteStdin looks at its context at least this often while the child does not read.
constexpr auto kStdinPollInterval = std::chrono::milliseconds(50);

// strerror's text as Go prints errno values: "no such file or directory".
std::string ErrnoText(int err) {
  std::string s = ::strerror(err);
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error ErrnoError(std::string_view what, int err) {
  return Error::New(Sprintf("%s: %s", what, ErrnoText(err)),
                    err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

using Fd = UniqueFd;

Error SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return ErrnoError("fcntl", errno);
  }
  return {};
}

// A pipe whose both ends are close-on-exec; the child gets its end through dup2 only.
Result<std::pair<Fd, Fd>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

// Writes without letting a closed reader raise SIGPIPE in the runner: the signal is blocked
// on this thread for the write and a SIGPIPE it caused is taken back before unblocking.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

bool ContainsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Finds `name` in the runner's PATH like Go's exec.LookPath (an empty element is ".").
Result<std::string> LookPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string_view list = path ? path : "";
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
    if (list.empty() && IsExecutableFile("./" + name)) return "./" + name;
  }
  return Fail(Error::New(Sprintf("exec: %q: executable file not found in $PATH", name),
                         ErrorKind::kNotFound));
}

Result<std::string> ResolveProgram(const std::string& program) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return Fail(found.error());
    path = std::move(*found);
  }
  if (path[0] == '/') return path;
  // The child changes directory before exec, so a relative path must not be read from there.
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(ErrnoError("getcwd", errno));
  return std::string(cwd) + "/" + path;
}

std::string_view EnvName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The runner's environment (when inherited) and the given entries, a later entry of a name
// replacing an earlier one in place.
std::vector<std::string> BuildEnv(const Options& o) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> index;
  auto add = [&](std::string entry) {
    std::string name(EnvName(entry));
    auto it = index.find(name);
    if (it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      index.emplace(std::move(name), out.size());
      out.push_back(std::move(entry));
    }
  };
  if (o.inherit_env) {
    for (char** e = environ; e && *e; ++e) add(*e);
  }
  for (const auto& e : o.env) add(e);
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus DecodeStatus(int raw) {
  ExitStatus st;
  if (WIFEXITED(raw)) {
    st.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    st.code = -1;
    st.signal = WTERMSIG(raw);
    st.core_dumped = WCOREDUMP(raw);
  } else {
    st.code = -1;
  }
  return st;
}

// The wait status that waitpid would have given for what waitid reported.
int SiginfoToWaitStatus(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:  // CLD_KILLED
      return info.si_status & 0x7f;
  }
}

// RAII for the posix_spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A pseudo-terminal pair; the terminal side is also opened here so that it can be put in raw
// mode and so that the pair lives until the child has opened its own copy.
struct Pty {
  Fd master;
  Fd terminal;
  std::string terminal_path;
};

Result<Pty> OpenPty(bool cooked) {
  Pty p;
  p.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master) return Fail(ErrnoError("open pseudo-terminal", errno));
  if (::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0) {
    return Fail(ErrnoError("unlock pseudo-terminal", errno));
  }
  char name[128];
  if (int err = ::ptsname_r(p.master.get(), name, sizeof name); err != 0) {
    return Fail(ErrnoError("ptsname", err));
  }
  p.terminal_path = name;
  p.terminal = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.terminal) return Fail(ErrnoError(Sprintf("open %s", p.terminal_path), errno));
  if (!cooked) {
    struct termios tio;
    if (::tcgetattr(p.terminal.get(), &tio) != 0) return Fail(ErrnoError("tcgetattr", errno));
    ::cfmakeraw(&tio);
    if (::tcsetattr(p.terminal.get(), TCSANOW, &tio) != 0) {
      return Fail(ErrnoError("tcsetattr", errno));
    }
  }
  return p;
}

const char* SignalName(int sig, char* buf, size_t len) {
  const char* s = ::sigdescr_np(sig);
  if (s == nullptr) {
    std::snprintf(buf, len, "signal %d", sig);
    return buf;
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ExitStatus

std::string ExitStatus::String() const {
  if (signal == 0) return Sprintf("exit status %d", code);
  char buf[32];
  std::string name = SignalName(signal, buf, sizeof buf);
  if (name.size() >= 2 && std::isupper(static_cast<unsigned char>(name[0])) &&
      std::islower(static_cast<unsigned char>(name[1]))) {
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  }
  std::string s = "signal: " + name;
  if (core_dumped) s += " (core dumped)";
  return s;
}

Error ExitStatus::Err() const {
  if (ok()) return {};
  return Error::ExitCode(String(), code);
}

// ---------------------------------------------------------------------------------------------
// Process

struct Process::State {
  pid_t pid = -1;
  bool own_group = false;
  Fd pidfd;  // readable once the child has ended; absent on kernels without pidfd_open
  Fd out;    // stdout pipe or pty master
  Fd err;    // stderr pipe
  Fd in;     // stdin pipe or a duplicate of the pty master
  StdinMode stdin_mode = StdinMode::kNone;
  std::string stdin_data;
  size_t stdin_written = 0;
  OutputCallback on_stdout;
  OutputCallback on_stderr;
  Duration output_wait = kDefaultOutputWait;
  std::optional<Duration> cancel_output_wait;

  std::mutex mu;  // guards `reaped` and `ended`, so that no signal reaches a recycled pid
  bool reaped = false;
  bool defer_reap = false;
  bool ended = false;      // with defer_reap: the end was seen, the zombie is still there
  bool abandoned = false;  // Wait gave up: the child did not end after it was killed
  std::optional<ExitStatus> final_status;

  // Reaps the child if it has ended (or waits for it with `block`). Returns the status once
  // reaped, nullopt while it runs. With defer_reap the first call that sees the end only
  // reports it and leaves the zombie; a later call reaps it.
  Result<std::optional<ExitStatus>> Reap(bool block) {
    std::lock_guard lock(mu);
    if (reaped) return std::optional<ExitStatus>();
    if (defer_reap && !ended) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info,
                      WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) {
        if (errno == EINTR) continue;
        reaped = true;  // ECHILD: someone else reaped it; never signal that pid again
        return Fail(ErrnoError(Sprintf("wait for process %d", static_cast<int>(pid)), errno));
      }
      if (info.si_pid == 0) return std::optional<ExitStatus>();
      ended = true;
      return std::optional<ExitStatus>(DecodeStatus(SiginfoToWaitStatus(info)));
    }
    int raw = 0;
    while (true) {
      pid_t r = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
      if (r == pid) break;
      if (r == 0) return std::optional<ExitStatus>();
      if (errno == EINTR) continue;
      reaped = true;  // ECHILD: someone else reaped it; never signal that pid again
      return Fail(ErrnoError(Sprintf("wait for process %d", static_cast<int>(pid)), errno));
    }
    reaped = true;
    return std::optional<ExitStatus>(DecodeStatus(raw));
  }

  Error Kill(int sig, bool group) {
    std::lock_guard lock(mu);
    int r;
    if (group && own_group) {
      // Also after the leader was reaped: descendants may still hold the group, and a group id
      // is not handed out again while the group has members.
      r = ::kill(-pid, sig);
    } else {
      if (reaped) return {};
      r = ::kill(pid, sig);
    }
    if (r != 0 && errno != ESRCH) {
      return ErrnoError(Sprintf("kill %d", group && own_group ? -pid : pid), errno);
    }
    return {};
  }

  // Hands one read's worth of `fd` to `cb`; closes `fd` at its end.
  void Drain(Fd& fd, const OutputCallback& cb, std::vector<char>& buf) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      if (cb) cb(std::string_view(buf.data(), static_cast<size_t>(n)));
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // 0 is the end of a pipe; EIO is how a pty master reports that no terminal side is open.
    fd.Reset();
  }

  void FeedStdin() {
    size_t left = stdin_data.size() - stdin_written;
    if (left == 0) {
      in.Reset();
      return;
    }
    ssize_t n = WriteNoSigpipe(in.get(), stdin_data.data() + stdin_written, left);
    if (n > 0) {
      stdin_written += static_cast<size_t>(n);
      if (stdin_written == stdin_data.size()) in.Reset();
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    in.Reset();  // the child closed its input; the rest is not wanted
  }
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Process dead(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  bool reaped;
  {
    std::lock_guard lock(state_->mu);
    reaped = state_->reaped;
  }
  if (!reaped) {
    // A child the kill cannot reach, or one that Wait already gave up on, is left alone rather
    // than waited for without end.
    if (state_->Kill(SIGKILL, true) || state_->abandoned) {
      (void)state_->Reap(false);
    } else {
      (void)state_->Reap(true);
    }
  }
}

void Process::Release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped || !state_->ended) return;
  }
  (void)state_->Reap(true);
}

pid_t Process::pid() const { return state_ ? state_->pid : -1; }
pid_t Process::pgid() const { return state_ && state_->own_group ? state_->pid : 0; }

Error Process::KillGroup(int sig) {
  if (!state_) return Error::New("kill: no process");
  return state_->Kill(sig, true);
}

Error Process::Signal(int sig) {
  if (!state_) return Error::New("kill: no process");
  return state_->Kill(sig, false);
}

Error Process::WriteStdin(const Context& ctx, std::string_view data) {
  if (!state_ || !state_->in || state_->stdin_mode == StdinMode::kString) {
    return Error::New("write to process input: input is not a pipe or is closed");
  }
  int fd = state_->in.get();
  while (!data.empty()) {
    if (auto err = ctx.Err()) return err;
    ssize_t n = WriteNoSigpipe(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(kStdinPollInterval.count()));
      continue;
    }
    return ErrnoError("write to process input", errno);
  }
  return {};
}

void Process::CloseStdin() {
  if (state_) state_->in.Reset();
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  if (!state_) return Fail(Error::New("wait: no process"));
  State& s = *state_;
  if (s.final_status) return *s.final_status;

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(ErrnoError("eventfd", errno));
  const int wake_fd = wake.get();
  // Declared after `wake` so that it is unregistered before the descriptor closes.
  Subscription sub = ctx.OnDone([wake_fd] {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  });

  std::vector<char> buf(kReadChunk);
  std::optional<ExitStatus> status;
  std::optional<TimePoint> output_deadline;
  std::optional<TimePoint> give_up;  // once killed: when a child still running is given up on
  bool killed = false;
  bool cut = false;
  const Duration cancel_wait = s.cancel_output_wait.value_or(s.output_wait);
  auto start_output_deadline = [&](Duration wait) {
    auto d = Clock::now() + wait;
    if (!output_deadline || d < *output_deadline) output_deadline = d;
  };

  while (true) {
    TimePoint now = Clock::now();
    if (output_deadline && now >= *output_deadline && (s.out || s.err)) {
      // Something outside our reach (a descendant that left the group) holds the output open.
      cut = true;
      s.out.Reset();
      s.err.Reset();
    }
    if (status && !s.out && !s.err) break;
    if (give_up && now >= *give_up && !status) {
      s.abandoned = true;
      return Fail(Error::New(Sprintf("process %d did not end within %v of being killed",
                                     static_cast<int>(s.pid),
                                     std::max<Duration>(cancel_wait, kKilledEndGrace))));
    }

    struct pollfd fds[5];
    int n = 0;
    int i_wake = -1, i_pid = -1, i_out = -1, i_err = -1, i_in = -1;
    if (!killed) {
      i_wake = n;
      fds[n++] = {wake_fd, POLLIN, 0};
    }
    if (!status && s.pidfd) {
      i_pid = n;
      fds[n++] = {s.pidfd.get(), POLLIN, 0};
    }
    if (s.out) {
      i_out = n;
      fds[n++] = {s.out.get(), POLLIN, 0};
    }
    if (s.err) {
      i_err = n;
      fds[n++] = {s.err.get(), POLLIN, 0};
    }
    if (s.stdin_mode == StdinMode::kString && s.in) {
      i_in = n;
      fds[n++] = {s.in.get(), POLLOUT, 0};
    }
    int timeout_ms = -1;
    if (!status && !s.pidfd) timeout_ms = static_cast<int>(kReapPollInterval.count());
    auto wake_at = [&](TimePoint at) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
      int ms = static_cast<int>(std::max<int64_t>(0, left.count()));
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    };
    if (output_deadline && (s.out || s.err)) wake_at(*output_deadline);
    if (give_up && !status) wake_at(*give_up);
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (r < 0 && errno != EINTR) return Fail(ErrnoError("poll", errno));
    if (r < 0) continue;

    if (!killed && ((i_wake >= 0 && fds[i_wake].revents) || ctx.Done())) {
      killed = true;
      s.Kill(SIGKILL, true);
      start_output_deadline(cancel_wait);
      give_up = Clock::now() + std::max<Duration>(cancel_wait, kKilledEndGrace);
    }
    if (!status && (!s.pidfd || fds[i_pid].revents)) {
      auto reaped = s.Reap(false);
      if (!reaped) return Fail(reaped.error());
      if (*reaped) {
        status = **reaped;
        // After a kill the wait that began with it stands.
        if (!killed) start_output_deadline(s.output_wait);
        if (s.stdin_mode == StdinMode::kString) s.in.Reset();
      }
    }
    if (i_out >= 0 && fds[i_out].revents && s.out) s.Drain(s.out, s.on_stdout, buf);
    if (i_err >= 0 && fds[i_err].revents && s.err) s.Drain(s.err, s.on_stderr, buf);
    if (i_in >= 0 && fds[i_in].revents && s.in) s.FeedStdin();
  }
  status->output_cut = cut;
  s.final_status = status;
  return *status;
}

// ---------------------------------------------------------------------------------------------
// Spawn

Result<Process> Spawn(Options o) {
  if (o.argv.empty()) return Fail(Error::New("exec: no command"));
  for (const auto& a : o.argv) {
    if (ContainsNul(a)) return Fail(Error::New("exec: argument contains a NUL byte"));
  }
  for (const auto& e : o.env) {
    if (ContainsNul(e)) return Fail(Error::New("exec: environment contains a NUL byte"));
  }
  std::string program = o.program.empty() ? o.argv[0] : o.program;
  if (program.empty() || ContainsNul(program)) {
    return Fail(Error::New(Sprintf("exec: invalid program name %q", program)));
  }
  auto path = ResolveProgram(program);
  if (!path) return Fail(path.error());
  if (!o.dir.empty()) {
    // Checked here for a clear message: a failed chdir in the child looks like a missing
    // program.
    struct stat st;
    if (ContainsNul(o.dir) || ::stat(o.dir.c_str(), &st) != 0) {
      return Fail(ErrnoError(Sprintf("chdir %s", o.dir), ContainsNul(o.dir) ? EINVAL : errno));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError(Sprintf("chdir %s", o.dir), ENOTDIR));
  }

  auto state = std::make_unique<Process::State>();
  state->stdin_mode = o.stdin_mode;
  state->stdin_data = std::move(o.stdin_data);
  state->on_stdout = std::move(o.on_stdout);
  state->on_stderr = std::move(o.on_stderr);
  state->output_wait = o.output_wait;
  state->cancel_output_wait = o.cancel_output_wait;
  state->defer_reap = o.defer_reap;

  SpawnSetup setup;
  posix_spawn_file_actions_t* fa = &setup.actions;
  // Descriptors the child gets; closed here once it runs.
  std::vector<Fd> child_ends;
  std::optional<Pty> pty;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;

  if (!o.session_terminal.empty()) {
    if (ContainsNul(o.session_terminal)) {
      return Fail(Error::New("exec: terminal path contains a NUL byte"));
    }
    // Opened after setsid and without O_NOCTTY, the terminal becomes the controlling one.
    posix_spawn_file_actions_addopen(fa, 0, o.session_terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(fa, 0, 1);
    posix_spawn_file_actions_adddup2(fa, 0, 2);
    flags |= POSIX_SPAWN_SETSID;
    state->own_group = true;
  } else if (o.new_session_with_pty) {
    auto p = OpenPty(o.pty_cooked);
    if (!p) return Fail(p.error());
    pty = std::move(*p);
    // Opened after setsid and without O_NOCTTY, the terminal becomes the controlling one.
    posix_spawn_file_actions_addopen(fa, 0, pty->terminal_path.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(fa, 0, 1);
    posix_spawn_file_actions_adddup2(fa, 0, 2);
    flags |= POSIX_SPAWN_SETSID;
    state->own_group = true;
    int dup_fd = ::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return Fail(ErrnoError("dup", errno));
    state->in = Fd(dup_fd);
    state->out = std::move(pty->master);
    if (!state->on_stdout) state->on_stdout = [](std::string_view) {};
  } else {
    if (o.stdin_mode == StdinMode::kNone) {
      posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
    } else {
      auto p = MakePipe();
      if (!p) return Fail(p.error());
      posix_spawn_file_actions_adddup2(fa, p->first.get(), 0);
      state->in = std::move(p->second);
      child_ends.push_back(std::move(p->first));
    }
    int out_child = -1;
    if (state->on_stdout) {
      auto p = MakePipe();
      if (!p) return Fail(p.error());
      out_child = p->second.get();
      posix_spawn_file_actions_adddup2(fa, out_child, 1);
      state->out = std::move(p->first);
      child_ends.push_back(std::move(p->second));
    } else {
      posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
    }
    if (o.merge_stderr) {
      if (out_child >= 0) {
        posix_spawn_file_actions_adddup2(fa, out_child, 2);
      } else {
        posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
      }
    } else if (state->on_stderr) {
      auto p = MakePipe();
      if (!p) return Fail(p.error());
      posix_spawn_file_actions_adddup2(fa, p->second.get(), 2);
      state->err = std::move(p->first);
      child_ends.push_back(std::move(p->second));
    } else {
      posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
    }
    if (o.new_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&setup.attr, 0);
      state->own_group = true;
    }
  }
  // Whatever else is open in the runner (other children's pipes, sockets, files opened by
  // libraries without O_CLOEXEC) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(fa, o.dir.c_str());

  // The runner may block or ignore signals (SIGPIPE, SIGINT while shutting down); a child
  // starts with the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> env = BuildEnv(o);
  std::vector<char*> envp = CStrings(env);
  std::vector<char*> argv = CStrings(o.argv);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), fa, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return Fail(ErrnoError(Sprintf("fork/exec %s", *path), rc));
  state->pid = pid;

  child_ends.clear();
  pty.reset();  // the child holds its own copy of the terminal side now

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    state->pidfd = Fd(pidfd);
  }
  for (Fd* fd : {&state->out, &state->err, &state->in}) {
    if (*fd) {
      if (auto err = SetNonBlocking(fd->get())) {
        Process doomed{std::move(state)};  // kills and reaps
        return Fail(err);
      }
    }
  }
  return Process(std::move(state));
}

// ---------------------------------------------------------------------------------------------
// Run

Result<Output> Run(const Context& ctx, std::vector<std::string> argv, Options options) {
  Output result;
  options.argv = std::move(argv);
  options.on_stdout = [&result](std::string_view c) { result.out.append(c); };
  options.on_stderr = [&result](std::string_view c) { result.err.append(c); };
  auto proc = Spawn(std::move(options));
  if (!proc) return Fail(proc.error());
  auto status = proc->Wait(ctx);
  if (!status) return Fail(status.error());
  if (!status->ok() && ctx.Err()) return Fail(ctx.Err());
  result.status = *status;
  return result;
}

// ---------------------------------------------------------------------------------------------
// LineSplitter

void LineSplitter::Write(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view text = chunk.substr(0, nl);
    if (nl != std::string_view::npos && pending_.empty() && text.size() <= kMaxLineBytes) {
      on_line_(text);  // the common case: a whole line within one chunk, not copied
    } else {
      pending_.append(text);
      CutLongLine();
      if (nl == std::string_view::npos) return;
      std::string line = std::move(pending_);
      pending_.clear();
      on_line_(line);
    }
    chunk.remove_prefix(nl + 1);
  }
}

void LineSplitter::CutLongLine() {
  // The longest UTF-8 sequence is 4 bytes: a cut moves back at most 3 to keep one whole.
  constexpr size_t kMaxCharContinuation = 3;
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  size_t start = 0;
  while (pending_.size() - start > kMaxLineBytes) {
    size_t cut = kMaxLineBytes;
    while (cut > kMaxLineBytes - kMaxCharContinuation && continuation(pending_[start + cut])) --cut;
    if (continuation(pending_[start + cut])) cut = kMaxLineBytes;  // not text: cut anywhere
    // The callback may not keep the view; pieces are handed over before pending_ changes.
    on_line_(std::string_view(pending_).substr(start, cut));
    start += cut;
  }
  pending_.erase(0, start);
}

void LineSplitter::Flush() {
  if (pending_.empty()) return;
  std::string line = std::move(pending_);
  pending_.clear();
  on_line_(line);
}

}  // namespace base::process
