/*
 * Routes requests by method and slash-separated path patterns made of literal, ":name" and "*name"
 * segments. Handle validates and stores each route and rejects patterns whose shape equals an
 * existing one; Serve runs the middleware chain, which ends in Dispatch. Dispatch finds the most
 * specific matching route and fills req.params, or else redirects to a cleaned or slash-toggled
 * path, answers OPTIONS or 405 with an Allow list, or calls the not-found handler.
 */
#include "base/http_router.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/http_url.h"

namespace base::http {

namespace {

// Replaces parameter names with ":" and "*" so that "/u/:id" and "/u/:name" under GET both become
// "GET/u/:" and are reported as conflicts; parts are never empty here because Handle rejects empty
// segments first.
std::string ShapeOf(std::string_view method, const std::vector<std::string>& parts, bool trailing) {
  std::string key(method);
  for (const auto& p : parts) {
    key += '/';
    key += (p[0] == ':') ? std::string(":") : (p[0] == '*') ? std::string("*") : p;
  }
  if (trailing) key += '/';
  return key;
}

}  // namespace

Router::Router() {
  not_found_ = [](ServerRequest&, ServerResponse& res) { res.SetError(404, "404 page not found"); };
  // Builds the chain at once so Serve works before any Use; routes need no rebuild because
  // Dispatch reads routes_ on every request.
  Rebuild();
}

Error Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  auto fail = [&](std::string_view why) {
    Error err = Errorf("route %s %q: %s", method, pattern, why);
    // Only the first failure is kept in err_; later ones are still returned to their callers.
    if (!err_) err_ = err;
    return err;
  };
  if (method.empty() || method.find_first_of(" \t\r\n") != std::string_view::npos) {
    return fail("invalid method");
  }
  if (!handler) return fail("no handler");
  if (pattern.empty() || pattern[0] != '/') return fail("the pattern must begin with \"/\"");

  Route route;
  route.method = method;
  route.pattern = pattern;
  route.handler = std::move(handler);
  std::string_view rest = pattern.substr(1);
  if (rest.empty()) {
    route.trailing_slash = true;  // "/" itself
  } else if (rest.back() == '/') {
    route.trailing_slash = true;
    rest.remove_suffix(1);
  }
  std::vector<std::string> parts;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // A slash left at the end after the trailing one was removed, as in "/a//", adds an empty part
    // so the pattern is rejected as having an empty segment.
    if (slash != std::string_view::npos && rest.empty()) parts.emplace_back();
  }
  std::set<std::string> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p.empty()) return fail("empty path segment");
    Segment seg{Segment::kLiteral, p};
    if (p[0] == ':' || p[0] == '*') {
      seg.kind = p[0] == ':' ? Segment::kParam : Segment::kCatchAll;
      seg.text = p.substr(1);
      if (seg.text.empty()) return fail("unnamed parameter");
      if (!names.insert(seg.text).second) return fail("repeated parameter name");
      // A catch-all must be last and cannot be followed by a trailing slash, because Match hands
      // it the whole rest of the path.
      if (seg.kind == Segment::kCatchAll && (i + 1 != parts.size() || route.trailing_slash)) {
        return fail("a catch-all parameter must be the last segment");
      }
    }
    route.segments.push_back(std::move(seg));
  }
  std::string shape = ShapeOf(method, parts, route.trailing_slash);
  for (const Route& r : routes_) {
    std::vector<std::string> other;
    for (const auto& s : r.segments) {
      other.push_back(s.kind == Segment::kLiteral ? s.text
                                                  : (s.kind == Segment::kParam ? ":" : "*"));
    }
    if (ShapeOf(r.method, other, r.trailing_slash) == shape) {
      return fail(Sprintf("conflicts with route %q", r.pattern));
    }
  }
  routes_.push_back(std::move(route));
  return {};
}

void Router::Use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  Rebuild();
}

void Router::SetNotFound(Handler handler) {
  if (handler) not_found_ = std::move(handler);
}

void Router::Rebuild() {
  Handler next = [this](ServerRequest& req, ServerResponse& res) { Dispatch(req, res); };
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) {
    // Wrapping from the last middleware outward makes the first one added the outermost: Use(A)
    // then Use(B) runs A, then B, then Dispatch.
    next = [m = *it, next](ServerRequest& req, ServerResponse& res) { m(req, res, next); };
  }
  chain_ = std::move(next);
}

