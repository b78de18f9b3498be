// The runner's handle on the forge: the six remote procedures of the runner and ping services,
// called with the Connect protocol.
//
// Thread safety: a Client is shared by every thread of the daemon (the poller, each task's
// reporter, the declare call); implementations keep no mutable state after construction
// apart from their transport's connection pool, which is safe for concurrent use.
//
// Errors: every failed call returns an error of kind base::ErrorKind::kConnect whose code()
// is a Connect protocol code ("unimplemented", "unauthenticated", "deadline_exceeded", ...);
// CodeOf finds it. An expired or cancelled context also keeps the context's own error as the
// cause, so base::IsKind(err, base::ErrorKind::kDeadlineExceeded) holds as well.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"
#include "ping/v1/messages.pb.h"
#include "runner/v1/messages.pb.h"

namespace tarvo::client {

// Connect protocol error codes, as they travel on the wire.
inline constexpr std::string_view kCodeCanceled = "canceled";
inline constexpr std::string_view kCodeUnknown = "unknown";
inline constexpr std::string_view kCodeInvalidArgument = "invalid_argument";
inline constexpr std::string_view kCodeDeadlineExceeded = "deadline_exceeded";
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCodeAlreadyExists = "already_exists";
inline constexpr std::string_view kCodePermissionDenied = "permission_denied";
inline constexpr std::string_view kCodeResourceExhausted = "resource_exhausted";
inline constexpr std::string_view kCodeFailedPrecondition = "failed_precondition";
inline constexpr std::string_view kCodeAborted = "aborted";
inline constexpr std::string_view kCodeOutOfRange = "out_of_range";
inline constexpr std::string_view kCodeUnimplemented = "unimplemented";
inline constexpr std::string_view kCodeInternal = "internal";
inline constexpr std::string_view kCodeUnavailable = "unavailable";
inline constexpr std::string_view kCodeDataLoss = "data_loss";
inline constexpr std::string_view kCodeUnauthenticated = "unauthenticated";

// The Connect code of `err`: the code of the first Connect error in its chain, "unknown" for
// any other failure, and "" for success.
std::string CodeOf(const base::Error& err);

// The response header of Declare in which the forge lists its capabilities.
inline constexpr std::string_view kCapabilitiesHeader = "X-Git-Actions-Capabilities";

// A request envelope: the message and extra HTTP headers to send with it. Built implicitly
// from a message, so `client.FetchTask(ctx, req)` works with a bare message.
template <class T>
struct Request {
  Request() = default;
  Request(T m) : msg(std::move(m)) {}  // NOLINT(google-explicit-constructor)
  T msg;
  base::http::Header header;
};

// A response envelope: the decoded message and the HTTP response headers.
template <class T>
struct Response {
  T msg;
  base::http::Header header;
};

// The forge's remote procedures. HTTPClient (http_client.h) is the implementation; tests may
// provide others.
class Client {
 public:
  virtual ~Client() = default;

  // The forge address exactly as it was given (trailing slashes kept).
  virtual const std::string& Address() const = 0;
  virtual base::Result<Response<runner::v1::DeclareResponse>> Declare(
      const base::Context& ctx, const Request<runner::v1::DeclareRequest>& req) = 0;
  virtual base::Result<Response<runner::v1::FetchTaskResponse>> FetchTask(
      const base::Context& ctx, const Request<runner::v1::FetchTaskRequest>& req) = 0;
  // Whether TLS verification of the forge was asked to be skipped.
  virtual bool Insecure() const = 0;
  virtual base::Result<Response<ping::v1::PingResponse>> Ping(
      const base::Context& ctx, const Request<ping::v1::PingRequest>& req) = 0;
  virtual base::Result<Response<runner::v1::RegisterResponse>> Register(
      const base::Context& ctx, const Request<runner::v1::RegisterRequest>& req) = 0;
  virtual base::Result<Response<runner::v1::UpdateLogResponse>> UpdateLog(
      const base::Context& ctx, const Request<runner::v1::UpdateLogRequest>& req) = 0;
  virtual base::Result<Response<runner::v1::UpdateTaskResponse>> UpdateTask(
      const base::Context& ctx, const Request<runner::v1::UpdateTaskRequest>& req) = 0;
};

}  // namespace tarvo::client
