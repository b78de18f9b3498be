// Serving a file the way a standard static file server does: Last-Modified, conditional
// requests (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range),
// single and multiple byte ranges, HEAD. The body is streamed from the file, never held in
// memory.
#pragma once

#include <string>

#include "base/http_server.h"

namespace jix::artifactcache {

// Answers `req` with the file at `path` (404 "404 page not found" when it does not exist).
void ServeFile(const base::http::ServerRequest& req, base::http::ServerResponse& res,
               const std::string& path, const std::string& content_type);

// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") of Unix seconds, and the parse of the three
// date formats HTTP allows (nullopt when none matches).
std::string FormatHTTPDate(int64_t unix_seconds);
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// One byte range of a resource.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// Parses a Range header for a resource of `size` bytes. An empty header gives no ranges.
// Errors: "invalid range" (malformed), "invalid range: failed to overlap" (every range lies
// beyond the end).
base::Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size);

}  // namespace jix::artifactcache
