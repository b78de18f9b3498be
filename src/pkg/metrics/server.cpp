/*
 * Serves a metrics registry over HTTP. Serve routes "/metrics" to the registry's gathered families
 * in the text format, "/healthz" to "ok" and any other path to a 404. StartServer parses the
 * address with SplitHostPort, builds a base::http::Server with fixed threads, time-outs and a body
 * limit, and starts it. It then runs a watcher thread that waits on a cancellable child of the
 * caller's context and shuts the server down within kShutdownTimeout. The handle's destructor
 * cancels that child and joins the watcher, while Wait only joins it. SetupDaemonMetrics registers
 * the runner's metrics before calling StartServer.
 */
#include "pkg/metrics/server.h"

#include <charconv>

#include "base/http_server.h"
#include "base/log.h"
#include "pkg/metrics/exposition.h"
#include "pkg/metrics/metrics.h"

namespace tarvo::metrics {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// Four serving threads, so up to four scrapes or probes can be handled at once.
constexpr size_t kServerThreads = 4;
// Scrapes and probes carry no body; anything larger is refused unread.
constexpr uint64_t kMaxBodyBytes = 64 << 10;

void Serve(Registry& registry, base::http::ServerRequest& req, base::http::ServerResponse& res) {
  // Paths are compared exactly, so "/metrics/" or "/healthz/" gets the 404.
  if (req.path == "/metrics") {
    // Gather runs on each scrape on one of the server's threads, so values are read at request
    // time.
    res.SetBody(WriteText(registry.Gather()), kTextContentType);
  } else if (req.path == "/healthz") {
    res.SetBody("ok", kPlainText);
  } else {
    res.status = 404;
    res.SetBody("404 page not found\n", kPlainText);
  }
}

}  // namespace

base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  // The last colon is used, so in "[::1]:9100" the host is "[::1]" and the port is "9100".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail(base::Errorf("address %s: missing port in address", addr));
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  // Brackets are stripped, so "[::1]" becomes "::1". An unbracketed host with a colon, such as
  // "::1:9100", is refused.
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return base::Fail(base::Errorf("address %s: missing ']'", addr));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Fail(base::Errorf("address %s: too many colons in address", addr));
  }
  int p = -1;
  // from_chars takes no sign or spaces. The end check refuses "80x", and "-1" parses but fails the
  // range check. Port 0 is accepted.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return base::Fail(base::Errorf("address %s: invalid port %q", addr, port));
  }
  // An empty host means every interface.
  return std::pair<std::string, int>{host.empty() ? "0.0.0.0" : std::string(host), p};
}

Server::~Server() {
  // Cancelling the watch context wakes the watcher, which shuts the server down. The join then
  // waits for that shutdown to finish.
  stop_();
  if (watcher_.joinable()) watcher_.join();
}

// http_ is null after a parse or start failure, so a failed handle reports port 0 and url "".
int Server::port() const { return http_ ? http_->port() : 0; }

std::string Server::url() const { return http_ ? http_->url() : ""; }

void Server::Wait() {
  // A handle that never started has no watcher, so Wait returns at once.
  if (watcher_.joinable()) watcher_.join();
}

std::unique_ptr<Server> StartServer(const base::Context& ctx, std::string_view addr,
                                    Registry* registry) {
  // The handler captures this registry by reference, so it must outlive the returned handle.
  Registry& reg = registry ? *registry : RunnerRegistry();
  std::unique_ptr<Server> s(new Server());
  base::log::Entry log = base::log::StdEntry();
  log.Infof("metrics server listening on %s", addr);
  auto host_port = SplitHostPort(addr);
  // On a bad address, the handle carries the error with no server and no watcher.
  if (!host_port) {
    s->error_ = host_port.error();
    log.WithError(s->error_).Error("metrics server failed");
    return s;
  }
  base::http::ServerOptions opts;
  opts.host = host_port->first;
  opts.port = host_port->second;
  opts.threads = kServerThreads;
  opts.header_timeout = kReadHeaderTimeout;
  opts.read_timeout = kReadTimeout;
  opts.write_timeout = kWriteTimeout;
  opts.idle_timeout = kIdleTimeout;
  opts.max_body_bytes = kMaxBodyBytes;
  opts.on_serve_error = [log](const base::Error& err) {
    log.WithError(err).Error("metrics server failed");
  };
  s->http_ = std::make_unique<base::http::Server>(
      [&reg](base::http::ServerRequest& req, base::http::ServerResponse& res) {
        Serve(reg, req, res);
      },
      std::move(opts));
  if (base::Error err = s->http_->Start()) {
    s->error_ = err;
    // The failed server is dropped so that port() and url() report not listening.
    s->http_.reset();
    log.WithError(err).Error("metrics server failed");
    return s;
  }
  // watch_ctx ends when either the caller's context ends or stop_ is called.
  auto [watch_ctx, stop] = base::WithCancel(ctx);
  s->stop_ = stop;
  // The thread holds a raw pointer. This is valid because http_ is declared before watcher_, and
  // the destructor joins the thread before members are destroyed.
  s->watcher_ = std::jthread([http = s->http_.get(), watch_ctx, log] {
    watch_ctx.Wait();
    // A fresh background context gives the shutdown its full kShutdownTimeout, since watch_ctx has
    // already ended here.
    auto [shutdown_ctx, cancel] = base::WithTimeout(base::Background(), kShutdownTimeout);
    if (base::Error err = http->Shutdown(shutdown_ctx)) {
      log.WithError(err).Warn("metrics server shutdown error");
    }
    cancel();
  });
  return s;
}

std::unique_ptr<Server> SetupDaemonMetrics(const base::Context& ctx, const config::Config& cfg,
                                           const std::string& version, const std::string& name,
                                           std::function<int64_t()> running) {
  // When disabled, nothing is initialised or registered and the caller gets null.
  if (!cfg.Metrics.Enabled) return nullptr;
  Init();
  RunnerInfo().WithLabelValues({version, name}).Set(1);
  RunnerCapacity().Set(cfg.Runner.Capacity);
  RegisterUptimeFunc(std::chrono::system_clock::now());
  RegisterRunningJobsFunc(std::move(running), cfg.Runner.Capacity);
  return StartServer(ctx, cfg.Metrics.Addr);
}

}  // namespace tarvo::metrics
