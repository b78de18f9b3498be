/*
 * An in-process HTTP server that imitates a forge's Connect RPC API for runner tests: it registers
 * runners, queues tasks, stores the task states and log rows they report, and can be told to fail,
 * stall, or give odd log acknowledgements. All data lives in one State behind a single mutex. The
 * Service owns the HTTP server, and each request passes through Handle (procedure lookup and
 * recording), then Respond (faults and protocol checks), then Dispatch (credentials and the
 * handler). Each handled request is recorded and bumps a generation counter that WaitFor watches
 * through a condition variable. Stop drops only the Service, so Restart serves the same runners,
 * tasks and port again.
 */
#include "support/fake_forge.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "base/http_server.h"
#include "ping/v1/messages.pb.h"

namespace tarvo::support {

namespace {

namespace v1 = runner::v1;

constexpr std::string_view kRPCRoot = "/api/actions";
// Cap on a request body read. When ReadAll fails, Handle answers 413 with its message and never
// dispatches.
constexpr size_t kMaxBodyBytes = size_t{16} << 20;

struct ProcedurePath {
  std::string_view path;
  std::string_view name;
};
// Matched exactly against the part of the path after prefix plus kRPCRoot; the short name is the
// key used by Dispatch, the fault queues and Requests(procedure).
constexpr ProcedurePath kProcedures[] = {
    {"/runner.v1.RunnerService/Register", "Register"},
    {"/runner.v1.RunnerService/Declare", "Declare"},
    {"/runner.v1.RunnerService/FetchTask", "FetchTask"},
    {"/runner.v1.RunnerService/UpdateTask", "UpdateTask"},
    {"/runner.v1.RunnerService/UpdateLog", "UpdateLog"},
    {"/ping.v1.PingService/Ping", "Ping"},
};

// The HTTP status a Connect server answers an error code with.
int StatusForCode(std::string_view code) {
  // Any code not listed here, including an empty one, falls back to 500 at the lookup below.
  static const std::map<std::string_view, int> kStatus = {
      {"canceled", 499},
      {"unknown", 500},
      {"invalid_argument", 400},
      {"deadline_exceeded", 504},
      {"not_found", 404},
      {"already_exists", 409},
      {"permission_denied", 403},
      {"resource_exhausted", 429},
      {"failed_precondition", 400},
      {"aborted", 409},
      {"out_of_range", 400},
      {"unimplemented", 501},
      {"internal", 500},
      {"unavailable", 503},
      {"data_loss", 500},
      {"unauthenticated", 401},
  };
  auto it = kStatus.find(code);
  return it == kStatus.end() ? 500 : it->second;
}

// Emits two hex digits per drawn byte, so RandomHex(20) yields a 40-character string; each byte is
// a fresh random_device draw masked to its low eight bits.
std::string RandomHex(size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; i++) {
    unsigned v = rd() & 0xff;
    out += kDigits[v >> 4];
    out += kDigits[v & 0xf];
  }
  return out;
}

// Drops parameters and trailing spaces, so "application/proto; charset=utf-8" compares equal to
// "application/proto"; leading spaces are kept.
std::string_view MediaType(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && content_type.back() == ' ') content_type.remove_suffix(1);
  return content_type;
}

// The outcome of one procedure: an encoded message, or a Connect error.
struct Outcome {
  std::string body;
  // An empty code means success; Respond checks it to choose between a Connect error and the
  // encoded body.
  std::string code;
  std::string message;
  base::http::Header headers;

  static Outcome Ok(const google::protobuf::MessageLite& msg) {
    Outcome a;
    msg.SerializeToString(&a.body);
    return a;
  }
  static Outcome Err(std::string code, std::string message) {
    Outcome a;
    a.code = std::move(code);
    a.message = std::move(message);
    return a;
  }
};

