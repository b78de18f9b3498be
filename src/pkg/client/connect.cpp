/*
 * Sends one unary Connect call and turns every way it can fail into a Connect error. CallUnary
 * encodes the request, sets the protocol headers and a timeout taken from the context's deadline,
 * then streams the answer through two callbacks that record the status and collect the body under
 * a size cap. A 200 answer must carry the proto media type and a message that parses. Any other
 * status goes to ErrorFromResponse, which reads a JSON error body or falls back to
 * CodeFromHTTPStatus.
 */
#include "pkg/client/connect.h"

#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/http_client.h"
#include "pkg/client/client.h"

namespace tarvo::client {

namespace {

// The codes IsKnownCode accepts. An error body whose code is not listed here is ignored as a
// whole.
constexpr std::array<std::string_view, 16> kCodes = {
    kCodeCanceled,           kCodeUnknown,       kCodeInvalidArgument,  kCodeDeadlineExceeded,
    kCodeNotFound,           kCodeAlreadyExists, kCodePermissionDenied, kCodeResourceExhausted,
    kCodeFailedPrecondition, kCodeAborted,       kCodeOutOfRange,       kCodeUnimplemented,
    kCodeInternal,           kCodeUnavailable,   kCodeDataLoss,         kCodeUnauthenticated,
};

// The Connect-Timeout-Ms header holds at most ten digits.
constexpr int64_t kMaxTimeoutMillis = 9'999'999'999;

// The text comes from ConnectErrorText and the code is stored apart from it. `cause` stays in the
// chain, so the transport or context error remains reachable.
base::Error NewConnectError(std::string_view code, std::string_view message,
                            base::Error cause = {}) {
  return base::Error::Connect(ConnectErrorText(code, message), std::string(code), std::move(cause));
}

// The error of a call whose context ended: the context's own error under its Connect code.
base::Error ContextError(const base::Context& ctx) {
  base::Error err = ctx.Err();
  // Called once the deadline has passed, so an empty error can only mean that one.
  if (!err) err = base::ErrDeadlineExceeded();
  // Deadline expiry maps to the deadline code; every other ended context, plain cancellation
  // included, maps to the canceled code.
  std::string_view code =
      err.kind() == base::ErrorKind::kDeadlineExceeded ? kCodeDeadlineExceeded : kCodeCanceled;
  return NewConnectError(code, err.message(), err);
}

// The media type of a Content-Type value, lower-cased and without parameters.
std::string MediaType(std::string_view content_type) {
  // Everything from the first ';' on is dropped, and spaces and tabs anywhere are skipped, so
  // "Application/JSON ; charset=utf-8" becomes "application/json".
  content_type = content_type.substr(0, content_type.find(';'));
  std::string out;
  for (char c : content_type) {
    if (c == ' ' || c == '\t') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool IsJSONMediaType(std::string_view media) {
  return media == "application/json" ||
         (media.starts_with("application/") && media.ends_with("+json"));
}

// The error of a non-200 answer: the Connect error in a JSON body when there is one, the
// HTTP status's code otherwise. A body that is not a valid error falls back to the status,
// as a proxy's error page would.
base::Error ErrorFromResponse(const base::http::Response& res) {
  std::string code(CodeFromHTTPStatus(res.status));
  std::string message = base::Sprintf("HTTP status %d", res.status);
  if (auto text = base::http::StatusText(res.status); !text.empty()) {
    message += " " + std::string(text);
  }
  if (!IsJSONMediaType(MediaType(res.headers.Get("Content-Type")))) {
    return NewConnectError(code, message);
  }
  // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object just as
  // an array or a number does.
  auto doc = nlohmann::json::parse(res.body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return NewConnectError(code, message);
  auto c = doc.find("code");
  if (c != doc.end()) {
    // A code that is present but is not a string, or is not in kCodes, discards the whole body,
    // message included.
    if (!c->is_string() || !IsKnownCode(c->get_ref<const std::string&>())) {
      return NewConnectError(code, message);
    }
    code = c->get<std::string>();
  }
  // With a valid code and no string message, the message becomes empty and the text is the code
  // alone. With no code at all, a string message still replaces the status message while the
  // status keeps giving the code.
  auto m = doc.find("message");
  if (m != doc.end() && m->is_string()) {
    message = m->get<std::string>();
  } else if (c != doc.end()) {
    message.clear();  // a well-formed error that simply has no message
  }
  return NewConnectError(code, message);
}

}  // namespace

// For example, 429 and 503 both give the unavailable code, and any unlisted status, 500 included,
// gives unknown.
std::string_view CodeFromHTTPStatus(int status) {
  switch (status) {
    case 400:
      return kCodeInternal;
    case 401:
      return kCodeUnauthenticated;
    case 403:
      return kCodePermissionDenied;
    case 404:
      return kCodeUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return kCodeUnavailable;
    default:
      return kCodeUnknown;
  }
}

bool IsKnownCode(std::string_view code) {
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

std::string ConnectErrorText(std::string_view code, std::string_view message) {
  if (message.empty()) return std::string(code);
  return std::string(code) + ": " + std::string(message);
}

// Returns an empty string for no error. Otherwise it returns the code of the Connect error
// base::FindKind finds in the chain, or the unknown code when the chain holds none.
std::string CodeOf(const base::Error& err) {
  if (!err) return "";
  base::Error connect = base::FindKind(err, base::ErrorKind::kConnect);
  return connect ? connect.code() : std::string(kCodeUnknown);
}

base::Error CallUnary(const base::Context& ctx, const base::http::Client& http,
                      const std::string& url, const google::protobuf::MessageLite& request,
                      const base::http::Header& header, google::protobuf::MessageLite* response,
                      base::http::Header* response_header) {
  if (ctx.Done()) return ContextError(ctx);

  base::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = header;
  if (!request.SerializeToString(&req.body)) {
    return NewConnectError(kCodeInternal, "marshal " + request.GetTypeName() + ": failed");
  }
  req.headers.Set("Content-Type", std::string(kProtoContentType));
  req.headers.Set("Connect-Protocol-Version", "1");
  // Only a context with a deadline sends the timeout header. A remaining 0.4 ms truncates to 0 and
  // is clamped up to 1, so the server never sees a zero timeout; a deadline already passed ends
  // the call here without a request.
  if (auto remaining = ctx.Remaining()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*remaining).count();
    if (*remaining <= base::Duration::zero()) return ContextError(ctx);
    req.headers.Set("Connect-Timeout-Ms",
                    std::to_string(std::clamp<int64_t>(ms, 1, kMaxTimeoutMillis)));
  }

  // The body is read with a cap, so a broken or hostile answer cannot fill the memory.
  std::string body;
  int status = 0;
  bool too_large = false;
  auto on_head = [&](const base::http::Response& head) -> base::Error {
    status = head.status;
    return {};
  };
  auto on_chunk = [&](std::string_view chunk) -> base::Error {
    // Past the limit, a 200 body fails the read, while an error body keeps what fits and stops.
    // With the 65536-byte error cap, 60000 bytes already read and a 10000-byte chunk, 5536 more
    // bytes are appended.
    size_t limit = status == 200 ? kMaxResponseBody : kMaxErrorBody;
    if (body.size() + chunk.size() > limit) {
      if (status != 200) {
        body.append(chunk.substr(0, limit - body.size()));
        return base::http::ErrStopBody();
      }
      too_large = true;
      return base::Error::New("response body too large");
    }
    body.append(chunk);
    return {};
  };
  auto res = http.Stream(ctx, req, on_head, on_chunk);
  // Checked before the stream's own result, so an oversized answer is always reported as
  // resource_exhausted.
  if (too_large) {
    return NewConnectError(kCodeResourceExhausted,
                           base::Sprintf("answer to %s is larger than %d bytes",
                                         request.GetTypeName(), kMaxResponseBody));
  }
  if (!res) {
    if (ctx.Done()) return ContextError(ctx);
    return NewConnectError(kCodeUnavailable, res.error().message(), res.error());
  }
  res->body = std::move(body);
  if (res->status != 200) return ErrorFromResponse(*res);

  std::string media = MediaType(res->headers.Get("Content-Type"));
  if (media != kProtoContentType) {
    return NewConnectError(kCodeInternal,
                           base::Sprintf("invalid content-type: %q; expecting %q",
                                         res->headers.Get("Content-Type"), kProtoContentType));
  }
  if (!response->ParseFromString(res->body)) {
    return NewConnectError(kCodeInternal,
                           base::Sprintf("unmarshal into %s: invalid protobuf message of %d bytes",
                                         response->GetTypeName(), res->body.size()));
  }
  // The headers are handed over only on success; on every failure `response_header` is left as it
  // was.
  if (response_header) *response_header = std::move(res->headers);
  return {};
}

}  // namespace tarvo::client
