#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace base::signals {

namespace {

// Both ends are non-blocking: a burst of signals that fills the pipe drops bytes in the
// handler instead of blocking it (the first byte already cancels the root context), and the
// watcher waits in poll().
std::atomic<int> g_read_end{-1};
std::atomic<int> g_write_end{-1};
std::atomic<int> g_interrupts{0};
std::atomic<bool> g_stopping{false};

extern "C" void OnSignal(int sig) {
  int saved = errno;
  char c = static_cast<char>(sig);
  if (int fd = g_write_end.load(); fd >= 0) {
    ssize_t n = ::write(fd, &c, 1);
    (void)n;
  }
  errno = saved;
}

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool installed = false;
  Context root;
  CancelFunc cancel;
  std::thread watcher;

  // A process that ends without Stop() still ends: the watcher is woken and joined.
  ~State() {
    if (!watcher.joinable()) return;
    g_stopping.store(true);
    char zero = 0;
    if (int fd = g_write_end.load(); fd >= 0) {
      ssize_t n = ::write(fd, &zero, 1);
      (void)n;
    }
    watcher.join();
  }
};

State& S() {
  static State s;
  return s;
}

void Handle(char c) {
  State& s = S();
  if (c == SIGINT) {
    std::lock_guard lock(s.mu);
    g_interrupts.fetch_add(1);
  }
  s.cv.notify_all();
  s.cancel(Errorf("received signal %d", static_cast<int>(c)));
}

void Watch(int fd) {
  constexpr size_t kReadChunk = 64;
  while (!g_stopping.load()) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char buf[kReadChunk];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (n == 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 0 || g_stopping.load()) return;  // Stop() wakes us with a zero byte
      Handle(buf[i]);
    }
  }
}

}  // namespace

Context Install() {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.installed) return s.root;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return s.root;
  g_stopping.store(false);
  g_read_end.store(ends[0]);
  g_write_end.store(ends[1]);
  auto [ctx, cancel] = WithCancel(Background());
  s.root = ctx;
  s.cancel = cancel;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  s.watcher = std::thread(Watch, ends[0]);
  s.installed = true;
  return s.root;
}

void Stop() {
  State& s = S();
  std::thread watcher;
  int read_end = -1, write_end = -1;
  {
    std::lock_guard lock(s.mu);
    if (!s.installed) return;
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    g_stopping.store(true);
    // A full pipe already wakes the watcher, so a failed write needs no retry.
    char zero = 0;
    write_end = g_write_end.exchange(-1);
    read_end = g_read_end.exchange(-1);
    ssize_t n = ::write(write_end, &zero, 1);
    (void)n;
    watcher = std::move(s.watcher);
    s.installed = false;
  }
  if (watcher.joinable()) watcher.join();
  ::close(write_end);
  ::close(read_end);
}

bool WaitForInterrupt(const Context& ctx) {
  State& s = S();
  int seen = g_interrupts.load();
  auto sub = ctx.OnDone([&] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return g_interrupts.load() != seen || ctx.Done(); });
  return g_interrupts.load() != seen;
}

int InterruptCount() { return g_interrupts.load(); }

}  // namespace base::signals
