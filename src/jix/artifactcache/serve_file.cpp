/*
 * Answers a request with a file from disk, the way a static file server does. ServeFile opens and
 * stats the file, then evaluates the precondition headers in a fixed order. It turns the Range
 * header into ByteRanges and lays out the body as a list of segments. A single segment hands the
 * descriptor to the response as a file body. Several segments (multipart) go through a pull source
 * built on BodyState, which keeps the descriptor and the read position between calls. No entity
 * tag is ever produced, so tag conditions can only match through "*".
 */
#include "jix/artifactcache/serve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "base/format.h"

namespace jix::artifactcache {

namespace {

using base::http::ServerRequest;
using base::http::ServerResponse;

// kNone means the header is absent or unusable, so the next check in the order decides.
enum class Cond { kNone, kTrue, kFalse };

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits an entity-tag list: returns the first tag of `s` and what follows it, or an empty
// tag when `s` does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimSpace(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // There must be room for an opening quote and at least one more byte. So `W/"` and an empty
  // string both yield no tag.
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Allowed tag bytes are 0x21, 0x23 to 0x7E, and anything from 0x80 up. Any other byte, a space
    // for example, ends the scan with no tag. The returned tag keeps its W/ prefix and quotes.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {{}, {}};
  }
  // An opening quote with no closing one is not a tag.
  return {{}, {}};
}

// The files served here carry no ETag, so an entity tag in a condition never matches; only
// "*" does.
Cond CheckIfMatch(const ServerRequest& req) {
  std::string header = req.headers.Get("If-Match");
  if (header.empty()) return Cond::kNone;
  std::string_view im = header;
  for (;;) {
    im = TrimSpace(im);
    if (im.empty()) break;
    if (im.front() == ',') {
      im.remove_prefix(1);
      continue;
    }
    // A list of tags, such as `"a", "b"`, is scanned to its end and gives kFalse, so the response
    // is 412. A malformed element stops the scan with kFalse too.
    if (im.front() == '*') return Cond::kTrue;
    auto [tag, rest] = ScanETag(im);
    if (tag.empty()) break;
    im = rest;
  }
  return Cond::kFalse;
}

Cond CheckIfNoneMatch(const ServerRequest& req) {
  std::string header = req.headers.Get("If-None-Match");
  if (header.empty()) return Cond::kNone;
  std::string_view inm = header;
  for (;;) {
    inm = TrimSpace(inm);
    if (inm.empty()) break;
    if (inm.front() == ',') {
      inm.remove_prefix(1);
      continue;
    }
    // "*" fails because the file exists. A list made only of tags passes, since none can match.
    if (inm.front() == '*') return Cond::kFalse;
    auto [tag, rest] = ScanETag(inm);
    if (tag.empty()) break;
    inm = rest;
  }
  return Cond::kTrue;
}

Cond CheckIfUnmodifiedSince(const ServerRequest& req, int64_t modtime) {
  std::string header = req.headers.Get("If-Unmodified-Since");
  if (header.empty()) return Cond::kNone;
  auto t = ParseHTTPDate(header);
  if (!t) return Cond::kNone;
  // Both sides are whole seconds, since modtime is tv_sec. A date that cannot be parsed makes the
  // header count as absent.
  return modtime <= *t ? Cond::kTrue : Cond::kFalse;
}

bool IsGetOrHead(const ServerRequest& req) { return req.method == "GET" || req.method == "HEAD"; }

Cond CheckIfModifiedSince(const ServerRequest& req, int64_t modtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string header = req.headers.Get("If-Modified-Since");
  if (header.empty()) return Cond::kNone;
  auto t = ParseHTTPDate(header);
  if (!t) return Cond::kNone;
  // A file changed at or before the client's date has not been modified, and gets a 304.
  return modtime <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const ServerRequest& req, int64_t modtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string header = req.headers.Get("If-Range");
  if (header.empty()) return Cond::kNone;
  // A tag in If-Range can never match, so the Range is dropped. A date must equal the modification
  // time exactly to keep it.
  if (auto [tag, rest] = ScanETag(header); !tag.empty()) return Cond::kFalse;
  auto t = ParseHTTPDate(header);
  return t && *t == modtime ? Cond::kTrue : Cond::kFalse;
}

void NotModified(ServerResponse& res) {
  // A 304 has no body, so the headers that describe one are dropped. Last-Modified, already set,
  // stays.
  res.headers.Del("Content-Type");
  res.headers.Del("Content-Length");
  res.headers.Del("Content-Encoding");
  res.status = 304;
  res.body.clear();
}

