/*
 * Exercises the runner's HTTP client against a fake forge, checking each remote procedure end to
 * end: Ping and Register without credentials, then Declare, FetchTask, UpdateTask and UpdateLog
 * with a registered runner's uuid and token. The HTTPClientTest fixture starts the fake forge,
 * registers one runner and builds a client for it. Its Fetch helper queues a task and fetches it,
 * so the forge ties that task to the runner before any report on it. Standalone tests start their
 * own forge to check endpoint URLs, request headers, interceptors, transport settings, proxy use
 * from the environment and one client shared by many threads.
 */
#include "pkg/client/http_client.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "pkg/client/connect.h"
#include "support/fake_forge.h"

namespace tarvo::client {
namespace {

namespace v1 = runner::v1;
using google::protobuf::util::MessageDifferencer;
using google::protobuf::util::TimeUtil;
using support::FakeForge;
using support::FakeRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Parses an RFC 3339 timestamp for test input. A text that fails to parse is reported as a test
// failure naming it, and the default timestamp is returned so the test carries on.
google::protobuf::Timestamp Time(const char* text) {
  google::protobuf::Timestamp t;
  EXPECT_TRUE(TimeUtil::FromString(text, &t)) << text;
  return t;
}

// A job context as a forge sends it: nested objects, lists, numbers, booleans and nulls.
google::protobuf::Struct SampleContext() {
  google::protobuf::Struct ctx;
  auto& f = *ctx.mutable_fields();
  f["job"].set_string_value("build");
  f["run_id"].set_string_value("42");
  f["run_number"].set_number_value(7);
  f["debug"].set_bool_value(false);
  f["base_ref"].set_null_value(google::protobuf::NULL_VALUE);
  // The nested event object and its mixed-type commits list check that struct and list values
  // survive the round trip, not only flat scalars.
  auto& event = *f["event"].mutable_struct_value()->mutable_fields();
  event["ref"].set_string_value("refs/heads/main");
  auto* commits = event["commits"].mutable_list_value();
  commits->add_values()->set_string_value("abc");
  commits->add_values()->set_number_value(1.5);
  return ctx;
}

// Builds a task that sets every Task field the tests compare: a workflow payload with non-ASCII
// bytes, the sample context, secrets including one with an empty value, a machine, and vars. It
// also holds two needs, one with outputs and a success result and one skipped with none.
v1::Task FullTask() {
  v1::Task task;
  task.set_workflow_payload(
      "on: push\njobs:\n  build:\n    runs-on: ubuntu\n    steps:\n"
      "      - run: echo \"\xc3\xa9\"\n");
  *task.mutable_context() = SampleContext();
  (*task.mutable_secrets())["TOKEN"] = "s3cret";
  (*task.mutable_secrets())["EMPTY"] = "";
  task.set_machine("m-1");
  auto& need = (*task.mutable_needs())["setup"];
  (*need.mutable_outputs())["version"] = "1.2.3";
  need.set_result(v1::RESULT_SUCCESS);
  (*task.mutable_needs())["lint"].set_result(v1::RESULT_SKIPPED);
  (*task.mutable_vars())["REGION"] = "eu";
  return task;
}

// Each test gets a fresh fake forge with one runner named runner-1 and labelled ubuntu, and a
// client that authenticates as that runner with insecure set to false.
class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto forge = FakeForge::Start();
    // ASSERT in SetUp stops the test when the forge cannot start, so later dereferences never see
    // an empty result.
    ASSERT_TRUE(forge) << forge.error().message();
    forge_ = std::move(*forge);
    runner_ = forge_->AddRunner("runner-1", {"ubuntu"});
    client_ = New(forge_->Address(), false, runner_.uuid, runner_.token);
  }

  // Queues `task` and fetches it with the fixture's runner, so that it may be reported on.
  v1::Task Fetch(v1::Task task) {
    forge_->AddTask(std::move(task));
    // On failure an empty Task is returned; the test already holds a recorded failure, so callers
    // need not check again.
    auto res = client_->FetchTask(ctx_, v1::FetchTaskRequest());
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->msg.task() : v1::Task();
  }

