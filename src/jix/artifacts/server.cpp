/*
 * Runs the artifact HTTP server in the background and stops it once, whether by Stop, by the end
 * of the start context, or by destruction. Serve builds an Impl and calls Start, which opens the
 * Storage, installs the Routes on a Router, starts the HTTP server and only then launches a
 * watcher thread and a context subscription; a failed Start is undone by Abandon. Stop shuts the
 * server down, removes a directory it made, and sets quit_ so the watcher exits. The watcher and
 * Stop share mu_ and cv_, while stop_mu_ makes Stop run its body once.
 */
#include "jix/artifacts/server.h"

#include <stdlib.h>

#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/http_router.h"
#include "base/http_server.h"
#include "base/log.h"
#include "jix/artifacts/routes.h"
#include "jix/common/context_values.h"

namespace jix::artifacts {

namespace {

// How long requests in flight may take to finish when the server stops because its context
// ended, or because it is destroyed without Stop.
constexpr auto kStopGrace = std::chrono::seconds(5);
// How long the request line and header fields of a request may take to arrive, counted
// from the accept for a connection's first request.
constexpr auto kHeaderTimeout = std::chrono::seconds(2);
constexpr size_t kServerThreads = 8;
constexpr std::string_view kDefaultAddr = "127.0.0.1";
constexpr std::string_view kTempDirPrefix = "tarvo-artifacts-";

// Makes a new directory under the system temp directory, or under /tmp when that cannot be found.
// mkdtemp replaces the trailing XXXXXX of tmpl in place and creates the directory with mode 0700,
// so the filled-in tmpl is the path returned.
base::Result<std::string> MakeTempDir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / (std::string(kTempDirPrefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Fail(base::fs::PathError("make temporary directory", tmpl, errno));
  }
  return tmpl;
}

}  // namespace

class Server::Impl {
 public:
  // Setting quit_ first makes a waiting watcher return without calling Stop. Dropping the
  // subscription before the join keeps a late done callback from touching this object. If the
  // watcher is already inside Stop, the join waits for it to finish.
  ~Impl() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    done_sub_.Reset();
    if (watcher_.joinable()) watcher_.join();
  }

  // The order matters: routes_ and router_ must exist before server_ takes the router's handler.
  // The watcher and subscription are set up last, so a failure before them leaves only what
  // Abandon removes.
  base::Error Start(const base::Context& ctx, ServeOptions options) {
    logger_ = common::Logger(ctx);
    if (options.token.empty()) {
      return base::Error::New("artifact server: a runtime token is required");
    }
    addr_ = options.addr.empty() ? std::string(kDefaultAddr) : options.addr;
    path_ = options.path;
    // Only a directory made here sets owns_path_, which is what lets Stop and Abandon delete it; a
    // caller's directory is never removed.
    if (path_.empty()) {
      auto dir = MakeTempDir();
      if (!dir) return base::Errorf("artifact server: %w", dir.error());
      path_ = *dir;
      owns_path_ = true;
    }
    auto storage = Storage::Open(path_);
    if (!storage) return base::Errorf("artifact server: %w", storage.error());
    logger_.Debugf("Artifacts base path '%s'", path_);

    routes_ = std::make_unique<Routes>(std::move(*storage), options.token, logger_);
    router_ = std::make_unique<base::http::Router>();
    if (base::Error err = routes_->Install(*router_)) return err;

    base::http::ServerOptions so;
    so.host = addr_;
    so.port = options.port;
    so.threads = kServerThreads;
    so.header_timeout = kHeaderTimeout;
    // Uploads are large but local: a body that falls below the server's minimum rate holds a
    // serving thread for nothing and is cut off.
    so.body_grace = base::http::kDefaultBodyGrace;
    so.body_min_rate = base::http::kDefaultBodyMinRate;
    so.on_serve_error = [logger = logger_](const base::Error& err) {
      logger.Errorf("artifact server stopped serving: %v", err);
    };
    server_ = std::make_unique<base::http::Server>(router_->AsHandler(), so);
    if (base::Error err = server_->Start()) return base::Errorf("artifact server: %w", err);
    // Read back from the server, so a requested port 0 yields the port actually bound.
    port_ = static_cast<uint16_t>(server_->port());
    logger_.Infof("Start server on http://%s:%s", addr_, std::to_string(port_));

    // The server also ends with the context it was started with.
    watcher_ = std::thread([this] { Watch(); });
    // A notify may come before Watch starts waiting; Watch's wait predicate reads ctx_done_, so
    // the wakeup is not lost.
    done_sub_ = ctx.OnDone([this] {
      {
        std::lock_guard lock(mu_);
        ctx_done_ = true;
      }
      cv_.notify_all();
    });
    return {};
  }