// runner_uuid stays empty until FetchTask hands the task out, and OwnTask compares against it.
// result keeps the first final result, and fetched_at and finished_at mark the hand-out and that
// first final result.
struct TaskRecord {
  v1::Task task;
  std::string runner_uuid;
  std::vector<v1::TaskState> states;
  std::map<std::string, std::string> outputs;
  std::vector<v1::LogRow> rows;
  bool log_finished = false;
  bool cancelled = false;
  v1::Result result = v1::RESULT_UNSPECIFIED;
  std::optional<base::TimePoint> fetched_at;
  std::optional<base::TimePoint> finished_at;
};

}  // namespace

// A times value above zero is counted down by TakeFault; zero or less keeps the fault at the head
// of its queue for every call until ClearFaults.
Fault Fault::Error(std::string code, std::string message, int times) {
  Fault f;
  f.code = std::move(code);
  f.message = std::move(message);
  f.times = times;
  return f;
}

Fault Fault::Raw(int status, std::string content_type, std::string body, int times) {
  Fault f;
  f.status = status;
  f.content_type = std::move(content_type);
  f.body = std::move(body);
  f.times = times;
  return f;
}

// The wait happens before the protocol checks. If the wait runs to its end, the call goes on and
// is handled normally.
Fault Fault::Delay(base::Duration delay, int times) {
  Fault f;
  f.delay = delay;
  f.times = times;
  return f;
}

// Everything the forge knows, behind one mutex.
struct FakeForge::State {
  // Guards every field below. changed is notified by Handle after each recorded request and by
  // AddTask.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  uint64_t generation = 0;  // bumped after every request

  std::string prefix;
  int port = 0;  // bound by the first start, kept for restarts
  // Raised when FetchTask hands out a task, lowered on the task's first final result or when
  // AddTask re-queues a fetched but unfinished task; max_in_flight keeps the peak.
  int64_t in_flight = 0;
  int64_t max_in_flight = 0;
  std::vector<FakeRunner> runners;
  int64_t next_runner_id = 1;
  std::set<std::string> registration_tokens;
  std::string capabilities;

  // Task ids in the order AddTask queued them; FetchTask takes from the front.
  std::deque<int64_t> queue;
  std::map<int64_t, TaskRecord> tasks;
  int64_t next_task_id = 1;
  int64_t tasks_version = 0;
  // When positive, the most rows one UpdateLog call stores. ack_overrun is added to the
  // acknowledged index without storing any rows.
  int64_t ack_limit = 0;
  int64_t ack_overrun = 0;

  RandomFaults random_faults;
  // Reseeded by SetRandomFaults, so one seed gives the same sequence of draws.
  std::mt19937_64 random_source{1};
  int64_t random_fault_count = 0;

  // One queue per procedure, used front first; std::less<> lets TakeFault look up by string_view
  // without building a string.
  std::map<std::string, std::deque<Fault>, std::less<>> faults;
  std::vector<RecordedRequest> requests;

  // REQUIRES: mu held.
  FakeRunner* FindRunner(std::string_view uuid) {
    // The pointer points into the runners vector and stays valid only until the next NewRunner
    // push.
    for (auto& r : runners) {
      if (r.uuid == uuid) return &r;
    }
    return nullptr;
  }

  // REQUIRES: mu held.
  FakeRunner& NewRunner(std::string name, std::vector<std::string> labels, bool ephemeral) {
    FakeRunner r;
    r.id = next_runner_id++;
    // The numeric id fills the last group zero-padded to twelve digits, so each id gives a
    // distinct uuid.
    r.uuid = base::Sprintf("00000000-0000-4000-8000-%012d", r.id);
    r.token = RandomHex(20);
    r.name = std::move(name);
    r.labels = std::move(labels);
    r.ephemeral = ephemeral;
    runners.push_back(std::move(r));
    // A reference into runners, with the same lifetime rule as FindRunner's pointer.
    return runners.back();
  }

