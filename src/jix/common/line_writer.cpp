/*
 * Cuts a byte stream into lines for a chain of handlers. Write sends each piece ending in a line
 * feed on at once and keeps the unfinished tail in buffer_. Flush sends on that tail without
 * waiting for a line feed.
 */
#include "jix/common/line_writer.h"

namespace jix::common {
namespace {

class LineWriter : public Writer, public Flusher {
 public:
  explicit LineWriter(std::vector<LineHandler> handlers) : handlers_(std::move(handlers)) {}

  base::Result<size_t> Write(std::string_view bytes) override {
    size_t start = 0;
    // For "ab\ncd" the handlers get "ab\n", and "cd" waits in buffer_. The full size is reported
    // as taken every time.
    while (start < bytes.size()) {
      size_t nl = bytes.find('\n', start);
      if (nl == std::string_view::npos) {
        buffer_.append(bytes.substr(start));
        break;
      }
      buffer_.append(bytes.substr(start, nl + 1 - start));
      Offer();
      start = nl + 1;
    }
    return bytes.size();
  }

  void Flush() override {
    if (!buffer_.empty()) Offer();
  }

 private:
  void Offer() {
    // Handlers may write to this same stream again; hand them a line of their own.
    std::string line = std::move(buffer_);
    // A moved-from string has no promised content, so clear makes the buffer surely empty before
    // handlers can write again.
    buffer_.clear();
    for (const auto& h : handlers_) {
      if (h && !h(line)) break;
    }
  }

  std::vector<LineHandler> handlers_;
  std::string buffer_;
};

}  // namespace

std::shared_ptr<Writer> NewLineWriter(std::vector<LineHandler> handlers) {
  return std::make_shared<LineWriter>(std::move(handlers));
}

void FlushWriter(Writer* stream) {
  if (auto* f = dynamic_cast<Flusher*>(stream)) f->Flush();
}

}  // namespace jix::common
