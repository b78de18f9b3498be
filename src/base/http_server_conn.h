// The connection machinery behind http::Server; only http_server.cpp includes this header.
//
// A connection holds a serving thread only while one of its requests is being served. Until
// a request's head has fully arrived, the connection sits with a single watcher thread that
// reads what comes in without blocking and enforces the deadlines: the head of the first
// request must be complete within the head limit counted from accept (later bytes do not
// extend it), a kept-alive connection may wait for its next request for the idle limit, and
// that request's head must be complete within the head limit of its first byte. A complete
// head sends the connection to a pool thread; after the response it returns to the watcher.
// Closing connections linger there too, so that the client reads the response before unread
// request data makes the kernel reset the connection.
//
// Thread safety: ConnDispatcher::Add and shutdown may be called from any thread; a
// ServerConn belongs to whichever thread holds it (the watcher or one pool thread), except
// for the fields the owner guards with its own lock.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace base::http::server_internal {

// The limits a connection lives by (see ServerOptions).
struct ConnLimits {
  Duration read_timeout;
  Duration write_timeout;
  Duration header_timeout;
  Duration idle_timeout;
  Duration body_grace;
  uint64_t body_min_rate = 0;  // bytes per second; 0 = no rate rule
  size_t max_head_bytes = 0;   // the most a head may hold before it is refused
};

// Wrapped by the errors of reading a request body from the connection.
Error BodyReadError(std::string_view what);
// Writes all of `p` to the file `fd`.
Error WriteToFile(int fd, const char* p, size_t n);

// The socket of one connection, buffered across the requests it carries.
class ConnStream final : public httplib::Stream {
 public:
  enum class Fill { kData, kWouldBlock, kEnd };

  ConnStream(int fd, const ConnLimits& limits);

  bool buffered() const { return off_ < len_; }
  // Reads what the socket has right now, without waiting, keeping at most `limit` bytes
  // buffered; used by the watcher while a head arrives.
  Fill FillNow(size_t limit);
  size_t buffered_size() const { return len_ - off_; }
  // What is buffered and not yet read.
  std::string_view buffered_data() const { return {buf_.data() + off_, len_ - off_}; }
  // Whether the buffer holds the end of a request head (an empty line).
  bool HeadComplete();
  // Drops what is buffered.
  void Discard();

  // Until cleared, reads give up at `deadline` (while a request's head is parsed).
  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  // From now on reads are of a request body: each waits at most the read timeout, and the
  // whole body must arrive at the minimum rate after the grace time. EndBody ends that.
  void BeginBody();
  void EndBody();
  // While set, reads take only what has already arrived and never wait.
  void SetNoWait(bool on) { no_wait_ = on; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;

  // Sends up to `count` bytes of `in_fd` from `*off` straight from the kernel: the number
  // sent, 0 at the file's end, or -1 with errno set.
  ssize_t SendFile(int in_fd, off_t* off, size_t count);
  // Bytes that SendFile sent and the library is about to write as kSentMarker.
  void Credit(size_t n) { credit_ += n; }
  // Moves the next `len` bytes of the connection into `out` at its position: what is
  // buffered is written, the rest goes socket -> pipe -> file inside the kernel (or through
  // memory where either end cannot splice). Connection failures wrap ErrBodyReadFailed().
  Error SpliceTo(int out, uint64_t len);

  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // What a file body "writes" through the library after SendFile sent the bytes itself.
  static const char kSentMarker[1];

 private:
  // How long the next read may wait in milliseconds; -1 when its time is already up.
  int ReadWaitMs() const;
  // Waits until the socket is readable within ReadWaitMs; false (errno set) when not.
  bool WaitReadable() const;
  bool Wait(short events, int timeout_ms) const;
  ssize_t Recv(char* ptr, size_t size);
  void Compact();

  int fd_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  Duration body_grace_;
  uint64_t body_min_rate_;
  std::vector<char> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
  size_t scanned_ = 0;  // the buffer before this index holds no head end
  size_t credit_ = 0;
  std::optional<Clock::time_point> deadline_;
  bool no_wait_ = false;
  bool in_body_ = false;
  Clock::time_point body_start_{};
  uint64_t body_bytes_ = 0;  // received from the socket since BeginBody
};

// One accepted connection.
struct ServerConn {
  enum class State { kIdle, kHead, kLinger };

  ServerConn(int fd, const ConnLimits& limits) : fd(fd), strm(fd, limits) {}

  const int fd;
  ConnStream strm;
  size_t served = 0;  // requests answered so far
  // Where the connection stands with the watcher, and when that stage runs out.
  State state = State::kIdle;
  Clock::time_point deadline{};
  bool busy = false;         // a request is on its way or being served; guarded by the owner
  bool close_after = false;  // close once the response is written; guarded by the owner
  httplib::Headers headers;  // the request's fields as received (serving thread only)
  // Whether the request reached our routing; when not, the library answered it on its own
  // (a malformed head, a bad Range) without knowing where its body ends. Serving thread only.
  bool routed = false;
};

// What the server does with connections; implemented by the server.
class ConnOwner {
 public:
  enum class Next { kClose, kLinger, kKeepAlive };

  // On a pool thread: serves the request whose head is buffered (and any further complete
  // ones) and tells what to do with the connection.
  virtual Next Serve(ServerConn* c) = 0;
  // On the watcher: the first byte of a request arrived on an idle connection.
  virtual void RequestStarted(ServerConn* c) = 0;
  // Forgets, closes and deletes the connection.
  virtual void Release(ServerConn* c) = 0;

 protected:
  ~ConnOwner() = default;
};

// The watcher and the pool of serving threads. The library's accept loop hands it each new
// connection (through enqueue) and shuts it down when the loop ends.
class ConnDispatcher final : public httplib::TaskQueue {
 public:
  ConnDispatcher(ConnOwner* owner, const ConnLimits& limits, size_t threads);
  ~ConnDispatcher() override;

  // The library's accept loop calls the function at once; it adds the connection (see
  // AddNew).
  void enqueue(std::function<void()> fn) override { fn(); }
  // Closes idle connections, waits until every connection has been served or has run out
  // of time, then joins the threads.
  void shutdown() override;

  // Takes a new connection; its first head must arrive within the head limit.
  void AddNew(ServerConn* c);

 private:
  // Hands `c` to the watcher in its current state; false when the watcher has stopped.
  bool Watch(ServerConn* c);
  void WatchLoop();
  // Reads what arrived on `c`; true when `c` left the watcher.
  bool OnReadable(ServerConn* c);
  void Unwatch(ServerConn* c);
  void Work();
  void AfterServe(ServerConn* c, ConnOwner::Next next);

  ConnOwner* owner_;
  const ConnLimits limits_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServerConn*> incoming_;  // guarded by mu_
  std::deque<ServerConn*> ready_;      // complete heads waiting for a thread; guarded by mu_
  bool stop_ = false;                  // guarded by mu_
  bool watcher_done_ = false;          // guarded by mu_
  bool workers_done_ = false;          // guarded by mu_

  std::unordered_set<ServerConn*> watched_;  // watcher thread only
  std::thread watcher_;
  std::vector<std::thread> workers_;
};

}  // namespace base::http::server_internal
