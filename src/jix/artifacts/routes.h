// The HTTP protocol of the artifact actions (upload into a run's container, finalize, list a
// run's artifacts, list an artifact's files, download a file) on top of a Storage, behind a
// bearer-token check.
//
// Thread safety: the handlers share only the immutable Storage and token and may run
// concurrently.
#pragma once

#include <string>

#include "base/error.h"
#include "base/http_router.h"
#include "base/log.h"
#include "jix/artifacts/storage.h"

namespace jix::artifacts {

// The suffix of a file that was uploaded gzip-compressed and is kept that way.
inline constexpr std::string_view gzipExtension = ".gz__";

class Routes {
 public:
  // `token` is the bearer token every request must carry; it must not be empty.
  Routes(Storage storage, std::string token, base::log::Entry logger);

  // Registers the routes and the token check on `router`.
  base::Error Install(base::http::Router& router) const;

 private:
  void Authorize(base::http::ServerRequest& req, base::http::ServerResponse& res,
                 const base::http::Handler& next) const;
  void CreateContainer(base::http::ServerRequest& req, base::http::ServerResponse& res) const;
  void Upload(base::http::ServerRequest& req, base::http::ServerResponse& res) const;
  void Finalize(base::http::ServerRequest& req, base::http::ServerResponse& res) const;
  void ListArtifacts(base::http::ServerRequest& req, base::http::ServerResponse& res) const;
  void ListItems(base::http::ServerRequest& req, base::http::ServerResponse& res) const;
  void Download(base::http::ServerRequest& req, base::http::ServerResponse& res) const;
  // Answers a failed storage operation with a status that fits it, and logs it.
  void Fail(base::http::ServerResponse& res, const base::Error& err) const;

  Storage storage_;
  std::string token_;
  base::log::Entry logger_;
};

}  // namespace jix::artifacts