  // Background context shared by every call in the fixture; the tests never cancel it.
  base::Context ctx_ = base::Background();
  std::unique_ptr<FakeForge> forge_;
  FakeRunner runner_;
  // Authenticates with runner_'s uuid and token.
  std::unique_ptr<HTTPClient> client_;
};

TEST_F(HTTPClientTest, PingAndRegisterWithoutCredentials) {
  forge_->AddRegistrationToken("reg-token");
  // Empty uuid and token mean no runner headers are sent, as the header test below checks, so only
  // procedures that need no credentials are called.
  auto anon = New(forge_->Address(), false, "", "");

  ping::v1::PingRequest ping;
  ping.set_data("runner-2");
  auto pong = anon->Ping(ctx_, ping);
  ASSERT_TRUE(pong) << pong.error().message();
  // The fake forge greets with the request's data, so this shows the body went out and the reply
  // was decoded.
  EXPECT_EQ(pong->msg.data(), "Hello, runner-2!");

  v1::RegisterRequest reg;
  reg.set_name("runner-2");
  reg.set_token("reg-token");
  reg.set_version("v1.2.3");
  reg.add_labels("ubuntu-latest");
  reg.add_labels("self-hosted");
  reg.set_ephemeral(true);
  reg.add_capabilities("cancelling");
  auto res = anon->Register(ctx_, reg);
  ASSERT_TRUE(res) << res.error().message();
  const v1::Runner& r = res->msg.runner();
  EXPECT_EQ(r.name(), "runner-2");
  EXPECT_FALSE(r.uuid().empty());
  EXPECT_FALSE(r.token().empty());
  EXPECT_TRUE(r.ephemeral());
  EXPECT_THAT(r.labels(), ElementsAre("ubuntu-latest", "self-hosted"));

  // Checks the forge's own record rather than the reply, so fields the reply does not echo, such
  // as version and capabilities, are shown to have been sent.
  auto stored = forge_->RunnerByUUID(r.uuid());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token, r.token());
  EXPECT_EQ(stored->version, "v1.2.3");
  EXPECT_THAT(stored->capabilities, ElementsAre("cancelling"));

  // The new credentials work for the runner's later calls.
  auto registered = New(forge_->Address(), false, r.uuid(), r.token());
  EXPECT_TRUE(registered->FetchTask(ctx_, v1::FetchTaskRequest()));
}

TEST_F(HTTPClientTest, DeclareReturnsRunnerAndCapabilitiesHeader) {
  // The forge answers Declare with this value in the capabilities header, and the client passes
  // response headers through in res->header.
  forge_->SetCapabilities("cancelling,job-summary");
  v1::DeclareRequest req;
  req.set_version("v2.0.0");
  req.add_labels("linux");
  req.add_capabilities("cancelling");
  auto res = client_->Declare(ctx_, req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->msg.runner().name(), "runner-1");
  EXPECT_EQ(res->msg.runner().version(), "v2.0.0");
  EXPECT_THAT(res->msg.runner().labels(), ElementsAre("linux"));
  EXPECT_EQ(res->header.Get(kCapabilitiesHeader), "cancelling,job-summary");
  // Declare also updates the stored runner, not only the reply.
  EXPECT_EQ(forge_->RunnerByUUID(runner_.uuid)->version, "v2.0.0");

  // With an empty setting the header is left out entirely rather than sent empty, which is why Has
  // is checked rather than Get.
  forge_->SetCapabilities("");
  res = client_->Declare(ctx_, req);
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->header.Has(kCapabilitiesHeader));
}

