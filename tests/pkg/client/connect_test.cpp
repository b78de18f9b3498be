/*
 * Drives the HTTP client against an in-process FakeForge to check the Connect unary protocol. It
 * covers request method and headers, how failed responses map to error codes and messages,
 * credential checks, deadlines and cancellation, transport failures, and bad or oversized response
 * bodies. The fixture starts a forge, registers one runner and builds a client with that runner's
 * UUID and token. Tests inject faults on a procedure and read back the requests the forge
 * recorded. CodeOf is checked next to err.code() to show that callers get the same code from the
 * helper.
 */
#include "pkg/client/connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/client/http_client.h"
#include "support/fake_forge.h"

namespace tarvo::client {
namespace {

namespace v1 = runner::v1;
using support::FakeForge;
using support::Fault;
using ::testing::HasSubstr;

class ConnectTest : public ::testing::Test {
 protected:
  // Each test gets a fresh forge and client, so recorded requests and injected faults do not carry
  // over between tests.
  void SetUp() override {
    auto forge = FakeForge::Start();
    ASSERT_TRUE(forge) << forge.error().message();
    forge_ = std::move(*forge);
    auto runner = forge_->AddRunner("runner-1");
    client_ = New(forge_->Address(), false, runner.uuid, runner.token);
  }

  // Drops the response so tests see only the error; a default-constructed base::Error, which tests
  // false, means success.
  base::Error Fetch(const base::Context& ctx = base::Background()) {
    auto res = client_->FetchTask(ctx, v1::FetchTaskRequest());
    return res ? base::Error() : res.error();
  }

