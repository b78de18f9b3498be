#include "base/http_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/http_server_conn.h"

namespace base::http {

// ---------------------------------------------------------------------------------------------
// Request and response helpers

const Error& ErrBodyTooLarge() {
  static const Error& kErr = *new Error(Error::New("http: request body too large"));
  return kErr;
}

const Error& ErrBodyReadFailed() {
  static const Error& kErr = *new Error(Error::New("http: reading request body failed"));
  return kErr;
}

std::string ServerRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

bool ServerRequest::HasQuery(std::string_view name) const {
  return std::any_of(query.begin(), query.end(), [&](const auto& kv) { return kv.first == name; });
}

std::string ServerRequest::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

Error ServerRequest::ReadBody(const BodySink& sink) {
  if (body_read_) return Error::New("http: request body already read");
  body_read_ = true;
  if (!body_reader_) return {};
  return body_reader_(sink);
}

Result<std::string> ServerRequest::ReadAll(size_t limit) {
  std::string out;
  Error err = ReadBody([&](std::string_view chunk) -> Error {
    if (out.size() + chunk.size() > limit) return ErrBodyTooLarge();
    out.append(chunk);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<uint64_t> ServerRequest::ReadBodyToFile(int fd, uint64_t limit) {
  if (body_file_reader_ && !body_read_) {
    body_read_ = true;
    return body_file_reader_(fd, limit);
  }
  uint64_t total = 0;
  Error err = ReadBody([&](std::string_view chunk) -> Error {
    if (chunk.size() > limit - total) return ErrBodyTooLarge();
    total += chunk.size();
    return server_internal::WriteToFile(fd, chunk.data(), chunk.size());
  });
  if (err) return Fail(err);
  return total;
}

void ServerResponse::SetBody(std::string data, std::string_view content_type) {
  body = std::move(data);
  body_source = nullptr;
  file_body.reset();
  content_length.reset();
  if (!content_type.empty()) headers.Set("Content-Type", std::string(content_type));
}

void ServerResponse::SetStream(BodySource source, std::optional<uint64_t> length,
                               std::string_view content_type) {
  body.clear();
  body_source = std::move(source);
  file_body.reset();
  content_length = length;
  if (!content_type.empty()) headers.Set("Content-Type", std::string(content_type));
}

void ServerResponse::SetFile(std::shared_ptr<UniqueFd> file, uint64_t offset, uint64_t length,
                             std::string_view content_type) {
  auto pos = std::make_shared<uint64_t>(offset);
  uint64_t end = offset + length;
  SetStream(
      [file, pos, end](char* buf, size_t max) -> Result<size_t> {
        size_t want = static_cast<size_t>(std::min<uint64_t>(max, end - *pos));
        if (want == 0) return size_t{0};
        ssize_t n;
        do {
          n = ::pread(file->get(), buf, want, static_cast<off_t>(*pos));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return Fail(Errorf("read file: %s", std::strerror(errno)));
        if (n == 0) return Fail(Error::New("read file: the file is shorter than announced"));
        *pos += static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
      },
      length, content_type);
  file_body = FileBody{std::move(file), offset};
}

void ServerResponse::SetError(int code, std::string_view message) {
  status = code;
  headers.Set("X-Content-Type-Options", "nosniff");
  SetBody(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void ServerResponse::Redirect(std::string_view location, int code) {
  status = code;
  headers.Set("Location", std::string(location));
  SetBody("", "");
}

// ---------------------------------------------------------------------------------------------
// The server

namespace {

constexpr size_t kStreamBufferSize = size_t{64} << 10;
// Request bodies of a known length are read from the socket in pieces of this size.
constexpr size_t kBodyReadSize = size_t{256} << 10;
// The most a file body hands to one sendfile call.
constexpr size_t kSendFileChunk = size_t{4} << 20;
// An unread request body up to this size that has already arrived is skipped so that the
// connection stays usable; anything else closes the connection instead of waiting for it.
constexpr size_t kDrainLimit = size_t{256} << 10;
// Room for the request line and the framing of the header fields beyond max_header_bytes.
constexpr size_t kHeadSlack = size_t{16} << 10;

// Header fields that the parser adds on its own; they never came from the client.
constexpr std::string_view kSyntheticHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                  "LOCAL_PORT"};

using server_internal::BodyReadError;
using server_internal::ConnDispatcher;
using server_internal::ConnLimits;
using server_internal::ConnOwner;
using server_internal::ConnStream;
using server_internal::ServerConn;

// The connection a pool thread is serving.
thread_local ServerConn* tls_conn = nullptr;

// cpp-httplib's server, with our own connection handling around its request parser: the
// accept loop hands each connection to the dispatcher, which serves a request on a pool
// thread only once its head has arrived.
class Backend final : public httplib::Server {
 public:
  explicit Backend(std::function<void(int fd)> accept) : accept_(std::move(accept)) {}
  int listen_fd() const { return svr_sock_; }
  // Parses and answers the request whose head is in `strm`.
  bool ServeOne(ConnStream& strm, bool last, bool& connection_closed) {
    return process_request(strm, last, connection_closed, nullptr);
  }

 private:
  // Runs on the accept loop (the dispatcher's enqueue calls it at once).
  bool process_and_close_socket(socket_t sock) override {
    accept_(sock);
    return true;
  }

  std::function<void(int fd)> accept_;
};

bool HasPendingInput(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// The methods whose requests reach the handler with a body reader.
bool ExpectsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The methods routed to the handler at all; the parser also knows CONNECT, TRACE and PRI.
bool IsRoutedMethod(const std::string& method) {
  return ExpectsBody(method) || method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool IsDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The longest Content-Length taken: 19 digits always fit in 64 bits.
constexpr size_t kMaxLengthDigits = 19;

// Why a request's body framing is refused.
struct FramingFault {
  int status;
  std::string_view message;
};

// What CheckHead found wrong with the head of the request being served.
thread_local std::optional<FramingFault> tls_head_fault;

// Checks that the request says in one way only where its body ends, given the values of its
// Content-Length and Transfer-Encoding fields. Where two readers of the same bytes (a proxy in
// front of us and this server) could disagree about that, a body could pass as a request of
// its own; so every doubtful framing is refused rather than guessed at.
std::optional<FramingFault> CheckFraming(const std::vector<std::string_view>& lengths,
                                         const std::vector<std::string_view>& codings) {
  if (!lengths.empty() && !codings.empty()) {
    return FramingFault{400, "Bad Request: both Content-Length and Transfer-Encoding given"};
  }
  for (std::string_view v : lengths) {
    if (!IsDigits(v) || v.size() > kMaxLengthDigits) {
      return FramingFault{400, "Bad Request: invalid Content-Length"};
    }
    if (std::strtoull(std::string(v).c_str(), nullptr, 10) !=
        std::strtoull(std::string(lengths[0]).c_str(), nullptr, 10)) {
      return FramingFault{400, "Bad Request: conflicting Content-Length values"};
    }
  }
  if (codings.size() > 1 || (codings.size() == 1 && !EqualFold(codings[0], "chunked"))) {
    return FramingFault{501, "Not Implemented: the only transfer coding taken is chunked"};
  }
  return std::nullopt;
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Checks the header fields of the request head at the start of `data` as they were sent. The
// parser skips lines it cannot read (a name followed by a space, a field without a colon or
// without a value) and decodes percent escapes in values, so a framing field could mean one
// thing to it and another to a proxy in front; such heads are refused here.
// REQUIRES: the head is complete in `data`.
std::optional<FramingFault> CheckHead(std::string_view data) {
  std::vector<std::string_view> lengths;
  std::vector<std::string_view> codings;
  size_t nl = data.find('\n');  // the request line is the parser's to judge
  while (nl != std::string_view::npos) {
    data.remove_prefix(nl + 1);
    nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      return FramingFault{400, "Bad Request: folded header field"};
    }
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return FramingFault{400, "Bad Request: malformed header field"};
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (EqualFold(name, "Content-Length")) lengths.push_back(value);
    if (EqualFold(name, "Transfer-Encoding")) codings.push_back(value);
  }
  return CheckFraming(lengths, codings);
}

// Whether the request announces a body (its head passed CheckHead).
bool DeclaresBody(const httplib::Headers& headers) {
  if (headers.count("Transfer-Encoding") > 0) return true;
  auto it = headers.find("Content-Length");
  return it != headers.end() && std::strtoull(it->second.c_str(), nullptr, 10) > 0;
}

bool ParseTarget(const std::string& target, ServerRequest& r) {
  std::string_view t = target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    // Absolute form, as sent to proxies.
    size_t start = t.find("://") + 3;
    size_t slash = t.find_first_of("/?", start);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = t.find('?');
  auto path = PathUnescape(t.substr(0, q));
  if (!path) return false;
  r.path = path->empty() ? "/" : std::move(*path);
  if (q != std::string_view::npos) {
    r.raw_query = t.substr(q + 1);
    r.query = ParseQuery(r.raw_query);
  }
  return true;
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != s.npos;
}

void BlockAsyncSignals() {
  // The accept loop and the pool threads (which inherit this mask) are not to be interrupted
  // by process signals; those go to threads that expect them.
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

class Server::Impl final : public ConnOwner {
 public:
  Impl(Handler handler, ServerOptions options);
  ~Impl();

  Error Start();
  Error Shutdown(const Context& ctx);
  void Close();

  int port() const { return port_; }
  std::string address() const;
  std::string url() const;

 private:
  ConnLimits Limits() const;
  void Accept(int fd);
  Next Serve(ServerConn* c) override;
  void RequestStarted(ServerConn* c) override;
  void Release(ServerConn* c) override;
  httplib::Server::HandlerResponse PreRoute(const httplib::Request& req, httplib::Response& res);
  httplib::Server::HandlerResponse Refuse(httplib::Response& res, int status,
                                          std::string_view text);
  void SkipBodyNow(const httplib::Request& req);
  httplib::Server::HandlerResponse LibraryAnswered(const httplib::Request& req,
                                                   httplib::Response& res);
  void Dispatch(const httplib::Request& hreq, httplib::Response& hres,
                const httplib::ContentReader* reader);
  void SkipUnreadBody(ServerRequest& req, std::optional<uint64_t> declared);
  void MarkClose();
  bool CloseRequested();
  void StopListening();
  void CloseIdle();
  void ForceCloseAll();
  void Join();

  Handler handler_;
  const ServerOptions opts_;
  const ConnLimits limits_;
  std::unique_ptr<Backend> backend_;
  Context ctx_;
  CancelFunc cancel_;
  int port_ = 0;
  std::string host_;
  int listen_fd_ = -1;  // our duplicate of the listening socket

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<ServerConn*> conns_;  // guarded by mu_
  bool started_ = false;         // guarded by mu_
  bool stopping_ = false;        // guarded by mu_
  bool forced_ = false;          // guarded by mu_
  bool listen_stopped_ = false;  // guarded by mu_
  bool done_ = true;             // the serving thread has returned; guarded by mu_

  std::atomic<ConnDispatcher*> dispatcher_{nullptr};  // while serving

  std::mutex join_mu_;
  std::thread thread_;  // guarded by join_mu_
};

namespace {

void ApplyResponse(ServerResponse& w, httplib::Response& res, bool close) {
  int status = w.status;
  if (status < 100 || status > 999) status = 500;
  res.status = status;
  std::string content_type = w.headers.Get("Content-Type");
  for (const auto& [k, v] : w.headers) {
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
        EqualFold(k, "Content-Type") || EqualFold(k, "Connection")) {
      continue;
    }
    // A line break in a field would let the value forge further fields.
    if (HasLineBreak(k) || HasLineBreak(v)) continue;
    res.headers.emplace(k, v);
  }
  if (HasLineBreak(content_type)) content_type.clear();
  if (close) res.set_header("Connection", "close");
  bool no_body = status < 200 || status == 204 || status == 304;
  if (no_body) {
    if (!content_type.empty()) res.set_header("Content-Type", content_type);
    return;
  }
  if (w.file_body && w.content_length && *w.content_length > 0) {
    auto file = w.file_body->file;
    uint64_t start = w.file_body->offset;
    auto buf = std::make_shared<std::vector<char>>();
    res.set_content_provider(
        static_cast<size_t>(*w.content_length), content_type,
        [file, start, buf](size_t offset, size_t length, httplib::DataSink& sink) {
          ConnStream* strm = tls_conn ? &tls_conn->strm : nullptr;
          if (strm && buf->empty()) {
            auto pos = static_cast<off_t>(start + offset);
            ssize_t n = strm->SendFile(file->get(), &pos, std::min(length, kSendFileChunk));
            if (n > 0) {
              strm->Credit(static_cast<size_t>(n));
              return sink.write(ConnStream::kSentMarker, static_cast<size_t>(n));
            }
            // A file that ends early or a failed socket aborts the connection, as below.
            if (n == 0 || (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)) {
              return false;
            }
          }
          // Files that sendfile cannot take are copied through memory.
          if (buf->empty()) buf->resize(kStreamBufferSize);
          ssize_t n;
          do {
            n = ::pread(file->get(), buf->data(), std::min(length, buf->size()),
                        static_cast<off_t>(start + offset));
          } while (n < 0 && errno == EINTR);
          if (n <= 0) return false;
          return sink.write(buf->data(), static_cast<size_t>(n));
        });
    if (content_type.empty()) res.headers.erase("Content-Type");
    return;
  }
  if (w.body_source && !(w.content_length && *w.content_length == 0)) {
    auto source = std::make_shared<BodySource>(std::move(w.body_source));
    auto buf = std::make_shared<std::vector<char>>(kStreamBufferSize);
    if (w.content_length) {
      res.set_content_provider(static_cast<size_t>(*w.content_length), content_type,
                               [source, buf](size_t, size_t length, httplib::DataSink& sink) {
                                 size_t want = std::min(length, buf->size());
                                 Result<size_t> got = (*source)(buf->data(), want);
                                 // A source that fails or ends before the promised length aborts
                                 // the connection; the client sees a short body rather than a wrong
                                 // one.
                                 if (!got || *got == 0) return false;
                                 return sink.write(buf->data(), std::min(*got, want));
                               });
    } else {
      res.set_chunked_content_provider(
          content_type, [source, buf](size_t, httplib::DataSink& sink) {
            Result<size_t> got = (*source)(buf->data(), buf->size());
            if (!got) return false;
            if (*got == 0) {
              sink.done();
              return true;
            }
            return sink.write(buf->data(), std::min(*got, buf->size()));
          });
    }
    if (content_type.empty()) res.headers.erase("Content-Type");
    return;
  }
  res.body = std::move(w.body);
  if (!content_type.empty()) {
    res.set_header("Content-Type", content_type);
  } else if (!res.body.empty()) {
    res.set_header("Content-Type", "text/plain; charset=utf-8");
  }
}

}  // namespace

ConnLimits Server::Impl::Limits() const {
  ConnLimits l;
  l.read_timeout = opts_.read_timeout;
  l.write_timeout = opts_.write_timeout;
  l.header_timeout = opts_.header_timeout.count() > 0 ? opts_.header_timeout : opts_.read_timeout;
  l.idle_timeout = opts_.idle_timeout;
  l.body_grace = opts_.body_grace;
  l.body_min_rate = opts_.body_min_rate;
  l.max_head_bytes = opts_.max_header_bytes + kHeadSlack;
  return l;
}

Server::Impl::Impl(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), opts_(std::move(options)), limits_(Limits()) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
  backend_ = std::make_unique<Backend>([this](int fd) { Accept(fd); });
  auto& b = *backend_;
  size_t threads = std::max<size_t>(1, opts_.threads);
  b.new_task_queue = [this, threads] {
    // The library owns it and deletes it after its shutdown.
    auto* d = new ConnDispatcher(this, limits_, threads);
    dispatcher_ = d;
    return d;
  };
  // Applied to each accepted socket; ConnStream enforces the same limits with poll().
  auto set_timeout = [](Duration d, auto setter) {
    auto us =
        std::max<int64_t>(1000, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    setter(static_cast<time_t>(us / 1000000), static_cast<time_t>(us % 1000000));
  };
  set_timeout(opts_.read_timeout, [&](time_t s, time_t us) { b.set_read_timeout(s, us); });
  set_timeout(opts_.write_timeout, [&](time_t s, time_t us) { b.set_write_timeout(s, us); });
  // SO_REUSEPORT (the library's default) would let a second server bind the same port.
  b.set_socket_options([](socket_t s) {
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
  });
  b.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return PreRoute(req, res); });
  // Called for every error answer just before its head is written; the ones of requests that
  // never reached PreRoute are the library's own.
  b.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        return LibraryAnswered(req, res);
      }));
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res, nullptr);
  };
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { Dispatch(req, res, &reader); };
  // PreRoute points every request at "/", so these catch everything without regex work.
  b.Get("/", plain);
  b.Options("/", plain);
  b.Post("/", with_body);
  b.Put("/", with_body);
  b.Patch("/", with_body);
  b.Delete("/", with_body);
}

Server::Impl::~Impl() {
  Close();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string Server::Impl::address() const {
  if (!opts_.unix_socket.empty()) return opts_.unix_socket;
  if (host_.find(':') != std::string::npos) return Sprintf("[%s]:%d", host_, port_);
  return Sprintf("%s:%d", host_, port_);
}

std::string Server::Impl::url() const {
  if (!opts_.unix_socket.empty()) return "http://localhost";
  std::string host = host_;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) return Sprintf("http://[%s]:%d", host, port_);
  return Sprintf("http://%s:%d", host, port_);
}

Error Server::Impl::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return Error::New("http server: already started");
    started_ = true;
  }
  host_ = opts_.host.empty() ? "0.0.0.0" : opts_.host;
  errno = 0;
  bool ok = false;
  if (!opts_.unix_socket.empty()) {
    backend_->set_address_family(AF_UNIX);
    // The port is meaningless here; any non-zero value skips the port lookup.
    ok = backend_->bind_to_port(opts_.unix_socket, 1);
  } else if (opts_.port == 0) {
    int p = backend_->bind_to_any_port(host_);
    ok = p > 0;
    port_ = p;
  } else {
    ok = backend_->bind_to_port(host_, opts_.port);
    port_ = opts_.port;
  }
  if (!ok) {
    int e = errno;
    std::string where =
        opts_.unix_socket.empty() ? Sprintf("%s:%d", host_, opts_.port) : opts_.unix_socket;
    port_ = 0;
    return Errorf("listen on %s: %s", where, e ? std::strerror(e) : "cannot bind");
  }
  // The library listens with a queue of 5; a burst of clients would overflow it, and the
  // kernel then drops or resets their connections. Listening again only resizes the queue.
  ::listen(backend_->listen_fd(), SOMAXCONN);
  listen_fd_ = ::fcntl(backend_->listen_fd(), F_DUPFD_CLOEXEC, 0);
  {
    std::lock_guard lock(mu_);
    done_ = false;
  }
  std::lock_guard join_lock(join_mu_);
  thread_ = std::thread([this] {
    BlockAsyncSignals();
    bool clean = backend_->listen_after_bind();
    dispatcher_ = nullptr;
    bool expected;
    {
      std::lock_guard lock(mu_);
      expected = stopping_;
      listen_stopped_ = true;
      done_ = true;
    }
    cv_.notify_all();
    if (!clean && !expected && opts_.on_serve_error) {
      opts_.on_serve_error(Errorf("http server on %s: accepting connections failed", address()));
    }
  });
  return {};
}

