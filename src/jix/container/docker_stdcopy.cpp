/*
 * Splits the engine's framed container output into two writers, or copies unframed output as it
 * is, reading from a `Reader` and writing to `common::Writer`s. When a writer is null it falls
 * back to file descriptors 1 and 2. `StdCopy` reads the 8-byte header, takes the length from bytes
 * 4 to 7, and sends stream 2 to `err` and streams 0 and 1 to `out`. It passes each payload through
 * one reused buffer of at most 32 KiB. A stream-3 frame is gathered whole and returned as an
 * error. `ReadFull` tells a clean end between frames apart from a truncated one.
 */
#include "jix/container/docker_stdcopy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/format.h"

namespace jix::container::docker {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kCopyBuffer = 32 * 1024;
// The largest frame the engine writes is far below this; a bigger length means the stream is
// not multiplexed at all, and buffering it would only exhaust memory.
constexpr uint32_t kMaxFrame = 64u << 20;

enum StreamType : unsigned char { kStdin = 0, kStdout = 1, kStderr = 2, kSystemErr = 3 };

class FdWriter : public common::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Errorf("write: %s", std::string(strerror(errno))));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

// The two fallback writers are function statics shared by every call; any `fd` other than 1
// selects standard error.
common::Writer* OrFd(common::Writer* w, int fd) {
  static FdWriter out(1), err(2);
  if (w) return w;
  return fd == 1 ? static_cast<common::Writer*>(&out) : &err;
}

base::Error WriteAll(common::Writer* w, std::string_view data) {
  while (!data.empty()) {
    auto n = w->Write(data);
    if (!n) return n.error();
    // A writer reporting zero bytes would make this loop spin forever, so it is treated as an
    // error.
    if (*n == 0) return base::Error::New("short write");
    // The `min` keeps a writer that reports more than it was given from overrunning the view.
    data.remove_prefix(std::min(*n, data.size()));
  }
  return {};
}

// Reads exactly n bytes; false at a clean end of stream before the first byte.
base::Result<bool> ReadFull(Reader* src, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = src->Read(buf + got, n - got);
    if (!r) return base::Fail(r.error());
    if (*r == 0) {
      if (got == 0) return false;
      return base::Fail(base::Error::New("unexpected EOF"));
    }
    got += *r;
  }
  return true;
}

}  // namespace

std::shared_ptr<common::Writer> NewFdWriter(int fd) { return std::make_shared<FdWriter>(fd); }

base::Error StdCopy(Reader* src, common::Writer* out, common::Writer* err) {
  out = OrFd(out, 1);
  err = OrFd(err, 2);
  char header[kHeaderSize];
  std::string payload;
  while (true) {
    auto ok = ReadFull(src, header, kHeaderSize);
    if (!ok) return ok.error();
    if (!*ok) return {};
    auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(header[i])); };
    // The length is big-endian: header bytes 4 to 7 of 00 00 01 05 give 256 + 5 = 261.
    uint32_t size = (b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7);
    unsigned char type = static_cast<unsigned char>(header[0]);
    // Stream 0 is accepted and, like stream 1, goes to `out`.
    if (type > kSystemErr) return base::Errorf("Unrecognized input header: %d", int(type));
    if (size > kMaxFrame) return base::Errorf("frame of %d bytes is too large", size);
    common::Writer* dst = type == kStderr ? err : out;
    // Payloads are passed on in pieces, so a frame never has to sit in memory whole.
    std::string system_err;
    size_t left = size;
    // A zero-length frame resizes the buffer to 0 and skips the loop below.
    payload.resize(std::min<size_t>(size, kCopyBuffer));
    while (left > 0) {
      size_t want = std::min(left, payload.size());
      auto r = ReadFull(src, payload.data(), want);
      if (!r) return r.error();
      // `ReadFull` returns false only when no byte came at all, which inside a frame means the
      // stream was cut short.
      if (!*r) return base::Error::New("unexpected EOF");
      left -= want;
      if (type == kSystemErr) {
        system_err.append(payload.data(), want);
      } else if (base::Error e = WriteAll(dst, std::string_view(payload.data(), want))) {
        return e;
      }
    }
    if (type == kSystemErr) return base::Errorf("error from daemon in stream: %s", system_err);
  }
}

base::Error RawCopy(Reader* src, common::Writer* out) {
  out = OrFd(out, 1);
  std::string buf(kCopyBuffer, '\0');
  while (true) {
    auto r = src->Read(buf.data(), buf.size());
    if (!r) return r.error();
    // A read of 0 bytes is the end of `src`; there is no framing to check.
    if (*r == 0) return {};
    if (base::Error e = WriteAll(out, std::string_view(buf.data(), *r))) return e;
  }
}

}  // namespace jix::container::docker