  std::unique_ptr<FakeForge> forge_;
  std::unique_ptr<HTTPClient> client_;
};

TEST_F(ConnectTest, SendsUnaryProtocolHeaders) {
  ASSERT_FALSE(Fetch());
  // The first Fetch had no deadline and must send no Connect-Timeout-Ms. This one allows 30
  // seconds, so the header holds the remaining time in milliseconds: above 0 and at most 30000.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  ASSERT_FALSE(Fetch(ctx));
  auto requests = forge_->Requests("FetchTask");
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& rec : requests) {
    EXPECT_EQ(rec.method, "POST");
    EXPECT_EQ(rec.headers.Get("Content-Type"), "application/proto");
    EXPECT_EQ(rec.headers.Get("Connect-Protocol-Version"), "1");
  }
  EXPECT_FALSE(requests[0].headers.Has("Connect-Timeout-Ms"));
  int64_t ms = std::stoll(requests[1].headers.Get("Connect-Timeout-Ms"));
  EXPECT_GT(ms, 0);
  EXPECT_LE(ms, 30000);
}

// How failures come back: the code callers test, and the text they log.
TEST_F(ConnectTest, ErrorCodes) {
  struct Case {
    const char* name;
    Fault fault;
    std::string code;
    std::string text;  // the whole error text, when checked
  };
  // A Connect error is used as sent. Other bodies fall back to the HTTP status: 400 internal, 401
  // unauthenticated, 403 permission_denied, 404 unimplemented, 429, 502, 503 and 504 unavailable,
  // and anything else unknown, a 302 included. A JSON object with a known code is used even with a
  // charset; broken JSON, an unknown code or a non-object falls back, and the message then quotes
  // the status line.
  const Case cases[] = {
      {"connect error", Fault::Error("unimplemented", "", 1), "unimplemented", "unimplemented"},
      {"connect error with message", Fault::Error("unavailable", "busy", 1), "unavailable",
       "unavailable: busy"},
      {"plain-text 502 from a proxy", Fault::Raw(502, "text/plain", "Bad Gateway\n", 1),
       "unavailable", "unavailable: HTTP status 502 Bad Gateway"},
      {"html 404", Fault::Raw(404, "text/html", "<h1>nope</h1>", 1), "unimplemented",
       "unimplemented: HTTP status 404 Not Found"},
      {"400", Fault::Raw(400, "text/plain", "", 1), "internal", ""},
      {"401", Fault::Raw(401, "", "", 1), "unauthenticated", ""},
      {"403", Fault::Raw(403, "", "", 1), "permission_denied", ""},
      {"429", Fault::Raw(429, "", "", 1), "unavailable", ""},
      {"503", Fault::Raw(503, "", "", 1), "unavailable", ""},
      {"504", Fault::Raw(504, "", "", 1), "unavailable", ""},
      {"500", Fault::Raw(500, "", "", 1), "unknown",
       "unknown: HTTP status 500 Internal Server Error"},
      {"418", Fault::Raw(418, "", "", 1), "unknown", ""},
      {"302 not followed", Fault::Raw(302, "", "", 1), "unknown", ""},
      {"json error body",
       Fault::Raw(409, "application/json", R"({"code":"aborted","message":"m"})", 1), "aborted",
       "aborted: m"},
      {"json with charset",
       Fault::Raw(400, "application/json; charset=utf-8",
                  R"({"code":"invalid_argument","message":"bad"})", 1),
       "invalid_argument", "invalid_argument: bad"},
      {"broken json falls back to status", Fault::Raw(503, "application/json", "{oops", 1),
       "unavailable", "unavailable: HTTP status 503 Service Unavailable"},
      {"unknown code falls back to status",
       Fault::Raw(403, "application/json", R"({"code":"nonsense","message":"x"})", 1),
       "permission_denied", "permission_denied: HTTP status 403 Forbidden"},
      {"json that is no object", Fault::Raw(401, "application/json", "[1,2]", 1), "unauthenticated",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forge_->InjectFault("FetchTask", c.fault);
    base::Error err = Fetch();
    ASSERT_TRUE(err);
    // Every failure the server sends has kind kConnect, whatever its code.
    EXPECT_EQ(err.kind(), base::ErrorKind::kConnect);
    EXPECT_EQ(err.code(), c.code);
    EXPECT_EQ(CodeOf(err), c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(err.message(), c.text);
    }
  }
}

TEST_F(ConnectTest, WrongCredentialsAreUnauthenticated) {
  struct Case {
    std::string uuid, token;
  };
  auto good = forge_->AddRunner("runner-2");
  // A wrong token, an unknown UUID and both empty are each rejected as unauthenticated.
  const Case cases[] = {{good.uuid, "wrong"}, {"no-such-uuid", good.token}, {"", ""}};
  for (const auto& c : cases) {
    auto client = New(forge_->Address(), false, c.uuid, c.token);
    auto res = client->Declare(base::Background(), v1::DeclareRequest());
    ASSERT_FALSE(res);
    EXPECT_EQ(CodeOf(res.error()), kCodeUnauthenticated) << res.error().message();
  }
  // Registration checks its token instead of the runner headers.
  v1::RegisterRequest reg;
  reg.set_token("not-issued");
  // The client is built with no runner credentials, so only the request's token is checked.
  auto res = New(forge_->Address(), false, "", "")->Register(base::Background(), reg);
  ASSERT_FALSE(res);
  EXPECT_EQ(CodeOf(res.error()), kCodeUnauthenticated);
}

TEST_F(ConnectTest, UnknownProcedurePathIsUnimplemented) {
  // An old forge, or an endpoint that misses the forge's path prefix, answers 404.
  auto forge = FakeForge::Start({.path_prefix = "/git"});
  ASSERT_TRUE(forge);
  std::string address = (*forge)->Address();
  // Cutting the last four characters removes "/git" from the address, so requests miss the forge's
  // path, get a 404 and map to unimplemented.
  auto client = New(address.substr(0, address.size() - 4), false, "", "");
  auto res = client->Ping(base::Background(), ping::v1::PingRequest());
  ASSERT_FALSE(res);
  EXPECT_EQ(CodeOf(res.error()), kCodeUnimplemented);
}

TEST_F(ConnectTest, DeadlineAndCancellation) {
  // The forge answers after the caller's deadline.
  forge_->InjectFault("FetchTask", Fault::Delay(std::chrono::seconds(1), 1));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  base::Error err = Fetch(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), kCodeDeadlineExceeded);
  // The error carries both the Connect code and the base kind, so either kind of check works.
  EXPECT_TRUE(base::IsKind(err, base::ErrorKind::kDeadlineExceeded));
  EXPECT_THAT(err.message(), HasSubstr("deadline_exceeded"));
  // The delayed request did reach the forge; this waits, up to ten seconds, until the forge has
  // recorded it.
  ASSERT_TRUE(forge_->WaitFor([&] { return forge_->Requests("FetchTask").size() == 1; },
                              std::chrono::seconds(10)));

  // A context that has already ended sends nothing.
  err = Fetch(ctx);
  // Reusing the expired context fails again with deadline_exceeded.
  EXPECT_EQ(CodeOf(err), kCodeDeadlineExceeded);
  auto [cctx, ccancel] = base::WithCancel(base::Background());
  ccancel();
  err = Fetch(cctx);
  EXPECT_EQ(CodeOf(err), kCodeCanceled);
  EXPECT_TRUE(base::IsKind(err, base::ErrorKind::kCancelled));
  // Only the first, delayed request was ever recorded: neither call on an ended context sent
  // anything.
  EXPECT_EQ(forge_->Requests().size(), 1u);

  // Cancelling while the forge stalls ends the call too.
  forge_->InjectFault("FetchTask", Fault::Delay(std::chrono::seconds(1), 1));
  auto [sctx, scancel] = base::WithCancel(base::Background());
  // The thread cancels after 100 ms while Fetch waits out the one-second delay; the jthread joins
  // when it leaves scope.
  std::jthread canceller([scancel = scancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    scancel();
  });
  err = Fetch(sctx);
  EXPECT_EQ(CodeOf(err), kCodeCanceled);
}

TEST_F(ConnectTest, TransportFailureIsUnavailable) {
  auto forge = FakeForge::Start();
  ASSERT_TRUE(forge);
  std::string address = (*forge)->Address();
  (*forge)->Close();  // nothing listens on that port any more
  // Nothing listens at the address, so the connection fails and is reported as unavailable.
  auto res = New(address, false, "", "")->Ping(base::Background(), ping::v1::PingRequest());
  ASSERT_FALSE(res);
  EXPECT_EQ(CodeOf(res.error()), kCodeUnavailable);
  EXPECT_THAT(res.error().message(), HasSubstr("unavailable: "));
  EXPECT_TRUE(res.error().Unwrap());  // the transport's own error is kept
}

// An answer that is not a valid message is an error, never a crash or a half-read message.
TEST_F(ConnectTest, InvalidAnswers) {
  // The 300-byte payload makes the encoding long enough that cutting it in half leaves a broken
  // message.
  v1::FetchTaskResponse valid;
  valid.mutable_task()->set_id(5);
  valid.mutable_task()->set_workflow_payload(std::string(300, 'x'));
  std::string encoded = valid.SerializeAsString();

  struct Case {
    const char* name;
    Fault fault;
    std::string text;
  };
  // Three bodies fail to decode and two carry the wrong content type; all are reported as
  // internal, and the message names the message type or both content types.
  const Case cases[] = {
      {"garbage", Fault::Raw(200, "application/proto", "<html>oops</html>", 1),
       "unmarshal into runner.v1.FetchTaskResponse"},
      {"binary garbage",
       Fault::Raw(200, "application/proto", std::string("\xff\xff\xff\xff\xff", 5), 1),
       "unmarshal into runner.v1.FetchTaskResponse"},
      {"truncated", Fault::Raw(200, "application/proto", encoded.substr(0, encoded.size() / 2), 1),
       "unmarshal into runner.v1.FetchTaskResponse"},
      {"json content type", Fault::Raw(200, "application/json", "{}", 1),
       "invalid content-type: \"application/json\"; expecting \"application/proto\""},
      {"text content type", Fault::Raw(200, "text/plain", encoded, 1),
       "invalid content-type: \"text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forge_->InjectFault("FetchTask", c.fault);
    base::Error err = Fetch();
    ASSERT_TRUE(err);
    EXPECT_EQ(CodeOf(err), kCodeInternal);
    EXPECT_THAT(err.message(), HasSubstr(c.text));
  }

  // The same bytes, whole and well labelled, are fine; so is an empty message.
  forge_->InjectFault("FetchTask", Fault::Raw(200, "application/proto", encoded, 1));
  auto res = client_->FetchTask(base::Background(), v1::FetchTaskRequest());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->msg.task().id(), 5);
  forge_->InjectFault("FetchTask", Fault::Raw(200, "application/proto", "", 1));
  res = client_->FetchTask(base::Background(), v1::FetchTaskRequest());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_FALSE(res->msg.has_task());
}

TEST_F(ConnectTest, ResponseBodiesAreReadWithACap) {
  // A message whose encoding is exactly the cap is read; one byte more is refused.
  v1::FetchTaskResponse big;
  big.mutable_task()->set_id(9);
  // Encoding adds bytes beyond the payload, so the payload starts 16 short and then grows by the
  // gap between the encoded size and kMaxResponseBody. If the first encoding came to the cap minus
  // 6, the payload grows by 6; the ASSERT_EQ below confirms the encoding hits the cap exactly.
  big.mutable_task()->set_workflow_payload(std::string(kMaxResponseBody - 16, 'w'));
  std::string encoded = big.SerializeAsString();
  ASSERT_LE(encoded.size(), kMaxResponseBody);
  big.mutable_task()->set_workflow_payload(
      std::string(kMaxResponseBody - 16 + (kMaxResponseBody - encoded.size()), 'w'));
  encoded = big.SerializeAsString();
  ASSERT_EQ(encoded.size(), kMaxResponseBody);
  forge_->InjectFault("FetchTask", Fault::Raw(200, "application/proto", encoded, 1));
  auto res = client_->FetchTask(base::Background(), v1::FetchTaskRequest());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->msg.task().id(), 9);

