// Reporter: streams one task's log rows and state to the forge.
//
// One Reporter exists per running task. The task runner installs it as the job's log hook, so
// it sees every record the job logger emits (already masked by the job logger's own masking
// hook). From those records it builds the task's log rows, interpreting the workflow commands
// `add-mask`, `stop-commands` and `debug` itself and hiding every secret the task carries, and
// the task's state: job and step results, start and stop times, and each step's slice of the
// log. A background loop uploads rows (UpdateLog) and state (UpdateTask), sends heartbeats,
// and cancels the job when the forge answers a state report with a cancelled result. Close
// writes the final result and performs the final uploads with retries.
//
// How the task runner attaches it:
//
//   auto reporter = report::NewReporter(jobCtx, cancelJob, client, task,
//                                       report::OptionsFromConfig(cfg));
//   reporter->RunDaemon();
//   reporter->ResetSteps(stepCount);
//   reporter->SetMaskList(masks);  // the job's mask list, the one its run context holds
//   base::Context ctx = jix::common::WithLoggerHook(jobCtx, reporter);
//   ctx = jix::runner::WithJobLoggerFactory(ctx, nullLoggerFactory);  // unless debug/trace
//   ... run the plan executor with ctx; every job logger made under it adds the reporter as
//   ... its hook after the masking hook ...
//   reporter->SetOutputs(outputs);
//   reporter->StopHeartbeats();
//   ... post-task script ...
//   reporter->Close(runError ? runError.message() : "");
//
// The null logger factory hands out loggers with a discarding output, level trace and no
// formatter (SetFormatter(nullptr)), so that records reach the hooks without being formatted
// for nobody.
//
// Thread safety: every method may be called from any thread. Lock order: the RPC lock before
// the state lock. Fire, Logf and SetOutputs take only the state lock, so logging never waits
// for a network call; notifications to the loop never block. Every forge call runs on a
// context bounded by the close time-out, and the RPC lock is only ever waited for with a
// time limit, so neither a hung forge nor a half-open connection can hold a task for long.
// Nothing asks the job context about its state while holding the loop or the state lock: the
// first thread to see a passed deadline runs the context's callbacks, and those may take
// either lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "jix/runner/mask_list.h"
#include "jix/runner/secret_masker.h"
#include "runner/v1/messages.pb.h"

namespace tarvo::config {
struct Config;
}
namespace tarvo::client {
class Client;
}

namespace tarvo::report {

// The reporter's knobs, from the runner section of the configuration.
struct Options {
  base::Duration LogReportInterval{0};    // periodic log uploads
  base::Duration LogReportMaxLatency{0};  // longest wait of a buffered row for an upload
  int LogReportBatchSize = 0;             // buffered rows that trigger an upload at once
  base::Duration StateReportInterval{0};  // periodic state uploads and heartbeats
  base::Duration ReportCloseTimeout{0};   // limit of each forge call; non-positive = 10s
};
Options OptionsFromConfig(const config::Config& cfg);

// Errors of ReportLog: the forge acknowledged fewer rows than it had already confirmed (they
// cannot be sent again), or it did not take the whole of a final upload.
inline constexpr std::string_view kErrLogsLost = "submitted logs are lost";
inline constexpr std::string_view kErrLogsNotSubmitted = "not all logs are submitted";

// Limits of one UpdateLog request, so that a backlog built up while the forge was away goes
// out in pieces a forge or a proxy in front of it accepts. The rows beyond them follow in the
// next request at once.
inline constexpr int kMaxRowsPerUpload = 5000;
inline constexpr size_t kMaxUploadBytes = size_t{1} << 20;  // encoded rows
// The longest row text; a longer one is cut and ends with kRowCutMarker (within the limit).
inline constexpr size_t kMaxRowBytes = size_t{64} << 10;
inline constexpr std::string_view kRowCutMarker = " [line cut: too long]";

class Reporter : public base::log::Hook {
 public:
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // The log hook. Never fails.
  base::Error Fire(base::log::Record& record) override;

  // Appends n step states with ids 0 … n − 1.
  void ResetSteps(int n);
  // Adds a runner-written row (dropped while the job's steps run).
  template <class... A>
  void Logf(std::string_view format, const A&... args) {
    AddRunnerRow(base::Sprintf(format, args...));
  }
  void AddRunnerRow(std::string text);
  // Hides the values of the job's mask list (what its steps registered with `add-mask`) in
  // the rows the reporter writes itself and in refusal texts. The job logger replaces those
  // registrations before this hook sees them, so the reporter learns the values only here.
  // The list may grow later; its new values apply from the next row on.
  void SetMaskList(jix::runner::MaskListPtr masks);
  // Records the job's outputs, refusing names and values over the limits with a row.
  void SetOutputs(const std::map<std::string, std::string>& outputs);
  // The job's current result.
  runner::v1::Result Result() const;
  // A copy of the state being built.
  runner::v1::TaskState State() const;

  // Starts the background loop on a thread of its own. Only the first call does anything.
  void RunDaemon();
  // Ends the background loop: no periodic uploads or heartbeats afterwards. Idempotent.
  void StopHeartbeats();

  // One upload of the buffered rows, within the limits of one request; rows beyond those are
  // left for the next. With `noMore` (the final upload) every buffered row is sent, in as many
  // requests as needed, and the last is marked final.
  base::Error ReportLog(bool noMore);
  // One upload of the state; only with `reportResult` does it carry the job's result. Also a
  // heartbeat: an unchanged state is sent when the last report is a state interval old.
  base::Error ReportState(bool reportResult);