// Parses a non-negative decimal without sign; nullopt on anything else or overflow.
std::optional<int64_t> ParseNonNegative(std::string_view s) {
  // 19 digits is the length of INT64_MAX. The per-digit check catches the larger 19-digit values.
  if (s.empty() || s.size() > 19) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // This is v*10+d <= INT64_MAX rearranged, so the test itself cannot overflow.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string RandomBoundary() {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  // The boundary is 60 hex digits taken from random_device, so file bytes are unlikely to contain
  // it.
  for (int i = 0; i < 60; ++i) out.push_back(kHex[rd() & 0xf]);
  return out;
}

// The pieces of a response body: literal text or a byte range of the file.
using Segment = std::variant<std::string, ByteRange>;

// Holds the read position across calls to the source: the segment index and the bytes already sent
// from it. The last copy to go closes fd, unless the descriptor was moved out with fd set to -1.
struct BodyState {
  int fd = -1;
  std::vector<Segment> segments;
  size_t index = 0;
  int64_t done_in_segment = 0;
  ~BodyState() {
    if (fd >= 0) ::close(fd);
  }
};

base::http::BodySource MakeSource(std::shared_ptr<BodyState> state) {
  // Each call fills buf from the current segment only and never spans two. A return of 0 means
  // every segment has been sent, which ends the body.
  return [state](char* buf, size_t max) -> base::Result<size_t> {
    while (state->index < state->segments.size()) {
      Segment& seg = state->segments[state->index];
      if (auto* text = std::get_if<std::string>(&seg)) {
        size_t left = text->size() - static_cast<size_t>(state->done_in_segment);
        if (left == 0) {
          ++state->index;
          state->done_in_segment = 0;
          continue;
        }
        size_t n = std::min(left, max);
        std::memcpy(buf, text->data() + state->done_in_segment, n);
        state->done_in_segment += static_cast<int64_t>(n);
        return n;
      }
      const ByteRange& r = std::get<ByteRange>(seg);
      int64_t left = r.length - state->done_in_segment;
      if (left == 0) {
        ++state->index;
        state->done_in_segment = 0;
        continue;
      }
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(max)));
      ssize_t n;
      do {
        // pread takes an absolute offset, so the descriptor's file position is never used.
        n = ::pread(state->fd, buf, want, r.start + state->done_in_segment);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return base::Fail(base::Errorf("read cache blob: %s", std::strerror(errno)));
      // A zero read before the range is done means the file is now shorter than the size taken
      // from fstat.
      if (n == 0) return base::Fail(base::Error::New("read cache blob: file shrank"));
      state->done_in_segment += n;
      return static_cast<size_t>(n);
    }
    return size_t{0};
  };
}

}  // namespace