void Server::Impl::Accept(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Headers and body go out in separate writes; Nagle's algorithm would hold the second
  // back until the client's delayed acknowledgement of the first.
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // fails harmlessly on unix
  auto* c = new ServerConn(fd, limits_);
  {
    std::lock_guard lock(mu_);
    conns_.insert(c);
    if (forced_) ::shutdown(fd, SHUT_RDWR);
  }
  ConnDispatcher* d = dispatcher_.load();
  if (d == nullptr) {
    Release(c);
    return;
  }
  d->AddNew(c);
}

void Server::Impl::Release(ServerConn* c) {
  {
    std::lock_guard lock(mu_);
    conns_.erase(c);
  }
  cv_.notify_all();
  // The descriptor stays open until the connection is forgotten, so that a forced close can
  // never hit a reused descriptor number.
  ::shutdown(c->fd, SHUT_RDWR);
  ::close(c->fd);
  delete c;
}

void Server::Impl::RequestStarted(ServerConn* c) {
  std::lock_guard lock(mu_);
  // A request on its way is served even when shutdown begins, with the connection closed
  // after it.
  c->busy = true;
  if (stopping_) c->close_after = true;
}

ConnOwner::Next Server::Impl::Serve(ServerConn* c) {
  size_t max_requests = std::max<size_t>(1, opts_.max_requests_per_connection);
  tls_conn = c;
  Next next = Next::kKeepAlive;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      c->busy = true;
      if (stopping_) c->close_after = true;
      if (forced_) {
        next = Next::kClose;
        break;
      }
    }
    bool last = c->served + 1 >= max_requests;
    // The head is buffered; the deadline only guards against one the parser reads further.
    c->strm.SetDeadline(c->deadline);
    c->routed = false;
    tls_head_fault = CheckHead(c->strm.buffered_data());
    bool connection_closed = false;
    bool ok = backend_->ServeOne(c->strm, last, connection_closed);
    ++c->served;
    c->strm.EndBody();
    std::lock_guard lock(mu_);
    if (!ok) {
      next = Next::kClose;
      break;
    }
    if (c->close_after) {
      next = Next::kLinger;
      break;
    }
    if (connection_closed || last) {
      next = Next::kClose;
      break;
    }
    if (stopping_ && !c->strm.buffered()) {
      next = Next::kClose;
      break;
    }
    // A pipelined request whose head is already here is served at once.
    if (c->strm.HeadComplete()) {
      c->deadline = Clock::now() + limits_.header_timeout;
      continue;
    }
    c->busy = c->strm.buffered();
    break;
  }
  tls_conn = nullptr;
  return next;
}