  // Finishes the task: settles a missing result (cancelled or failed, with `lastWords` or a
  // default text as the last row), stops the loop and uploads the final rows and state, each
  // retried within three close time-outs.
  base::Error Close(std::string_view lastWords);

 private:
  friend std::shared_ptr<Reporter> NewReporter(const base::Context&, base::CancelFunc,
                                               client::Client&, const runner::v1::Task&,
                                               const Options&);
  Reporter(const base::Context& ctx, base::CancelFunc cancel, client::Client& client,
           const runner::v1::Task& task, const Options& options);

  // --- rows (reporter_rows.cpp); every REQUIRES below means stateMu_ held exclusively ---
  bool duringSteps() const;  // REQUIRES: stateMu_ held (shared or exclusive)
  std::optional<runner::v1::LogRow> parseLogRow(const base::log::Record& record);
  std::optional<std::string> handleCommand(const std::string& line, std::string_view command,
                                           std::string data);
  void addJobRow(const base::log::Record& record);
  void addSecret(std::string_view value);
  // Takes in the values the mask list gained since the last call.
  void refreshMasks();
  // Appends a row of `text` at `time`, masked and made valid UTF-8.
  void appendRow(std::string text, std::chrono::system_clock::time_point time);
  void echoToProcessLog(const base::log::Record& record);  // no lock held

  // --- uploads (reporter_upload.cpp) ---
  // A context for one forge call, ending no later than `limit`.
  std::pair<base::Context, base::CancelFunc> rpcContext(const base::Context& limit) const;
  base::Error reportLog(bool noMore, const base::Context& limit);
  // One UpdateLog request of the rows from the start of the buffer, up to the limits; `more`
  // tells whether the limits left rows out and the forge took some of the request.
  base::Error uploadLogChunk(bool noMore, const base::Context& limit, bool& more);
  base::Error reportState(bool reportResult, const base::Context& limit);
  base::Error flushFinal(const std::function<base::Error(const base::Context&)>& call);

  // --- loop (reporter_daemon.cpp) ---
  bool logWakeNeeded() const;  // REQUIRES: stateMu_ held
  void notify(bool urgent, bool log);
  void runLoop();
  size_t bufferedRows() const;

  // Set once at construction.
  const base::Context ctx_;
  const base::CancelFunc cancel_;
  client::Client& client_;
  const Options options_;
  const base::Duration closeTimeout_;
  const bool debugOutputEnabled_;

  // Held for the whole of every UpdateLog and UpdateTask call; only ever waited for with a
  // time limit.
  std::timed_mutex clientM_;

  mutable std::shared_mutex stateMu_;
  bool closed_ = false;                                             // GUARDED_BY(stateMu_)
  runner::v1::TaskState state_;                                     // GUARDED_BY(stateMu_)
  bool stateChanged_ = false;                                       // GUARDED_BY(stateMu_)
  int64_t logOffset_ = 0;                                           // GUARDED_BY(stateMu_)
  std::deque<runner::v1::LogRow> logRows_;                          // GUARDED_BY(stateMu_)
  jix::runner::SecretPairs oldnew_;                                 // GUARDED_BY(stateMu_)
  std::shared_ptr<const jix::runner::SecretReplacer> logReplacer_;  // GUARDED_BY(stateMu_)
  std::string stopCommandEndToken_;                                 // GUARDED_BY(stateMu_)
  // The job's mask list, and how much of it (version, values) is in oldnew_.
  jix::runner::MaskListPtr maskList_;  // GUARDED_BY(stateMu_)
  uint64_t maskListVersion_ = 0;       // GUARDED_BY(stateMu_)
  size_t maskListValues_ = 0;          // GUARDED_BY(stateMu_)
  int64_t lastLogBufferRows_ = 0;      // GUARDED_BY(clientM_)

  // Output name → value while the forge has not confirmed it; nullopt once it has.
  mutable std::mutex outputsMu_;
  std::map<std::string, std::optional<std::string>> outputs_;  // GUARDED_BY(outputsMu_)

  // Steady-clock time of the last successful state report; 0 = never.
  std::atomic<int64_t> lastReportedAtNanos_{0};

  // Wake-ups of the loop: any number of notifications between two wake-ups count as one.
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  std::atomic<bool> logNotify_{false};
  std::atomic<bool> stateNotify_{false};
  std::atomic<bool> jobDone_{false};     // the job context has ended
  std::atomic<bool> logBacklog_{false};  // an upload left rows out at its limits
  bool heartbeatStop_ = false;           // GUARDED_BY(loopMu_)
  bool daemonDone_ = false;              // GUARDED_BY(loopMu_)
  bool daemonStarted_ = false;           // GUARDED_BY(loopMu_)
  base::Subscription ctxDone_;
  std::jthread daemon_;
};

// Builds the reporter of `task` for the job context `ctx` and its cancel function. The job's
// secrets, its `token`, `tarvo_runtime_token` and `actions_id_token_request_token` context
// values are masked in every row. `client` must outlive the reporter.
std::shared_ptr<Reporter> NewReporter(const base::Context& ctx, base::CancelFunc cancel,
                                      client::Client& client, const runner::v1::Task& task,
                                      const Options& options);

// Go-style ToValidUTF8 with "?": every run of bytes that is not valid UTF-8 becomes one "?".
std::string ToValidUTF8(std::string_view text);
// The same in place; a valid text is left untouched (not copied).
void RepairUTF8(std::string& text);

}  // namespace tarvo::report