  // Draws whether a call fails at random and, if so, whether only after it was applied.
  // REQUIRES: mu held.
  std::pair<bool, bool> DrawRandomFault(std::string_view procedure) {
    // Only procedures listed in random_faults can fail. With fraction 0.3 and lost_answer_share
    // 0.5, about 30% of those calls fail, and about half of the failures happen after the call was
    // applied.
    const auto& rf = random_faults;
    if (rf.fraction <= 0 ||
        std::find(rf.procedures.begin(), rf.procedures.end(), procedure) == rf.procedures.end()) {
      return {false, false};
    }
    std::uniform_real_distribution<double> u(0, 1);
    // The second draw is taken only on a hit, so calls that pass consume one number and failures
    // consume two.
    if (u(random_source) >= rf.fraction) return {false, false};
    random_fault_count++;
    return {true, u(random_source) < rf.lost_answer_share};
  }

  // Takes the next fault of a procedure, if any. REQUIRES: mu held.
  std::optional<Fault> TakeFault(std::string_view procedure) {
    auto it = faults.find(procedure);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    Fault f = it->second.front();
    // The fault is copied before the count goes down, so the caller still gets a fault that fires
    // once even when its queue entry is removed.
    if (f.times > 0 && --it->second.front().times == 0) it->second.pop_front();
    return f;
  }
};

namespace {

// Always reports an idle status, whatever tasks the runner holds.
v1::Runner ToMessage(const FakeRunner& r) {
  v1::Runner m;
  m.set_id(r.id);
  m.set_uuid(r.uuid);
  m.set_token(r.token);
  m.set_name(r.name);
  m.set_version(r.version);
  for (const auto& l : r.labels) m.add_labels(l);
  m.set_ephemeral(r.ephemeral);
  m.set_status(v1::RUNNER_STATUS_IDLE);
  return m;
}

bool IsFinal(v1::Result r) { return r != v1::RESULT_UNSPECIFIED; }

}  // namespace

// The HTTP side: parses requests, applies faults and protocol checks, and dispatches.
static base::http::ServerOptions ServerOptionsFor(int port) {
  base::http::ServerOptions o;
  o.port = port;
  return o;
}

class FakeForge::Service {
 public:
  // The handler lambda captures this, so requests reach Handle for as long as server_ is open;
  // Close shuts it before the Service goes away.
  Service(State* state, int port)
      : state_(state),
        server_([this](auto& req, auto& res) { Handle(req, res); }, ServerOptionsFor(port)) {}

  base::Error Start() { return server_.Start(); }
  void Close() { server_.Close(); }
  int Port() const { return server_.port(); }

 private:
  void Handle(base::http::ServerRequest& req, base::http::ServerResponse& res);
  void Respond(const std::string& procedure, base::http::ServerRequest& req,
               base::http::ServerResponse& res, RecordedRequest& rec);
  Outcome Dispatch(std::string_view procedure, const RecordedRequest& rec);

  // Each of these runs with state_->mu held.
  Outcome Register(const std::string& body);
  Outcome Declare(FakeRunner& runner, const std::string& body);
  Outcome FetchTask(FakeRunner& runner, const std::string& body);
  Outcome UpdateTask(FakeRunner& runner, const std::string& body);
  Outcome UpdateLog(FakeRunner& runner, const std::string& body);
  Outcome Ping(const std::string& body);
  TaskRecord* OwnTask(const FakeRunner& runner, int64_t id);

  State* state_;
  base::http::Server server_;
};

