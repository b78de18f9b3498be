#include "base/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/http_test_util.h"
#include "support/test_pki.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::TestPki;

// A loopback server whose handler blocks until its request context ends or `release` is
// set, for cancellation tests.
class HangingServer {
 public:
  HangingServer()
      : server_([this](ServerRequest& req, ServerResponse& res) {
          entered_ = true;
          while (!release_ && !req.ctx.WaitFor(10ms)) {
          }
          res.SetBody("late", "text/plain");
        }) {
    EXPECT_FALSE(server_.Start());
  }
  ~HangingServer() {
    release_ = true;
    server_.Close();
  }
  std::string url() const { return server_.url() + "/hang"; }
  bool entered() const { return entered_; }

 private:
  std::atomic<bool> release_{false};
  std::atomic<bool> entered_{false};
  Server server_;
};

TEST(HttpClient, CancellationAbortsAHangingRequestPromptly) {
  HangingServer hang;
  Client client(Direct());
  struct Case {
    std::string name;
    ErrorKind kind;
  };
  for (const Case& c : std::vector<Case>{{"cancel", ErrorKind::kCancelled},
                                         {"deadline", ErrorKind::kDeadlineExceeded},
                                         {"request timeout", ErrorKind::kDeadlineExceeded}}) {
    Context ctx;
    CancelFunc cancel;
    Request req;
    req.url = hang.url();
    std::jthread canceller;
    if (c.name == "cancel") {
      std::tie(ctx, cancel) = WithCancel(Background());
      canceller = std::jthread([cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    } else if (c.name == "deadline") {
      std::tie(ctx, cancel) = WithTimeout(Background(), 100ms);
    } else {
      req.timeout = 100ms;
    }
    auto start = Clock::now();
    auto resp = client.Do(ctx, req);
    auto took = Clock::now() - start;
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(resp.error().kind(), c.kind) << c.name << ": " << resp.error().message();
    EXPECT_TRUE(IsKind(resp.error(), c.kind));
    EXPECT_LT(took, 2s) << c.name;
    EXPECT_NE(resp.error().message().find(hang.url()), std::string::npos) << resp.error().message();
  }
  EXPECT_TRUE(hang.entered());
  // An already-ended context fails at once.
  auto [done, cancel] = WithCancel(Background());
  cancel();
  Request req;
  req.url = hang.url();
  auto resp = client.Do(done, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCancelled()));
}

TEST(HttpClient, CancellationStopsAStreamingDownload) {
  Server server([](ServerRequest& req, ServerResponse& res) {
    Context ctx = req.ctx;
    res.SetStream(
        [ctx](char* buf, size_t max) -> Result<size_t> {
          // An endless, slow body, like a container's output.
          if (ctx.WaitFor(5ms)) return size_t{0};
          std::memset(buf, 'x', std::min<size_t>(max, 100));
          return std::min<size_t>(max, 100);
        },
        std::nullopt, "application/octet-stream");
  });
  ASSERT_FALSE(server.Start());
  Client client(Direct());
  auto [ctx, cancel] = WithCancel(Background());
  Request req;
  req.url = server.url() + "/logs";
  uint64_t received = 0;
  auto start = Clock::now();
  auto resp =
      client.Stream(ctx, req, nullptr, [&, cancel = cancel](std::string_view chunk) -> Error {
        received += chunk.size();
        if (received >= 1000) cancel();
        return {};
      });
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCancelled())) << resp.error().message();
  EXPECT_GE(received, 1000u);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(HttpClient, HandlersCanStopOrFailAStream) {
  std::atomic<uint64_t> produced{0};
  Server server([&](ServerRequest&, ServerResponse& res) {
    res.SetStream(PatternSource(kBig, &produced), kBig, "application/octet-stream");
  });
  ASSERT_FALSE(server.Start());
  Client client(Direct());
  Request req;
  req.url = server.url() + "/big";

  // Stopping after the head: success with the head only.
  int status = 0;
  auto stopped = client.Stream(
      Background(), req,
      [&](const Response& head) {
        status = head.status;
        return ErrStopBody();
      },
      [](std::string_view) -> Error {
        ADD_FAILURE() << "no body wanted";
        return {};
      });
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(stopped->status, 200);

  // A handler's own error comes back as it is.
  const Error mine = Error::New("disk full");
  auto failed = client.Stream(Background(), req, nullptr, [&](std::string_view) { return mine; });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), mine));

  // The client is still usable afterwards.
  req.method = "HEAD";
  auto head = client.Do(Background(), req);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(kBig));
  EXPECT_EQ(head->body, "");
}

