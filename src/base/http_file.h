// Serving a file as a download, the way a standard static file server answers: Last-Modified,
// conditional requests (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since,
// If-Range), single and multiple byte ranges, HEAD. The body is sent from the file while the
// response is written (see ServerResponse::SetFile), never held in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"

namespace base::http {

// Answers `req` with the file at `path`:
//  - 404 "404 page not found" when it does not exist or is not a regular file, 403 when it
//    cannot be read;
//  - failed preconditions -> 412, not modified -> 304 (the files carry no ETag, so only "*"
//    matches an entity-tag condition);
//  - one byte range -> 206 with Content-Range; several -> 206 multipart/byteranges; ranges
//    that all start beyond the end -> 416 with "bytes */<size>"; If-Range other than the
//    file's time -> the whole file;
//  - otherwise 200 with the whole file.
// The Content-Type is `content_type`, or by the file name's extension when empty.
void ServeFile(const ServerRequest& req, ServerResponse& res, const std::string& path,
               std::string_view content_type = {});

// The Content-Type for a file name by its extension ("application/octet-stream" when
// unknown).
std::string_view ContentTypeForName(std::string_view name);

// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT") to and from Unix seconds. Parsing accepts the
// three forms HTTP/1.1 recipients must (RFC 1123, RFC 850, asctime).
std::string FormatHttpDate(int64_t unix_seconds);
std::optional<int64_t> ParseHttpDate(std::string_view text);

// One byte range of a resource.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// Parses a Range header for a resource of `size` bytes. An empty header gives no ranges.
// Errors: "invalid range" (malformed), "invalid range: failed to overlap" (every range lies
// beyond the end).
Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size);

}  // namespace base::http
