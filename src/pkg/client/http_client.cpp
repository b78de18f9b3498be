/*
 * Builds the forge client and routes each of its typed calls to CallUnary. New derives the
 * transport settings from the endpoint and then passes the endpoint to the constructor, which
 * fixes the base URL once. Every call then copies the request headers, lets the interceptors edit
 * them, adds the runner credentials and posts to the base URL plus the procedure path. All members
 * are const, so nothing changes after construction.
 */
#include "pkg/client/http_client.h"

#include <chrono>

#include "pkg/client/connect.h"

namespace tarvo::client {

namespace {

// Where the forge serves its runner RPCs, below its address.
constexpr std::string_view kRPCRoot = "/api/actions";
// Connection pool: idle connections kept, and how long one may idle before it is closed.
constexpr int kMaxIdleConnections = 10;
constexpr auto kIdleConnectionTimeout = std::chrono::seconds(90);

// Removes every trailing slash, so "x///" becomes "x" and "/" becomes empty.
std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

base::http::ClientOptions TransportFor(const std::string& endpoint, bool insecure) {
  base::http::ClientOptions o;
  // The prefix is compared exactly: "HTTPS://" keeps verification on.
  o.insecure_skip_verify = insecure && endpoint.starts_with("https://");
  o.proxy.reset();  // read from the standard variables
  o.max_idle_connections = kMaxIdleConnections;
  o.idle_timeout = kIdleConnectionTimeout;
  o.timeout.reset();  // every deadline comes from the caller's context
  o.max_redirects = 0;
  return o;
}

}  // namespace

HTTPClient::HTTPClient(std::string endpoint, bool insecure, std::string uuid, std::string token,
                       Options options, base::http::ClientOptions transport)
    : endpoint_(std::move(endpoint)),
      insecure_(insecure),
      uuid_(std::move(uuid)),
      token_(std::move(token)),
      options_(std::move(options)),
      base_url_(TrimTrailingSlashes(TrimTrailingSlashes(endpoint_) + std::string(kRPCRoot))),
      http_(std::move(transport)) {}

std::unique_ptr<HTTPClient> New(std::string endpoint, bool insecure, std::string uuid,
                                std::string token, Options options) {
  // Computed before the endpoint is moved into the constructor, since after the move `endpoint`
  // would be a moved-from string.
  auto transport = TransportFor(endpoint, insecure);
  return std::unique_ptr<HTTPClient>(new HTTPClient(std::move(endpoint), insecure, std::move(uuid),
                                                    std::move(token), std::move(options),
                                                    std::move(transport)));
}

std::string HTTPClient::ProcedureURL(std::string_view procedure) const {
  return base_url_ + std::string(procedure);
}

template <class Req, class Resp>
base::Result<Response<Resp>> HTTPClient::Call(const base::Context& ctx, std::string_view procedure,
                                              const Request<Req>& req) {
  // The caller's headers are copied, so the request itself is not changed. Interceptors run before
  // the credentials are set, so a credential header an interceptor writes is replaced. An empty
  // uuid or token is simply not sent.
  base::http::Header header = req.header;
  for (const auto& intercept : options_.interceptors) intercept(procedure, header);
  if (!uuid_.empty()) header.Set("X-Runner-Uuid", uuid_);
  if (!token_.empty()) header.Set("X-Runner-Token", token_);

  Response<Resp> res;
  // CallUnary fills res.msg and res.header in place; on failure its Connect error is returned and
  // res is dropped.
  if (auto err =
          CallUnary(ctx, http_, ProcedureURL(procedure), req.msg, header, &res.msg, &res.header)) {
    return base::Fail(std::move(err));
  }
  return res;
}

// Each typed method only picks the procedure path and the message types for Call.
base::Result<Response<runner::v1::DeclareResponse>> HTTPClient::Declare(
    const base::Context& ctx, const Request<runner::v1::DeclareRequest>& req) {
  return Call<runner::v1::DeclareRequest, runner::v1::DeclareResponse>(ctx, kDeclareProcedure, req);
}

base::Result<Response<runner::v1::FetchTaskResponse>> HTTPClient::FetchTask(
    const base::Context& ctx, const Request<runner::v1::FetchTaskRequest>& req) {
  return Call<runner::v1::FetchTaskRequest, runner::v1::FetchTaskResponse>(ctx, kFetchTaskProcedure,
                                                                           req);
}

base::Result<Response<ping::v1::PingResponse>> HTTPClient::Ping(
    const base::Context& ctx, const Request<ping::v1::PingRequest>& req) {
  return Call<ping::v1::PingRequest, ping::v1::PingResponse>(ctx, kPingProcedure, req);
}

base::Result<Response<runner::v1::RegisterResponse>> HTTPClient::Register(
    const base::Context& ctx, const Request<runner::v1::RegisterRequest>& req) {
  return Call<runner::v1::RegisterRequest, runner::v1::RegisterResponse>(ctx, kRegisterProcedure,
                                                                         req);
}

base::Result<Response<runner::v1::UpdateLogResponse>> HTTPClient::UpdateLog(
    const base::Context& ctx, const Request<runner::v1::UpdateLogRequest>& req) {
  return Call<runner::v1::UpdateLogRequest, runner::v1::UpdateLogResponse>(ctx, kUpdateLogProcedure,
                                                                           req);
}

base::Result<Response<runner::v1::UpdateTaskResponse>> HTTPClient::UpdateTask(
    const base::Context& ctx, const Request<runner::v1::UpdateTaskRequest>& req) {
  return Call<runner::v1::UpdateTaskRequest, runner::v1::UpdateTaskResponse>(
      ctx, kUpdateTaskProcedure, req);
}

}  // namespace tarvo::client