TEST(HttpClient, BodySourceErrorsAbortTheRequest) {
  Server server([](ServerRequest& req, ServerResponse& res) {
    Error err = req.ReadBody([](std::string_view) { return Error(); });
    res.SetBody(err ? "short" : "complete", "text/plain");
  });
  ASSERT_FALSE(server.Start());
  Client client(Direct());
  const Error broken = Error::New("pipe broke");
  for (bool known_length : {true, false}) {
    Request req;
    req.method = "POST";
    req.url = server.url() + "/upload";
    auto sent = std::make_shared<int>(0);
    req.body_source = [sent, broken](char* buf, size_t max) -> Result<size_t> {
      if (++*sent > 3) return Fail(broken);
      std::memset(buf, 'u', std::min<size_t>(max, 1000));
      return std::min<size_t>(max, 1000);
    };
    if (known_length) req.body_length = 1 << 20;
    auto resp = client.Do(Background(), req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), broken)) << resp.error().message();
    EXPECT_NE(resp.error().message().find("read request body"), std::string::npos);
  }
}

TEST(HttpClient, ConcurrentUseFromManyThreads) {
  std::mutex mu;
  std::set<int> ports;
  Server server([&](ServerRequest& req, ServerResponse& res) {
    {
      std::lock_guard lock(mu);
      ports.insert(req.remote_port);
    }
    auto body = req.ReadAll();
    res.SetBody(req.Query("id") + ":" + body.value_or("?"), "text/plain");
  });
  ASSERT_FALSE(server.Start());
  Client client(Direct());
  constexpr int kThreads = 8, kRequests = 40;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          Request req;
          req.method = i % 2 ? "POST" : "PUT";
          std::string id = Sprintf("%d-%d", t, i);
          req.url = server.url() + "/echo?id=" + id;
          req.body = std::string(static_cast<size_t>(i * 100), 'a' + static_cast<char>(t));
          auto resp = client.Do(Background(), req);
          if (resp && resp->status == 200 && resp->body == id + ":" + req.body) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kRequests);
  // Connections were reused: far fewer than one per request.
  EXPECT_LE(ports.size(), static_cast<size_t>(2 * kThreads));
}

TEST(HttpClient, ReusesOneConnectionForSequentialRequests) {
  std::mutex mu;
  std::set<int> ports;
  Server server([&](ServerRequest& req, ServerResponse& res) {
    std::lock_guard lock(mu);
    ports.insert(req.remote_port);
  });
  ASSERT_FALSE(server.Start());
  Client client(Direct());
  for (int i = 0; i < 20; ++i) {
    Request req;
    req.method = i % 3 ? "GET" : "POST";
    req.url = server.url() + "/n";
    ASSERT_TRUE(client.Do(Background(), req));
  }
  EXPECT_EQ(ports.size(), 1u);

  // Without idle connections every request gets its own.
  ports.clear();
  ClientOptions no_pool = Direct();
  no_pool.max_idle_connections = 0;
  Client fresh(no_pool);
  for (int i = 0; i < 3; ++i) {
    Request req;
    req.url = server.url() + "/n";
    ASSERT_TRUE(fresh.Do(Background(), req));
  }
  EXPECT_EQ(ports.size(), 3u);
}

TEST(HttpClient, TransportErrorsNameTheRequestButNoSecrets) {
  int port;
  {
    Server gone([](ServerRequest&, ServerResponse&) {});
    ASSERT_FALSE(gone.Start());
    port = gone.port();
  }
  Client client(Direct());
  Request req;
  req.method = "POST";
  req.url = Sprintf("http://user:hunter2@127.0.0.1:%d/api/x?sig=s3cret", port);
  req.headers.Add("Authorization", "Bearer tok-123");
  auto resp = client.Do(Background(), req);
  ASSERT_FALSE(resp);
  const std::string& msg = resp.error().message();
  EXPECT_NE(msg.find(Sprintf("POST \"http://user:xxxxx@127.0.0.1:%d/api/x\": ", port)),
            std::string::npos)
      << msg;
  for (std::string secret : {"hunter2", "s3cret", "tok-123"}) {
    EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  }
}

