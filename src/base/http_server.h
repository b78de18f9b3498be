// An HTTP/1.1 server for the cache, artifact and metrics servers and for test fakes.
//
// Requests are served on a fixed pool of threads; each handler call runs on one of them.
// Request bodies are read by the handler as a stream (ServerRequest::ReadBody), and response
// bodies may be produced as a stream (ServerResponse::SetStream), so a large upload or
// download never has to sit in memory.
//
// A handler need not read the request body. When it answers without doing so (a refused
// request, an unknown route), the connection is kept only if the body has already arrived in
// full; otherwise it is closed after the response rather than waiting for the rest. The same
// holds for a body sent with a method that has none for the handler (GET, HEAD, OPTIONS): it
// is skipped when it is here, or the connection closes; it is never read as a request.
//
// A request must frame its body in one way only: one Content-Length (repeats must agree) of
// digits, or Transfer-Encoding "chunked" alone. Anything else is answered with 400 (501 for
// another transfer coding) and the connection closed, as is a request whose head the parser
// refuses; the handler never sees these. Methods other than GET, HEAD, OPTIONS, POST, PUT,
// PATCH and DELETE are answered with 400.
//
// The server passes bodies through as sent: it neither decompresses requests nor compresses
// responses, and it slices no ranges on its own (see ServeFile). A request whose Range header
// is malformed is answered with 416 before it reaches the handler.
//
// Thread safety: Start is called once. Shutdown and Close may be called from any thread, any
// number of times, also concurrently. The handler is called concurrently from the pool's
// threads and must be safe for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/http_header.h"
#include "base/http_url.h"
#include "base/unique_fd.h"

namespace base::http {

// Receives the request body piece by piece.
using BodySink = std::function<Error(std::string_view chunk)>;

// ReadBody's error for a body beyond ServerOptions::max_body_bytes; answer it with 413.
const Error& ErrBodyTooLarge();
// Wrapped by the errors of reading a request body from the connection (closed, timed out,
// shorter than announced): the client's fault, unlike a failing sink or file.
const Error& ErrBodyReadFailed();

// A request as a handler sees it.
struct ServerRequest {
  std::string method;
  std::string target;  // the request target exactly as sent ("/a%20b?x=1")
  std::string path;    // its path, percent-decoded ("/a b")
  std::string raw_query;
  QueryParams query;
  Header headers;
  std::map<std::string, std::string> params;  // path parameters, filled by the Router
  std::string remote_addr;
  int remote_port = -1;
  // Ends when the server is closed, or when a graceful shutdown runs out of time; a handler
  // that blocks must watch it.
  Context ctx;

  // The first query value of `name` ("" when absent).
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // The path parameter `name` ("" when absent).
  std::string Param(std::string_view name) const;

  // Streams the body into `sink` in chunks as it arrives; an error from the sink stops the
  // reading and is returned. The body can be read once; a request without one reads as empty.
  Error ReadBody(const BodySink& sink);
  // Reads the whole body; more than `limit` bytes fail with ErrBodyTooLarge().
  Result<std::string> ReadAll(size_t limit = size_t{64} << 20);
  // Writes the whole body to `fd` at its position and returns its length. A body longer
  // than `limit` fails with ErrBodyTooLarge(), with nothing beyond the limit written. Where
  // it can, the server moves the bytes from the socket to the file inside the kernel.
  Result<uint64_t> ReadBodyToFile(int fd, uint64_t limit = UINT64_MAX);
  bool body_read() const { return body_read_; }

  // Install the body readers; for the server (and for tests that call handlers directly).
  void SetBodyReader(std::function<Error(const BodySink&)> reader) {
    body_reader_ = std::move(reader);
  }
  void SetBodyFileReader(std::function<Result<uint64_t>(int fd, uint64_t limit)> reader) {
    body_file_reader_ = std::move(reader);
  }

