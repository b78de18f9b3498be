// Reaching a Docker Engine on another machine over SSH, as the Docker client does: each
// connection runs `ssh [-l user] [-p port] -- host docker system dial-stdio` and carries the
// API over that program's standard input and output. libcurl cannot talk through a child
// process, so the tunnel listens on a private unix socket and joins every connection made to
// it with a fresh ssh process. A connection's socket, process and threads are freed soon
// after it ends, so a long-lived tunnel does not pile them up.
//
// Thread safety: Start and Stop are called by the owner; the tunnel's threads own the rest.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace jix::container::docker {

// The parts of an ssh:// host.
struct SshSpec {
  std::string user;
  std::string host;
  std::string port;
  std::string path;  // the engine's socket on the remote machine; empty: its default
};

// Parses "ssh://[user@]host[:port][/path]". A password in the URL is refused.
base::Result<SshSpec> ParseSshURL(std::string_view url);

// The command that connects to the engine of `spec`.
std::vector<std::string> SshDialCommand(const SshSpec& spec, const std::string& ssh_program);

class SshTunnel {
 public:
  // Listens on a new unix socket in a private temporary directory and forwards every
  // connection through a new process running `argv`.
  static base::Result<std::unique_ptr<SshTunnel>> Start(std::vector<std::string> argv);
  ~SshTunnel();
  SshTunnel(const SshTunnel&) = delete;
  SshTunnel& operator=(const SshTunnel&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  // Stops accepting, ends every forwarding process and waits for the tunnel's threads.
  // Safe to call more than once.
  void Stop();

 private:
  struct Link;
  SshTunnel() = default;
  void AcceptLoop();
  void Forward(int fd);
  // Frees the links whose connection has ended (their socket and threads).
  void ReapFinished();

  std::vector<std::string> argv_;
  std::string dir_;
  std::string socket_path_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::list<std::unique_ptr<Link>> links_;
  std::jthread acceptor_;
};

}  // namespace jix::container::docker
