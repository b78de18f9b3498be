/*
 * Builds a Router with literal, :param and *catch-all routes under several methods plus one
 * middleware, serves it through a Server, and drives it with a table of method and target pairs.
 * Each handler comes from Reply, which echoes a fixed word and the route parameters, so a body
 * shows both which route matched and how the parameters were decoded. The middleware counts calls
 * and stamps X-Seen, so the test can check it ran for every answer, redirects and errors included.
 * Further tests check the errors Handle gives for bad patterns and a custom not-found handler.
 */
#include "base/http_router.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/http_client.h"
#include "base/http_test_util.h"

namespace base::http {
namespace {

// Parameters are appended in req.params order as " key=value", so PUT /upload/42 answers "put
// runId=42".
Handler Reply(std::string text) {
  return [text](ServerRequest& req, ServerResponse& res) {
    std::string body = text;
    for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
    res.SetBody(body, "text/plain");
  };
}

class HttpRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_FALSE(router_.Get("/_apis/artifactcache/cache", Reply("find")));
    EXPECT_FALSE(router_.Post("/_apis/artifactcache/caches", Reply("reserve")));
    EXPECT_FALSE(router_.Patch("/_apis/artifactcache/caches/:id", Reply("upload")));
    EXPECT_FALSE(router_.Post("/_apis/artifactcache/caches/:id", Reply("commit")));
    EXPECT_FALSE(router_.Get("/_apis/artifactcache/artifacts/:id", Reply("get")));
    EXPECT_FALSE(router_.Get("/artifact/*path", Reply("file")));
    EXPECT_FALSE(router_.Put("/upload/:runId", Reply("put")));
    // These three routes overlap: the cases show a literal segment beats a parameter, and the
    // catch-all takes what neither of them matches.
    EXPECT_FALSE(router_.Get("/a/:x/c", Reply("param")));
    EXPECT_FALSE(router_.Get("/a/b/c", Reply("literal")));
    EXPECT_FALSE(router_.Get("/a/*rest", Reply("catch-all")));
    // The trailing slash in this route is why GET /dir is answered with a redirect to /dir/.
    EXPECT_FALSE(router_.Get("/dir/", Reply("dir")));
    // A route of its own for OPTIONS replaces the automatic OPTIONS answer for /custom.
    EXPECT_FALSE(router_.Options("/custom", Reply("own options")));
    EXPECT_FALSE(router_.Get("/custom", Reply("custom")));
    // The middleware calls next first and sets X-Seen afterwards, so the header lands on whatever
    // answer was produced, including the router's redirects, 404s and 405s.
    router_.Use([this](ServerRequest& req, ServerResponse& res, const Handler& next) {
      ++seen_;
      next(req, res);
      res.headers.Set("X-Seen", req.method);
    });
    EXPECT_FALSE(router_.Err());
    server_ = std::make_unique<Server>(router_.AsHandler());
    ASSERT_FALSE(server_->Start());
  }

  Router router_;
  // seen_ is atomic because the middleware runs on the server's side while the test thread reads
  // it.
  std::atomic<int> seen_{0};
  std::unique_ptr<Server> server_;
};