 private:
  std::function<Error(const BodySink&)> body_reader_;
  std::function<Result<uint64_t>(int fd, uint64_t limit)> body_file_reader_;
  bool body_read_ = false;
};

// The response a handler fills in. The body is `body`, or, after SetStream, produced by a
// source while the response is written.
struct ServerResponse {
  int status = 200;
  Header headers;
  std::string body;
  BodySource body_source;
  std::optional<uint64_t> content_length;  // of body_source; unset = chunked encoding
  // Set by SetFile: the server then has the kernel send the file's bytes to the socket
  // itself (body_source reads the same bytes, for anything else that consumes the response).
  struct FileBody {
    std::shared_ptr<UniqueFd> file;
    uint64_t offset = 0;
  };
  std::optional<FileBody> file_body;

  // Sets the body and its Content-Type.
  void SetBody(std::string data, std::string_view content_type);
  // Streams the body from `source`; `length` is the exact number of bytes it will give.
  void SetStream(BodySource source, std::optional<uint64_t> length, std::string_view content_type);
  // Sends `length` bytes of the open file from `offset` (the caller checked the file has
  // them); the response keeps the descriptor open as long as it needs it.
  void SetFile(std::shared_ptr<UniqueFd> file, uint64_t offset, uint64_t length,
               std::string_view content_type);
  // A plain-text error answer: the message and a newline.
  void SetError(int code, std::string_view message);
  // A redirect to `location` with the given status (3xx).
  void Redirect(std::string_view location, int code);
};

using Handler = std::function<void(ServerRequest& req, ServerResponse& res)>;

// A body must arrive at this average rate once its grace time is over: far below any
// working network, far above a client that dribbles to hold a thread.
inline constexpr uint64_t kDefaultBodyMinRate = uint64_t{16} << 10;  // bytes per second
inline constexpr std::chrono::seconds kDefaultBodyGrace{10};

// Limits and addresses of a Server. A connection holds one of the serving threads only while
// a request of it is served: until a request's head has arrived in full, the connection waits
// without a thread, and the limits below drop clients that do not keep up.
struct ServerOptions {
  // Where to listen: host and port (0 = any free port; host "" = all IPv4 interfaces), or a
  // unix socket path instead when set.
  std::string host = "127.0.0.1";
  int port = 0;
  std::string unix_socket;
  size_t threads = 16;
  // The longest a single read of a request body, or a single write of a response, may wait.
  Duration read_timeout = std::chrono::seconds(10);
  Duration write_timeout = std::chrono::seconds(10);
  // How long the request line and header fields may take to arrive in full: for a
  // connection's first request counted from its accept, for a later one from its first byte.
  // Bytes that trickle in do not extend it; the connection is closed when it runs out.
  // 0 = read_timeout.
  Duration header_timeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  Duration idle_timeout = std::chrono::seconds(60);
  // A request body may take body_grace plus one second for every body_min_rate bytes
  // received (0 = no rate rule); a client slower than that is cut off and the connection
  // closed. Each read also waits at most read_timeout.
  Duration body_grace = kDefaultBodyGrace;
  uint64_t body_min_rate = kDefaultBodyMinRate;
  size_t max_requests_per_connection = 100;
  // Upper bound on the request's header fields, in bytes (431 beyond).
  size_t max_header_bytes = size_t{1} << 20;
  // Upper bound on request bodies (see ErrBodyTooLarge); unset = none.
  std::optional<uint64_t> max_body_bytes;
  // Called on the serving thread when the listener fails on its own (not by Shutdown or
  // Close); the server then accepts no more connections.
  std::function<void(const base::Error&)> on_serve_error;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Closes the server (see Close).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and starts serving in the background. Fails when the address cannot
  // be bound or the server was started before.
  Error Start();

  // The bound port (useful with port 0); 0 for a unix socket or before Start.
  int port() const;
  // "host:port" as bound, or the unix socket path.
  std::string address() const;
  // A URL for clients on this machine, e.g. "http://127.0.0.1:34567".
  std::string url() const;

  // Stops accepting connections, closes idle ones and waits for the requests in flight to
  // finish. When `ctx` ends first, the remaining connections are closed, the handlers'
  // contexts end, and the context's error is returned. Safe to call again; later calls
  // return at once when the server has stopped.
  Error Shutdown(const Context& ctx);

  // Stops at once: closes the listener and every connection, ends the handlers' contexts and
  // waits for the serving threads to return.
  // REQUIRES: handlers return soon after their request's context ends.
  void Close();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http
