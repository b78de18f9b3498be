// The output side of a command run on a pseudo-terminal. A terminal never reports the end of
// a command's output by itself (the runner keeps the terminal open), so after the command
// has ended the runner writes the byte 0x04 (EOT) to the terminal side: once that byte comes
// back out of the master side, everything written before it has been copied. The writer then
// closes a partial last line with a newline, so that the job log goes on at a line start.
//
// Thread safety: Write is called by the one copying thread; AutoStop may be set from another.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "jix/container/container.h"

namespace jix::container {

inline constexpr char kEndOfTransmission = '\x04';

class ptyWriter {
 public:
  // What a Write did: bytes taken, and whether the end mark was seen (the copy stops).
  struct Outcome {
    size_t written = 0;
    bool end = false;
  };

  explicit ptyWriter(WriterPtr out) : Out(std::move(out)) {}

  // Passes `chunk` on to Out. Once AutoStop is set, a chunk ending in the end mark is passed
  // on without it and ends the stream, with a newline added when the output so far does not
  // end at a line start.
  base::Result<Outcome> Write(std::string_view chunk);

  WriterPtr Out;
  std::atomic<bool> AutoStop{false};

 private:
  bool dirtyLine = false;  // the last byte passed on was not a newline
};

// Writes all of `bytes` to `out` (nothing when `out` is nullptr), looping over short writes.
base::Error WriteAll(common::Writer* out, std::string_view bytes);

}  // namespace jix::container
