// Request routing by method and path pattern, in front of a Server.
//
// Patterns are absolute paths whose segments are literal text, ":name" (exactly one
// non-empty segment, available as req.Param("name")) or, as the last segment, "*name" (the
// whole rest of the path, starting with "/"). A literal segment wins over ":name", which
// wins over "*name", whatever the registration order. Matching works on the decoded path.
//
// For a request that no route of its method takes, the router answers by itself:
//  - an unclean path ("//", "/./", "/../") or one that differs only by a trailing slash from
//    a path the method has a route for is redirected there (301 for GET and HEAD, 308
//    otherwise, so the method and body are kept); the query is kept;
//  - OPTIONS gets 200 with an Allow header listing the methods the path has;
//  - a path that other methods have gets 405 with that Allow header;
//  - anything else gets 404.
// HEAD requests are served by the GET route when no HEAD route is registered. A catch-all
// value may contain ".." segments; handlers that turn it into a file path must resolve it
// below their root.
//
// Thread safety: register routes and middleware before serving; Serve may then be called
// from any number of threads at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"

namespace base::http {

class Router {
 public:
  // Runs around every request the router answers, including its own 404, 405, OPTIONS and
  // redirect answers; calling `next` continues with the router (or the next middleware).
  using Middleware =
      std::function<void(ServerRequest& req, ServerResponse& res, const Handler& next)>;

  Router();

  // Registers a route. A malformed pattern or a second route for the same method and path
  // shape is an error; the first such error is also kept for Err().
  Error Handle(std::string_view method, std::string_view pattern, Handler handler);
  Error Get(std::string_view pattern, Handler h) { return Handle("GET", pattern, std::move(h)); }
  Error Head(std::string_view pattern, Handler h) { return Handle("HEAD", pattern, std::move(h)); }
  Error Post(std::string_view pattern, Handler h) { return Handle("POST", pattern, std::move(h)); }
  Error Put(std::string_view pattern, Handler h) { return Handle("PUT", pattern, std::move(h)); }
  Error Patch(std::string_view pattern, Handler h) {
    return Handle("PATCH", pattern, std::move(h));
  }
  Error Delete(std::string_view pattern, Handler h) {
    return Handle("DELETE", pattern, std::move(h));
  }
  Error Options(std::string_view pattern, Handler h) {
    return Handle("OPTIONS", pattern, std::move(h));
  }

  // Adds a middleware; the first added is the outermost.
  void Use(Middleware middleware);
  // Replaces the default 404 answer.
  void SetNotFound(Handler handler);

  // The first registration error, if any.
  Error Err() const { return err_; }

  // Answers one request.
  void Serve(ServerRequest& req, ServerResponse& res) const;
  // A Handler for Server that calls Serve. The router must outlive the server.
  Handler AsHandler() const;

 private:
  struct Segment {
    enum Kind { kLiteral = 0, kParam = 1, kCatchAll = 2 } kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    bool trailing_slash = false;
    Handler handler;
  };

  static bool Match(const Route& route, std::string_view path,
                    std::map<std::string, std::string>* params);
  // The best route of `method` for `path` (HEAD falls back to GET), or nullptr.
  const Route* Find(std::string_view method, std::string_view path,
                    std::map<std::string, std::string>* params) const;
  std::string Allowed(std::string_view path) const;
  void Dispatch(ServerRequest& req, ServerResponse& res) const;
  void Rebuild();

  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
  Handler not_found_;
  Handler chain_;  // the middleware around Dispatch
  Error err_;
};

}  // namespace base::http