// Every request is recorded, including 404, 413 and faulted ones, together with the final status.
void FakeForge::Service::Handle(base::http::ServerRequest& req, base::http::ServerResponse& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.headers = req.headers;
  auto body = req.ReadAll(kMaxBodyBytes);
  if (body) rec.body = std::move(*body);

  std::string procedure;
  {
    std::lock_guard lock(state_->mu);
    // The prefix is read under the lock because it is part of the shared State.
    std::string root = state_->prefix + std::string(kRPCRoot);
    if (req.path.starts_with(root)) {
      std::string_view rest = std::string_view(req.path).substr(root.size());
      for (const auto& p : kProcedures) {
        if (rest == p.path) procedure = p.name;
      }
    }
  }
  rec.procedure = procedure;

  if (procedure.empty()) {
    res.SetError(404, "404 page not found");
  } else if (!body) {
    res.SetError(413, body.error().message());
  } else {
    Respond(procedure, req, res, rec);
  }
  rec.status = res.status;
  rec.at = base::Clock::now();

  // The record is pushed and generation bumped under one lock before notify, so a waiter that
  // wakes sees the new request in Requests.
  std::lock_guard lock(state_->mu);
  state_->requests.push_back(std::move(rec));
  state_->generation++;
  state_->changed.notify_all();
}

// The order is a random failure before applying, then the injected fault (delay, then Connect
// error, then raw reply), then the Connect protocol checks, then Dispatch, then a random lost
// answer.
void FakeForge::Service::Respond(const std::string& procedure, base::http::ServerRequest& req,
                                 base::http::ServerResponse& res, RecordedRequest& rec) {
  auto write_error = [&](const std::string& code, const std::string& message) {
    nlohmann::json doc = {{"code", code}};
    if (!message.empty()) doc["message"] = message;
    res.status = StatusForCode(code);
    res.SetBody(doc.dump(), "application/json");
    rec.code = code;
  };

  std::optional<Fault> fault;
  bool random_fault = false;
  bool lost_answer = false;
  {
    std::lock_guard lock(state_->mu);
    // Both the injected fault and the random draw are taken before either is used, so a random
    // failure still uses up one count of an injected fault.
    fault = state_->TakeFault(procedure);
    std::tie(random_fault, lost_answer) = state_->DrawRandomFault(procedure);
  }
  // Nothing has been applied yet, so the client can repeat the call without duplicating anything.
  if (random_fault && !lost_answer) {
    write_error("unavailable", "injected fault");
    return;
  }
  if (fault && fault->delay > base::Duration::zero() && req.ctx.WaitFor(fault->delay)) {
    write_error("unavailable", "forge is shutting down");
    return;
  }
  if (fault && !fault->code.empty()) {
    write_error(fault->code, fault->message);
    return;
  }
  // Status, body and content type go out verbatim without a Connect error envelope, which lets a
  // test hand-craft a success body such as an UpdateLogResponse.
  if (fault && fault->status != 0) {
    res.status = fault->status;
    res.body = fault->body;
    if (!fault->content_type.empty()) res.headers.Set("Content-Type", fault->content_type);
    return;
  }

  // What a Connect server insists on for a unary call with the protobuf encoding.
  if (req.method != "POST") {
    res.SetError(405, "method not allowed");
    res.headers.Set("Allow", "POST");
    return;
  }
  if (MediaType(req.headers.Get("Content-Type")) != "application/proto") {
    res.SetError(415, "unsupported media type");
    res.headers.Set("Accept-Post", "application/proto");
    return;
  }
  if (req.headers.Get("Connect-Protocol-Version") != "1") {
    write_error("invalid_argument",
                "missing required header: set Connect-Protocol-Version to \"1\"");
    return;
  }

  auto answer = Dispatch(procedure, rec);
  // Dispatch has already changed State, so the client sees a failure for a call that took effect
  // and its retry must cope with rows or states the forge already holds.
  if (lost_answer) {
    write_error("unavailable", "injected fault after the call was applied");
    return;
  }
  if (!answer.code.empty()) {
    write_error(answer.code, answer.message);
    return;
  }
  // Extra headers from the handler, such as Declare's capabilities header.
  for (const auto& [name, value] : answer.headers) res.headers.Add(name, value);
  res.SetBody(std::move(answer.body), "application/proto");
}

