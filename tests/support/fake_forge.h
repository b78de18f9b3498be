// FakeForge: an in-process forge for tests. A real HTTP server on 127.0.0.1 that speaks the
// Connect protocol with protobuf bodies and serves the runner and ping services under
// "<prefix>/api/actions", so that the real forge client, poller, reporter and whole daemon
// runs can be tested against it.
//
// Per test it is scripted with: registered runners and their tokens (checked from the
// X-Runner-Uuid and X-Runner-Token headers; wrong ones answer "unauthenticated"),
// registration tokens accepted by Register, a queue of tasks with a tasks-version counter,
// log acknowledgement (optionally fewer rows than sent), task cancellation, the capabilities
// header of Declare, and per-procedure faults (Connect errors, raw HTTP answers, delays). It
// records every request with its headers and the time it was answered, and can stop
// listening and come back at the same address, keeping everything it knew, as a forge that
// goes away for a while would.
//
// Procedures are named by their method: "Register", "Declare", "FetchTask", "UpdateTask",
// "UpdateLog" and "Ping".
//
// Thread safety: every method may be called from any thread while requests are served.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/http_header.h"
#include "runner/v1/messages.pb.h"

namespace tarvo::support {

// A runner the forge knows.
struct FakeRunner {
  int64_t id = 0;
  std::string uuid;
  std::string token;
  std::string name;
  std::string version;
  std::vector<std::string> labels;
  std::vector<std::string> capabilities;  // as last registered or declared
  bool ephemeral = false;
};

// What the forge does to a call instead of (or before) answering it normally.
struct Fault {
  // Answer this Connect error (JSON body, the code's HTTP status) when not empty.
  std::string code;
  std::string message;
  // Otherwise, when non-zero: answer exactly this status, Content-Type and body, as a proxy
  // or a broken server would.
  int status = 0;
  std::string content_type;
  std::string body;
  // Wait this long before answering (cut short when the forge closes). A delay alone is
  // followed by the normal answer.
  base::Duration delay{};
  // How many calls it applies to; 0 = every call until ClearFaults.
  int times = 0;

  static Fault Error(std::string code, std::string message = "", int times = 0);
  static Fault Raw(int status, std::string content_type, std::string body, int times = 0);
  static Fault Delay(base::Duration delay, int times = 0);
};

// Faults drawn at random: every call of the named procedures fails with probability
// `fraction` ("unavailable"), from a generator seeded with `seed` so that a run can be
// repeated. A share `lost_answer_share` of the failures happens after the forge applied the
// call, as when the answer is lost on the way back.
struct RandomFaults {
  std::vector<std::string> procedures;
  double fraction = 0;
  uint64_t seed = 1;
  double lost_answer_share = 0;
};

// One request as the forge received it, and how it answered.
struct RecordedRequest {
  std::string procedure;  // "" for a path that is no procedure
  std::string method;
  std::string path;
  base::http::Header headers;
  std::string body;
  int status = 0;        // answered status
  std::string code;      // answered Connect code, "" on success or for a raw fault
  base::TimePoint at{};  // when the answer was ready

  // The body decoded as a T (empty when it does not parse).
  template <class T>
  T Decode() const {
    T m;
    if (!m.ParseFromString(body)) m.Clear();
    return m;
  }
};

class FakeForge {
 public:
  struct Options {
    // Path the forge is mounted at, such as "/git" (the RPCs are then under
    // "/git/api/actions"); "" = the root.
    std::string path_prefix;
    // Port to listen on; 0 = any free port. Lets a test start the forge at an address that a
    // runner is already trying to reach.
    int port = 0;
  };

  // Starts serving on a free port of 127.0.0.1.
  static base::Result<std::unique_ptr<FakeForge>> Start(Options options);
  static base::Result<std::unique_ptr<FakeForge>> Start() { return Start(Options{}); }
  ~FakeForge();  // Close()
  FakeForge(const FakeForge&) = delete;
  FakeForge& operator=(const FakeForge&) = delete;

