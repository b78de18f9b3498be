#include "jix/container/docker_ssh.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"

namespace jix::container::docker {
namespace {

constexpr int kPollStepMs = 100;

base::Error SysError(std::string_view what, int err) {
  return base::Errorf("%s: %s", what, std::string(std::strerror(err)));
}

// Writes all of `data` to a socket; false when the peer is gone.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// One forwarded connection: the accepted socket and the process behind it. It is finished
// once both of its threads are: the process has ended and its output reached the client, and
// the client's input has ended or no longer has a process to go to.
struct SshTunnel::Link {
  int fd = -1;
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<base::process::Process> proc;
  std::atomic<int> running{0};  // threads that have not finished yet
  std::jthread output;          // process output → socket, and the wait for the process
  std::jthread input;           // socket → process input
  bool finished() const { return running.load() == 0; }
  ~Link() {
    cancel();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (input.joinable()) input.join();
    if (output.joinable()) output.join();
    if (fd >= 0) ::close(fd);
  }
};

base::Result<SshSpec> ParseSshURL(std::string_view url) {
  constexpr std::string_view kScheme = "ssh://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return base::Fail(base::Errorf("invalid ssh host %q: must start with ssh://", url));
  }
  std::string_view rest = url.substr(kScheme.size());
  SshSpec spec;
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    spec.path = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
  }
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    spec.user = std::string(rest.substr(0, at));
    rest = rest.substr(at + 1);
    if (spec.user.find(':') != std::string::npos) {
      return base::Fail(base::Error::New("plain-text password is not supported"));
    }
  }
  if (!rest.empty() && rest.front() == '[') {  // [ipv6]:port
    size_t close = rest.find(']');
    if (close == std::string_view::npos)
      return base::Fail(base::Errorf("invalid ssh host %q", url));
    spec.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') spec.port = std::string(rest.substr(1));
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    spec.host = std::string(rest.substr(0, colon));
    spec.port = std::string(rest.substr(colon + 1));
  } else {
    spec.host = std::string(rest);
  }
  if (spec.host.empty()) return base::Fail(base::Error::New("no host specified"));
  for (char c : spec.port) {
    if (c < '0' || c > '9') return base::Fail(base::Errorf("invalid ssh port %q", spec.port));
  }
  if (spec.path == "/") spec.path.clear();
  return spec;
}

std::vector<std::string> SshDialCommand(const SshSpec& spec, const std::string& ssh_program) {
  std::vector<std::string> argv{ssh_program, "-o", "ConnectTimeout=30", "-T"};
  if (!spec.user.empty()) argv.insert(argv.end(), {"-l", spec.user});
  if (!spec.port.empty()) argv.insert(argv.end(), {"-p", spec.port});
  // "--" keeps a host that starts with "-" from being read as an option of ssh.
  argv.insert(argv.end(), {"--", spec.host, "docker"});
  if (!spec.path.empty()) argv.push_back("--host=unix://" + spec.path);
  argv.insert(argv.end(), {"system", "dial-stdio"});
  return argv;
}

base::Result<std::unique_ptr<SshTunnel>> SshTunnel::Start(std::vector<std::string> argv) {
  std::unique_ptr<SshTunnel> t(new SshTunnel());
  t->argv_ = std::move(argv);
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvo-docker-ssh-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return base::Fail(SysError("mkdtemp", errno));
  t->dir_ = templ;
  t->socket_path_ = templ + "/docker.sock";
  sockaddr_un addr{};
  if (t->socket_path_.size() >= sizeof addr.sun_path) {
    return base::Fail(base::Errorf("socket path %q is too long", t->socket_path_));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, t->socket_path_.c_str(), t->socket_path_.size() + 1);
  t->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (t->listen_fd_ < 0) return base::Fail(SysError("socket", errno));
  if (::bind(t->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(SysError("bind " + t->socket_path_, errno));
  }
  // Each link starts an ssh process, so the acceptor can fall behind a burst of clients.
  if (::listen(t->listen_fd_, SOMAXCONN) != 0) return base::Fail(SysError("listen", errno));
  t->acceptor_ = std::jthread([p = t.get()] { p->AcceptLoop(); });
  return t;
}

SshTunnel::~SshTunnel() { Stop(); }

void SshTunnel::Stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    links_.clear();  // each link ends its process and joins its threads
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

void SshTunnel::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, kPollStepMs);
    ReapFinished();
    if (r <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Forward(fd);
  }
}

void SshTunnel::ReapFinished() {
  std::list<std::unique_ptr<Link>> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = links_.begin(); it != links_.end();) {
      auto next = std::next(it);
      if ((*it)->finished()) done.splice(done.end(), links_, it);
      it = next;
    }
  }
  // Outside the lock: joins the (already finished) threads and closes the sockets.
  done.clear();
}

void SshTunnel::Forward(int fd) {
  auto link = std::make_unique<Link>();
  link->fd = fd;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  link->ctx = ctx;
  link->cancel = cancel;

  base::process::Options o;
  o.argv = argv_;
  o.inherit_env = true;  // ssh needs HOME, SSH_AUTH_SOCK and the like
  o.stdin_mode = base::process::StdinMode::kPipe;
  o.new_process_group = true;
  o.on_stdout = [fd](std::string_view chunk) { SendAll(fd, chunk); };
  auto stderr_text = std::make_shared<std::string>();
  o.on_stderr = [stderr_text](std::string_view chunk) {
    if (stderr_text->size() < 4096) stderr_text->append(chunk);
  };
  auto proc = base::process::Spawn(std::move(o));
  if (!proc) {
    base::log::StdEntry().Errorf("docker ssh connection: %v", proc.error());
    ::close(fd);
    link->fd = -1;
    return;
  }
  link->proc = std::make_unique<base::process::Process>(std::move(*proc));
  Link* l = link.get();
  l->running = 2;
  link->output = std::jthread([l, stderr_text] {
    auto st = l->proc->Wait(l->ctx);
    if (st && !st->ok() && !l->ctx.Done()) {
      base::log::StdEntry().Debugf("docker ssh connection ended: %s: %s", st->String(),
                                   *stderr_text);
    }
    ::shutdown(l->fd, SHUT_WR);
    // With the process gone, the client's further input has nowhere to go.
    l->cancel();
    l->running.fetch_sub(1);
  });
  link->input = std::jthread([l] {
    char buf[32 * 1024];
    while (!l->ctx.Done()) {
      pollfd p{l->fd, POLLIN, 0};
      int r = ::poll(&p, 1, kPollStepMs);
      if (r <= 0) continue;
      ssize_t n = ::recv(l->fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (l->proc->WriteStdin(l->ctx, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    l->proc->CloseStdin();
    l->running.fetch_sub(1);
  });
  std::lock_guard lock(mu_);
  links_.push_back(std::move(link));
}

}  // namespace jix::container::docker