  // One byte over the cap is refused as resource_exhausted, and the message states the cap in
  // bytes.
  forge_->InjectFault("FetchTask", Fault::Raw(200, "application/proto", encoded + "x", 1));
  base::Error err = Fetch();
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), kCodeResourceExhausted);
  EXPECT_THAT(err.message(), HasSubstr("is larger than 33554432 bytes"));

  // A failed call's body is only read up to its own cap: a huge "error" is not taken as one.
  std::string padded =
      R"({"code":"not_found","message":")" + std::string(kMaxErrorBody, 'm') + R"("})";
  forge_->InjectFault("FetchTask", Fault::Raw(503, "application/json", padded, 1));
  err = Fetch();
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), kCodeUnavailable);
  EXPECT_THAT(err.message(), HasSubstr("HTTP status 503"));
  // The client is still usable afterwards.
  EXPECT_FALSE(Fetch());
}

TEST(CodeOfTest, NonConnectErrors) {
  // CodeOf gives "" for no error and unknown for a plain one, and finds a Connect code through a
  // wrapping error.
  EXPECT_EQ(CodeOf(base::Error()), "");
  EXPECT_EQ(CodeOf(base::Error::New("plain")), kCodeUnknown);
  EXPECT_EQ(CodeOf(base::Error::Wrap("outer", base::Error::Connect("x", "not_found"))),
            kCodeNotFound);
}

}  // namespace
}  // namespace tarvo::client