  // Stops serving; pending delays end at once. Safe to call more than once.
  void Close();
  // Stops listening, as a forge that went away: connections are refused until Restart. All
  // state (runners, tasks, faults, records) is kept.
  void Stop();
  // Serves again at the same address after Stop (or Close). Fails when the port was taken
  // in the meantime.
  base::Error Restart();

  // The forge address a runner is configured with: "http://127.0.0.1:<port><prefix>".
  std::string Address() const;

  // --- runners ---
  // Registers a runner directly and returns it with its new id, UUID and token.
  FakeRunner AddRunner(std::string name, std::vector<std::string> labels = {},
                       bool ephemeral = false);
  // Lets Register accept `token`.
  void AddRegistrationToken(std::string token);
  std::vector<FakeRunner> Runners() const;
  std::optional<FakeRunner> RunnerByUUID(std::string_view uuid) const;

  // --- Declare ---
  // The value of the capabilities header Declare answers with; "" sends no header.
  void SetCapabilities(std::string value);

  // --- tasks ---
  // Queues a task for FetchTask (an id is assigned when it has none) and bumps the tasks
  // version. Returns the task's id.
  int64_t AddTask(runner::v1::Task task);
  int64_t TasksVersion() const;
  void SetTasksVersion(int64_t version);
  size_t PendingTasks() const;
  // The UUID of the runner that fetched the task, if any did.
  std::optional<std::string> TaskRunner(int64_t task_id) const;
  // When a task was handed out, and when its first state with a result arrived.
  struct TaskTimes {
    std::optional<base::TimePoint> fetched;
    std::optional<base::TimePoint> finished;
  };
  TaskTimes Times(int64_t task_id) const;
  // Tasks handed out whose result has not arrived yet, now and at most so far. A runner holds
  // a task at least from the fetch until its final state, so this bounds from above how many
  // tasks it ran at once.
  int64_t TasksInFlight() const;
  int64_t MaxTasksInFlight() const;

  // --- UpdateTask ---
  // Every state reported for the task, oldest first.
  std::vector<runner::v1::TaskState> TaskStates(int64_t task_id) const;
  // The latest reported state (empty when none).
  runner::v1::TaskState LastTaskState(int64_t task_id) const;
  // The outputs the forge accepted for the task.
  std::map<std::string, std::string> TaskOutputs(int64_t task_id) const;
  // From now on UpdateTask answers the task's state with RESULT_CANCELLED.
  void CancelTask(int64_t task_id);

  // --- UpdateLog ---
  std::vector<runner::v1::LogRow> LogRows(int64_t task_id) const;
  // The contents of the task's rows, in order.
  std::vector<std::string> LogLines(int64_t task_id) const;
  // True once an upload marked no_more was fully accepted.
  bool LogFinished(int64_t task_id) const;
  // Accept at most this many new rows per UpdateLog call (0 = all), so that the runner has
  // to send the rest again.
  void SetLogAckLimit(int64_t rows);
  // Answer UpdateLog with an acknowledgement this many rows beyond the rows the forge holds,
  // as a confused forge would (0 = the truth). The rows it stores are unaffected.
  void SetLogAckOverrun(int64_t rows);

  // --- faults ---
  // Queues a fault for a procedure; faults of one procedure apply in the order queued.
  void InjectFault(std::string_view procedure, Fault fault);
  void ClearFaults();
  // Replaces the random faults; a zero fraction turns them off.
  void SetRandomFaults(RandomFaults faults);
  // Calls failed by the random faults so far.
  int64_t RandomFaultCount() const;

  // --- records ---
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view procedure) const;
  void ClearRequests();

  // Waits until `pred` holds, checking it again after every request; false when `timeout`
  // passes first. `pred` may call this object's accessors.
  bool WaitFor(const std::function<bool()>& pred, base::Duration timeout) const;

 private:
  struct State;
  class Service;
  FakeForge();

  std::unique_ptr<State> state_;
  std::mutex service_mu_;  // guards service_ against Stop and Restart from several threads
  std::unique_ptr<Service> service_;
};

}  // namespace tarvo::support
