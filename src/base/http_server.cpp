#include "base/http_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace base::http {

// ---------------------------------------------------------------------------------------------
// Request and response helpers

const Error& ErrBodyTooLarge() {
  static const Error& kErr = *new Error(Error::New("http: request body too large"));
  return kErr;
}

namespace {

Error WriteToFile(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Errorf("write request body: %s", std::strerror(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Error BodyReadError(std::string_view what) {
  return Error::Wrap(Sprintf("http: reading request body failed (%s)", what), ErrBodyReadFailed());
}

}  // namespace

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
    return WriteToFile(fd, chunk.data(), chunk.size());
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
// The pipe between socket and file when a request body is spliced to a file.
constexpr int kPipeSize = 1 << 20;
// The most a file body hands to one sendfile call.
constexpr size_t kSendFileChunk = size_t{4} << 20;
// What a file body "writes" through the library after sendfile sent the bytes itself; the
// stream only counts it (see ConnStream::Credit).
const char kSentMarker[1] = {0};
// An unread request body up to this size is skipped so that the connection stays usable;
// a larger one closes the connection instead.
constexpr size_t kDrainLimit = size_t{256} << 10;
// How long a closing connection keeps reading, so that the client sees the response rather
// than a reset caused by unread data.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How often an idle connection checks whether others wait for its thread.
constexpr int64_t kIdleCheckMs = 100;

// Header fields that the parser adds on its own; they never came from the client.
constexpr std::string_view kSyntheticHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                  "LOCAL_PORT"};

class ConnStream;

// One accepted connection while a pool thread serves it.
struct ConnRecord {
  int fd = -1;
  ConnStream* strm = nullptr;  // serving thread only
  bool busy = false;           // a request is being read or served; guarded by Impl::mu_
  bool close_after = false;    // close once the response is written; guarded by Impl::mu_
  httplib::Headers headers;    // the request's fields as received (serving thread only)
};

thread_local ConnRecord* tls_conn = nullptr;

// The socket of one connection, buffered across the requests it carries.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, Duration read_timeout, Duration write_timeout)
      : fd_(fd), read_timeout_(ToMs(read_timeout)), write_timeout_(ToMs(write_timeout)) {}

  bool buffered() const { return off_ < len_; }

  bool is_readable() const override { return buffered() || Wait(POLLIN, ReadTimeout()); }

  // Until cleared, reads give up at `deadline` (while a request's head arrives).
  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  bool is_writable() const override { return Wait(POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!Wait(POLLIN, ReadTimeout())) return -1;
      if (size >= sizeof buf_) return Recv(ptr, size);
      ssize_t n = Recv(buf_, sizeof buf_);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (ptr == kSentMarker && size <= credit_) {
      credit_ -= size;
      return static_cast<ssize_t>(size);
    }
    if (!Wait(POLLOUT, write_timeout_)) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  // Sends up to `count` bytes of `in_fd` from `*off` straight from the kernel: the number
  // sent, 0 at the file's end, or -1 with errno set.
  ssize_t SendFile(int in_fd, off_t* off, size_t count) {
    for (;;) {
      if (!Wait(POLLOUT, write_timeout_)) {
        errno = ETIMEDOUT;
        return -1;
      }
      ssize_t n = ::sendfile(fd_, in_fd, off, count);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n;
    }
  }
  // Bytes that SendFile sent and the library is about to write as kSentMarker.
  void Credit(size_t n) { credit_ += n; }

  // Moves the next `len` bytes of the connection into `out` at its position: what is
  // buffered is written, the rest goes socket -> pipe -> file inside the kernel (or through
  // memory where either end cannot splice). Connection failures wrap ErrBodyReadFailed().
  Error SpliceTo(int out, uint64_t len) {
    while (len > 0 && buffered()) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(len, len_ - off_));
      if (Error err = WriteToFile(out, buf_ + off_, n)) return err;
      off_ += n;
      len -= n;
    }
    if (len == 0) return {};
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
    UniqueFd pipe_r(p[0]), pipe_w(p[1]);
    int cap = ::fcntl(pipe_w.get(), F_SETPIPE_SZ, kPipeSize);
    if (cap <= 0) cap = 64 << 10;
    bool from_socket = true, to_file = true;
    std::unique_ptr<char[]> mem;
    while (len > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(len, static_cast<uint64_t>(cap)));
      ssize_t n;
      if (from_socket) {
        if (!Wait(POLLIN, read_timeout_)) return BodyReadError("timed out");
        n = ::splice(fd_, nullptr, pipe_w.get(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0 && errno == EINVAL) {
          from_socket = false;
          continue;
        }
      } else {
        if (!mem) mem.reset(new char[static_cast<size_t>(cap)]);
        n = read(mem.get(), want);
        if (n > 0) {
          if (Error err = WriteToFile(out, mem.get(), static_cast<size_t>(n))) return err;
          len -= static_cast<uint64_t>(n);
          continue;
        }
      }
      if (n == 0) return BodyReadError("connection closed");
      if (n < 0) return BodyReadError(std::strerror(errno));
      len -= static_cast<uint64_t>(n);
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        ssize_t m;
        if (to_file) {
          m = ::splice(pipe_r.get(), nullptr, out, nullptr, left, SPLICE_F_MOVE);
          if (m < 0 && errno == EINTR) continue;
          if (m < 0 && errno == EINVAL) {
            to_file = false;
            continue;
          }
          if (m < 0) return Errorf("write request body: %s", std::strerror(errno));
        } else {
          if (!mem) mem.reset(new char[static_cast<size_t>(cap)]);
          m = ::read(pipe_r.get(), mem.get(), std::min(left, static_cast<size_t>(cap)));
          if (m < 0 && errno == EINTR) continue;
          if (m < 0) return Errorf("read pipe: %s", std::strerror(errno));
          if (Error err = WriteToFile(out, mem.get(), static_cast<size_t>(m))) return err;
        }
        if (m == 0) return Error::New("write request body: no progress");
        left -= static_cast<size_t>(m);
      }
    }
    return {};
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      Describe(addr, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      Describe(addr, ip, port);
    }
  }
  socket_t socket() const override { return fd_; }

 private:
  int ReadTimeout() const {
    if (!deadline_) return read_timeout_;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, read_timeout_));
  }
  static int ToMs(Duration d) {
    return static_cast<int>(std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 1, INT32_MAX));
  }
  static void Describe(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {0};
    port = 0;
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }
  bool Wait(short events, int timeout_ms) const {
    pollfd p{fd_, events, 0};
    for (;;) {
      int r = ::poll(&p, 1, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }
  ssize_t Recv(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  int fd_;
  int read_timeout_;
  int write_timeout_;
  char buf_[4096];
  size_t off_ = 0;
  size_t len_ = 0;
  size_t credit_ = 0;
  std::optional<Clock::time_point> deadline_;
};

// Sends the end of the stream, then keeps reading for a moment, so that the client reads
// the response before unread data of its request makes the kernel reset the connection.
void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + kLingerTime;
  char scratch[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) break;
  }
}