// The lock is held across each handler. Ping and Register need no runner credentials. Any other
// procedure that gets this far goes to UpdateLog, and Handle only passes names from kProcedures.
Outcome FakeForge::Service::Dispatch(std::string_view procedure, const RecordedRequest& rec) {
  std::lock_guard lock(state_->mu);
  if (procedure == "Ping") return Ping(rec.body);
  if (procedure == "Register") return Register(rec.body);

  // Register has already returned above, so no runner is added while this pointer is in use.
  FakeRunner* runner = state_->FindRunner(rec.headers.Get("X-Runner-Uuid"));
  if (!runner || runner->token != rec.headers.Get("X-Runner-Token")) {
    return Outcome::Err("unauthenticated", "unregistered runner");
  }
  if (procedure == "Declare") return Declare(*runner, rec.body);
  if (procedure == "FetchTask") return FetchTask(*runner, rec.body);
  if (procedure == "UpdateTask") return UpdateTask(*runner, rec.body);
  return UpdateLog(*runner, rec.body);
}

template <class T>
static bool Parse(const std::string& body, T* msg) {
  return msg->ParseFromString(body);
}

Outcome FakeForge::Service::Ping(const std::string& body) {
  ping::v1::PingRequest req;
  if (!Parse(body, &req)) return Outcome::Err("invalid_argument", "unmarshal PingRequest");
  ping::v1::PingResponse res;
  res.set_data("Hello, " + req.data() + "!");
  return Outcome::Ok(res);
}

// The token is checked but not removed, so one token can register any number of runners.
Outcome FakeForge::Service::Register(const std::string& body) {
  v1::RegisterRequest req;
  if (!Parse(body, &req)) return Outcome::Err("invalid_argument", "unmarshal RegisterRequest");
  if (!state_->registration_tokens.contains(req.token())) {
    return Outcome::Err("unauthenticated", "runner registration token not found");
  }
  FakeRunner& r =
      state_->NewRunner(req.name(), {req.labels().begin(), req.labels().end()}, req.ephemeral());
  r.version = req.version();
  r.capabilities.assign(req.capabilities().begin(), req.capabilities().end());
  v1::RegisterResponse res;
  *res.mutable_runner() = ToMessage(r);
  return Outcome::Ok(res);
}

// Version, labels and capabilities are replaced, not merged. The capabilities header is sent only
// once SetCapabilities has set a non-empty value.
Outcome FakeForge::Service::Declare(FakeRunner& runner, const std::string& body) {
  v1::DeclareRequest req;
  if (!Parse(body, &req)) return Outcome::Err("invalid_argument", "unmarshal DeclareRequest");
  runner.version = req.version();
  runner.labels.assign(req.labels().begin(), req.labels().end());
  runner.capabilities.assign(req.capabilities().begin(), req.capabilities().end());
  v1::DeclareResponse res;
  *res.mutable_runner() = ToMessage(runner);
  auto answer = Outcome::Ok(res);
  if (!state_->capabilities.empty()) {
    answer.headers.Set("X-Git-Actions-Capabilities", state_->capabilities);
  }
  return answer;
}

// At most one task is handed out per call, taken from the front of the queue.
Outcome FakeForge::Service::FetchTask(FakeRunner& runner, const std::string& body) {
  v1::FetchTaskRequest req;
  if (!Parse(body, &req)) return Outcome::Err("invalid_argument", "unmarshal FetchTaskRequest");
  v1::FetchTaskResponse res;
  res.set_tasks_version(state_->tasks_version);
  // A runner that already saw the current version is told so without a look at the queue.
  bool unchanged = req.tasks_version() != 0 && req.tasks_version() == state_->tasks_version;
  if (!unchanged && !state_->queue.empty()) {
    TaskRecord& t = state_->tasks[state_->queue.front()];
    state_->queue.pop_front();
    t.runner_uuid = runner.uuid;
    t.fetched_at = base::Clock::now();
    state_->max_in_flight = std::max(state_->max_in_flight, ++state_->in_flight);
    *res.mutable_task() = t.task;
  }
  return Outcome::Ok(res);
}

