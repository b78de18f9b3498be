#include "base/http_server_conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/http_server.h"
#include "base/unique_fd.h"

namespace base::http::server_internal {

namespace {

// The buffer a connection starts with and keeps between requests; a larger one (grown for
// a long head) is given back once it is empty.
constexpr size_t kBufferSize = 4096;
constexpr size_t kKeepBuffer = size_t{64} << 10;
// The pipe between socket and file when a request body is spliced to a file.
constexpr int kPipeSize = 1 << 20;
// How long a closing connection keeps reading, so that the client sees the response rather
// than a reset caused by unread data.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The longest the watcher sleeps without looking at its deadlines.
constexpr int64_t kMaxWatchWaitMs = 1000;
constexpr int kWatchEvents = 128;

// The answer to a head that outgrows the limit before it ends; the connection then closes.
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 32\r\n"
    "Connection: close\r\n\r\n"
    "Request Header Fields Too Large\n";

int ToMs(Duration d) {
  return static_cast<int>(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 1, INT32_MAX));
}

void Describe(const sockaddr_storage& addr, std::string& ip, int& port) {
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

bool HasPendingInput(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

const char ConnStream::kSentMarker[1] = {0};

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

// ---------------------------------------------------------------------------------------------
// ConnStream

ConnStream::ConnStream(int fd, const ConnLimits& limits)
    : fd_(fd),
      read_timeout_ms_(ToMs(limits.read_timeout)),
      write_timeout_ms_(ToMs(limits.write_timeout)),
      body_grace_(limits.body_grace),
      body_min_rate_(limits.body_min_rate),
      buf_(kBufferSize) {}

void ConnStream::Compact() {
  if (off_ == 0) return;
  if (off_ == len_) {
    off_ = len_ = scanned_ = 0;
    if (buf_.size() > kKeepBuffer) {
      buf_.resize(kBufferSize);
      buf_.shrink_to_fit();
    }
    return;
  }
  std::memmove(buf_.data(), buf_.data() + off_, len_ - off_);
  len_ -= off_;
  scanned_ = scanned_ > off_ ? scanned_ - off_ : 0;
  off_ = 0;
}

ConnStream::Fill ConnStream::FillNow(size_t limit) {
  Compact();
  if (len_ >= limit) return Fill::kWouldBlock;
  if (len_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, std::max(limit, kBufferSize)));
  size_t room = std::min(buf_.size(), limit) - len_;
  for (;;) {
    ssize_t n = ::recv(fd_, buf_.data() + len_, room, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fill::kWouldBlock;
    if (n <= 0) return Fill::kEnd;
    len_ += static_cast<size_t>(n);
    return Fill::kData;
  }
}

bool ConnStream::HeadComplete() {
  constexpr std::string_view kEnd = "\r\n\r\n";
  size_t from = std::max(off_, scanned_);
  std::string_view data(buf_.data() + from, len_ - from);
  if (data.find(kEnd) != std::string_view::npos) return true;
  // The end may straddle what arrives next.
  scanned_ = std::max(from, len_ >= kEnd.size() - 1 ? len_ - (kEnd.size() - 1) : 0);
  return false;
}

void ConnStream::Discard() { off_ = len_ = scanned_ = 0; }

void ConnStream::BeginBody() {
  deadline_.reset();
  in_body_ = true;
  body_start_ = Clock::now();
  body_bytes_ = 0;
}

void ConnStream::EndBody() {
  in_body_ = false;
  deadline_.reset();
}

int ConnStream::ReadWaitMs() const {
  if (no_wait_) return 0;
  int64_t wait = read_timeout_ms_;
  auto until = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  };
  if (deadline_) wait = std::min<int64_t>(wait, until(*deadline_));
  if (in_body_ && body_min_rate_ > 0) {
    // The body may take the grace time plus one second for every body_min_rate bytes.
    auto earned = std::chrono::microseconds(
        static_cast<int64_t>(std::min<uint64_t>(body_bytes_, uint64_t{1} << 40) * 1000000 /
                             body_min_rate_));
    auto allowed = std::chrono::duration_cast<Duration>(body_grace_ + earned);
    wait = std::min<int64_t>(wait, until(body_start_ + allowed));
  }
  return wait <= 0 ? -1 : static_cast<int>(wait);
}

bool ConnStream::WaitReadable() const {
  int ms = ReadWaitMs();
  if (ms < 0) {
    errno = ETIMEDOUT;
    return false;
  }
  if (!Wait(POLLIN, ms)) {
    errno = ETIMEDOUT;
    return false;
  }
  return true;
}

bool ConnStream::is_readable() const { return buffered() || WaitReadable(); }

bool ConnStream::is_writable() const { return Wait(POLLOUT, write_timeout_ms_); }

ssize_t ConnStream::read(char* ptr, size_t size) {
  if (!buffered()) {
    if (!WaitReadable()) return -1;
    Compact();
    ssize_t n;
    if (size >= buf_.size()) {
      n = Recv(ptr, size);
      if (n > 0 && in_body_) body_bytes_ += static_cast<uint64_t>(n);
      return n;
    }
    n = Recv(buf_.data(), buf_.size());
    if (n <= 0) return n;
    if (in_body_) body_bytes_ += static_cast<uint64_t>(n);
    off_ = 0;
    len_ = static_cast<size_t>(n);
  }
  size_t n = std::min(size, len_ - off_);
  std::memcpy(ptr, buf_.data() + off_, n);
  off_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnStream::write(const char* ptr, size_t size) {
  if (ptr == kSentMarker && size <= credit_) {
    credit_ -= size;
    return static_cast<ssize_t>(size);
  }
  if (!Wait(POLLOUT, write_timeout_ms_)) return -1;
  for (;;) {
    ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t ConnStream::SendFile(int in_fd, off_t* off, size_t count) {
  for (;;) {
    if (!Wait(POLLOUT, write_timeout_ms_)) {
      errno = ETIMEDOUT;
      return -1;
    }
    ssize_t n = ::sendfile(fd_, in_fd, off, count);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n;
  }
}

Error ConnStream::SpliceTo(int out, uint64_t len) {
  while (len > 0 && buffered()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, len_ - off_));
    if (Error err = WriteToFile(out, buf_.data() + off_, n)) return err;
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
      if (!WaitReadable()) return BodyReadError("timed out or too slow");
      n = ::splice(fd_, nullptr, pipe_w.get(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && errno == EINVAL) {
        from_socket = false;
        continue;
      }
      if (n > 0 && in_body_) body_bytes_ += static_cast<uint64_t>(n);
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

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Describe(addr, ip, port);
}

void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Describe(addr, ip, port);
}

bool ConnStream::Wait(short events, int timeout_ms) const {
  pollfd p{fd_, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

ssize_t ConnStream::Recv(char* ptr, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, ptr, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// ---------------------------------------------------------------------------------------------
// ConnDispatcher

ConnDispatcher::ConnDispatcher(ConnOwner* owner, const ConnLimits& limits, size_t threads)
    : owner_(owner), limits_(limits) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  watcher_ = std::thread([this] { WatchLoop(); });
  for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) {
    workers_.emplace_back([this] { Work(); });
  }
}

ConnDispatcher::~ConnDispatcher() {
  shutdown();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ConnDispatcher::shutdown() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  if (watcher_.joinable()) watcher_.join();
  {
    std::lock_guard lock(mu_);
    workers_done_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

void ConnDispatcher::AddNew(ServerConn* c) {
  c->state = ServerConn::State::kIdle;
  c->deadline = Clock::now() + limits_.header_timeout;
  if (!Watch(c)) owner_->Release(c);
}

bool ConnDispatcher::Watch(ServerConn* c) {
  {
    std::lock_guard lock(mu_);
    if (watcher_done_) return false;
    incoming_.push_back(c);
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  return true;
}

void ConnDispatcher::Unwatch(ServerConn* c) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
  watched_.erase(c);
}

void ConnDispatcher::WatchLoop() {
  std::vector<epoll_event> events(kWatchEvents);
  auto next_due = Clock::time_point::max();
  auto expire = [&](Clock::time_point now) {
    next_due = Clock::time_point::max();
    std::vector<ServerConn*> late;
    for (ServerConn* c : watched_) {
      if (c->deadline <= now) {
        late.push_back(c);
      } else {
        next_due = std::min(next_due, c->deadline);
      }
    }
    for (ServerConn* c : late) {
      Unwatch(c);
      owner_->Release(c);
    }
  };
  for (;;) {
    std::vector<ServerConn*> in;
    bool stop;
    {
      std::lock_guard lock(mu_);
      in.swap(incoming_);
      stop = stop_;
      if (stop && in.empty() && watched_.empty()) {
        watcher_done_ = true;
        break;
      }
    }
    for (ServerConn* c : in) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = c;
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
        owner_->Release(c);
        continue;
      }
      watched_.insert(c);
      next_due = std::min(next_due, c->deadline);
    }
    if (stop) {
      // No new requests once stopping: connections with nothing on the way are closed.
      std::vector<ServerConn*> idle;
      for (ServerConn* c : watched_) {
        if (c->state == ServerConn::State::kIdle && !c->strm.buffered() &&
            !HasPendingInput(c->fd)) {
          idle.push_back(c);
        }
      }
      for (ServerConn* c : idle) {
        Unwatch(c);
        owner_->Release(c);
      }
      if (watched_.empty()) continue;
    }
    int timeout = -1;
    if (!watched_.empty()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_due - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left + 1, 0, kMaxWatchWaitMs));
    }
    int n = ::epoll_wait(epoll_fd_, events.data(), kWatchEvents, timeout);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<ServerConn*>(events[static_cast<size_t>(i)].data.ptr);
      if (c == nullptr) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
        continue;
      }
      auto before = c->deadline;
      if (!OnReadable(c) && c->deadline != before) next_due = std::min(next_due, c->deadline);
    }
    auto now = Clock::now();
    if (now >= next_due) expire(now);
  }
}

bool ConnDispatcher::OnReadable(ServerConn* c) {
  using State = ServerConn::State;
  for (;;) {
    if (c->state == State::kLinger) {
      ConnStream::Fill r = c->strm.FillNow(kBufferSize);
      c->strm.Discard();
      if (r == ConnStream::Fill::kWouldBlock) return false;
      if (r == ConnStream::Fill::kEnd) {
        Unwatch(c);
        owner_->Release(c);
        return true;
      }
      continue;
    }
    ConnStream::Fill r = c->strm.FillNow(limits_.max_head_bytes + 1);
    if (r == ConnStream::Fill::kEnd) {
      Unwatch(c);
      owner_->Release(c);
      return true;
    }
    if (r == ConnStream::Fill::kWouldBlock) return false;
    if (c->state == State::kIdle) {
      c->state = State::kHead;
      // A first request's head counts from accept; a later one's from its first byte.
      if (c->served > 0) c->deadline = Clock::now() + limits_.header_timeout;
      owner_->RequestStarted(c);
    }
    if (c->strm.HeadComplete()) {
      Unwatch(c);
      {
        std::lock_guard lock(mu_);
        ready_.push_back(c);
      }
      cv_.notify_one();
      return true;
    }
    if (c->strm.buffered_size() > limits_.max_head_bytes) {
      [[maybe_unused]] ssize_t w = ::send(c->fd, kHeadTooLarge.data(), kHeadTooLarge.size(),
                                          MSG_DONTWAIT | MSG_NOSIGNAL);
      ::shutdown(c->fd, SHUT_WR);
      c->strm.Discard();
      c->state = State::kLinger;
      c->deadline = Clock::now() + kLingerTime;
    }
  }
}

void ConnDispatcher::Work() {
  for (;;) {
    ServerConn* c;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !ready_.empty() || workers_done_; });
      if (ready_.empty()) return;
      c = ready_.front();
      ready_.pop_front();
    }
    AfterServe(c, owner_->Serve(c));
  }
}

void ConnDispatcher::AfterServe(ServerConn* c, ConnOwner::Next next) {
  using State = ServerConn::State;
  switch (next) {
    case ConnOwner::Next::kClose:
      owner_->Release(c);
      return;
    case ConnOwner::Next::kLinger:
      ::shutdown(c->fd, SHUT_WR);
      c->strm.Discard();
      c->state = State::kLinger;
      c->deadline = Clock::now() + kLingerTime;
      break;
    case ConnOwner::Next::kKeepAlive:
      if (c->strm.buffered()) {
        c->state = State::kHead;
        c->deadline = Clock::now() + limits_.header_timeout;
      } else {
        c->state = State::kIdle;
        c->deadline = Clock::now() + limits_.idle_timeout;
      }
      break;
  }
  if (!Watch(c)) owner_->Release(c);
}

}  // namespace base::http::server_internal
