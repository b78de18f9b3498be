#include "base/http_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "base/format.h"

namespace base::http {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

enum class RangeResult { kWhole, kPartial, kUnsatisfiable };

std::optional<uint64_t> ParseNumber(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

RangeResult ParseRange(std::string_view header, uint64_t size, ByteRange& out) {
  header = Trim(header);
  if (!header.starts_with("bytes=")) return RangeResult::kUnsatisfiable;
  std::string_view spec = Trim(header.substr(6));
  // Several ranges would need a multipart answer; sending the whole file is allowed too.
  if (spec.find(',') != std::string_view::npos) return RangeResult::kWhole;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kUnsatisfiable;
  std::string_view first = Trim(spec.substr(0, dash));
  std::string_view last = Trim(spec.substr(dash + 1));
  if (first.empty()) {
    auto n = ParseNumber(last);
    if (!n || *n == 0 || size == 0) return RangeResult::kUnsatisfiable;
    uint64_t len = std::min(*n, size);
    out = {size - len, len};
    return RangeResult::kPartial;
  }
  auto start = ParseNumber(first);
  if (!start || *start >= size) return RangeResult::kUnsatisfiable;
  uint64_t end = size - 1;
  if (!last.empty()) {
    auto e = ParseNumber(last);
    if (!e || *e < *start) return RangeResult::kUnsatisfiable;
    end = std::min(*e, size - 1);
  }
  out = {*start, end - *start + 1};
  return RangeResult::kPartial;
}

int ParseFixed(std::string_view s, size_t pos, size_t len) {
  if (pos + len > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatHttpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                 kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int64_t ParseHttpDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return -1;
  std::tm tm{};
  tm.tm_mday = ParseFixed(s, 5, 2);
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[i]) tm.tm_mon = i;
  }
  int year = ParseFixed(s, 12, 4);
  tm.tm_hour = ParseFixed(s, 17, 2);
  tm.tm_min = ParseFixed(s, 20, 2);
  tm.tm_sec = ParseFixed(s, 23, 2);
  if (tm.tm_mday < 1 || tm.tm_mon < 0 || year < 1970 || tm.tm_hour < 0 || tm.tm_min < 0 ||
      tm.tm_sec < 0 || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':') {
    return -1;
  }
  tm.tm_year = year - 1900;
  return static_cast<int64_t>(timegm(&tm));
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

void ServeFile(const ServerRequest& req, ServerResponse& res, const std::string& path) {
  auto file = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!*file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    if (*file || e == ENOENT || e == ENOTDIR) {
      res.SetError(404, "404 page not found");
    } else if (e == EACCES || e == EPERM) {
      res.SetError(403, "403 Forbidden");
    } else {
      res.SetError(500, "500 Internal Server Error");
    }
    return;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  res.headers.Set("Last-Modified", FormatHttpDate(mtime));
  res.headers.Set("Accept-Ranges", "bytes");

  if (std::string ius = req.headers.Get("If-Unmodified-Since"); !ius.empty()) {
    int64_t t = ParseHttpDate(ius);
    if (t >= 0 && mtime > t) {
      res.status = 412;
      res.SetBody("", "");
      return;
    }
  }
  if (std::string ims = req.headers.Get("If-Modified-Since");
      !ims.empty() && (req.method == "GET" || req.method == "HEAD")) {
    int64_t t = ParseHttpDate(ims);
    if (t >= 0 && mtime <= t) {
      res.status = 304;
      res.SetBody("", "");
      return;
    }
  }

  ByteRange range{0, size};
  res.status = 200;
  std::string range_header = req.headers.Get("Range");
  if (std::string if_range = req.headers.Get("If-Range"); !if_range.empty()) {
    // Without an ETag only a matching date keeps the range.
    if (ParseHttpDate(if_range) != mtime) range_header.clear();
  }
  if (!range_header.empty()) {
    switch (ParseRange(range_header, size, range)) {
      case RangeResult::kWhole:
        range = {0, size};
        break;
      case RangeResult::kPartial:
        res.status = 206;
        res.headers.Set("Content-Range", Sprintf("bytes %d-%d/%d", range.start,
                                                 range.start + range.length - 1, size));
        break;
      case RangeResult::kUnsatisfiable:
        res.headers.Set("Content-Range", Sprintf("bytes */%d", size));
        res.SetError(416, "invalid range");
        return;
    }
  }

  res.SetFile(std::move(file), range.start, range.length, ContentTypeForName(path));
}

}  // namespace base::http