TEST_F(HTTPClientTest, FetchTaskKeepsEveryFieldAndPresence) {
  v1::Task full = FullTask();
  full.set_id(11);
  v1::Task bare;  // payload and context absent
  bare.set_id(12);
  v1::Task empty;  // payload and context present but empty
  empty.set_id(13);
  empty.set_workflow_payload("");
  empty.mutable_context();
  // Tasks are handed out in the order queued, one per FetchTask call, so got[0], got[1] and got[2]
  // are full, bare and empty.
  forge_->AddTask(full);
  forge_->AddTask(bare);
  forge_->AddTask(empty);
  // Captured after queuing; every reply in the loop carries this same version, so fetching a task
  // does not change it.
  int64_t version = forge_->TasksVersion();

  std::vector<v1::Task> got;
  for (int i = 0; i < 3; i++) {
    auto res = client_->FetchTask(ctx_, v1::FetchTaskRequest());
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->msg.tasks_version(), version);
    got.push_back(res->msg.task());
  }
  // MessageDifferencer::Equals compares every field and map entry, so this proves the full task
  // came back unchanged, including the empty-valued secret and the null and boolean context
  // values.
  EXPECT_TRUE(MessageDifferencer::Equals(got[0], full)) << got[0].DebugString();
  // Spot-checks a number nested in a list inside a struct, the deepest value in the sample
  // context.
  EXPECT_EQ(got[0]
                .context()
                .fields()
                .at("event")
                .struct_value()
                .fields()
                .at("commits")
                .list_value()
                .values(1)
                .number_value(),
            1.5);
  EXPECT_EQ(got[0].needs().at("setup").outputs().at("version"), "1.2.3");

  // Presence must survive transport: bare had payload and context unset, empty had them set to
  // empty values, and each keeps its own state.
  EXPECT_EQ(got[1].id(), 12);
  EXPECT_FALSE(got[1].has_workflow_payload());
  EXPECT_FALSE(got[1].has_context());
  EXPECT_EQ(got[2].id(), 13);
  EXPECT_TRUE(got[2].has_workflow_payload());
  EXPECT_TRUE(got[2].has_context());
  // Reads through absent messages give empty values.
  EXPECT_EQ(got[1].workflow_payload(), "");
  EXPECT_TRUE(got[1].context().fields().empty());

  // Nothing left: an answer without a task; a runner that knows the version gets none either.
  auto idle = client_->FetchTask(ctx_, v1::FetchTaskRequest());
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->msg.has_task());
  forge_->AddTask(FullTask());
  v1::FetchTaskRequest known;
  // Sending the current tasks_version means the runner has seen it, so the forge holds back the
  // queued task and it stays pending.
  known.set_tasks_version(forge_->TasksVersion());
  idle = client_->FetchTask(ctx_, known);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->msg.has_task());
  EXPECT_EQ(forge_->PendingTasks(), 1u);
}

