#include "base/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace base::signals {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_interrupts{0};

extern "C" void OnSignal(int sig) {
  int saved = errno;
  char c = static_cast<char>(sig);
  if (g_pipe[1] >= 0) {
    ssize_t n = ::write(g_pipe[1], &c, 1);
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
  std::jthread watcher;
};

State& S() {
  static State s;
  return s;
}

void Watch(std::stop_token st) {
  while (!st.stop_requested()) {
    char c;
    ssize_t n = ::read(g_pipe[0], &c, 1);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    if (c == 0) return;  // Stop() wakes us with a zero byte
    State& s = S();
    if (c == SIGINT) {
      std::lock_guard lock(s.mu);
      g_interrupts.fetch_add(1);
    }
    s.cv.notify_all();
    s.cancel(Errorf("received signal %d", static_cast<int>(c)));
  }
}

}  // namespace

Context Install() {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.installed) return s.root;
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return s.root;
  auto [ctx, cancel] = WithCancel(Background());
  s.root = ctx;
  s.cancel = cancel;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  s.watcher = std::jthread(Watch);
  s.installed = true;
  return s.root;
}

void Stop() {
  State& s = S();
  std::jthread watcher;
  {
    std::lock_guard lock(s.mu);
    if (!s.installed) return;
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    char zero = 0;
    ssize_t n = ::write(g_pipe[1], &zero, 1);
    (void)n;
    watcher = std::move(s.watcher);
    s.installed = false;
  }
  if (watcher.joinable()) watcher.join();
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
