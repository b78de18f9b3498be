/*
 * Runs HTTP server connections through a watcher thread and a pool of worker threads. Each
 * connection goes through Watch, which queues it for the watcher. The watcher registers it with
 * epoll, reads until a request head is complete, and then pushes it onto a ready queue. A worker
 * takes it from that queue, calls the owner's Serve, and AfterServe either releases the connection
 * or hands it back to Watch. `mu_` guards the incoming queue, the ready queue and the stop flags,
 * while `watched_` is touched only on the watcher thread. Deadlines for head, idle and linger time
 * are enforced by the watcher alone.
 */
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/http_server_conn.h"

namespace base::http::server_internal {

namespace {

// How long a closing connection keeps reading, so that the client sees the response rather
// than a reset caused by unread data.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Each read in the linger state asks for this many bytes and throws them away.
constexpr size_t kLingerReadSize = 4096;
// The longest the watcher sleeps without looking at its deadlines.
constexpr int64_t kMaxWatchWaitMs = 1000;
// The most epoll events taken in one wait; any more are reported by the next wait.
constexpr int kWatchEvents = 128;

// The answer to a head that outgrows the limit before it ends; the connection then closes.
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 32\r\n"
    "Connection: close\r\n\r\n"
    "Request Header Fields Too Large\n";

// FIONREAD gives the count of unread bytes on the socket; a failing ioctl counts as no input.
bool HasPendingInput(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

ConnDispatcher::ConnDispatcher(ConnOwner* owner, const ConnLimits& limits, size_t threads)
    : owner_(owner), limits_(limits) {
  // The watcher is started only after both descriptors exist, since WatchLoop uses them at once.
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // A null data pointer marks the wake eventfd, which WatchLoop tells apart from connections by
  // this value.
  ev.data.ptr = nullptr;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  watcher_ = std::thread([this] { WatchLoop(); });
  // At least one worker is started, even when `threads` is 0.
  for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) {
    workers_.emplace_back([this] { Work(); });
  }
}

ConnDispatcher::~ConnDispatcher() {
  // Stops and joins every thread before the descriptors they wait on are closed.
  shutdown();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Shutdown runs in two stages. The watcher is stopped and joined first, and it exits only once
// nothing is watched. The workers are released after that and drain whatever is still in `ready_`.
void ConnDispatcher::shutdown() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  // Wakes the watcher from epoll_wait so that it sees `stop_`.
  [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  if (watcher_.joinable()) watcher_.join();
  {
    std::lock_guard lock(mu_);
    // This is set only after the watcher has exited, so no further connection can reach `ready_`.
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
  // The first head deadline counts from accept, not from the first byte.
  c->deadline = Clock::now() + limits_.header_timeout;
  // Watch fails only after the watcher has exited, and the connection is then released here.
  if (!Watch(c)) owner_->Release(c);
}

bool ConnDispatcher::Watch(ServerConn* c) {
  {
    std::lock_guard lock(mu_);
    // Once the watcher has exited nobody would drain `incoming_`, so the caller must release the
    // connection.
    if (watcher_done_) return false;
    incoming_.push_back(c);
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  return true;
}

// Only the watcher thread calls this, which is why `watched_` needs no lock.
void ConnDispatcher::Unwatch(ServerConn* c) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
  watched_.erase(c);
}

void ConnDispatcher::WatchLoop() {
  std::vector<epoll_event> events(kWatchEvents);
  // The earliest deadline among the watched connections, or max when none is known.
  auto next_due = Clock::time_point::max();
  // Recomputes `next_due` from the connections still watched. The late ones are collected first
  // because Unwatch erases from `watched_`, and doing that inside the loop would break the
  // iteration.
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
      // The watcher stops only when no connection is still queued for it or watched by it.
      if (stop && in.empty() && watched_.empty()) {
        watcher_done_ = true;
        break;
      }
    }
    for (ServerConn* c : in) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = c;
      // A connection that cannot be registered with epoll is released at once.
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
        owner_->Release(c);
        continue;
      }
      watched_.insert(c);
      next_due = std::min(next_due, c->deadline);
    }
    // While stopping, connections that are busy reading a head or lingering stay watched until
    // they finish or time out.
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
      // The +1 makes the wait end just after the deadline, because duration_cast truncates. For
      // example, 250.4 ms left becomes 250, so the wait is 251 ms. The value is clamped between 0
      // for past deadlines and 1000 ms.
      timeout = static_cast<int>(std::clamp<int64_t>(left + 1, 0, kMaxWatchWaitMs));
    }
    // With nothing watched the timeout is -1, so only the wake eventfd ends the wait.
    int n = ::epoll_wait(epoll_fd_, events.data(), kWatchEvents, timeout);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<ServerConn*>(events[static_cast<size_t>(i)].data.ptr);
      if (c == nullptr) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
        continue;
      }
      auto before = c->deadline;
      // A false return means the connection is still watched. Its deadline may have moved, for
      // example into linger, so `next_due` is updated to match.
      if (!OnReadable(c) && c->deadline != before) next_due = std::min(next_due, c->deadline);
    }
    auto now = Clock::now();
    if (now >= next_due) expire(now);
  }
}

// Reads whatever is available and returns true once the connection has left the watched set,
// either released or queued for a worker. It returns false when it would block and stays watched.
bool ConnDispatcher::OnReadable(ServerConn* c) {
  using State = ServerConn::State;
  for (;;) {
    if (c->state == State::kLinger) {
      ConnStream::Fill r = c->strm.FillNow(kLingerReadSize);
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
      // Unwatching before the handoff keeps the watcher from reading the socket while a worker
      // owns it.
      Unwatch(c);
      {
        std::lock_guard lock(mu_);
        ready_.push_back(c);
      }
      cv_.notify_one();
      return true;
    }
    if (c->strm.buffered_size() > limits_.max_head_bytes) {
      // The 431 reply is sent without blocking. The write side is then shut down, and further
      // input is read and discarded for up to kLingerTime.
      [[maybe_unused]] ssize_t w =
          ::send(c->fd, kHeadTooLarge.data(), kHeadTooLarge.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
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
      // This is empty only when `workers_done_` is set, so queued connections are still served
      // during shutdown.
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
      // Bytes of a pipelined next request are already buffered, so the head timeout applies rather
      // than the idle one.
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