void Server::Impl::MarkClose() {
  if (!tls_conn) return;
  std::lock_guard lock(mu_);
  tls_conn->close_after = true;
}

bool Server::Impl::CloseRequested() {
  if (!tls_conn) return false;
  std::lock_guard lock(mu_);
  return tls_conn->close_after;
}

httplib::Server::HandlerResponse Server::Impl::PreRoute(const httplib::Request& creq,
                                                        httplib::Response& res) {
  // The request object is the server's own mutable local; adjusting it here keeps the
  // library from acting on the fields below on its own.
  auto& req = const_cast<httplib::Request&>(creq);
  ServerConn* conn = tls_conn;
  if (conn) conn->routed = true;
  size_t total = 0;
  for (const auto& [k, v] : req.headers) total += k.size() + v.size() + 4;
  if (total > opts_.max_header_bytes) {
    return Refuse(res, 431, "Request Header Fields Too Large");
  }
  if (tls_head_fault) return Refuse(res, tls_head_fault->status, tls_head_fault->message);
  if (conn) {
    conn->headers = req.headers;
    conn->strm.BeginBody();  // the head is in
  }
  // The library reads the bodies of only some methods; any other body would otherwise be
  // parsed as the next request.
  if (!ExpectsBody(req.method) && DeclaresBody(req.headers)) SkipBodyNow(req);
  if (!IsRoutedMethod(req.method)) {
    res.status = 400;
    if (CloseRequested()) res.set_header("Connection", "close");
    res.set_content("Bad Request: unsupported method\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }
  // Bodies are passed through as sent: no transparent decompression of requests, no
  // compression of responses, no automatic range slicing (handlers answer ranges).
  req.headers.erase("Content-Encoding");
  req.headers.erase("Accept-Encoding");
  req.ranges.clear();
  // A request without a length and without chunks has no body; without this the library
  // would wait for the connection to close.
  if (ExpectsBody(req.method) && !req.has_header("Content-Length") &&
      !req.has_header("Transfer-Encoding")) {
    req.headers.emplace("Content-Length", "0");
  }
  req.path = "/";
  return httplib::Server::HandlerResponse::Unhandled;
}

httplib::Server::HandlerResponse Server::Impl::Refuse(httplib::Response& res, int status,
                                                      std::string_view text) {
  // Whatever follows on the connection cannot be trusted to start a request.
  MarkClose();
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
  return httplib::Server::HandlerResponse::Handled;
}

void Server::Impl::SkipBodyNow(const httplib::Request& req) {
  // As with unread bodies in general (see SkipUnreadBody), the connection is kept only when a
  // small body of known length has already arrived; anything else closes it.
  ConnStream* strm = tls_conn ? &tls_conn->strm : nullptr;
  bool chunked = req.has_header("Transfer-Encoding");
  uint64_t left =
      chunked ? 0 : std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
  if (strm == nullptr || chunked || left > kDrainLimit) {
    MarkClose();
    return;
  }
  strm->SetNoWait(true);
  char buf[4096];
  while (left > 0) {
    ssize_t n = strm->read(buf, static_cast<size_t>(std::min<uint64_t>(left, sizeof buf)));
    if (n <= 0) break;
    left -= static_cast<uint64_t>(n);
  }
  strm->SetNoWait(false);
  if (left > 0) MarkClose();
}

httplib::Server::HandlerResponse Server::Impl::LibraryAnswered(const httplib::Request& req,
                                                               httplib::Response& res) {
  if (tls_conn == nullptr || tls_conn->routed) return httplib::Server::HandlerResponse::Unhandled;
  // The library refused the request before our routing saw it: a malformed head, whose body
  // framing is unknown, or a bad Range. Only the latter, without a body, keeps the
  // connection.
  bool keep = res.status == 416 && !tls_head_fault && !DeclaresBody(req.headers);
  if (!keep) {
    MarkClose();
    res.set_header("Connection", "close");
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void Server::Impl::Dispatch(const httplib::Request& hreq, httplib::Response& hres,
                            const httplib::ContentReader* reader) {
  ServerRequest req;
  req.method = hreq.method;
  req.target = hreq.target;
  req.remote_addr = hreq.remote_addr;
  req.remote_port = hreq.remote_port;
  req.ctx = ctx_;
  const httplib::Headers& received = tls_conn ? tls_conn->headers : hreq.headers;
  for (const auto& [k, v] : received) {
    bool synthetic = std::any_of(std::begin(kSyntheticHeaders), std::end(kSyntheticHeaders),
                                 [&](std::string_view s) { return EqualFold(k, s); });
    if (!synthetic) req.headers.Add(k, v);
  }

  ServerResponse res;
  if (!ParseTarget(hreq.target, req)) {
    res.SetError(400, "Bad Request: invalid URL escape");
    if (reader) MarkClose();  // its body is left unread
  } else {
    ConnStream* strm = tls_conn ? &tls_conn->strm : nullptr;
    std::optional<uint64_t> declared;
    if (std::string cl = req.headers.Get("Content-Length"); !cl.empty()) {
      declared = std::strtoull(cl.c_str(), nullptr, 10);
      if (cl.size() > 19 || cl.find_first_not_of("0123456789") != std::string::npos) {
        declared.reset();
      }
    }
    if (reader && strm && declared && !req.headers.Has("Transfer-Encoding")) {
      req.SetBodyFileReader(
          [this, strm, len = *declared](int fd, uint64_t limit) -> Result<uint64_t> {
            const auto& max = opts_.max_body_bytes;
            if ((max && len > *max) || len > limit) {
              MarkClose();
              return Fail(ErrBodyTooLarge());
            }
            if (Error err = strm->SpliceTo(fd, len)) {
              MarkClose();
              return Fail(err);
            }
            return len;
          });
      // A body of known length is read here in large pieces (the library reads 4 KiB at a
      // time). The library never reads it after us, so the connection stays in step.
      req.SetBodyReader([this, strm, left = *declared](const BodySink& sink) mutable -> Error {
        const auto& max = opts_.max_body_bytes;
        if (max && left > *max) {
          MarkClose();
          return ErrBodyTooLarge();
        }
        std::unique_ptr<char[]> buf;
        if (left > 0) buf.reset(new char[std::min<uint64_t>(left, kBodyReadSize)]);
        while (left > 0) {
          size_t want = static_cast<size_t>(std::min<uint64_t>(left, kBodyReadSize));
          ssize_t n = strm->read(buf.get(), want);
          if (n <= 0) {
            MarkClose();
            return BodyReadError(n == 0 ? "connection closed" : "timed out or too slow");
          }
          left -= static_cast<uint64_t>(n);
          if (Error err = sink(std::string_view(buf.get(), static_cast<size_t>(n)))) {
            MarkClose();
            return err;
          }
        }
        return {};
      });
    } else if (reader) {
      req.SetBodyReader([this, reader, declared](const BodySink& sink) -> Error {
        const auto& max = opts_.max_body_bytes;
        if (max && declared && *declared > *max) {
          MarkClose();
          return ErrBodyTooLarge();
        }
        uint64_t total = 0;
        Error err;
        bool ok = (*reader)([&](const char* data, size_t len) {
          total += len;
          if (max && total > *max) {
            err = ErrBodyTooLarge();
            return false;
          }
          err = sink(std::string_view(data, len));
          return !err;
        });
        if (err || !ok) MarkClose();
        if (err) return err;
        if (!ok) return BodyReadError("connection closed or timed out");
        return {};
      });
    }
    try {
      handler_(req, res);
    } catch (const std::exception&) {
      MarkClose();
      res = ServerResponse();
      res.SetError(500, "Internal Server Error");
    } catch (...) {
      MarkClose();
      res = ServerResponse();
      res.SetError(500, "Internal Server Error");
    }
    if (reader && !req.body_read()) SkipUnreadBody(req, declared);
  }
  ApplyResponse(res, hres, CloseRequested());
}

void Server::Impl::SkipUnreadBody(ServerRequest& req, std::optional<uint64_t> declared) {
  // A request answered without its body (refused by a guard or a limit, or an unknown
  // route) keeps its connection only when the body has already arrived in full. Waiting
  // for the rest would hold this thread at the client's pace, so the connection is closed
  // instead.
  ConnStream* strm = tls_conn ? &tls_conn->strm : nullptr;
  if (strm == nullptr || (declared && *declared > kDrainLimit)) {
    MarkClose();
    return;
  }
  strm->SetNoWait(true);
  size_t skipped = 0;
  Error err = req.ReadBody([&](std::string_view chunk) -> Error {
    skipped += chunk.size();
    return skipped > kDrainLimit ? ErrBodyTooLarge() : Error();
  });
  strm->SetNoWait(false);
  if (err) MarkClose();
}

// REQUIRES: mu_ held.
void Server::Impl::StopListening() {
  if (listen_stopped_ || listen_fd_ < 0) return;
  listen_stopped_ = true;
  // Wakes the accept loop, which then ends and closes its own descriptor.
  ::shutdown(listen_fd_, SHUT_RDWR);
}

// REQUIRES: mu_ held.
void Server::Impl::CloseIdle() {
  for (ServerConn* c : conns_) {
    if (c->busy) {
      c->close_after = true;
    } else if (!HasPendingInput(c->fd)) {
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
}

// REQUIRES: mu_ held.
void Server::Impl::ForceCloseAll() {
  forced_ = true;
  for (ServerConn* c : conns_) ::shutdown(c->fd, SHUT_RDWR);
}

void Server::Impl::Join() {
  std::lock_guard lock(join_mu_);
  if (thread_.joinable()) thread_.join();
  if (!opts_.unix_socket.empty() && listen_fd_ >= 0) {
    ::unlink(opts_.unix_socket.c_str());
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

Error Server::Impl::Shutdown(const Context& ctx) {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    StopListening();
    while (!done_) {
      CloseIdle();
      if (ctx.Done()) {
        ForceCloseAll();
        lock.unlock();
        cancel_();
        return ctx.Err();
      }
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  Join();
  return {};
}

void Server::Impl::Close() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    StopListening();
    ForceCloseAll();
  }
  cancel_();
  Join();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}
Server::~Server() = default;
Error Server::Start() { return impl_->Start(); }
int Server::port() const { return impl_->port(); }
std::string Server::address() const { return impl_->address(); }
std::string Server::url() const { return impl_->url(); }
Error Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }
void Server::Close() { impl_->Close(); }

}  // namespace base::http