// gmtime_r breaks the time down in UTC. In the C locale, %a and %b give the English names that
// HTTP dates use.
std::string FormatHTTPDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  std::string s(text);
  // RFC 1123, RFC 850 and ANSI C's asctime, as HTTP/1.1 requires recipients to accept.
  for (const char* layout :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm = {};
    const char* end = ::strptime(s.c_str(), layout, &tm);
    // The whole string must be consumed. timegm reads the broken-down time as UTC.
    if (end && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

base::Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size) {
  std::vector<ByteRange> ranges;
  // An empty header gives no ranges, and the caller then sends the whole file.
  if (header.empty()) return ranges;
  const base::Error invalid = base::Error::New("invalid range");
  constexpr std::string_view kPrefix = "bytes=";
  // Only the bytes unit is accepted; any other unit makes the whole header invalid.
  if (!header.starts_with(kPrefix)) return base::Fail(invalid);
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  for (;;) {
    size_t comma = header.find(',');
    std::string_view part = TrimSpace(header.substr(0, comma));
    // Empty list elements are skipped, so "bytes=0-1,,5-6" gives two ranges.
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return base::Fail(invalid);
      std::string_view start = TrimSpace(part.substr(0, dash));
      std::string_view end = TrimSpace(part.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // A suffix: the last `end` bytes.
        auto n = ParseNonNegative(end);
        if (!n) return base::Fail(invalid);
        // For size 100, "-30" gives start 70 and length 30. "-500" is clamped to start 0 and
        // length 100.
        r.start = size - std::min(*n, size);
        r.length = size - r.start;
        ranges.push_back(r);
      } else {
        auto first = ParseNonNegative(start);
        if (!first) return base::Fail(invalid);
        if (*first >= size) {
          // Lies beyond the end: skipped, and an error only when nothing else is left.
          no_overlap = true;
        } else {
          r.start = *first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto last = ParseNonNegative(end);
            if (!last || r.start > *last) return base::Fail(invalid);
            // The end is clamped to the last byte. For size 100, "90-200" gives start 90 and
            // length 10, and "5-9" gives length 5.
            r.length = std::min(*last, size - 1) - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // For size 100, "bytes=200-300" fails with this error, while "bytes=200-300,0-9" yields just
  // 0-9.
  if (no_overlap && ranges.empty()) {
    return base::Fail(base::Error::New("invalid range: failed to overlap"));
  }
  return ranges;
}

void ServeFile(const ServerRequest& req, ServerResponse& res, const std::string& path,
               const std::string& content_type) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // A directory or other non-regular file is treated as missing: errno is set to ENOENT so the
  // mapping below answers 404.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
    errno = ENOENT;
  }
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      res.SetError(404, "404 page not found");
    } else if (errno == EACCES || errno == EPERM) {
      res.SetError(403, "403 Forbidden");
    } else {
      res.SetError(500, "500 Internal Server Error");
    }
    return;
  }
  auto state = std::make_shared<BodyState>();
  state->fd = fd;
  const int64_t size = st.st_size;
  const int64_t modtime = st.st_mtim.tv_sec;

  // The header is set before the checks, so 304 and 412 answers carry it too.
  res.headers.Set("Last-Modified", FormatHTTPDate(modtime));
  // The order is If-Match or else If-Unmodified-Since, then If-None-Match or else
  // If-Modified-Since. If-Range only decides whether Range is used.
  Cond cond = CheckIfMatch(req);
  if (cond == Cond::kNone) cond = CheckIfUnmodifiedSince(req, modtime);
  if (cond == Cond::kFalse) {
    res.status = 412;
    return;
  }
  switch (CheckIfNoneMatch(req)) {
    case Cond::kFalse:
      // A failed If-None-Match gives GET and HEAD a 304; any other method gets a 412.
      if (IsGetOrHead(req)) {
        NotModified(res);
      } else {
        res.status = 412;
      }
      return;
    case Cond::kNone:
      if (CheckIfModifiedSince(req, modtime) == Cond::kFalse) {
        NotModified(res);
        return;
      }
      break;
    case Cond::kTrue:
      break;
  }
  std::string range_header = req.headers.Get("Range");
  // A failed If-Range drops the Range, and the whole file is sent with status 200.
  if (!range_header.empty() && CheckIfRange(req, modtime) == Cond::kFalse) range_header.clear();

  auto ranges = ParseRange(range_header, size);
  if (!ranges) {
    if (ranges.error().message() == "invalid range: failed to overlap") {
      res.headers.Set("Content-Range", base::Sprintf("bytes */%d", size));
    }
    res.SetError(416, ranges.error().message());
    return;
  }
  int64_t sum = 0;
  for (const auto& r : *ranges) sum += r.length;
  // For size 100, "bytes=0-79,20-99" sums to 160, which is more than 100, so the answer is a plain
  // 200 with the whole file.
  if (sum > size) ranges->clear();  // asking for more than the whole: send the whole

  int status = 200;
  int64_t send_size = size;
  std::string type = content_type;
  if (ranges->size() == 1) {
    const ByteRange& r = ranges->front();
    status = 206;
    send_size = r.length;
    res.headers.Set("Content-Range",
                    base::Sprintf("bytes %d-%d/%d", r.start, r.start + r.length - 1, size));
    state->segments.emplace_back(r);
  } else if (ranges->size() > 1) {
    status = 206;
    std::string boundary = RandomBoundary();
    send_size = 0;
    for (size_t i = 0; i < ranges->size(); ++i) {
      const ByteRange& r = (*ranges)[i];
      // Each part after the first begins with CRLF before its delimiter. send_size adds up the
      // heads, the range lengths and the closing tail, so the declared length is exactly what the
      // source emits.
      std::string head = base::Sprintf(
          "%s--%s\r\nContent-Range: bytes %d-%d/%d\r\nContent-Type: %s\r\n\r\n",
          i == 0 ? "" : "\r\n", boundary, r.start, r.start + r.length - 1, size, content_type);
      send_size += static_cast<int64_t>(head.size()) + r.length;
      state->segments.emplace_back(std::move(head));
      state->segments.emplace_back(r);
    }
    std::string tail = "\r\n--" + boundary + "--\r\n";
    send_size += static_cast<int64_t>(tail.size());
    state->segments.emplace_back(std::move(tail));
    type = "multipart/byteranges; boundary=" + boundary;
  } else {
    // No ranges means the whole file as one segment, with status 200.
    state->segments.emplace_back(ByteRange{0, size});
  }
  res.headers.Set("Accept-Ranges", "bytes");
  res.status = status;
  // HEAD gets the same body; the server sends its length but never reads it.
  if (state->segments.size() == 1) {
    const ByteRange r = std::get<ByteRange>(state->segments.front());
    auto file = std::make_shared<base::UniqueFd>(std::exchange(state->fd, -1));
    res.SetFile(std::move(file), static_cast<uint64_t>(r.start), static_cast<uint64_t>(r.length),
                type);
    return;
  }
  // The source holds the state, and with it the open descriptor, until the response drops it.
  res.SetStream(MakeSource(std::move(state)), static_cast<uint64_t>(send_size), type);
}

}  // namespace jix::artifactcache