TEST_F(HTTPClientTest, UpdateTaskRecordsStateAndOutputsAndAnswersCancelled) {
  // Fetch assigns the task to this runner, which later UpdateTask calls rely on.
  v1::Task task = Fetch(FullTask());
  EXPECT_EQ(forge_->TaskRunner(task.id()), runner_.uuid);

  v1::UpdateTaskRequest req;
  auto* state = req.mutable_state();
  state->set_id(task.id());
  *state->mutable_started_at() = Time("2026-01-02T03:04:05.123456789Z");
  auto* step = state->add_steps();
  step->set_id(0);
  step->set_result(v1::RESULT_SUCCESS);
  *step->mutable_started_at() = Time("2026-01-02T03:04:06Z");
  *step->mutable_stopped_at() = Time("2026-01-02T03:04:07.5Z");
  step->set_log_index(3);
  step->set_log_length(9);
  (*req.mutable_outputs())["b"] = "2";
  (*req.mutable_outputs())["a"] = "1";

  auto res = client_->UpdateTask(ctx_, req);
  ASSERT_TRUE(res) << res.error().message();
  // The reply lists sent outputs as a, b even though b was inserted first.
  EXPECT_THAT(res->msg.sent_outputs(), ElementsAre("a", "b"));
  EXPECT_EQ(res->msg.state().id(), task.id());
  // RESULT_UNSPECIFIED in the reply means the forge has not asked the task to stop; after
  // CancelTask below it answers RESULT_CANCELLED instead.
  EXPECT_EQ(res->msg.state().result(), v1::RESULT_UNSPECIFIED);
  EXPECT_TRUE(MessageDifferencer::Equals(forge_->LastTaskState(task.id()), req.state()));
  EXPECT_EQ(forge_->LastTaskState(task.id()).started_at().nanos(), 123456789);
  EXPECT_EQ(forge_->TaskOutputs(task.id()),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  forge_->CancelTask(task.id());
  // With outputs cleared the second reply's sent_outputs is empty, and the forge keeps both state
  // reports, hence a count of 2.
  req.clear_outputs();
  res = client_->UpdateTask(ctx_, req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->msg.state().result(), v1::RESULT_CANCELLED);
  EXPECT_THAT(res->msg.sent_outputs(), IsEmpty());
  EXPECT_EQ(forge_->TaskStates(task.id()).size(), 2u);

  // A task the runner never fetched is not its to report on.
  req.mutable_state()->set_id(task.id() + 100);
  res = client_->UpdateTask(ctx_, req);
  ASSERT_FALSE(res);
  // The forge refuses with not-found, and the client surfaces that as a failed result whose code
  // CodeOf reads.
  EXPECT_EQ(CodeOf(res.error()), kCodeNotFound);
}

TEST_F(HTTPClientTest, UpdateLogAppendsAtIndexAndAcknowledges) {
  v1::Task task = Fetch(FullTask());
  // Sends rows from a given starting index, all stamped with the same time, and returns the
  // forge's ack_index, or -1 when the call fails.
  auto upload = [&](int64_t index, std::vector<std::string> lines, bool no_more) {
    v1::UpdateLogRequest req;
    req.set_task_id(task.id());
    req.set_index(index);
    req.set_no_more(no_more);
    for (const auto& line : lines) {
      auto* row = req.add_rows();
      *row->mutable_time() = Time("2026-05-06T07:08:09.5Z");
      row->set_content(line);
    }
    auto res = client_->UpdateLog(ctx_, req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->msg.ack_index() : -1;
  };

  // A limit of 2 caps the rows the forge takes per call: of a, b, c at index 0 only a and b are
  // stored, so the ack is 2 and c must be sent again.
  forge_->SetLogAckLimit(2);
  EXPECT_EQ(upload(0, {"a", "b", "c"}, false), 2);  // the forge took fewer rows
  // After limit 0 the next upload is taken whole: c and d from index 2 bring the ack to 4.
  forge_->SetLogAckLimit(0);
  EXPECT_EQ(upload(2, {"c", "d"}, false), 4);
  // Rows b, c, d from index 1 match stored rows 1 to 3, so only e is appended and the ack moves
  // from 4 to 5.
  EXPECT_EQ(upload(1, {"b", "c", "d", "e"}, false), 5);  // overlap is not stored twice
  // Index 9 lies past the ack of 5, so nothing is stored and the ack stays 5.
  EXPECT_EQ(upload(9, {"z"}, false), 5);                 // a gap is refused
  EXPECT_FALSE(forge_->LogFinished(task.id()));
  // no_more marks the log finished once f is stored at index 5, bringing the ack to 6.
  EXPECT_EQ(upload(5, {"f"}, true), 6);
  EXPECT_TRUE(forge_->LogFinished(task.id()));
  EXPECT_THAT(forge_->LogLines(task.id()), ElementsAre("a", "b", "c", "d", "e", "f"));
  // The .5 seconds sent with each row come back as 500000000 nanos.
  EXPECT_EQ(forge_->LogRows(task.id())[0].time().nanos(), 500000000);
}

// Endpoints with and without path prefixes and trailing slashes.
TEST(HTTPClientURLTest, ProcedureURLs) {
  struct Case {
    std::string prefix;  // where the forge is mounted
    std::string suffix;  // appended to the forge's origin to form the endpoint
  };
  // Each prefix is tried bare and with one and with three trailing slashes; all must give the same
  // procedure URLs.
  const Case cases[] = {
      {"", ""},
      {"", "/"},
      {"", "///"},
      {"/git/zelvo", "/git/zelvo"},
      {"/git/zelvo", "/git/zelvo/"},
      {"/git/zelvo", "/git/zelvo///"},
  };
  const std::pair<std::string_view, std::string_view> procedures[] = {
      {kRegisterProcedure, "/runner.v1.RunnerService/Register"},
      {kDeclareProcedure, "/runner.v1.RunnerService/Declare"},
      {kFetchTaskProcedure, "/runner.v1.RunnerService/FetchTask"},
      {kUpdateTaskProcedure, "/runner.v1.RunnerService/UpdateTask"},
      {kUpdateLogProcedure, "/runner.v1.RunnerService/UpdateLog"},
      {kPingProcedure, "/ping.v1.PingService/Ping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    auto forge = FakeForge::Start({.path_prefix = c.prefix});
    ASSERT_TRUE(forge);
    // Address() includes the mount prefix, so cutting prefix.size() characters off its end leaves
    // scheme, host and port; an address ending in /git/zelvo loses those 10 characters.
    std::string origin =
        (*forge)->Address().substr(0, (*forge)->Address().size() - c.prefix.size());
    std::string endpoint = origin + c.suffix;
    FakeRunner r = (*forge)->AddRunner("r");
    auto client = New(endpoint, false, r.uuid, r.token);

    // Address() returns the endpoint as given, trailing slashes included; only ProcedureURL
    // normalises them.
    EXPECT_EQ(client->Address(), endpoint);
    for (const auto& [procedure, path] : procedures) {
      // Trailing slashes are dropped before /api/actions is added: endpoint origin + /git/zelvo///
      // gives origin + /git/zelvo/api/actions/ping.v1.PingService/Ping.
      EXPECT_EQ(client->ProcedureURL(procedure),
                origin + c.prefix + "/api/actions" + std::string(path));
    }
    ASSERT_TRUE(client->Ping(base::Background(), ping::v1::PingRequest()));
    ASSERT_TRUE(client->FetchTask(base::Background(), v1::FetchTaskRequest()));
    // The forge records the path it received, confirming the real requests reach the prefixed
    // route.
    auto requests = (*forge)->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, c.prefix + "/api/actions/ping.v1.PingService/Ping");
    EXPECT_EQ(requests[1].path, c.prefix + "/api/actions/runner.v1.RunnerService/FetchTask");
  }
}

TEST(HTTPClientHeaderTest, RunnerHeadersOnlyWhenSet) {
  auto forge = FakeForge::Start();
  ASSERT_TRUE(forge);
  struct Case {
    std::string uuid, token;
  };
  // All four combinations of set and empty uuid and token; each header must be sent only when its
  // value is non-empty.
  const Case cases[] = {{"uuid-1", "token-1"}, {"", ""}, {"uuid-1", ""}, {"", "token-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid + "/" + c.token);
    (*forge)->ClearRequests();
    auto client = New((*forge)->Address(), false, c.uuid, c.token);
    ASSERT_TRUE(client->Ping(base::Background(), ping::v1::PingRequest()));
    auto rec = (*forge)->Requests("Ping").at(0);
    EXPECT_EQ(rec.headers.Has("X-Runner-Uuid"), !c.uuid.empty());
    EXPECT_EQ(rec.headers.Has("X-Runner-Token"), !c.token.empty());
    // Names are matched case-insensitively, so a header sent in another case would still be found
    // and then fail the exact-name check.
    for (const auto& [name, value] : rec.headers) {
      // Sent in canonical form.
      if (base::http::EqualFold(name, "x-runner-uuid")) {
        EXPECT_EQ(name, "X-Runner-Uuid");
        EXPECT_EQ(value, c.uuid);
      }
      if (base::http::EqualFold(name, "x-runner-token")) {
        EXPECT_EQ(name, "X-Runner-Token");
        EXPECT_EQ(value, c.token);
      }
    }
  }
}

TEST(HTTPClientHeaderTest, EnvelopeHeadersAndInterceptorsComeBeforeRunnerHeaders) {
  auto forge = FakeForge::Start();
  ASSERT_TRUE(forge);
  Options options;
  std::vector<std::string> seen;
  // The interceptor runs once per call with the procedure name and may edit the outgoing header.
  // Its X-Runner-Token is overwritten because the client applies its own token afterwards.
  options.interceptors.push_back([&](std::string_view procedure, base::http::Header& h) {
    seen.emplace_back(procedure);
    h.Set("X-Trace", "t-1");
    h.Set("X-Runner-Token", "forged");
  });
  auto client = New((*forge)->Address(), false, "uuid-1", "token-1", options);
  Request<ping::v1::PingRequest> req;
  req.header.Set("X-Request-Id", "r-7");
  ASSERT_TRUE(client->Ping(base::Background(), req));
  auto rec = (*forge)->Requests("Ping").at(0);
  EXPECT_EQ(rec.headers.Get("X-Request-Id"), "r-7");
  EXPECT_EQ(rec.headers.Get("X-Trace"), "t-1");
  // Values rather than Get: exactly one token value arrives, so the interceptor's forged value was
  // replaced rather than added beside it.
  EXPECT_THAT(rec.headers.Values("X-Runner-Token"), ElementsAre("token-1"));
  // One Ping call means one interceptor run, given the Ping procedure constant.
  EXPECT_THAT(seen, ElementsAre(std::string(kPingProcedure)));
}

TEST(HTTPClientTransportTest, TLSVerificationSkippedOnlyForHTTPSAndInsecure) {
  struct Case {
    std::string endpoint;
    bool insecure;
    bool skip;
  };
  const Case cases[] = {
      {"https://forge.example", true, true},  {"https://forge.example/", false, false},
      {"http://forge.example", true, false},  {"HTTPS://forge.example", true, false},
      {"Https://forge.example", true, false}, {" https://forge.example", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto client = New(c.endpoint, c.insecure, "", "");
    EXPECT_EQ(client->Insecure(), c.insecure);
    EXPECT_EQ(client->TransportOptions().insecure_skip_verify, c.skip);
    // Pooling as documented; no overall timeout, proxies from the environment.
    EXPECT_EQ(client->TransportOptions().max_idle_connections, 10);
    EXPECT_EQ(client->TransportOptions().idle_timeout, std::chrono::seconds(90));
    EXPECT_FALSE(client->TransportOptions().timeout.has_value());
    EXPECT_FALSE(client->TransportOptions().proxy.has_value());
  }
}

// The proxy variables are honoured in both spellings. The forge's name never resolves: the
// call only succeeds because the fake forge, acting as the proxy, answers it.
TEST(HTTPClientTransportTest, ProxyFromEnvironment) {
  // Each spelling is tried alone, with every other proxy variable cleared first, so a leftover
  // from the shell or the previous round cannot choose the proxy.
  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(var);
    auto proxy = FakeForge::Start();
    ASSERT_TRUE(proxy);
    for (const char* v : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "HTTPS_PROXY",
                          "https_proxy", "ALL_PROXY", "all_proxy"}) {
      unsetenv(v);
    }
    setenv(var, (*proxy)->Address().c_str(), 1);
    // The proxy is read when the client is built: the variable is unset before the call, yet the
    // request still goes through the proxy.
    auto client = New("http://forge.invalid/", false, "", "");
    unsetenv(var);
    auto res = client->Ping(base::Background(), ping::v1::PingRequest());
    ASSERT_TRUE(res) << res.error().message();
    auto requests = (*proxy)->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The Host header keeps the forge's name, showing the request was sent to the proxy on behalf
    // of forge.invalid.
    EXPECT_EQ(requests[0].headers.Get("Host"), "forge.invalid");
    EXPECT_EQ(requests[0].procedure, "Ping");
  }
}

// Each of 6 threads makes 15 UpdateLog and 15 FetchTask calls through the one client. The jthreads
// join when the vector leaves the inner block, before the counts are checked.
TEST_F(HTTPClientTest, OneClientSharedByManyThreads) {
  v1::Task task = Fetch(FullTask());
  constexpr int kThreads = 6, kCalls = 15;
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; i++) {
          v1::UpdateLogRequest req;
          req.set_task_id(task.id());
          // Every row is sent at index 0, so the first stored row is kept and later uploads
          // overlap it. That leaves one log line while the forge still sees all 90 requests.
          req.set_index(0);
          req.add_rows()->set_content(std::to_string(t));
          if (!client_->UpdateLog(ctx_, req)) failures++;
          // The task was already fetched, so these calls get no task but must still succeed.
          if (!client_->FetchTask(ctx_, v1::FetchTaskRequest())) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(forge_->Requests("UpdateLog").size(), size_t{kThreads * kCalls});
  EXPECT_EQ(forge_->LogLines(task.id()).size(), 1u);
}

}  // namespace
}  // namespace tarvo::client