// The pool of serving threads. Unlike the library's own pool it tells how many accepted
// connections are still waiting for a thread, so that idle kept-alive connections can make
// room for them.
class WorkerPool final : public httplib::TaskQueue {
 public:
  explicit WorkerPool(size_t n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~WorkerPool() override = default;

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      waiting_ = jobs_.size();
    }
    cv_.notify_one();
  }

  // Finishes the queued jobs, then joins the threads.
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  size_t waiting() const { return waiting_.load(); }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        waiting_ = jobs_.size();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool shutdown_ = false;                   // guarded by mu_
  std::atomic<size_t> waiting_{0};
  std::vector<std::thread> threads_;
};

// What the pool threads tell the server about each connection.
class ConnTracker {
 public:
  virtual void Register(ConnRecord* rec) = 0;
  virtual void Unregister(ConnRecord* rec) = 0;
  // Waits until the next request starts to arrive; false = close the connection.
  virtual bool WaitForRequest(ConnRecord* rec, ConnStream& strm, bool first) = 0;
  // Called after each response; true = close the connection now.
  virtual bool FinishRequest(ConnRecord* rec) = 0;

 protected:
  ~ConnTracker() = default;
};

// cpp-httplib's server, with our own connection loop around its request parser so that the
// server knows which connections are idle and can close them on shutdown.
class Backend final : public httplib::Server {
 public:
  Backend(ConnTracker* tracker, size_t max_requests, Duration read_timeout, Duration write_timeout,
          Duration header_timeout)
      : tracker_(tracker),
        max_requests_(std::max<size_t>(1, max_requests)),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout),
        header_timeout_(header_timeout) {}
  int listen_fd() const { return svr_sock_; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    // Headers and body go out in separate writes; Nagle's algorithm would hold the second
    // back until the client's delayed acknowledgement of the first.
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // fails harmlessly on unix
    ConnRecord rec;
    rec.fd = sock;
    tracker_->Register(&rec);
    tls_conn = &rec;
    ConnStream strm(sock, read_timeout_, write_timeout_);
    rec.strm = &strm;
    bool ok = false;
    for (size_t left = max_requests_; left > 0; --left) {
      if (!tracker_->WaitForRequest(&rec, strm, left == max_requests_)) break;
      // Cleared once the head is parsed (PreRoute), so bodies get the per-read limit only.
      if (header_timeout_.count() > 0) strm.SetDeadline(Clock::now() + header_timeout_);
      bool connection_closed = false;
      ok = process_request(strm, left == 1, connection_closed, nullptr);
      strm.SetDeadline(std::nullopt);
      bool close = tracker_->FinishRequest(&rec);
      if (!ok || connection_closed) break;
      if (close) {
        LingeringClose(sock);
        break;
      }
    }
    tls_conn = nullptr;
    // The descriptor stays open until the tracker has forgotten it, so that a forced close
    // can never hit a reused descriptor number.
    tracker_->Unregister(&rec);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  ConnTracker* tracker_;
  size_t max_requests_;
  Duration read_timeout_;
  Duration write_timeout_;
  Duration header_timeout_;
};

