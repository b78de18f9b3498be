// Running commands on the runner's machine: program search through the command's own PATH,
// a process group per command (killed as a whole on cancellation), and the pseudo-terminal
// mode with its end-of-output handshake.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "jix/common/context_values.h"
#include "jix/container/host_environment.h"
#include "jix/container/pty_writer.h"
#include "jix/filecollector/path_util.h"
#include "jix/lookpath/lookpath.h"
#include "pkg/process/killer.h"

namespace jix::container {
namespace {

constexpr size_t kPtyReadChunk = 32 * 1024;

using base::UniqueFd;

base::Error SysError(std::string_view what, int err) {
  return base::Error::New(base::Sprintf("%s: %s", what, filecollector::ErrnoText(err)));
}

// A pseudo-terminal pair: the master side stays with the runner, the terminal side is what
// the command gets. The runner keeps the terminal side open as well, so that it can mark the
// end of the output after the command has ended.
struct PtyPair {
  UniqueFd master;
  UniqueFd terminal;
  std::string terminal_path;
};

base::Result<PtyPair> OpenPtyPair() {
  PtyPair p;
  p.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master) return base::Fail(SysError("open pseudo-terminal", errno));
  if (::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0) {
    return base::Fail(SysError("unlock pseudo-terminal", errno));
  }
  char name[128];
  if (int err = ::ptsname_r(p.master.get(), name, sizeof name); err != 0) {
    return base::Fail(SysError("ptsname", err));
  }
  p.terminal_path = name;
  p.terminal = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.terminal) return base::Fail(SysError(base::Sprintf("open %s", name), errno));
  if (::isatty(p.terminal.get())) {
    // Raw: no echo of the runner's keep-alive bytes, no "\n" to "\r\n" in the output.
    struct termios tio;
    if (::tcgetattr(p.terminal.get(), &tio) != 0) return base::Fail(SysError("tcgetattr", errno));
    ::cfmakeraw(&tio);
    if (::tcsetattr(p.terminal.get(), TCSANOW, &tio) != 0) {
      return base::Fail(SysError("tcsetattr", errno));
    }
  }
  // The copy waits in poll and the keep-alive must never block on a full input queue.
  int flags = ::fcntl(p.master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p.master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Fail(SysError("fcntl", errno));
  }
  return p;
}

// The runner's side of a command on a pseudo-terminal: one thread copies the master side
// into a ptyWriter, another writes 0x04 to the master side every second. Finish marks the
// end of the output and waits for the copy to reach it.
class PtySession {
 public:
  PtySession(PtyPair pair, WriterPtr out) : pair_(std::move(pair)), writer_(std::move(out)) {}
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  ~PtySession() { Stop(); }

  const std::string& terminal_path() const { return pair_.terminal_path; }

  // Starts the copy and the keep-alive; before the command starts, so nothing it writes is
  // missed.
  base::Error Start() {
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return SysError("eventfd", errno);
    copier_ = std::thread([this] { Copy(); });
    keep_alive_ = std::thread([this] { KeepAlive(); });
    return {};
  }

  // Called once the command has ended: writes 0x04 to the terminal side and waits (at most
  // `limit`) until the copy has passed on everything before it.
  void Finish(const base::log::Entry& log, base::Duration limit) {
    writer_.AutoStop.store(true);
    char eot = kEndOfTransmission;
    if (::write(pair_.terminal.get(), &eot, 1) != 1) log.Debug("Failed to write EOT");
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return drained_; })) {
      log.Debugf("terminal output not drained within %s; the rest is dropped", limit);
    }
  }

  // Ends both threads and closes both sides.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (wake_) {
      uint64_t one = 1;
      ssize_t n = ::write(wake_.get(), &one, sizeof one);
      (void)n;
    }
    if (copier_.joinable()) copier_.join();
    if (keep_alive_.joinable()) keep_alive_.join();
    pair_.master.Reset();
    pair_.terminal.Reset();
  }

 private:
  void Copy() {
    std::vector<char> buf(kPtyReadChunk);
    while (true) {
      struct pollfd fds[2] = {{pair_.master.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      if (!fds[0].revents) continue;
      ssize_t n = ::read(pair_.master.get(), buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // EIO: no terminal side is open any more
      auto outcome = writer_.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (!outcome || outcome->end) break;
    }
    {
      std::lock_guard lock(mu_);
      drained_ = true;
    }
    cv_.notify_all();
  }

  void KeepAlive() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      char eot = kEndOfTransmission;
      lock.unlock();
      ssize_t n = ::write(pair_.master.get(), &eot, 1);
      lock.lock();
      if (n != 1) return;
      cv_.wait_for(lock, kHostPtyKeepAlive, [this] { return stopping_; });
    }
  }

  PtyPair pair_;
  ptyWriter writer_;
  UniqueFd wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool drained_ = false;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread copier_;
  std::thread keep_alive_;
};

