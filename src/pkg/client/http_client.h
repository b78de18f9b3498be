// HTTPClient: the forge client that speaks the Connect protocol over HTTP(S).
//
// Thread safety: immutable after New; safe to share between threads (see client.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "pkg/client/client.h"

namespace tarvo::client {

// Adjusts the headers of every outgoing call; `procedure` is its path, such as
// "/runner.v1.RunnerService/FetchTask". Must be safe to call from any thread.
using Interceptor = std::function<void(std::string_view procedure, base::http::Header& header)>;

// Extra options of New. The runner itself passes none.
struct Options {
  // Run in order before the runner's own headers are set, so those always win.
  std::vector<Interceptor> interceptors;
};

class HTTPClient final : public Client {
 public:
  const std::string& Address() const override { return endpoint_; }
  bool Insecure() const override { return insecure_; }

  base::Result<Response<runner::v1::DeclareResponse>> Declare(
      const base::Context& ctx, const Request<runner::v1::DeclareRequest>& req) override;
  base::Result<Response<runner::v1::FetchTaskResponse>> FetchTask(
      const base::Context& ctx, const Request<runner::v1::FetchTaskRequest>& req) override;
  base::Result<Response<ping::v1::PingResponse>> Ping(
      const base::Context& ctx, const Request<ping::v1::PingRequest>& req) override;
  base::Result<Response<runner::v1::RegisterResponse>> Register(
      const base::Context& ctx, const Request<runner::v1::RegisterRequest>& req) override;
  base::Result<Response<runner::v1::UpdateLogResponse>> UpdateLog(
      const base::Context& ctx, const Request<runner::v1::UpdateLogRequest>& req) override;
  base::Result<Response<runner::v1::UpdateTaskResponse>> UpdateTask(
      const base::Context& ctx, const Request<runner::v1::UpdateTaskRequest>& req) override;

  // The full URL a procedure path is posted to.
  std::string ProcedureURL(std::string_view procedure) const;
  // The transport settings the client was built with (TLS choice, pooling).
  const base::http::ClientOptions& TransportOptions() const { return http_.options(); }

 private:
  friend std::unique_ptr<HTTPClient> New(std::string endpoint, bool insecure, std::string uuid,
                                         std::string token, Options options);
  HTTPClient(std::string endpoint, bool insecure, std::string uuid, std::string token,
             Options options, base::http::ClientOptions transport);

  template <class Req, class Resp>
  base::Result<Response<Resp>> Call(const base::Context& ctx, std::string_view procedure,
                                    const Request<Req>& req);

  const std::string endpoint_;
  const bool insecure_;
  const std::string uuid_;
  const std::string token_;
  const Options options_;
  // endpoint_ without trailing slashes, followed by the RPC root.
  const std::string base_url_;
  const base::http::Client http_;
};

// Builds the client for the forge at `endpoint` (a URL, possibly with a path prefix and
// trailing slashes). TLS verification is skipped only when `insecure` is set and the endpoint
// begins with "https://"; `uuid` and `token` are sent as the runner's credentials when not
// empty (a client made for registration has neither).
std::unique_ptr<HTTPClient> New(std::string endpoint, bool insecure, std::string uuid,
                                std::string token, Options options = {});

}  // namespace tarvo::client
