// An HTTP/1.1 client on libcurl, for the forge RPCs, the Docker Engine API (over a unix
// socket, TCP or TLS with client certificates), cache registration and uploads.
//
// Thread safety: a Client is safe for concurrent use from any number of threads. Its options
// are fixed at construction; its only mutable state is a pool of idle connections guarded by
// a mutex. Each call runs its transfer on the calling thread and blocks until the response
// (or, for Stream, the whole body) has arrived, the transfer failed, or the context ended.
//
// Cancellation: every call takes a Context. When the context ends, the transfer is aborted
// within about 100 ms and the call fails with an error that wraps ctx.Err() and has its kind
// (kCancelled or kDeadlineExceeded).
//
// Errors: an HTTP status of 4xx or 5xx is not an error here; the response carries it. A
// transport failure is an error of the form `GET "http://host/path": <curl's reason>`. The
// URL in messages never shows a password or a query string, and header values (such as
// Authorization) never appear in messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/http_header.h"
#include "base/http_proxy.h"

namespace base::http {

// One request. The body is `body`, or, when `body_source` is set, read from it in chunks as
// the transfer goes (then `body_length` gives the Content-Length; unset sends the body with
// chunked transfer encoding). POST, PUT and PATCH always send a body, an empty one if none is
// given.
struct Request {
  std::string method = "GET";
  std::string url;
  Header headers;
  std::string body;
  BodySource body_source;
  std::optional<uint64_t> body_length;
  // Limit on the whole exchange; unset = only the context limits it.
  std::optional<Duration> timeout;
};

// A response. `body` is empty for streamed responses, whose body went to the callback.
struct Response {
  int status = 0;
  Header headers;
  std::string body;
};

// Transport options of a Client.
struct ClientOptions {
  // Connect to this unix socket instead of the URL's host; the URL still gives the path and
  // the Host header (e.g. "http://localhost/v1.41/info" for the Docker Engine).
  std::string unix_socket;
  // TLS: a CA bundle to verify the server with ("" = the system's), a client certificate
  // and key in PEM ("" = none), and whether to skip verification of the server entirely
  // (deciding when that is acceptable is the caller's business).
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  bool insecure_skip_verify = false;
  // Proxies; unset = ProxyConfig::FromEnvironment() read once when the Client is made.
  std::optional<ProxyConfig> proxy;
  // Idle connections kept for reuse (in total), and how long one may stay idle.
  int max_idle_connections = 10;
  Duration idle_timeout = std::chrono::seconds(90);
  // Limit on establishing a connection (TCP and TLS handshake).
  Duration connect_timeout = std::chrono::seconds(30);
  // Limit applied to every request that sets none of its own; unset = none.
  std::optional<Duration> timeout;
  // Redirects followed (0 = none; a 3xx response is returned as it is).
  int max_redirects = 0;
  std::string user_agent = "tarvo-runner";
};

// Receives the status and headers of a streamed response before any of its body.
using ResponseHandler = std::function<Error(const Response& head)>;
// Receives each chunk of a streamed body as it arrives.
using ChunkHandler = std::function<Error(std::string_view chunk)>;

// The error a ResponseHandler or ChunkHandler returns to stop reading a body it no longer
// needs; the call then succeeds with what was received.
const Error& ErrStopBody();

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` and returns the whole response with its body.
  Result<Response> Do(const Context& ctx, const Request& req) const;

  // Sends `req`; `on_head` gets the status and headers as soon as they have arrived, then
  // `on_chunk` each piece of the body as it arrives. An error from either aborts the
  // transfer and is returned (ErrStopBody() ends it with success instead). The returned
  // Response has the status and headers and an empty body. The callbacks, like a request's
  // body source, run on the calling thread between network waits; one that blocks delays
  // cancellation until it returns.
  Result<Response> Stream(const Context& ctx, const Request& req, const ResponseHandler& on_head,
                          const ChunkHandler& on_chunk) const;

  const ClientOptions& options() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http
