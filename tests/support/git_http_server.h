// A Git server over HTTP on 127.0.0.1 for tests: `git http-backend` run as a CGI program behind
// a small loopback HTTP server, serving the bare repositories below a root directory as
// <url>/<owner>/<repo>. A repository can require a token, sent as HTTP basic auth with the
// user name "token" (as the engine's clones send it); requests, and those carrying credentials,
// are counted per repository.
//
// Thread safety: Start once; RequireToken before requests arrive; the counters may be read
// from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/http_server.h"

namespace tarvo::testing {

class GitHttpServer {
 public:
  // Serves the bare repositories below `root` ("<root>/<owner>/<repo>").
  explicit GitHttpServer(std::string root);
  ~GitHttpServer();

  base::Error Start();
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // Requests for `owner/repo` must carry this token; others are answered with 401.
  void RequireToken(const std::string& repo, const std::string& token);

  // Requests for `owner/repo` so far (refused ones included), refused ones only, and those
  // that carried an Authorization header (counted for every repository, whether it requires a
  // token or not, so that a token sent where it does not belong shows).
  int Requests(const std::string& repo) const;
  int Refused(const std::string& repo) const;
  int Authorized(const std::string& repo) const;

  // Makes a bare repository `owner/repo` below the root from the files in `files` (name →
  // content; names may hold "/") and the symbolic links in `links` (name → target), committed
  // on branch main and tagged with each of `tags`. Returns the commit's full hash.
  std::string CreateRepo(const std::string& repo, const std::map<std::string, std::string>& files,
                         const std::vector<std::string>& tags = {},
                         const std::map<std::string, std::string>& links = {});

 private:
  void serve(base::http::ServerRequest& req, base::http::ServerResponse& res);

  std::string root_;
  std::unique_ptr<base::http::Server> server_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> tokens_;  // REQUIRES: mu_ held
  std::map<std::string, int> requests_;        // REQUIRES: mu_ held
  std::map<std::string, int> refused_;         // REQUIRES: mu_ held
  std::map<std::string, int> authorized_;      // REQUIRES: mu_ held
};

}  // namespace tarvo::testing
