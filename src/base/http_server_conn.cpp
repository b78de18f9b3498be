/*
 * Implements the buffered socket of one connection for the HTTP library: the watcher calls FillNow
 * and HeadComplete to gather a request head without blocking, and the serving thread then reads
 * through read(), which hands out buffered bytes first and only then waits on the socket. Each
 * wait is bounded by the read timeout, by the head deadline while one is set, and by the body rate
 * rule between BeginBody and EndBody. Response writes go out through write, or through SendFile,
 * whose bytes are settled against the library's later kSentMarker writes via the credit count.
 * SpliceTo moves a request body into a file, through a kernel pipe where both ends allow it.
 */
#include "base/http_server_conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
// Compact shrinks the buffer back to kBufferSize only once it is both empty and larger than this.
constexpr size_t kKeepBuffer = size_t{64} << 10;
// The pipe between socket and file when a request body is spliced to a file.
constexpr int kPipeSize = 1 << 20;
// Clamped to at least 1 ms, so a zero or negative duration never turns into poll's "return at
// once" (0) or "wait forever" (negative); 10 s gives 10000.
int ToMs(Duration d) {
  return static_cast<int>(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 1, INT32_MAX));
}

// For any family other than IPv4 and IPv6 (a unix socket), `ip` becomes empty and `port` 0.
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

}  // namespace

// Only its address matters: write compares the pointer, not the byte.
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

// Wrapping ErrBodyReadFailed lets callers tell a client's failure apart from a failing sink or
// file.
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

// Moves the unread bytes to the front and shifts scanned_ with them, so HeadComplete does not
// rescan. Example: off_=100, len_=150, scanned_=147 gives len_=50, scanned_=47.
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

// kWouldBlock also means `limit` is already reached; the caller tells the two apart through
// buffered_size. A full buffer doubles, capped at max(limit, 4096). A recv error other than EAGAIN
// counts as kEnd, just like a peer that closed.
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

// The search starts at scanned_. On a miss it records len_ - 3, so the last three bytes are
// searched again next time in case the empty line arrives split. Example: len_=100 sets
// scanned_=97.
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

// Clearing the head deadline leaves the body governed only by the read timeout and the rate rule.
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

// Returns the smallest of the read timeout, the time left to the head deadline and the rate
// allowance. Example: with a 10 s grace, a 16384 B/s rate and 32768 bytes received, the body may
// run until 12 s after BeginBody. The 2^40 cap keeps the multiplication by 10^6 within uint64.
int ConnStream::ReadWaitMs() const {
  if (no_wait_) return 0;
  int64_t wait = read_timeout_ms_;
  auto until = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  };
  if (deadline_) wait = std::min<int64_t>(wait, until(*deadline_));
  if (in_body_ && body_min_rate_ > 0) {
    // The body may take the grace time plus one second for every body_min_rate bytes.
    auto earned = std::chrono::microseconds(static_cast<int64_t>(
        std::min<uint64_t>(body_bytes_, uint64_t{1} << 40) * 1000000 / body_min_rate_));
    auto allowed = std::chrono::duration_cast<Duration>(body_grace_ + earned);
    wait = std::min<int64_t>(wait, until(body_start_ + allowed));
  }
  // A wait of exactly 0 also counts as expired; only no_wait_ yields a poll of 0.
  return wait <= 0 ? -1 : static_cast<int>(wait);
}

// errno is set to ETIMEDOUT on both paths so that callers can report it.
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

// A request at least as large as the buffer receives straight into the caller's memory, skipping
// the copy; a smaller one refills the buffer. Both count body bytes for the rate rule. The call
// returns 0 when the peer closed, and -1 on a timeout or an error.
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

// After SendFile, the library's marker writes consume credit_ instead of reaching the socket.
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

// sendfile advances `*off`; an EAGAIN waits for POLLOUT again under a fresh write timeout.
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

// Buffered bytes have already left the socket, so they must be written first. An EINVAL from
// either splice switches that side to ordinary reads and writes through `mem`. The head deadline
// and the rate rule still bound each wait, through WaitReadable.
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
  // The fallback capacity is used when the pipe cannot be enlarged; `want` never exceeds `cap`.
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
    // The peer closed before `len` bytes arrived.
    if (n == 0) return BodyReadError("connection closed");
    if (n < 0) return BodyReadError(std::strerror(errno));
    len -= static_cast<uint64_t>(n);
    // The pipe is drained completely before the next read from the socket, so it never holds more
    // than one `want`.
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
      // Stops a loop that would otherwise spin when the file accepts nothing.
      if (m == 0) return Error::New("write request body: no progress");
      left -= static_cast<size_t>(m);
    }
  }
  return {};
}

// When getpeername fails, `ip` and `port` are left as they were.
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

// After an EINTR the full timeout restarts; the result is false on a timeout or a poll error.
bool ConnStream::Wait(short events, int timeout_ms) const {
  pollfd p{fd_, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// A blocking recv, called only after WaitReadable has seen data.
ssize_t ConnStream::Recv(char* ptr, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, ptr, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace base::http::server_internal