bool Router::Match(const Route& route, std::string_view path,
                   std::map<std::string, std::string>* params) {
  size_t pos = 0;  // at the "/" before the next segment
  for (const Segment& seg : route.segments) {
    // pos always sits on the '/' that opens the next segment; running out of path or any other
    // byte there means the route is too long for this path.
    if (pos >= path.size() || path[pos] != '/') return false;
    if (seg.kind == Segment::kCatchAll) {
      if (params) (*params)[seg.text] = std::string(path.substr(pos));
      return true;
    }
    size_t next = path.find('/', pos + 1);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos + 1, next - pos - 1);
    if (seg.kind == Segment::kLiteral) {
      if (part != seg.text) return false;
    } else {
      // A parameter must match a non-empty segment, so "/users/" does not match "/users/:id".
      if (part.empty()) return false;
      if (params) (*params)[seg.text] = std::string(part);
    }
    pos = next;
  }
  std::string_view rest = path.substr(pos);
  // Trailing-slash routes need exactly one "/" left, e.g. "/users/" matches "/users/" but not
  // "/users"; the root route, with no segments, only matches "/".
  return route.trailing_slash ? rest == "/" : rest.empty();
}

const Router::Route* Router::Find(std::string_view method, std::string_view path,
                                  std::map<std::string, std::string>* params) const {
  auto best_for = [&](std::string_view m) -> const Route* {
    const Route* best = nullptr;
    for (const Route& r : routes_) {
      // Matching is done without params here so losing candidates write nothing; the winner is
      // matched again below to fill them.
      if (r.method != m || !Match(r, path, nullptr)) continue;
      if (!best) {
        best = &r;
        continue;
      }
      // The more specific route wins: compare segment kinds from the left.
      size_t n = std::min(r.segments.size(), best->segments.size());
      for (size_t i = 0; i < n; ++i) {
        if (r.segments[i].kind != best->segments[i].kind) {
          // The first differing segment decides: the route whose kind has the lower enum value
          // replaces best, and routes equal over their common length keep the earlier one.
          if (r.segments[i].kind < best->segments[i].kind) best = &r;
          break;
        }
      }
    }
    return best;
  };
  const Route* r = best_for(method);
  // A HEAD request with no HEAD route falls back to the GET route.
  if (!r && method == "HEAD") r = best_for("GET");
  if (r && params) Match(*r, path, params);
  return r;
}

std::string Router::Allowed(std::string_view path) const {
  std::set<std::string> methods;
  for (const Route& r : routes_) {
    // The "*" target lists the methods of every route.
    if (path == "*" || Match(r, path, nullptr)) {
      methods.insert(r.method);
      if (r.method == "GET") methods.insert("HEAD");
    }
  }
  if (methods.empty()) return {};
  methods.insert("OPTIONS");
  std::string out;
  // std::set keeps the names sorted and unique, e.g. "GET, HEAD, OPTIONS, POST".
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

void Router::Serve(ServerRequest& req, ServerResponse& res) const { chain_(req, res); }

Handler Router::AsHandler() const {
  return [this](ServerRequest& req, ServerResponse& res) { Serve(req, res); };
}

void Router::Dispatch(ServerRequest& req, ServerResponse& res) const {
  const std::string& path = req.path;
  if (const Route* r = Find(req.method, path, &req.params)) {
    r->handler(req, res);
    return;
  }
  // Before giving up, tries the cleaned path and the path with its trailing slash added or
  // removed, e.g. "/users/" also tries "/users".
  if (req.method != "CONNECT" && path != "/" && !path.empty() && path[0] == '/') {
    auto toggled = [](const std::string& p) {
      return p.size() > 1 && p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";
    };
    std::vector<std::string> candidates;
    std::string clean = CleanPath(path);
    if (clean != path) {
      candidates.push_back(clean);
      if (clean != "/") candidates.push_back(toggled(clean));
    } else {
      candidates.push_back(toggled(path));
    }
    for (const std::string& c : candidates) {
      if (!Find(req.method, c, nullptr)) continue;
      std::string location = PathEscape(c);
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      // GET and HEAD get 301, other methods 308, which keeps the method and body on the redirected
      // request.
      res.Redirect(location, req.method == "GET" || req.method == "HEAD" ? 301 : 308);
      return;
    }
  }
  // The server-wide "*" target means something only to OPTIONS.
  std::string allow = (path == "*" && req.method != "OPTIONS") ? "" : Allowed(path);
  // OPTIONS on a path with routes is answered here with 200 and Allow and reaches no route
  // handler.
  if (req.method == "OPTIONS" && !allow.empty()) {
    res.status = 200;
    res.headers.Set("Allow", allow);
    return;
  }
  // The path exists under other methods, so the answer is 405 with the same Allow list rather than
  // 404.
  if (!allow.empty()) {
    res.headers.Set("Allow", allow);
    res.SetError(405, "Method Not Allowed");
    return;
  }
  not_found_(req, res);
}

}  // namespace base::http