bool HasPendingInput(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

bool ExpectsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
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

class Server::Impl final : public ConnTracker {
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
  void Register(ConnRecord* rec) override;
  void Unregister(ConnRecord* rec) override;
  bool WaitForRequest(ConnRecord* rec, ConnStream& strm, bool first) override;
  bool FinishRequest(ConnRecord* rec) override;
  httplib::Server::HandlerResponse PreRoute(const httplib::Request& req, httplib::Response& res);
  void Dispatch(const httplib::Request& hreq, httplib::Response& hres,
                const httplib::ContentReader* reader);
  void MarkClose();
  bool CloseRequested();
  void StopListening();
  void CloseIdle();
  void ForceCloseAll();
  void Join();

  Handler handler_;
  const ServerOptions opts_;
  std::unique_ptr<Backend> backend_;
  Context ctx_;
  CancelFunc cancel_;
  int port_ = 0;
  std::string host_;
  int listen_fd_ = -1;  // our duplicate of the listening socket

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<ConnRecord*> conns_;  // guarded by mu_
  bool started_ = false;         // guarded by mu_
  bool stopping_ = false;        // guarded by mu_
  bool forced_ = false;          // guarded by mu_
  bool listen_stopped_ = false;  // guarded by mu_
  bool done_ = true;             // the serving thread has returned; guarded by mu_

  std::atomic<WorkerPool*> workers_{nullptr};  // while serving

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
          ConnStream* strm = tls_conn ? tls_conn->strm : nullptr;
          if (strm && buf->empty()) {
            auto pos = static_cast<off_t>(start + offset);
            ssize_t n = strm->SendFile(file->get(), &pos, std::min(length, kSendFileChunk));
            if (n > 0) {
              strm->Credit(static_cast<size_t>(n));
              return sink.write(kSentMarker, static_cast<size_t>(n));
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

Server::Impl::Impl(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), opts_(std::move(options)) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
  backend_ = std::make_unique<Backend>(this, opts_.max_requests_per_connection, opts_.read_timeout,
                                       opts_.write_timeout, opts_.header_timeout);
  auto& b = *backend_;
  size_t threads = std::max<size_t>(1, opts_.threads);
  b.new_task_queue = [this, threads] {
    auto* pool = new WorkerPool(threads);  // the library owns and deletes it
    workers_ = pool;
    return pool;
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
    workers_ = nullptr;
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

void Server::Impl::Register(ConnRecord* rec) {
  std::lock_guard lock(mu_);
  conns_.insert(rec);
  if (forced_) ::shutdown(rec->fd, SHUT_RDWR);
}

void Server::Impl::Unregister(ConnRecord* rec) {
  {
    std::lock_guard lock(mu_);
    conns_.erase(rec);
  }
  cv_.notify_all();
}

bool Server::Impl::WaitForRequest(ConnRecord* rec, ConnStream& strm, bool first) {
  {
    std::lock_guard lock(mu_);
    if (strm.buffered() || (stopping_ && HasPendingInput(rec->fd))) {
      // A request already on its way is served, with the connection closed after it.
      rec->busy = true;
      if (stopping_) rec->close_after = true;
      return !forced_;
    }
    if (stopping_) return false;
    rec->busy = false;
  }
  // Shutdown wakes this wait by shutting the socket down, which makes it readable. A kept-
  // alive connection also gives up its thread when accepted connections wait for one.
  pollfd p{rec->fd, POLLIN, 0};
  auto deadline = Clock::now() + (first ? opts_.read_timeout : opts_.idle_timeout);
  int r = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kIdleCheckMs)));
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) break;
    WorkerPool* workers = workers_.load();
    if (!first && workers && workers->waiting() > 0) break;
  }
  std::lock_guard lock(mu_);
  rec->busy = true;
  if (stopping_) rec->close_after = true;
  return r > 0 && !forced_;
}

