// One HTTP/1.1 exchange with the Docker Engine on a connection of its own, for the calls
// whose body the runner reads as it arrives rather than through a callback: the output of an
// attached container or exec (the engine "hijacks" the connection: after its answer the
// connection carries the raw, possibly multiplexed, stream in both directions) and a file
// archive read out of a container. Everything else goes through base::http::Client.
//
// The connection is made by libcurl (so unix sockets, TCP and TLS with client certificates
// work exactly as for the other calls) and then driven by hand.
//
// Thread safety: one thread reads (Read) while another may write (Write) and any thread may
// call Close, which makes a blocked Read return within one poll step (50 ms).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"
#include "jix/container/container.h"

namespace jix::container::docker {

// Where the engine listens, as libcurl reaches it.
struct Endpoint {
  std::string base_url;     // "http://localhost", "http://host:2375", "https://host:2376"
  std::string unix_socket;  // set for unix sockets (the URL then only names the Host header)
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  bool insecure_skip_verify = false;
};

// A request sent on a dedicated connection.
struct ConnRequest {
  std::string method = "GET";
  std::string target;  // path and query, e.g. "/v1.41/containers/x/attach?stream=1"
  base::http::Header headers;
  std::string body;
  // Ask the engine to hand the connection over to the raw stream ("Upgrade: tcp").
  bool upgrade = false;
};

class Conn : public ReadCloser {
 public:
  // Connects, sends `req` and reads the answer's status line and headers. Reads of the body
  // honour `ctx` for as long as the connection lives.
  static base::Result<std::unique_ptr<Conn>> Open(const base::Context& ctx, const Endpoint& ep,
                                                  const ConnRequest& req);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int status() const { return status_; }
  const base::http::Header& headers() const { return headers_; }
  // True when the engine took the connection over for the raw stream.
  bool hijacked() const { return framing_ == Framing::kRaw; }

  // Reads the body (for a hijacked connection: the raw stream) as it arrives; 0 at its end.
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Reads the whole body (for error answers, which are small); at most `limit` bytes.
  base::Result<std::string> ReadAll(size_t limit = size_t{1} << 20);
  // Writes raw bytes into the connection (the stream's standard input once hijacked).
  base::Error Write(std::string_view data);
  // Ends the connection; safe from any thread and more than once. Later reads fail.
  void Close() override;
  // Lets later reads outlive the context given to Open (a hijacked stream is ended by Close,
  // not by the end of the call that opened it). Call before any reader thread starts.
  void DetachContext() { ctx_ = base::Background(); }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose, kRaw };

  Conn(base::Context ctx);
  base::Error Connect(const Endpoint& ep);
  base::Error SendAll(std::string_view data);
  // Reads whatever the socket has (at least one byte) into `buf`; 0 at the end.
  base::Result<size_t> RecvSome(char* buf, size_t n);
  base::Error ReadHead(bool head_request);
  // Buffered helpers over RecvSome.
  base::Result<size_t> ReadBuffered(char* buf, size_t n);
  base::Result<std::string> ReadLine();
  base::Result<size_t> ReadChunked(char* buf, size_t n);

  base::Context ctx_;
  void* easy_ = nullptr;  // CURL*
  int fd_ = -1;
  std::mutex io_mu_;  // libcurl's send and receive on one handle must not overlap
  std::atomic<bool> closed_{false};
  std::string pending_;  // bytes received beyond what was consumed
  size_t pending_pos_ = 0;
  int status_ = 0;
  base::http::Header headers_;
  Framing framing_ = Framing::kNone;
  uint64_t remaining_ = 0;  // of a length-framed body, or of the current chunk
  bool chunks_done_ = false;
  bool body_done_ = false;
};

}  // namespace jix::container::docker
