/*
 * Copies pseudo-terminal output to a writer and, once AutoStop is set, treats a trailing EOT byte
 * as the end of the stream, closing any unfinished line first.
 */
#include "jix/container/pty_writer.h"

#include <algorithm>

namespace jix::container {

base::Error WriteAll(common::Writer* out, std::string_view bytes) {
  if (!out) return {};
  while (!bytes.empty()) {
    auto n = out->Write(bytes);
    if (!n) return n.error();
    // A writer that accepts nothing would make this loop spin forever, so a zero count is an
    // error.
    if (*n == 0) return base::Error::New("short write");
    bytes.remove_prefix(std::min(*n, bytes.size()));
  }
  return {};
}

base::Result<ptyWriter::Outcome> ptyWriter::Write(std::string_view chunk) {
  // Only the chunk's last byte is checked; an EOT anywhere else is copied as plain data.
  if (AutoStop.load() && !chunk.empty() && chunk.back() == kEndOfTransmission) {
    std::string_view body = chunk.substr(0, chunk.size() - 1);
    if (base::Error err = WriteAll(Out.get(), body)) return base::Fail(err);
    // Whether the output ends inside a line: this chunk decides when it had output before
    // the mark, earlier chunks otherwise.
    bool partial = body.empty() ? dirtyLine : body.back() != '\n';
    if (partial) {
      if (base::Error err = WriteAll(Out.get(), "\n")) return base::Fail(err);
    }
    dirtyLine = false;
    return Outcome{chunk.size(), true};
  }
  if (!chunk.empty()) dirtyLine = chunk.back() != '\n';
  if (base::Error err = WriteAll(Out.get(), chunk)) return base::Fail(err);
  return Outcome{chunk.size(), false};
}

}  // namespace jix::container
