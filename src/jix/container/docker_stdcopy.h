// Copying the output streams of containers and exec instances. Without a terminal the
// engine multiplexes standard output and standard error into one stream of frames, each an
// 8-byte header (stream number, three zero bytes, payload length as a big-endian 32-bit
// number) followed by the payload; with a terminal the stream is the raw terminal output.
//
// Thread safety: each call is used by one thread; the writers must tolerate the calling thread.
#pragma once

#include <memory>

#include "base/error.h"
#include "jix/common/line_writer.h"
#include "jix/container/container.h"

namespace jix::container::docker {

// Splits the frames of `src` into `out` (standard input echoes and standard output) and `err`
// until the end of `src`. A frame of the engine's own error stream ends the copy with
// "error from daemon in stream: <text>". A nullptr writer means the runner's own stream.
base::Error StdCopy(Reader* src, common::Writer* out, common::Writer* err);

// Copies `src` as it is into `out` (nullptr: the runner's standard output).
base::Error RawCopy(Reader* src, common::Writer* out);

// Writes to a file descriptor of the runner (1 or 2).
std::shared_ptr<common::Writer> NewFdWriter(int fd);

}  // namespace jix::container::docker