// Null both for an unknown id and for a task fetched by another runner or not fetched at all,
// since runner_uuid is then empty; the callers answer not_found.
TaskRecord* FakeForge::Service::OwnTask(const FakeRunner& runner, int64_t id) {
  auto it = state_->tasks.find(id);
  if (it == state_->tasks.end() || it->second.runner_uuid != runner.uuid) return nullptr;
  return &it->second;
}

// Every state is appended, but the stored result only changes from unspecified to the first final
// result, and in_flight drops just at that change.
Outcome FakeForge::Service::UpdateTask(FakeRunner& runner, const std::string& body) {
  v1::UpdateTaskRequest req;
  if (!Parse(body, &req)) return Outcome::Err("invalid_argument", "unmarshal UpdateTaskRequest");
  TaskRecord* t = OwnTask(runner, req.state().id());
  if (!t) return Outcome::Err("not_found", base::Sprintf("task %d not found", req.state().id()));

  t->states.push_back(req.state());
  if (!IsFinal(t->result) && IsFinal(req.state().result())) {
    t->finished_at = base::Clock::now();
    state_->in_flight--;
  }
  if (!IsFinal(t->result)) t->result = req.state().result();
  v1::UpdateTaskResponse res;
  // emplace leaves an existing key alone, yet every key in the request is listed in sent_outputs,
  // sorted.
  for (const auto& [key, value] : req.outputs()) {
    t->outputs.emplace(key, value);  // the first value of a key stays, as on a real forge
    res.add_sent_outputs(key);
  }
  std::sort(res.mutable_sent_outputs()->begin(), res.mutable_sent_outputs()->end());
  res.mutable_state()->set_id(req.state().id());
  // Once CancelTask has marked the task, the answer says cancelled whatever result the runner
  // sent.
  res.mutable_state()->set_result(t->cancelled ? v1::RESULT_CANCELLED : t->result);
  return Outcome::Ok(res);
}

// Only rows past those already held are stored. With 10 held, index 7 and 8 rows, end is 15, take
// is 5 and request rows 3 to 7 are appended; with ack_limit 2 only rows 3 and 4 are appended and
// the ack is 12. A request past a gap, with a negative index, or with only rows already held
// stores nothing.
Outcome FakeForge::Service::UpdateLog(FakeRunner& runner, const std::string& body) {
  v1::UpdateLogRequest req;
  if (!Parse(body, &req)) return Outcome::Err("invalid_argument", "unmarshal UpdateLogRequest");
  TaskRecord* t = OwnTask(runner, req.task_id());
  if (!t) return Outcome::Err("not_found", base::Sprintf("task %d not found", req.task_id()));

  auto held = static_cast<int64_t>(t->rows.size());
  int64_t end = req.index() + req.rows_size();
  // Rows past a gap are not taken: the answer tells the runner where to resume.
  if (req.index() >= 0 && req.index() <= held && end > held) {
    int64_t take = end - held;
    if (state_->ack_limit > 0) take = std::min(take, state_->ack_limit);
    for (int64_t i = held - req.index(); i < held - req.index() + take; i++) {
      t->rows.push_back(req.rows(static_cast<int>(i)));
    }
  }
  // A final request cut short by ack_limit does not finish the log; a later request that reaches
  // its end does.
  if (req.no_more() && req.index() >= 0 && req.index() <= held &&
      static_cast<int64_t>(t->rows.size()) >= end) {
    t->log_finished = true;
  }
  v1::UpdateLogResponse res;
  // The answer is the number of rows held plus ack_overrun, whether or not anything was stored.
  res.set_ack_index(static_cast<int64_t>(t->rows.size()) + state_->ack_overrun);
  return Outcome::Ok(res);
}

FakeForge::FakeForge() : state_(std::make_unique<State>()) {}

FakeForge::~FakeForge() { Close(); }

