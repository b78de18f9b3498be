// Stopping the command of an exec instance. The engine has no way to signal an exec, and
// input written to an exec made without standard input is dropped, so a cancelled command
// would keep running beside the job's later steps. The engine starts every exec'd process in
// a session of its own (it leads its session and its process group), so the command and
// everything it started are found by that session id and signalled from inside the
// container by a second, short exec: SIGTERM first, SIGKILL after a short grace.
//
// Which session to stop:
// - exactly: when the runner sees the engine's processes (it runs on the Docker host in the
//   engine's process namespace), the exec's process id from its inspection is looked up in
//   /proc, checked to belong to this container and to lead its session, and translated to the
//   id the container knows it by;
// - otherwise: the stopping script takes every process that the engine started directly
//   (its parent lies outside the container) except the container's first process and itself.
//   Under the one-operation-at-a-time use of an environment that is the cancelled command;
//   an exec that someone else runs in the job container at the same moment (a health check)
//   is stopped as well.
// An image without a shell cannot run the stopping script. The runner then signals the
// session's group from the host, which works when it sees the process (as above) and may
// signal it; otherwise a warning says that the command may still be running.
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "jix/common/context_values.h"
#include "jix/container/docker_container.h"
#include "jix/container/docker_stdcopy.h"

namespace jix::container {
namespace {

// Arguments: the signal name, then the session ids to signal; without ids it picks the
// sessions itself (see above). It prints the ids it signalled and exits 3 when there were
// none. Only shell builtins are used, so that it runs in any image with a POSIX shell, and
// the session of the script itself is never signalled.
constexpr char kStopScript[] = R"(IFS=' '
sig=$1; shift
me=$$ sids=$*
if [ -z "$sids" ]; then
  for d in /proc/[0-9]*; do
    p=${d#/proc/}
    { read -r line <"$d/stat"; } 2>/dev/null || continue
    set -- ${line##*) }
    if [ "$2" = 0 ] && [ "$4" = "$p" ] && [ "$p" != 1 ] && [ "$p" != "$me" ]; then
      sids="$sids $p"
    fi
  done
fi
[ -n "$sids" ] || exit 3
for s in $sids; do kill -s "$sig" -- "-$s" 2>/dev/null; done
for d in /proc/[0-9]*; do
  p=${d#/proc/}
  { read -r line <"$d/stat"; } 2>/dev/null || continue
  set -- ${line##*) }
  for s in $sids; do
    if [ "$4" = "$s" ] && [ "$p" != "$me" ]; then kill -s "$sig" "$p" 2>/dev/null; fi
  done
done
echo $sids
)";
constexpr int kStopScriptFoundNothing = 3;

// How long a command has between SIGTERM and SIGKILL, and how often its exec is inspected
// meanwhile to see whether it has ended.
constexpr base::Duration kExecStopGrace = std::chrono::milliseconds(500);
constexpr base::Duration kExecStopPoll = std::chrono::milliseconds(50);
// Bounds the whole stop, engine calls included.
constexpr base::Duration kExecStopTimeout = std::chrono::seconds(5);
// Output of a stopping script worth reading (a list of ids).
constexpr size_t kStopOutputLimit = 4096;

std::vector<std::string> Fields(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class CaptureWriter : public common::Writer {
 public:
  base::Result<size_t> Write(std::string_view b) override {
    if (text.size() < kStopOutputLimit) text.append(b.substr(0, kStopOutputLimit - text.size()));
    return b.size();
  }
  std::string text;
};

}  // namespace

std::vector<std::string> StopSessionsCommand(const std::string& sig,
                                             const std::vector<std::string>& sids) {
  std::vector<std::string> cmd = {"sh", "-c", kStopScript, "jix-stop", sig};
  cmd.insert(cmd.end(), sids.begin(), sids.end());
  return cmd;
}

std::optional<int> ExecProcessInContainer(int host_pid, const std::string& container_id) {
  if (host_pid <= 0 || container_id.empty()) return std::nullopt;
  std::string dir = "/proc/" + std::to_string(host_pid);
  // Another pid namespace than the engine's shows other processes under the same numbers;
  // only one that lives in this container's control group is the exec's.
  if (ReadSmallFile(dir + "/cgroup").find(container_id) == std::string::npos) return std::nullopt;
  // The engine's exec'd process leads its session; anything else is not what we look for.
  std::string stat = ReadSmallFile(dir + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  auto fields = Fields(stat.substr(paren + 1));  // state ppid pgrp session ...
  if (fields.size() < 4 || fields[3] != std::to_string(host_pid)) return std::nullopt;
  // "NSpid:" lists the id in every namespace from ours down to the container's.
  std::istringstream status(ReadSmallFile(dir + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    auto ids = Fields(line.substr(6));
    if (ids.empty() || !AllDigits(ids.back()) || ids.front() != std::to_string(host_pid)) {
      return std::nullopt;
    }
    return std::stoi(ids.back());
  }
  return std::nullopt;
}

base::Result<containerReference::StopRound> containerReference::signalSessions(
    const base::Context& ctx, const char* sig, const std::vector<std::string>& sids) {
  docker::ExecConfig config;
  config.User = "0";  // the command may run as anyone, and may have changed its user
  config.WorkingDir = "/";
  config.Cmd = StopSessionsCommand(sig, sids);
  config.AttachStdout = true;
  config.AttachStderr = true;
  auto exec_id = cli_->ContainerExecCreate(ctx, id_, config);
  if (!exec_id) return base::Fail(exec_id.error());
  auto conn = cli_->ContainerExecAttach(ctx, *exec_id, /*tty=*/false);
  if (!conn) return base::Fail(conn.error());
  CaptureWriter out, err;
  if (base::Error e = docker::StdCopy(conn->get(), &out, &err)) return base::Fail(e);
  conn->reset();
  auto inspected = cli_->ContainerExecInspect(ctx, *exec_id);
  if (!inspected) return base::Fail(inspected.error());
  StopRound round;
  round.exit_code = inspected->ExitCode;
  for (auto& f : Fields(out.text)) {
    if (AllDigits(f)) round.sids.push_back(std::move(f));
  }
  round.output = out.text + err.text;
  return round;
}

void containerReference::stopExec(const base::Context& job_ctx, const std::string& exec_id) {
  auto log = common::Logger(job_ctx);
  // The job's context has usually ended already; stopping gets a bounded one of its own.
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(job_ctx), kExecStopTimeout);
  auto running = [&]() -> std::optional<docker::ExecInspect> {
    auto inspected = cli_->ContainerExecInspect(ctx, exec_id);
    if (!inspected) {
      log.Debugf("inspect exec %s while stopping it: %v", exec_id, inspected.error());
      return std::nullopt;
    }
    if (!inspected->Running) return std::nullopt;
    return *inspected;
  };
  auto target = running();
  // The engine marks an exec running before it records the process id of the command it
  // just started; an early cancel waits for the id rather than losing the exact session.
  while (target && target->Pid <= 0 && !ctx.Done()) {
    std::this_thread::sleep_for(kExecStopPoll);
    target = running();
  }
  if (!target) {
    cancel();
    return;
  }
  std::optional<int> in_container = ExecProcessInContainer(target->Pid, id_);
  std::vector<std::string> sids;
  if (in_container) sids.push_back(std::to_string(*in_container));
  log.Debugf("Stopping the command of exec %s (session %s in the container)", exec_id,
             sids.empty() ? "to be found" : sids.front());

  bool by_host = false;
  auto signal = [&](const char* name, int number) -> base::Error {
    if (!by_host) {
      auto round = signalSessions(ctx, name, sids);
      if (!round) return round.error();
      if (round->exit_code == 0 || round->exit_code == kStopScriptFoundNothing) {
        if (sids.empty()) sids = round->sids;
        return {};
      }
      log.Debugf("stopping script exited with %d: %s", round->exit_code, round->output);
      if (!in_container) {
        return base::Errorf("no shell to stop it with (exit code %d)", round->exit_code);
      }
      by_host = true;  // no shell in the image; the runner sees the process itself
    }
    if (::kill(-target->Pid, number) != 0 && errno != ESRCH) {
      return base::Errorf("signal process group %d: %s", target->Pid, std::strerror(errno));
    }
    return {};
  };

  // True once the exec has ended, polling for at most a grace.
  auto ended = [&] {
    auto deadline = std::chrono::steady_clock::now() + kExecStopGrace;
    while (running()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kExecStopPoll);
    }
    return true;
  };

  base::Error err = signal("TERM", SIGTERM);
  if (!err) {
    ended();
    // Also when the command itself has ended: what it left in its session goes with it.
    if (!sids.empty() || by_host) {
      err = signal("KILL", SIGKILL);
    } else {
      err = base::Error::New("no process of it was found in the container");
    }
  }
  if (!err && !ended()) err = base::Error::New("it is still running after SIGKILL");
  if (err) {
    log.Warnf("Could not stop the command of exec %s, it may still be running: %v", exec_id, err);
  }
  cancel();
}

}  // namespace jix::container