  // Undoes a Start that failed half-way.
  void Abandon() {
    if (server_) server_->Close();
    RemoveOwnDir();
  }

  // stop_mu_ is held across the whole shutdown, so a concurrent second caller blocks until the
  // first is done and then returns success. A failed graceful shutdown falls back to Close. The
  // shutdown error outranks a removal error, which is returned only when shutdown succeeded.
  base::Error Stop(const base::Context& ctx) {
    std::lock_guard stop_lock(stop_mu_);
    if (stopped_) return {};
    stopped_ = true;
    base::Error err = server_->Shutdown(ctx);
    if (err) {
      logger_.Errorf("Failed shutdown gracefully - force shutdown: %v", err);
      server_->Close();
    }
    if (base::Error rm = RemoveOwnDir(); rm && !err) err = rm;
    {
      // Wakes the watcher so it exits; when Stop runs on the watcher itself this is harmless.
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    return err;
  }

  std::string path_;
  bool owns_path_ = false;
  std::string addr_;
  uint16_t port_ = 0;

 private:
  // On context end it stops with a fresh 5-second timeout from Background, because the ended
  // context would give Shutdown no grace at all. Stop is called with mu_ released, since Stop
  // takes mu_ itself.
  void Watch() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ctx_done_ || quit_; });
    if (quit_) return;
    lock.unlock();
    auto [grace, cancel] = base::WithTimeout(base::Background(), kStopGrace);
    Stop(grace);
    cancel();
  }

  base::Error RemoveOwnDir() {
    if (!owns_path_) return {};
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) return base::fs::PathError("remove", path_, ec.value());
    return {};
  }

  base::log::Entry logger_;
  // Declared before the server, which uses them until it is destroyed.
  std::unique_ptr<Routes> routes_;
  std::unique_ptr<base::http::Router> router_;
  std::unique_ptr<base::http::Server> server_;

  std::mutex stop_mu_;
  bool stopped_ = false;  // GUARDED_BY(stop_mu_)

  std::mutex mu_;
  std::condition_variable cv_;
  bool ctx_done_ = false;  // GUARDED_BY(mu_)
  bool quit_ = false;      // GUARDED_BY(mu_)
  std::thread watcher_;
  base::Subscription done_sub_;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stop returns at once if it already ran; ~Impl then joins the watcher.
Server::~Server() {
  if (!impl_) return;
  auto [grace, cancel] = base::WithTimeout(base::Background(), kStopGrace);
  impl_->Stop(grace);
  cancel();
}

const std::string& Server::path() const { return impl_->path_; }
bool Server::owns_path() const { return impl_->owns_path_; }
const std::string& Server::addr() const { return impl_->addr_; }
uint16_t Server::port() const { return impl_->port_; }

std::string Server::URL() const {
  const std::string& a = impl_->addr_;
  if (a.find(':') != std::string::npos) return base::Sprintf("http://[%s]:%d/", a, impl_->port_);
  return base::Sprintf("http://%s:%d/", a, impl_->port_);
}

base::Error Server::Stop(const base::Context& ctx) { return impl_->Stop(ctx); }

base::Result<std::unique_ptr<Server>> Serve(const base::Context& ctx, ServeOptions options) {
  auto impl = std::make_unique<Server::Impl>();
  if (base::Error err = impl->Start(ctx, std::move(options))) {
    impl->Abandon();
    return base::Fail(err);
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// from_chars takes neither a sign nor spaces, and it stops at the first non-digit. So "" fails,
// "80x" fails because p stops at 'x', "65536" fails on the range check, and "0" succeeds.
base::Result<uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > 65535) {
    return base::Fail(base::Errorf("invalid artifact server port %q", std::string(text)));
  }
  return static_cast<uint16_t>(v);
}

}  // namespace jix::artifacts