std::string AbsoluteFromCwd(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return filecollector::JoinPath(cwd, path);
}

}  // namespace

common::Executor HostEnvironment::Exec(std::vector<std::string> command, EnvMap env,
                                       std::string user, std::string workdir) {
  return ExecWithCmdLine(std::move(command), "", std::move(env), std::move(user),
                         std::move(workdir));
}

common::Executor HostEnvironment::ExecWithCmdLine(std::vector<std::string> command, std::string,
                                                  EnvMap env, std::string, std::string workdir) {
  return [this, command = std::move(command), env = std::move(env),
          workdir = std::move(workdir)](const base::Context& ctx) -> base::Error {
    // Like a container's, the host's commands do not run in dry-run mode.
    if (common::Dryrun(ctx)) return {};
    base::Error err = exec(ctx, command, env, workdir);
    if (err && ctx.Done()) return base::Errorf("this step has been cancelled: %w", err);
    return err;
  };
}

base::Error HostEnvironment::exec(const base::Context& ctx, const std::vector<std::string>& command,
                                  const EnvMap& env, const std::string& workdir) {
  auto log = common::Logger(ctx);
  WriterPtr out = StdOut;  // a later ReplaceLogWriter does not redirect this command

  std::vector<std::string> env_list;
  env_list.reserve(env.size());
  for (const auto& [name, value] : env) env_list.push_back(name + "=" + value);

  std::string dir = workdir;
  if (dir.empty()) {
    dir = Path;
  } else if (dir.front() != '/') {
    dir = filecollector::JoinPath(Path, dir);
  }

  if (command.empty()) return base::Error::New("exec: no command");
  auto program = lookpath::LookPath(command[0], lookpath::localEnv(env));
  if (!program) {
    std::string msg = "Cannot find: " + command[0] + " in PATH";
    if (base::Error err = WriteAll(out.get(), msg + "\n")) {
      return base::Errorf("%s: %w", msg, err);
    }
    return base::Error::Wrap(msg, program.error(), program.error().kind());
  }

  base::process::Options options;
  options.argv = command;
  // The search accepted this file relative to the runner's directory; the child must run the
  // same one whatever its own working directory.
  options.program = AbsoluteFromCwd(*program);
  options.env = std::move(env_list);
  options.dir = dir;
  options.output_wait = kHostOutputWait;
  options.defer_reap = true;  // see groups_

  std::optional<PtySession> pty;
  if (AllocatePTY) {
    auto pair = OpenPtyPair();
    base::Error err = pair ? base::Error() : pair.error();
    if (pair) {
      pty.emplace(std::move(*pair), out);
      err = pty->Start();
      if (err) pty.reset();
    }
    if (err) log.Debugf("Failed to setup Pty %v\n", err);
  }
  base::Error write_err;
  if (pty) {
    options.session_terminal = pty->terminal_path();
  } else {
    options.new_process_group = true;
    options.merge_stderr = true;
    options.on_stdout = [&write_err, &out](std::string_view chunk) {
      // After a failed write the rest of the output is dropped; the failure is reported.
      if (!write_err) write_err = WriteAll(out.get(), chunk);
    };
  }

  auto proc = base::process::Spawn(std::move(options));
  if (!proc) return proc.error();

  tarvo::process::TreeKill tree;
  if (base::Error err = tree.Capture(*proc)) {
    log.Warnf("process tree kill setup failed, falling back to single-process kill: %v", err);
  }
  std::shared_ptr<const tarvo::process::Killer> killer = tree.killer();
  base::process::Process* child = &*proc;
  base::Subscription cancel = ctx.OnDone([killer, child] {
    if (killer) {
      (void)killer->Kill();
    } else {
      (void)child->Signal(SIGKILL);
    }
  });
  // The cancel action above ends the child; Wait then cuts output still held open by
  // descendants after kHostOutputWait.
  auto status = child->Wait(base::Background());
  cancel.Reset();

  if (pty) {
    // Also after a failure: the last lines of a failing command are the ones that explain it.
    pty->Finish(log, kHostOutputWait);
    pty->Stop();
  }
  keepGroup(std::move(*proc));
  if (!status) return status.error();
  if (status->output_cut) {
    log.Debugf("output of %s still open %s after it ended; closed", command[0], kHostOutputWait);
  }
  if (!status->ok()) return ExitCodeError(status->signal != 0 ? -1 : status->code);
  return write_err;
}

}  // namespace jix::container
