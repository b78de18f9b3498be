// Output streams for process output, and the line writer that cuts such output into lines
// for a chain of handlers.
//
// The engine defines its own small Writer here rather than reusing base::log::Writer: a log
// output has no way to report a short write or a failure, while a process output stream does
// (the caller of Write learns how much was taken, as with any byte stream).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace jix::common {

// A byte stream that accepts writes. Write returns how many bytes were taken.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;
};

// A stream that holds back data until it is flushed.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual void Flush() = 0;
};

// Receives one line (with its line feed, except a last line flushed without one). Returning
// false hides the line from the handlers after this one.
using LineHandler = std::function<bool(std::string_view line)>;

// A Writer and Flusher that offers every complete line to `handlers` in order and keeps an
// incomplete last line until the next write or Flush. Not thread-safe: one writer per stream.
std::shared_ptr<Writer> NewLineWriter(std::vector<LineHandler> handlers);
template <class... H>
std::shared_ptr<Writer> NewLineWriter(H... handlers) {
  return NewLineWriter(std::vector<LineHandler>{LineHandler(std::move(handlers))...});
}

// Flushes `stream` when it is a Flusher; does nothing otherwise (or for nullptr).
void FlushWriter(Writer* stream);
inline void FlushWriter(const std::shared_ptr<Writer>& stream) { FlushWriter(stream.get()); }

}  // namespace jix::common