bool Server::Impl::FinishRequest(ConnRecord* rec) {
  std::lock_guard lock(mu_);
  return rec->close_after;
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
  ConnRecord* rec = tls_conn;
  size_t total = 0;
  for (const auto& [k, v] : req.headers) total += k.size() + v.size() + 4;
  if (total > opts_.max_header_bytes) {
    MarkClose();
    res.status = 431;
    res.set_header("Connection", "close");
    res.set_content("Request Header Fields Too Large\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (rec) {
    rec->headers = req.headers;
    if (rec->strm) rec->strm->SetDeadline(std::nullopt);  // the head is in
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
  } else {
    ConnStream* strm = tls_conn ? tls_conn->strm : nullptr;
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
            return BodyReadError("connection closed or timed out");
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
    if (reader && !req.body_read()) {
      size_t skipped = 0;
      Error err = req.ReadBody([&](std::string_view chunk) -> Error {
        skipped += chunk.size();
        return skipped > kDrainLimit ? ErrBodyTooLarge() : Error();
      });
      if (err) MarkClose();
    }
  }
  ApplyResponse(res, hres, CloseRequested());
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
  for (ConnRecord* rec : conns_) {
    if (rec->busy) {
      rec->close_after = true;
    } else if (rec->fd >= 0 && !HasPendingInput(rec->fd)) {
      ::shutdown(rec->fd, SHUT_RDWR);
    }
  }
}

// REQUIRES: mu_ held.
void Server::Impl::ForceCloseAll() {
  forced_ = true;
  for (ConnRecord* rec : conns_) {
    if (rec->fd >= 0) ::shutdown(rec->fd, SHUT_RDWR);
  }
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
