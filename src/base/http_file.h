// Serving a file as a download, the way a static file server answers: streamed from disk,
// with Content-Type by extension, Last-Modified, conditional requests and byte ranges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_server.h"

namespace base::http {

// Answers a GET or HEAD request for the file at `path`:
//  - 404 when it does not exist or is not a regular file, 403 when it cannot be read;
//  - If-Unmodified-Since before the file's time -> 412; If-Modified-Since at or after the
//    file's time -> 304;
//  - a single byte range ("bytes=0-99", "bytes=100-", "bytes=-100") -> 206 with
//    Content-Range; a range that starts beyond the end -> 416; If-Range with a date other
//    than the file's time, or several ranges, -> the whole file (200);
//  - otherwise 200 with the whole file.
// The file is read in chunks while the response is written.
void ServeFile(const ServerRequest& req, ServerResponse& res, const std::string& path);

// The Content-Type for a file name by its extension ("application/octet-stream" when
// unknown).
std::string_view ContentTypeForName(std::string_view name);

// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT") to and from Unix seconds. Parsing accepts that
// form only and gives -1 for anything else.
std::string FormatHttpDate(int64_t unix_seconds);
int64_t ParseHttpDate(std::string_view text);

}  // namespace base::http