// The prefix is normalised, so "api/" becomes "/api" and "/" becomes empty, and Address and the
// path match both see the same form.
base::Result<std::unique_ptr<FakeForge>> FakeForge::Start(Options options) {
  std::unique_ptr<FakeForge> forge(new FakeForge());
  std::string prefix = options.path_prefix;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty() && prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  forge->state_->prefix = prefix;
  forge->state_->port = options.port;
  if (auto err = forge->Restart()) return base::Fail(std::move(err));
  return forge;
}

void FakeForge::Close() { Stop(); }

// service_mu_ is separate from State's mutex. Closing the server drops only the HTTP side, and all
// data stays for a later Restart.
void FakeForge::Stop() {
  std::lock_guard lock(service_mu_);
  if (service_) service_->Close();
  service_.reset();
}

// Does nothing while a service is running. After a successful start the bound port is stored, so
// with port 0 the first start picks a port and each later Restart asks for that same port.
base::Error FakeForge::Restart() {
  std::lock_guard lock(service_mu_);
  if (service_) return {};
  auto service = std::make_unique<Service>(state_.get(), state_->port);
  if (auto err = service->Start()) return base::Errorf("start fake forge: %w", err);
  std::lock_guard state_lock(state_->mu);
  state_->port = service->Port();
  service_ = std::move(service);
  return {};
}

std::string FakeForge::Address() const {
  std::lock_guard lock(state_->mu);
  return base::Sprintf("http://127.0.0.1:%d", state_->port) + state_->prefix;
}

FakeRunner FakeForge::AddRunner(std::string name, std::vector<std::string> labels, bool ephemeral) {
  std::lock_guard lock(state_->mu);
  return state_->NewRunner(std::move(name), std::move(labels), ephemeral);
}

void FakeForge::AddRegistrationToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->registration_tokens.insert(std::move(token));
}

std::vector<FakeRunner> FakeForge::Runners() const {
  std::lock_guard lock(state_->mu);
  return state_->runners;
}

std::optional<FakeRunner> FakeForge::RunnerByUUID(std::string_view uuid) const {
  std::lock_guard lock(state_->mu);
  if (auto* r = state_->FindRunner(uuid)) return *r;
  return std::nullopt;
}

void FakeForge::SetCapabilities(std::string value) {
  std::lock_guard lock(state_->mu);
  state_->capabilities = std::move(value);
}

// Id 0 gets the next free id, and an explicit id moves next_task_id past it. Re-adding an existing
// id replaces its whole record, so rows, states and outputs are lost, and the id is queued again.
int64_t FakeForge::AddTask(runner::v1::Task task) {
  std::lock_guard lock(state_->mu);
  if (task.id() == 0) task.set_id(state_->next_task_id);
  state_->next_task_id = std::max(state_->next_task_id, task.id() + 1);
  int64_t id = task.id();
  TaskRecord& t = state_->tasks[id];
  if (t.fetched_at && !t.finished_at) state_->in_flight--;  // handed out again
  t = TaskRecord{};
  t.task = std::move(task);
  state_->queue.push_back(id);
  state_->tasks_version++;
  // generation is not bumped here; WaitFor's 50 ms step still catches the change.
  state_->changed.notify_all();
  return id;
}

int64_t FakeForge::TasksVersion() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks_version;
}

// Lets a test make FetchTask treat a client's version as unchanged.
void FakeForge::SetTasksVersion(int64_t version) {
  std::lock_guard lock(state_->mu);
  state_->tasks_version = version;
}

size_t FakeForge::PendingTasks() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

std::optional<std::string> FakeForge::TaskRunner(int64_t task_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->tasks.find(task_id);
  if (it == state_->tasks.end() || it->second.runner_uuid.empty()) return std::nullopt;
  return it->second.runner_uuid;
}