TEST(HttpClient, RejectsMalformedRequests) {
  Client client(Direct());
  struct Case {
    std::string name;
    Request req;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Request r;
    r.method = "GE T";
    r.url = "http://127.0.0.1:1/";
    cases.push_back({"method", r, "invalid HTTP method"});
  }
  {
    Request r;
    r.url = "http://127.0.0.1:1/";
    r.headers.Add("X-Bad", "v\r\nInjected: yes");
    cases.push_back({"header value", r, "invalid value for header \"X-Bad\""});
  }
  {
    Request r;
    r.url = "http://127.0.0.1:1/";
    r.headers.Add("Bad Name", "v");
    cases.push_back({"header name", r, "invalid header name"});
  }
  {
    Request r;
    r.url = "";
    cases.push_back({"url", r, "invalid URL"});
  }
  {
    Request r;
    r.url = "file:///etc/passwd";
    cases.push_back({"scheme", r, "GET \"file:///etc/passwd\""});
  }
  for (const Case& c : cases) {
    auto resp = client.Do(Background(), c.req);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_NE(resp.error().message().find(c.want), std::string::npos)
        << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp.error().message().find("Injected"), std::string::npos);
  }
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
  Server server([](ServerRequest& req, ServerResponse& res) {
    if (req.path == "/old") {
      res.Redirect("/new", 301);
    } else {
      res.SetBody("new", "text/plain");
    }
  });
  ASSERT_FALSE(server.Start());
  Request req;
  req.url = server.url() + "/old";
  auto plain = Client(Direct()).Do(Background(), req);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 301);
  EXPECT_EQ(plain->headers.Get("Location"), "/new");

  ClientOptions follow = Direct();
  follow.max_redirects = 3;
  auto followed = Client(follow).Do(Background(), req);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "new");
  EXPECT_FALSE(followed->headers.Has("Location"));
}

TEST(HttpClient, UsesTheProxyExceptForLoopback) {
  std::mutex mu;
  std::vector<std::string> proxied;
  Server proxy([&](ServerRequest& req, ServerResponse& res) {
    std::lock_guard lock(mu);
    proxied.push_back(req.target);
    res.SetBody("via proxy", "text/plain");
  });
  ASSERT_FALSE(proxy.Start());
  Server origin([](ServerRequest&, ServerResponse& res) { res.SetBody("direct", "text/plain"); });
  ASSERT_FALSE(origin.Start());

  ClientOptions o;
  o.proxy = ProxyConfig{.http_proxy = proxy.address(), .https_proxy = "", .no_proxy = ""};
  Client client(o);
  // The proxy answers for the named host, which is never resolved or contacted.
  Request far;
  far.url = "http://forge.example.invalid/api/actions?x=1";
  auto via = client.Do(Background(), far);
  ASSERT_TRUE(via) << via.error().message();
  EXPECT_EQ(via->body, "via proxy");
  // Loopback never goes through a proxy.
  Request near;
  near.url = origin.url() + "/";
  auto direct = client.Do(Background(), near);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->body, "direct");
  std::lock_guard lock(mu);
  EXPECT_EQ(proxied, std::vector<std::string>{"http://forge.example.invalid/api/actions?x=1"});
}

// cpp-httplib's TLS server on a free loopback port, optionally requiring client certificates.
class TlsServer {
 public:
  TlsServer(const TestPki& pki, bool require_client_cert)
      : server_(pki.cert("server").c_str(), pki.key("server").c_str(),
                require_client_cert ? pki.cert("ca").c_str() : nullptr) {
    server_.Get("/tls", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return Sprintf("https://127.0.0.1:%d/tls", port_); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, TlsVerificationAndClientCertificates) {
  TestPki pki;
  TlsServer plain(pki, false);
  TlsServer mutual(pki, true);
  struct Case {
    std::string name;
    const TlsServer* server;
    bool use_ca, skip_verify, client_cert;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"unknown issuer", &plain, false, false, false, false},
      {"skip verification", &plain, false, true, false, true},
      {"own CA", &plain, true, false, false, true},
      {"client cert missing", &mutual, true, false, false, false},
      {"client cert", &mutual, true, false, true, true},
  };
  for (const Case& c : cases) {
    ClientOptions o = Direct();
    if (c.use_ca) o.ca_file = pki.cert("ca");
    o.insecure_skip_verify = c.skip_verify;
    if (c.client_cert) {
      o.cert_file = pki.cert("client");
      o.key_file = pki.key("client");
    }
    Request req;
    req.url = c.server->url();
    auto resp = Client(o).Do(Background(), req);
    EXPECT_EQ(resp.has_value(), c.ok)
        << c.name << ": " << (resp ? "succeeded" : resp.error().message());
    if (c.ok && resp) {
      EXPECT_EQ(resp->body, "secure") << c.name;
    }
  }
}

}  // namespace
}  // namespace base::http