TEST_F(HttpRouterTest, AnswersByTable) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;      // exact, for 200 answers and errors
    std::string location;  // for redirects
    std::string allow;     // for 405 and OPTIONS
  };
  // Allow lists are sorted and always include OPTIONS, and a GET route also brings HEAD.
  const std::string kCache = "GET, HEAD, OPTIONS";
  const std::string kCaches = "OPTIONS, PATCH, POST";
  // Redirects use 301 for GET and HEAD and 308 for POST, PATCH and PUT, keep the query string, and
  // point at the cleaned path: doubled slashes collapse and "." and ".." resolve, so /x/../dir
  // becomes /dir and then also gains its trailing slash.
  const std::vector<Case> cases = {
      // Routes, parameters and their priority.
      {"GET", "/_apis/artifactcache/cache?keys=a,b", 200, "find"},
      {"PATCH", "/_apis/artifactcache/caches/17", 200, "upload id=17"},
      {"POST", "/_apis/artifactcache/caches/17", 200, "commit id=17"},
      {"GET", "/_apis/artifactcache/artifacts/a%20b", 200, "get id=a b"},
      {"HEAD", "/_apis/artifactcache/artifacts/5", 200, ""},
      {"GET", "/artifact/1/name/dir/file%20one.txt", 200, "file path=/1/name/dir/file one.txt"},
      {"GET", "/artifact/", 200, "file path=/"},
      {"PUT", "/upload/42?itemPath=a/b", 200, "put runId=42"},
      {"GET", "/a/b/c", 200, "literal"},
      {"GET", "/a/x/c", 200, "param x=x"},
      {"GET", "/a/x/d", 200, "catch-all rest=/x/d"},
      {"GET", "/dir/", 200, "dir"},
      {"GET", "/custom", 200, "custom"},
      {"OPTIONS", "/custom", 200, "own options"},
      // Wrong methods.
      {"GET", "/_apis/artifactcache/caches/17", 405, "Method Not Allowed\n", "", kCaches},
      {"DELETE", "/_apis/artifactcache/cache", 405, "Method Not Allowed\n", "", kCache},
      {"POST", "/_apis/artifactcache/cache", 405, "Method Not Allowed\n", "", kCache},
      // Automatic OPTIONS.
      {"OPTIONS", "/_apis/artifactcache/caches/17", 200, "", "", kCaches},
      {"OPTIONS", "/_apis/artifactcache/caches", 200, "", "", "OPTIONS, POST"},
      {"OPTIONS", "*", 200, "", "", "GET, HEAD, OPTIONS, PATCH, POST, PUT"},
      // Trailing slashes and unclean paths.
      {"GET", "/_apis/artifactcache/cache/?keys=a", 301, "", "/_apis/artifactcache/cache?keys=a"},
      {"HEAD", "/_apis/artifactcache/cache/", 301, "", "/_apis/artifactcache/cache"},
      {"POST", "/_apis/artifactcache/caches/", 308, "", "/_apis/artifactcache/caches"},
      {"PATCH", "/_apis/artifactcache/caches/3/", 308, "", "/_apis/artifactcache/caches/3"},
      {"GET", "/dir", 301, "", "/dir/"},
      {"GET", "//_apis//artifactcache/cache", 301, "", "/_apis/artifactcache/cache"},
      {"GET", "/_apis/./artifactcache/x/../cache", 301, "", "/_apis/artifactcache/cache"},
      {"GET", "/x/../dir", 301, "", "/dir/"},
      {"PUT", "/upload/../upload/7", 308, "", "/upload/7"},
      {"GET", "/_apis/artifactcache/artifacts/x/../a%20b", 301, "",
       "/_apis/artifactcache/artifacts/a%20b"},
      // A route that takes the unclean path as it is wins over the redirect.
      {"GET", "/artifact/a/../../etc", 200, "file path=/a/../../etc"},
      // Nothing there.
      {"GET", "/nope", 404, "404 page not found\n"},
      {"GET", "/_apis/artifactcache", 404, "404 page not found\n"},
      {"GET", "/a/b", 200, "catch-all rest=/b"},
      {"GET", "/a", 301, "", "/a/"},
      {"GET", "/../../etc/passwd", 404, "404 page not found\n"},
      {"OPTIONS", "/nope", 404, "404 page not found\n"},
  };
  Client client(Direct());
  int requests = 0;
  for (const Case& c : cases) {
    std::string what = c.method + " " + c.target;
    if (c.target == "*") {
      // libcurl has no way to send a bare "*" target; ask the router directly.
      ServerRequest sreq;
      sreq.method = c.method;
      sreq.target = sreq.path = "*";
      ServerResponse sres;
      // requests counts this direct call too, so the final equality shows Serve runs the
      // middleware just as the server path does.
      router_.Serve(sreq, sres);
      ++requests;
      EXPECT_EQ(sres.status, c.status) << what;
      EXPECT_EQ(sres.headers.Get("Allow"), c.allow) << what;
      continue;
    }
    Request req;
    req.method = c.method;
    req.url = server_->url() + c.target;
    auto resp = client.Do(Background(), req);
    ++requests;
    ASSERT_TRUE(resp) << what << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << what;
    // Redirect bodies are not compared; only 200 and error bodies are fixed.
    if (c.status == 200 || c.status >= 400) {
      EXPECT_EQ(resp->body, c.body) << what;
    }
    // Location and Allow are compared even when the case expects none, so an unexpected header
    // fails the case.
    EXPECT_EQ(resp->headers.Get("Location"), c.location) << what;
    EXPECT_EQ(resp->headers.Get("Allow"), c.allow) << what;
    EXPECT_EQ(resp->headers.Get("X-Seen"), c.method) << what;  // middleware saw every answer
  }
  EXPECT_EQ(seen_.load(), requests);
}

// Handle returns an Error naming the problem; /caches/:key conflicts with /caches/:id because both
// put a parameter in the same place under GET.
TEST(HttpRouter, RejectsBadRoutes) {
  Router router;
  Handler h = Reply("x");
  ASSERT_FALSE(router.Get("/caches/:id", h));
  struct Case {
    std::string method, pattern, want;
  };
  const std::vector<Case> cases = {
      {"GET", "caches", "must begin with \"/\""},
      {"GET", "/caches/:key", "conflicts with route \"/caches/:id\""},
      {"GET", "/a//b", "empty path segment"},
      {"GET", "/a/:", "unnamed parameter"},
      {"GET", "/a/*", "unnamed parameter"},
      {"GET", "/a/*rest/b", "catch-all parameter must be the last segment"},
      {"GET", "/a/*rest/", "catch-all parameter must be the last segment"},
      {"GET", "/a/:x/:x", "repeated parameter name"},
      {"BAD METHOD", "/a", "invalid method"},
  };
  for (const Case& c : cases) {
    Error err = router.Handle(c.method, c.pattern, h);
    ASSERT_TRUE(err) << c.pattern;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
  // After the later failures, Err() still reports the one for the pattern "caches", the first in
  // the list.
  EXPECT_NE(router.Err().message().find("\"caches\""), std::string::npos) << router.Err().String();
  // The same shape under another method is fine.
  EXPECT_FALSE(router.Post("/caches/:key", h));
}

// SetError ends the message with a newline, as the expected body shows.
TEST(HttpRouter, CustomNotFound) {
  Router router;
  router.SetNotFound([](ServerRequest& req, ServerResponse& res) {
    res.SetError(404, "no route for " + req.path);
  });
  ServerRequest req;
  req.method = "GET";
  req.path = "/missing";
  ServerResponse res;
  router.Serve(req, res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "no route for /missing\n");
}

}  // namespace
}  // namespace base::http
