// The cache server of the cache action: the REST protocol under "/_apis/artifactcache/",
// blob storage below the cache directory, metadata in its database, a collector that keeps
// the store bounded by age, and access control (job bearer tokens, signed download URLs, and
// internal register/revoke endpoints behind a shared secret).
//
// Every cache route is served twice: under "/_apis/artifactcache/" a job shows its credential
// as a bearer token; under "/_job/<credential>/_apis/artifactcache/" the path segment is the
// credential and the Authorization header is not read. The task runner gives a job the
// second form when the job's runtime token is not its own (a token several repositories may
// share): the job's cache URL then carries a secret minted for the job alone.
//
// Thread safety: a Handler serves requests on its server's threads. RegisterJob, RevokeJob,
// ExternalURL, RunGC and Close may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/http_router.h"
#include "base/http_server.h"
#include "base/log.h"
#include "jix/artifactcache/auth.h"
#include "jix/artifactcache/model.h"
#include "jix/artifactcache/storage.h"

namespace jix::artifactcache {

// The limit for reading a request's head.
inline constexpr std::chrono::seconds kHeaderTimeout{2};
// The error of an internal registration (status 409) of a token that is live for another
// repository. Runners register only credentials made for one job, so this answers a
// misbehaving or misconfigured caller.
inline constexpr std::string_view kErrTokenOfAnotherRepository =
    "token is registered for another repository";

// Everything StartHandler needs.
struct HandlerOptions {
  // The cache directory; empty = "~/.cache/jixcache".
  std::string dir;
  // The address jobs reach the server at; empty = the machine's outbound address.
  std::string outbound_ip;
  // The port to listen on, on every interface; 0 = any free port.
  uint16_t port = 0;
  // The bearer secret of the internal register/revoke endpoints; empty disables them.
  std::string internal_secret;
  // Receives the server's log; unset = discarded.
  std::optional<base::log::Entry> logger;
  // How long a connection may take to send a request's head in full (counted from its
  // accept, or from the first byte of a later request); it is closed when the time is up.
  std::chrono::milliseconds header_timeout = kHeaderTimeout;
  // The wall clock; unset = the system clock. Tests move it to exercise the collector and
  // signature expiry.
  std::function<std::chrono::system_clock::time_point()> now;
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  // How long a signed download URL stays valid.
  static constexpr std::chrono::minutes kSignedURLLifetime{10};

  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Stops serving: closes the server and its listener. Safe to call more than once.
  base::Error Close();

  // "http://<outbound address>:<port>".
  std::string ExternalURL() const;
  // The port the server listens on.
  uint16_t port() const;
  const std::string& dir() const { return dir_; }

  // Lets the credential `token` (a bearer token, or the secret of a job's path prefix) use the
  // entries of `repo` until the returned function (or RevokeJob) has been called once for
  // every registration. An empty token registers
  // nothing (the function does nothing). A token that is live for another repository is
  // refused: the function is then empty (test it before calling) and the token keeps its
  // repository. The release function may outlive the handler.
  std::function<void()> RegisterJob(const std::string& token, const std::string& repo);
  void RevokeJob(const std::string& token);

  // Runs one collection on the calling thread now (subject to the once-an-hour rule).
  void RunGC();

 private:
  friend base::Result<std::shared_ptr<Handler>> StartHandler(HandlerOptions options);
  Handler() = default;
  class Routes;

  int64_t NowUnix() const;
  // The download URL of entry `id`, valid until `expiry`.
  std::string signedArtifactURL(uint64_t id, std::chrono::system_clock::time_point expiry) const;
  // Sets UsedAt of the entry to now; failures are ignored.
  void useCache(uint64_t id);
  void TriggerGC();
  void GCLoop(std::stop_token stop);

  std::string dir_;
  std::unique_ptr<Storage> storage_;
  // Declared before the server, which uses them until it is destroyed.
  std::unique_ptr<Routes> routes_;
  std::unique_ptr<base::http::Router> router_;
  std::unique_ptr<base::http::Server> server_;
  base::log::Entry logger_;
  std::function<std::chrono::system_clock::time_point()> now_;

  std::atomic<bool> gcing_{false};
  std::chrono::system_clock::time_point gc_at_{};  // written only by the running collection

  std::string outbound_ip_;
  std::string internal_secret_;
  std::string secret_;
  CredentialTable creds_;

  // The background collector: one thread, woken after guarded requests.
  std::mutex gc_mu_;
  std::condition_variable_any gc_cv_;
  bool gc_pending_ = false;  // GUARDED_BY(gc_mu_)
  std::jthread gc_thread_;
  std::mutex close_mu_;
  bool closed_ = false;  // GUARDED_BY(close_mu_)
};

// Starts the cache server (see HandlerOptions) after one collection.
base::Result<std::shared_ptr<Handler>> StartHandler(HandlerOptions options);
base::Result<std::shared_ptr<Handler>> StartHandler(const std::string& dir,
                                                    const std::string& outbound_ip, uint16_t port,
                                                    const std::string& internal_secret,
                                                    std::optional<base::log::Entry> logger);

// Null-safe forms for callers whose server may be absent (the cache disabled).
std::function<void()> RegisterJob(const std::shared_ptr<Handler>& handler, const std::string& token,
                                  const std::string& repo);
base::Error Close(const std::shared_ptr<Handler>& handler);

}  // namespace jix::artifactcache
