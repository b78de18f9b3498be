/*
 * Serves a regular file over HTTP. ServeFile opens and stats the file, checks the conditional
 * headers in order (If-Match or If-Unmodified-Since, then If-None-Match or If-Modified-Since),
 * then Range with If-Range. It answers 200, 206, 304, 412, 416 or an error status. ParseRange
 * clips byte ranges to the file size. A single range or the whole file is handed over as a
 * descriptor slice; several ranges become a multipart/byteranges body, streamed by a BodySource
 * over a shared BodyState. No ETag is produced, so entity-tag conditions match only "*".
 */
#include "base/http_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "base/format.h"

namespace base::http {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The outcome of one precondition: kNone when its header is absent or ignored, otherwise whether
// it holds.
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
  // A weak tag keeps its "W/" prefix in the returned tag.
  if (s.starts_with("W/")) start = 2;
  // At least an opening and a closing quote must follow any "W/" prefix.
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Tag characters are 0x21, 0x23 to 0x7E and bytes from 0x80: printable ASCII except space and
    // the double quote.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    // E.g. `"a", "b"` returns `"a"` and `, "b"`.
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {{}, {}};
  }
  return {{}, {}};
}

// Whether an entity-tag list (of If-Match or If-None-Match) holds "*" before it ends or
// turns malformed. The files served here carry no ETag, so no listed tag ever matches.
bool ListHasStar(std::string_view list) {
  for (;;) {
    list = TrimSpace(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // E.g. `"x", *` yields true.
    if (list.front() == '*') return true;
    auto [tag, rest] = ScanETag(list);
    // A malformed entry ends the scan: `foo, *` yields false.
    if (tag.empty()) return false;
    list = rest;
  }
}

Cond CheckIfMatch(const ServerRequest& req) {
  std::string header = req.headers.Get("If-Match");
  if (header.empty()) return Cond::kNone;
  // Only "*" can match, so If-Match holds just when the list has it.
  return ListHasStar(header) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const ServerRequest& req) {
  std::string header = req.headers.Get("If-None-Match");
  if (header.empty()) return Cond::kNone;
  // If-None-Match fails only on "*", because the file exists and no listed tag can match.
  return ListHasStar(header) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfUnmodifiedSince(const ServerRequest& req, int64_t modtime) {
  std::string header = req.headers.Get("If-Unmodified-Since");
  if (header.empty()) return Cond::kNone;
  auto t = ParseHttpDate(header);
  // An unparsable date is ignored rather than failing the request.
  if (!t) return Cond::kNone;
  // Compared in whole seconds: the condition holds when the file is not newer than the given date.
  return modtime <= *t ? Cond::kTrue : Cond::kFalse;
}

bool IsGetOrHead(const ServerRequest& req) { return req.method == "GET" || req.method == "HEAD"; }

Cond CheckIfModifiedSince(const ServerRequest& req, int64_t modtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string header = req.headers.Get("If-Modified-Since");
  if (header.empty()) return Cond::kNone;
  auto t = ParseHttpDate(header);
  if (!t) return Cond::kNone;
  // Not modified when modtime is at or before the date; a modtime equal to the date gives kFalse
  // and thus a 304.
  return modtime <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const ServerRequest& req, int64_t modtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string header = req.headers.Get("If-Range");
  if (header.empty()) return Cond::kNone;
  // A tag never matches, so an entity-tag If-Range sends the whole file.
  if (auto [tag, rest] = ScanETag(header); !tag.empty()) return Cond::kFalse;
  auto t = ParseHttpDate(header);
  // A date must equal Last-Modified exactly; any other date also drops the Range.
  return t && *t == modtime ? Cond::kTrue : Cond::kFalse;
}

void NotModified(ServerResponse& res) {
  // A 304 carries no body, so the headers describing one are removed; Last-Modified stays.
  res.headers.Del("Content-Type");
  res.headers.Del("Content-Length");
  res.headers.Del("Content-Encoding");
  res.status = 304;
  res.body.clear();
}

// Parses a non-negative decimal without sign; nullopt on anything else or overflow.
std::optional<int64_t> ParseNonNegative(std::string_view s) {
  // More than 19 digits cannot fit an int64_t; the per-digit check catches larger 19-digit values.
  if (s.empty() || s.size() > 19) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // E.g. 922337203685477580 followed by 7 gives INT64_MAX, while followed by 8 it fails.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string RandomBoundary() {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  // 60 hex digits, one nibble from each random_device call.
  for (int i = 0; i < 60; ++i) out.push_back(kHex[rd() & 0xf]);
  return out;
}

// The pieces of a response body: literal text or a byte range of the file.
using Segment = std::variant<std::string, ByteRange>;

// Shared by every copy of the BodySource; the destructor closes the fd once the last copy is gone.
struct BodyState {
  int fd = -1;
  std::vector<Segment> segments;
  // The current segment and the bytes of it already returned persist across calls, so each call
  // resumes where the last one stopped.
  size_t index = 0;
  int64_t done_in_segment = 0;
  ~BodyState() {
    if (fd >= 0) ::close(fd);
  }
};

BodySource MakeSource(std::shared_ptr<BodyState> state) {
  return [state](char* buf, size_t max) -> Result<size_t> {
    // Finished segments are skipped, so a call returns 0 only when every segment is done.
    while (state->index < state->segments.size()) {
      Segment& seg = state->segments[state->index];
      if (auto* text = std::get_if<std::string>(&seg)) {
        // Each call returns bytes from at most one segment, e.g. a part's header text, then its
        // file range on the next call.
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
      // Reads no more than `max` and no more than what is left of the range.
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(max)));
      ssize_t n;
      do {
        // pread takes an absolute offset, so the descriptor's file position is never used.
        n = ::pread(state->fd, buf, want, r.start + state->done_in_segment);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Fail(Errorf("read cache blob: %s", std::strerror(errno)));
      // End of file before the range is done means the file got shorter after it was stat'ed.
      if (n == 0) return Fail(Error::New("read cache blob: file shrank"));
      state->done_in_segment += n;
      return static_cast<size_t>(n);
    }
    return size_t{0};
  };
}

}  // namespace

std::string FormatHttpDate(int64_t unix_seconds) {
  // gmtime_r gives UTC fields in the fixed HTTP date form; e.g. 0 gives "Thu, 01 Jan 1970 00:00:00
  // GMT".
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                 kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  std::string s(text);
  // RFC 1123, RFC 850 and ANSI C's asctime, as HTTP/1.1 requires recipients to accept.
  for (const char* layout :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm = {};
    const char* end = ::strptime(s.c_str(), layout, &tm);
    // The whole text must be consumed; timegm reads the fields as UTC.
    if (end && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size) {
  std::vector<ByteRange> ranges;
  // No Range header means no ranges, which ServeFile answers with the whole file.
  if (header.empty()) return ranges;
  const Error invalid = Error::New("invalid range");
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return Fail(invalid);
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  for (;;) {
    size_t comma = header.find(',');
    // Empty list elements, as in "bytes=0-1,,5-", are skipped.
    std::string_view part = TrimSpace(header.substr(0, comma));
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return Fail(invalid);
      std::string_view start = TrimSpace(part.substr(0, dash));
      std::string_view end = TrimSpace(part.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // A suffix: the last `end` bytes.
        auto n = ParseNonNegative(end);
        if (!n) return Fail(invalid);
        // E.g. size 1000 and "-300" give start 700 and length 300, while "-5000" gives the whole
        // file.
        r.start = size - std::min(*n, size);
        r.length = size - r.start;
        ranges.push_back(r);
      } else {
        auto first = ParseNonNegative(start);
        if (!first) return Fail(invalid);
        if (*first >= size) {
          // Lies beyond the end: skipped, and an error only when nothing else is left.
          no_overlap = true;
        } else {
          r.start = *first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto last = ParseNonNegative(end);
            if (!last || r.start > *last) return Fail(invalid);
            // The last position is clamped to the file; size 1000 and "900-2000" give start 900
            // and length 100.
            r.length = std::min(*last, size - 1) - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // Only when every range lies past the end does parsing fail with this distinct message, which
  // ServeFile answers with 416 and Content-Range.
  if (no_overlap && ranges.empty()) {
    return Fail(Error::New("invalid range: failed to overlap"));
  }
  return ranges;
}

void ServeFile(const ServerRequest& req, ServerResponse& res, const std::string& path,
               std::string_view content_type_or_empty) {
  const std::string content_type(content_type_or_empty.empty() ? ContentTypeForName(path)
                                                               : content_type_or_empty);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // A failing fstat or a file that is not regular, such as a directory, is answered as not found.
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
  // From here BodyState owns the fd, so every early return closes it.
  auto state = std::make_shared<BodyState>();
  state->fd = fd;
  const int64_t size = st.st_size;
  const int64_t modtime = st.st_mtim.tv_sec;

  res.headers.Set("Last-Modified", FormatHttpDate(modtime));
  Cond cond = CheckIfMatch(req);
  // If-Unmodified-Since counts only when there is no If-Match.
  if (cond == Cond::kNone) cond = CheckIfUnmodifiedSince(req, modtime);
  if (cond == Cond::kFalse) {
    res.status = 412;
    return;
  }
  // If-None-Match, when present, decides alone; If-Modified-Since is consulted only without it.
  switch (CheckIfNoneMatch(req)) {
    case Cond::kFalse:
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
  // A failing If-Range drops the Range header, so the whole file goes out with 200.
  if (!range_header.empty() && CheckIfRange(req, modtime) == Cond::kFalse) range_header.clear();

  auto ranges = ParseRange(range_header, size);
  if (!ranges) {
    // The no-overlap case is recognized by its exact message; other parse errors get 416 without
    // Content-Range.
    if (ranges.error().message() == "invalid range: failed to overlap") {
      res.headers.Set("Content-Range", Sprintf("bytes */%d", size));
    }
    res.SetError(416, ranges.error().message());
    return;
  }
  int64_t sum = 0;
  for (const auto& r : *ranges) sum += r.length;
  // Ranges may overlap, so size 100 with "0-99,0-99" sums to 200 and falls back to the whole file
  // with 200.
  if (sum > size) ranges->clear();  // asking for more than the whole: send the whole

  int status = 200;
  int64_t send_size = size;
  std::string type = content_type;
  if (ranges->size() == 1) {
    const ByteRange& r = ranges->front();
    status = 206;
    send_size = r.length;
    res.headers.Set("Content-Range",
                    Sprintf("bytes %d-%d/%d", r.start, r.start + r.length - 1, size));
    state->segments.emplace_back(r);
  } else if (ranges->size() > 1) {
    status = 206;
    std::string boundary = RandomBoundary();
    send_size = 0;
    for (size_t i = 0; i < ranges->size(); ++i) {
      const ByteRange& r = (*ranges)[i];
      // Each part after the first starts with a CRLF before its delimiter; each part gets its own
      // Content-Range and the file's type.
      std::string head = Sprintf(
          "%s--%s\r\nContent-Range: bytes %d-%d/%d\r\nContent-Type: %s\r\n\r\n",
          i == 0 ? "" : "\r\n", boundary, r.start, r.start + r.length - 1, size, content_type);
      // Adding each header text and range length gives the exact Content-Length before any byte is
      // sent.
      send_size += static_cast<int64_t>(head.size()) + r.length;
      state->segments.emplace_back(std::move(head));
      state->segments.emplace_back(r);
    }
    std::string tail = "\r\n--" + boundary + "--\r\n";
    send_size += static_cast<int64_t>(tail.size());
    state->segments.emplace_back(std::move(tail));
    type = "multipart/byteranges; boundary=" + boundary;
  } else {
    state->segments.emplace_back(ByteRange{0, size});
  }
  res.headers.Set("Accept-Ranges", "bytes");
  res.status = status;
  // HEAD gets the same body; the server sends its length but never reads it.
  if (state->segments.size() == 1) {
    // One segment means one range or the whole file, served straight from the descriptor; the fd
    // is moved out so BodyState no longer closes it.
    const ByteRange r = std::get<ByteRange>(state->segments.front());
    auto file = std::make_shared<UniqueFd>(std::exchange(state->fd, -1));
    res.SetFile(std::move(file), static_cast<uint64_t>(r.start), static_cast<uint64_t>(r.length),
                type);
    return;
  }
  // Multipart bodies are streamed through MakeSource, which keeps the BodyState and its fd alive.
  res.SetStream(MakeSource(std::move(state)), static_cast<uint64_t>(send_size), type);
}

std::string_view ContentTypeForName(std::string_view name) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".tgz", "application/gzip"},
      {".zip", "application/zip"},
      {".tar", "application/x-tar"},
      {".zst", "application/zstd"},
      {".pdf", "application/pdf"},
  };
  // The extension is the text from the last dot, but only when that dot follows the last slash;
  // "dir.d/file" has none, while "a/B.JSON" gives application/json after lower-casing.
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& e : kTypes) {
      if (e.ext == ext) return e.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace base::http
