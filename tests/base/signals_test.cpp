#include "base/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace base::signals {
namespace {

using namespace std::chrono_literals;

// The descriptors of this process that are pipes.
std::set<int> PipeFds() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) fds.insert(std::stoi(e.path().filename()));
  }
  return fds;
}

TEST(Signals, PipeIsNonBlockingAndClosedOnStop) {
  std::set<int> before = PipeFds();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Context root = Install();
    std::set<int> during = PipeFds();
    std::set<int> added;
    for (int fd : during) {
      if (!before.contains(fd)) added.insert(fd);
    }
    ASSERT_EQ(added.size(), 2u);
    for (int fd : added) {
      int flags = ::fcntl(fd, F_GETFL);
      EXPECT_NE(flags & O_NONBLOCK, 0) << "fd " << fd;
    }

    // A burst far larger than the pipe holds neither blocks the handler nor loses the signal.
    int seen = InterruptCount();
    for (int i = 0; i < 100000; ++i) ::raise(SIGINT);
    ASSERT_TRUE(root.WaitFor(10s));  // the watcher counts a SIGINT before it cancels
    EXPECT_GT(InterruptCount(), seen);

    Stop();
    Stop();  // twice is harmless
    EXPECT_EQ(PipeFds(), before);
  }
}

}  // namespace
}  // namespace base::signals
