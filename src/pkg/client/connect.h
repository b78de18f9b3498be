// Unary calls of the Connect protocol with the protobuf encoding, on base::http::Client.
//
// A call is an HTTP POST of the encoded request to the procedure's URL with the headers
// "Content-Type: application/proto" and "Connect-Protocol-Version: 1" (and
// "Connect-Timeout-Ms" when the context has a deadline). A 200 answer carries the encoded
// response message; any other status is a failure whose JSON body, when there is one, names
// the Connect code and message, and whose HTTP status gives the code otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"

namespace base::http {
class Client;
}
namespace google::protobuf {
class MessageLite;
}

namespace tarvo::client {

// Procedure paths, appended to the forge's RPC base URL.
inline constexpr std::string_view kRegisterProcedure = "/runner.v1.RunnerService/Register";
inline constexpr std::string_view kDeclareProcedure = "/runner.v1.RunnerService/Declare";
inline constexpr std::string_view kFetchTaskProcedure = "/runner.v1.RunnerService/FetchTask";
inline constexpr std::string_view kUpdateTaskProcedure = "/runner.v1.RunnerService/UpdateTask";
inline constexpr std::string_view kUpdateLogProcedure = "/runner.v1.RunnerService/UpdateLog";
inline constexpr std::string_view kPingProcedure = "/ping.v1.PingService/Ping";

// The media type of protobuf-encoded unary messages.
inline constexpr std::string_view kProtoContentType = "application/proto";

// The largest response body read. A task with its workflow, contexts and secrets stays far
// below this; a larger answer is refused ("resource_exhausted") rather than held in memory.
inline constexpr size_t kMaxResponseBody = size_t{32} << 20;
// Of a failed call's body only this much is read: a Connect error is a short JSON object, and
// anything longer (a proxy's error page) is not one.
inline constexpr size_t kMaxErrorBody = size_t{64} << 10;

// The Connect code an HTTP status stands for when the answer carries no Connect error body.
std::string_view CodeFromHTTPStatus(int status);
// True when `code` is one of the protocol's codes.
bool IsKnownCode(std::string_view code);

// The text of a Connect error: "<code>: <message>", or just the code without a message.
std::string ConnectErrorText(std::string_view code, std::string_view message);

// Sends `request` to `url` and decodes the answer into `response`, whose headers go to
// `response_header`. `header` holds the extra request headers. Every failure is a Connect
// error (see client.h).
base::Error CallUnary(const base::Context& ctx, const base::http::Client& http,
                      const std::string& url, const google::protobuf::MessageLite& request,
                      const base::http::Header& header, google::protobuf::MessageLite* response,
                      base::http::Header* response_header);

}  // namespace tarvo::client
