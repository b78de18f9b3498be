// The metrics endpoint of the daemon: "/metrics" exposes the runner's registry in the text
// format and "/healthz" answers "ok" for liveness probes.
//
// Thread safety: a Server handle is owned by one thread; the serving happens on the HTTP
// server's own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "pkg/config/config.h"
#include "pkg/metrics/registry.h"

namespace base::http {
class Server;
}  // namespace base::http

namespace tarvo::metrics {

// Limits of the metrics server: a request's head must arrive within kReadHeaderTimeout of
// the connection's accept (of its first byte for a later request on a kept-alive connection),
// each read of a request may wait kReadTimeout, each write of a response kWriteTimeout.
inline constexpr std::chrono::seconds kReadHeaderTimeout{5};
inline constexpr std::chrono::seconds kReadTimeout{10};
inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kShutdownTimeout{5};

// A running metrics server. It stops by itself, gracefully and within kShutdownTimeout, when
// the context given to StartServer ends; destroying the handle stops it too.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The error that kept the server from listening (success when it listens).
  const base::Error& error() const { return error_; }
  // The bound port (0 when not listening); useful with port 0.
  int port() const;
  // "http://host:port" for clients on this machine ("" when not listening).
  std::string url() const;
  // Blocks until the server has been shut down after the end of its context.
  void Wait();

 private:
  friend std::unique_ptr<Server> StartServer(const base::Context&, std::string_view, Registry*);
  Server() = default;

  base::Error error_;
  std::unique_ptr<base::http::Server> http_;
  base::CancelFunc stop_;
  std::jthread watcher_;
};

// Serves `registry` (the runner's registry when null) on `addr` ("host:port"; an empty host
// listens on every interface) until `ctx` ends. A failure to listen is logged as
// "metrics server failed" and kept in the handle's error(); it never ends the daemon.
std::unique_ptr<Server> StartServer(const base::Context& ctx, std::string_view addr,
                                    Registry* registry = nullptr);

// What the daemon does about metrics once it knows its declared name: nothing at all when
// `cfg.Metrics.Enabled` is false (no registration, nothing listens; the metric objects are
// still updated). Otherwise Init, the info gauge (labels `version` and `name`) set to 1, the
// capacity gauge, the uptime function from now, the running-jobs functions over `running`,
// and the server on `cfg.Metrics.Addr` until `ctx` ends. Returns the server, or null when
// disabled.
std::unique_ptr<Server> SetupDaemonMetrics(const base::Context& ctx, const config::Config& cfg,
                                           const std::string& version, const std::string& name,
                                           std::function<int64_t()> running);

// Splits "host:port", "[v6]:port" or ":port" into host and port.
base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr);

}  // namespace tarvo::metrics
