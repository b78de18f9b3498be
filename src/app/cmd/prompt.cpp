/*
 * ReadLine hands out a buffered line when one is complete. Otherwise it polls in 50 ms steps and
 * checks the context between them, so cancellation ends a wait within about one step. EchoOff
 * clears ECHO and restores the saved local flags on destruction.
 */
#include "app/cmd/prompt.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tarvo::cmd {

namespace {

// How often a blocked read looks at its context.
constexpr int kPollMillis = 50;

}  // namespace

base::Result<std::string> LineReader::ReadLine(const base::Context& ctx) {
  for (;;) {
    // Bytes after the returned line stay buffered, so one read holding two lines returns both over
    // two calls.
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl + 1);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (base::Error err = ctx.Err()) return base::Fail(err);
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, kPollMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("read standard input: %s", std::strerror(errno)));
    }
    if (ready == 0) continue;
    char buf[512];
    ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A pseudo-terminal whose other side closed reads as EIO: that is the end of input.
      if (errno == EIO) return base::Fail(base::Error::New("EOF"));
      return base::Fail(base::Errorf("read standard input: %s", std::strerror(errno)));
    }
    if (n == 0) return base::Fail(base::Error::New("EOF"));
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

EchoOff::EchoOff(int fd) : fd_(fd) {
  if (!::isatty(fd)) return;
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return;
  saved_lflag_ = t.c_lflag;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // active_ is set only when tcsetattr succeeds, so the destructor leaves alone a terminal it
  // never changed.
  if (::tcsetattr(fd, TCSANOW, &t) == 0) active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  termios t{};
  if (::tcgetattr(fd_, &t) != 0) return;
  t.c_lflag = saved_lflag_;
  ::tcsetattr(fd_, TCSANOW, &t);
}

}  // namespace tarvo::cmd
