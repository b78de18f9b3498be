// Line input for the register dialogue: reads lines from a file descriptor without blocking
// past the end of a context, and optionally with the terminal's echo turned off.
//
// Thread safety: a LineReader belongs to one thread.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tarvo::cmd {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // One line including its "\n". The end of input before a line break is the error "EOF";
  // the end of `ctx` returns the context's error.
  base::Result<std::string> ReadLine(const base::Context& ctx);

  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buffered_;
};

// Turns off the echo of a terminal for as long as it lives, so that a secret typed at a
// prompt never shows on the screen. Does nothing when the descriptor is not a terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  bool active_ = false;
  unsigned int saved_lflag_ = 0;
};

}  // namespace tarvo::cmd