FakeForge::TaskTimes FakeForge::Times(int64_t task_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->tasks.find(task_id);
  if (it == state_->tasks.end()) return {};
  return {it->second.fetched_at, it->second.finished_at};
}

int64_t FakeForge::TasksInFlight() const {
  std::lock_guard lock(state_->mu);
  return state_->in_flight;
}

int64_t FakeForge::MaxTasksInFlight() const {
  std::lock_guard lock(state_->mu);
  return state_->max_in_flight;
}

std::vector<runner::v1::TaskState> FakeForge::TaskStates(int64_t task_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->tasks.find(task_id);
  return it == state_->tasks.end() ? std::vector<runner::v1::TaskState>{} : it->second.states;
}

runner::v1::TaskState FakeForge::LastTaskState(int64_t task_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->tasks.find(task_id);
  if (it == state_->tasks.end() || it->second.states.empty()) return {};
  return it->second.states.back();
}

std::map<std::string, std::string> FakeForge::TaskOutputs(int64_t task_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->tasks.find(task_id);
  return it == state_->tasks.end() ? std::map<std::string, std::string>{} : it->second.outputs;
}

void FakeForge::CancelTask(int64_t task_id) {
  std::lock_guard lock(state_->mu);
  // operator[] creates an empty record for an unknown id; UpdateTask still needs OwnTask to
  // succeed before anyone sees the flag.
  state_->tasks[task_id].cancelled = true;
}

std::vector<runner::v1::LogRow> FakeForge::LogRows(int64_t task_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->tasks.find(task_id);
  return it == state_->tasks.end() ? std::vector<runner::v1::LogRow>{} : it->second.rows;
}

// Takes the lock only inside LogRows, then copies the row contents out.
std::vector<std::string> FakeForge::LogLines(int64_t task_id) const {
  std::vector<std::string> lines;
  for (const auto& row : LogRows(task_id)) lines.push_back(row.content());
  return lines;
}

bool FakeForge::LogFinished(int64_t task_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->tasks.find(task_id);
  return it != state_->tasks.end() && it->second.log_finished;
}

void FakeForge::SetLogAckLimit(int64_t rows) {
  std::lock_guard lock(state_->mu);
  state_->ack_limit = rows;
}

void FakeForge::SetLogAckOverrun(int64_t rows) {
  std::lock_guard lock(state_->mu);
  state_->ack_overrun = rows;
}

void FakeForge::SetRandomFaults(RandomFaults faults) {
  std::lock_guard lock(state_->mu);
  // The seed is applied before the settings are stored, so the draws restart from the new seed.
  state_->random_source.seed(faults.seed);
  state_->random_faults = std::move(faults);
}

int64_t FakeForge::RandomFaultCount() const {
  std::lock_guard lock(state_->mu);
  return state_->random_fault_count;
}

// Faults for one procedure fire in the order they were injected.
void FakeForge::InjectFault(std::string_view procedure, Fault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults[std::string(procedure)].push_back(std::move(fault));
}

// Random faults set by SetRandomFaults stay active.
void FakeForge::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

std::vector<RecordedRequest> FakeForge::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<RecordedRequest> FakeForge::Requests(std::string_view procedure) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->requests) {
    if (r.procedure == procedure) out.push_back(r);
  }
  return out;
}

// generation is left as it is, so waiters are not woken.
void FakeForge::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

// generation is read before pred is checked, so a request recorded between the check and the wait
// ends the wait at once. Each wait lasts at most 50 ms, and pred is checked one last time at the
// deadline, so a 2 s timeout re-checks roughly forty times.
bool FakeForge::WaitFor(const std::function<bool()>& pred, base::Duration timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(state_->mu);
      seen = state_->generation;
    }
    if (pred()) return true;
    std::unique_lock lock(state_->mu);
    // The short step also catches changes that come from outside any request.
    auto step =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    state_->changed.wait_until(lock, step, [&] { return state_->generation != seen; });
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return pred();
    }
  }
}

}  // namespace tarvo::support
