/*
 * Turns log records into task state and log rows for the forge. Fire runs for each record under
 * stateMu_. It sets job and step start and stop times and results, and routes the record to a
 * step's log, the job rows, or nowhere. Once the lock is released, it calls notify to wake the
 * reporting side. The constructor builds a secret replacer from credential context values and task
 * secrets. SetOutputs checks output sizes, repairs them to valid UTF-8 and stores them. RepairUTF8
 * replaces each run of invalid bytes with one '?'.
 */
#include "pkg/report/reporter.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "jix/runner/job_log_fields.h"
#include "pkg/config/config.h"
#include "pkg/report/timestamp.h"

namespace tarvo::report {

namespace v1 = runner::v1;
using jix::runner::kFieldJobResult;
using jix::runner::kFieldRawOutput;
using jix::runner::kFieldStage;
using jix::runner::kFieldStepID;
using jix::runner::kFieldStepNumber;
using jix::runner::kFieldStepResult;

namespace {

// Defaults of the knobs, for a reporter built without a defaulted configuration.
constexpr base::Duration kDefaultLogReportInterval = std::chrono::seconds(5);
constexpr base::Duration kDefaultLogReportMaxLatency = std::chrono::seconds(3);
constexpr int kDefaultLogReportBatchSize = 100;
constexpr base::Duration kDefaultStateReportInterval = std::chrono::seconds(5);
constexpr base::Duration kDefaultCloseTimeout = std::chrono::seconds(10);

// Limits of job outputs the forge accepts.
constexpr size_t kMaxOutputNameBytes = 255;
// 1 MiB (1048576 bytes); larger output values are ignored.
constexpr size_t kMaxOutputValueBytes = size_t{1} << 20;

// The stage whose records belong to a step's own log.
constexpr std::string_view kMainStage = "Main";
// The secret that turns on the `debug` workflow command.
constexpr std::string_view kStepDebugSecret = "ACTIONS_STEP_DEBUG";
// Task context values that hold credentials.
constexpr std::string_view kMaskedContextValues[] = {"token", "tarvo_runtime_token",
                                                     "actions_id_token_request_token"};

// Any other name, including an empty one, gives nullopt, so the field is treated as absent.
std::optional<v1::Result> ParseResult(std::string_view name) {
  if (name == "success") return v1::RESULT_SUCCESS;
  if (name == "failure") return v1::RESULT_FAILURE;
  if (name == "cancelled") return v1::RESULT_CANCELLED;
  if (name == "skipped") return v1::RESULT_SKIPPED;
  return std::nullopt;
}

// A result field: a result name, or a value whose text is one.
std::optional<v1::Result> ResultField(const base::log::Fields& fields, std::string_view key) {
  // A field that is present but not one of the four names also gives nullopt.
  if (!fields.Has(key)) return std::nullopt;
  return ParseResult(fields.Text(key));
}

std::string ContextString(const v1::Task& task, std::string_view key) {
  const auto& fields = task.context().fields();
  auto it = fields.find(std::string(key));
  // A missing key or a non-string value gives "", and the constructor skips it.
  if (it == fields.end() || !it->second.has_string_value()) return "";
  return it->second.string_value();
}

template <class T>
T Positive(T value, T fallback) {
  // Zero or negative values fall back, so a LogReportBatchSize of 0 becomes 100.
  return value > T{} ? value : fallback;
}

}  // namespace

Options OptionsFromConfig(const config::Config& cfg) {
  // Values are copied as configured; the Reporter constructor applies the defaults through
  // Defaulted.
  Options o;
  o.LogReportInterval = cfg.Runner.LogReportInterval;
  o.LogReportMaxLatency = cfg.Runner.LogReportMaxLatency;
  o.LogReportBatchSize = cfg.Runner.LogReportBatchSize;
  o.StateReportInterval = cfg.Runner.StateReportInterval;
  o.ReportCloseTimeout = cfg.Runner.ReportCloseTimeout;
  return o;
}

std::shared_ptr<Reporter> NewReporter(const base::Context& ctx, base::CancelFunc cancel,
                                      client::Client& client, const runner::v1::Task& task,
                                      const Options& options) {
  return std::shared_ptr<Reporter>(new Reporter(ctx, std::move(cancel), client, task, options));
}

static Options Defaulted(Options o) {
  o.LogReportInterval = Positive(o.LogReportInterval, kDefaultLogReportInterval);
  o.LogReportMaxLatency = Positive(o.LogReportMaxLatency, kDefaultLogReportMaxLatency);
  o.LogReportBatchSize = Positive(o.LogReportBatchSize, kDefaultLogReportBatchSize);
  o.StateReportInterval = Positive(o.StateReportInterval, kDefaultStateReportInterval);
  o.ReportCloseTimeout = Positive(o.ReportCloseTimeout, kDefaultCloseTimeout);
  return o;
}

static bool StepDebug(const v1::Task& task) {
  auto it = task.secrets().find(std::string(kStepDebugSecret));
  // Only the exact text "true" turns step debugging on.
  return it != task.secrets().end() && it->second == "true";
}

Reporter::Reporter(const base::Context& ctx, base::CancelFunc cancel, client::Client& client,
                   const runner::v1::Task& task, const Options& options)
    : ctx_(ctx),
      cancel_(std::move(cancel)),
      client_(client),
      options_(Defaulted(options)),
      closeTimeout_(options_.ReportCloseTimeout),
      debugOutputEnabled_(StepDebug(task)) {
  for (std::string_view key : kMaskedContextValues) {
    std::string value = ContextString(task, key);
    if (!value.empty()) oldnew_ = jix::runner::AppendSecretMasker(std::move(oldnew_), value);
  }
  // Each secret's value is passed as it stands. Credential context values above are passed only
  // when non-empty.
  for (const auto& [name, value] : task.secrets()) {
    oldnew_ = jix::runner::AppendSecretMasker(std::move(oldnew_), value);
  }
  // Fire copies this pointer under the lock, so it can mask the trace echo after the lock is
  // released.
  logReplacer_ = std::make_shared<const jix::runner::SecretReplacer>(oldnew_);
  state_.set_id(task.id());
}

Reporter::~Reporter() {
  // Heartbeats are stopped first so that the reporting loop can end before members go away.
  StopHeartbeats();
  ctxDone_.Reset();
  // daemon_ joins here; the loop ends at once once heartbeats are stopped, or after the
  // forge call in flight, which is bounded by the close time-out.
}

base::Error Reporter::Fire(base::log::Record& record) {
  bool urgent = false;
  bool wake_log = false;
  std::shared_ptr<const jix::runner::SecretReplacer> replacer;
  {
    std::unique_lock lock(stateMu_);
    // Every record marks the state changed, even one that only adds a row.
    stateChanged_ = true;
    const auto t = record.time;
    // The first record of any kind sets the job's start time.
    if (!state_.has_started_at()) SetTime(state_.mutable_started_at(), t);

    std::optional<std::string> stage = record.fields.GetString(kFieldStage);
    if (stage && *stage == kMainStage) {
      std::optional<int64_t> n = record.fields.GetInt(kFieldStepNumber);
      // A missing, negative or out-of-range step number is logged as a job row. For example, after
      // ResetSteps(3), step 3 goes to the job rows.
      if (!n || *n < 0 || *n >= state_.steps_size()) {
        addJobRow(record);
      } else {
        v1::StepState* step = state_.mutable_steps(static_cast<int>(*n));
        // The first Main record of a step sets its start time and is reported urgently.
        if (!step->has_started_at()) {
          urgent = true;
          SetTime(step->mutable_started_at(), t);
        }
        // Error records of a step always reach the step's log; consumers after this hook see
        // the field too.
        if (record.level == base::log::Level::kError) {
          record.fields.SetBool(std::string(kFieldRawOutput), true);
        }
        // A raw-output value of true sends the row to the step's log. A value of false drops the
        // record, and a missing field sends it to the job rows.
        if (record.fields.Has(kFieldRawOutput)) {
          if (record.fields.GetBool(kFieldRawOutput).value_or(false)) {
            if (auto row = parseLogRow(record)) {
              if (step->log_length() == 0) {
                // A step's log index is its first row's absolute position: logOffset_ plus the
                // rows buffered. For example, with offset 40 and 2 buffered rows, the index is 42.
                step->set_log_index(logOffset_ + static_cast<int64_t>(logRows_.size()));
              }
              step->set_log_length(step->log_length() + 1);
              logRows_.push_back(std::move(*row));
            }
          }
        } else {
          addJobRow(record);
        }
        if (record.fields.Has(kFieldStepResult)) {
          const nlohmann::json* ids = record.fields.Get(kFieldStepID);
          // A step-ID array with more than one entry makes this result leave the step untouched.
          bool nested = ids && ids->is_array() && ids->size() > 1;
          if (auto result = ResultField(record.fields, kFieldStepResult); result && !nested) {
            // A step with no rows still gets an index at the current position, so its empty range
            // points at the end.
            if (step->log_length() == 0) {
              step->set_log_index(logOffset_ + static_cast<int64_t>(logRows_.size()));
            }
            step->set_result(*result);
            SetTime(step->mutable_stopped_at(), t);
            urgent = true;
          }
        }
      }
    } else {
      // A job result closes every step still unspecified: as skipped when the job was skipped,
      // otherwise as cancelled.
      if (auto result = ResultField(record.fields, kFieldJobResult)) {
        state_.set_result(*result);
        SetTime(state_.mutable_stopped_at(), t);
        v1::Result unfinished =
            *result == v1::RESULT_SKIPPED ? v1::RESULT_SKIPPED : v1::RESULT_CANCELLED;
        for (auto& step : *state_.mutable_steps()) {
          if (step.result() == v1::RESULT_UNSPECIFIED) step.set_result(unfinished);
        }
        urgent = true;
      }
      addJobRow(record);
    }
    replacer = logReplacer_;
    // The wake decision is taken under the lock, but notify runs after the lock is released.
    wake_log = logWakeNeeded();
  }
  notify(urgent, wake_log);
  // The echo masks the message and string fields only. Masked fields are collected first and
  // written after ForEach, so the fields are not changed while being iterated.
  if (base::log::Std()->level() == base::log::Level::kTrace) {
    base::log::Record echo = record;
    replacer->Mask(echo.message);
    std::vector<std::pair<std::string, std::string>> masked;
    echo.fields.ForEach([&](const std::string& key, const nlohmann::json& value) {
      std::string text;
      if (value.is_string() && replacer->Masked(value.get_ref<const std::string&>(), text)) {
        masked.emplace_back(key, std::move(text));
      }
    });
    for (auto& [key, text] : masked) echo.fields.SetString(key, std::move(text));
    base::log::StdEntry().WithFields(echo.fields).Log(base::log::Level::kTrace, echo.message);
  }
  return {};
}

void Reporter::ResetSteps(int n) {
  std::unique_lock lock(stateMu_);
  // This appends n steps with ids 0 to n-1 to the steps already present.
  for (int i = 0; i < n; ++i) state_.add_steps()->set_id(i);
}

void Reporter::AddRunnerRow(std::string text) {
  bool wake = false;
  {
    std::unique_lock lock(stateMu_);
    // Runner rows are dropped while steps run.
    if (duringSteps()) return;
    appendRow(std::move(text), std::chrono::system_clock::now());
    wake = logWakeNeeded();
  }
  notify(false, wake);
}

void Reporter::SetMaskList(jix::runner::MaskListPtr masks) {
  std::unique_lock lock(stateMu_);
  // The same pointer is a no-op. For a new list, the version and value counters are zeroed before
  // refreshMasks.
  if (masks == maskList_) return;
  maskList_ = std::move(masks);
  maskListVersion_ = 0;
  maskListValues_ = 0;
  refreshMasks();
}

void Reporter::SetOutputs(const std::map<std::string, std::string>& outputs) {
  bool wake = false;
  {
    std::unique_lock lock(stateMu_);
    refreshMasks();
    const auto now = std::chrono::system_clock::now();
    // A name is masked before it is quoted: quoting escapes characters, and a secret with
    // any of them would no longer be found in the quoted text.
    auto shown = [&](const std::string& name) {
      std::string text = name;
      logReplacer_->Mask(text);
      return text;
    };
    for (const auto& [name, value] : outputs) {
      if (name.size() > kMaxOutputNameBytes) {
        // Over 255 bytes, the output is skipped. A row is added only outside steps.
        if (!duringSteps()) {
          appendRow(base::Sprintf("ignore output because the key is too long: %q", shown(name)),
                    now);
        }
        continue;
      }
      if (value.size() > kMaxOutputValueBytes) {
        // This warning always goes to the daemon log, even during steps.
        base::log::StdEntry().Warnf("ignore output because the value is too long: %s %d",
                                    shown(name), value.size());
        if (!duringSteps()) {
          appendRow(base::Sprintf("ignore output because the value %q is too long: %d", shown(name),
                                  value.size()),
                    now);
        }
        continue;
      }
      // The forge rejects text that is not UTF-8, which would hold back every later report.
      std::lock_guard out_lock(outputsMu_);
      // try_emplace keeps the first value for a name. A name set again, or two names that repair
      // to the same text, keep the earlier value. outputsMu_ is taken inside stateMu_.
      outputs_.try_emplace(ToValidUTF8(name), ToValidUTF8(value));
    }
    wake = logWakeNeeded();
  }
  notify(false, wake);
}

runner::v1::Result Reporter::Result() const {
  std::shared_lock lock(stateMu_);
  return state_.result();
}

runner::v1::TaskState Reporter::State() const {
  std::shared_lock lock(stateMu_);
  // This returns a copy taken under the shared lock.
  return state_;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t ValidSequence(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  // This requires a non-empty s, since it reads b[0]. Every caller passes an index below the size.
  unsigned char c = b[0];
  size_t len = 0;
  if (c < 0x80) return 1;
  // Leaders C0 and C1 could only start overlong forms, and F5 to FF lie beyond U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
  } else {
    return 0;
  }
  if (len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b[k] & 0xC0) != 0x80) return 0;
  }
  // No overlong forms, no surrogates, nothing above U+10FFFF.
  unsigned char c1 = b[1];
  // For example, E0 80 80 is overlong, ED A0 80 is the surrogate U+D800, and F4 90 80 80 is above
  // U+10FFFF.
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 > 0x8F)) {
    return 0;
  }
  return len;
}

// The length of the longest valid UTF-8 prefix of `s`.
size_t ValidPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes take a fast path without calling ValidSequence.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = ValidSequence(s.substr(i));
    if (len == 0) return i;
    i += len;
  }
  return i;
}

}  // namespace

std::string ToValidUTF8(std::string_view s) {
  std::string out(s);
  RepairUTF8(out);
  return out;
}

void RepairUTF8(std::string& text) {
  size_t i = ValidPrefix(text);
  // Valid text returns without allocating.
  if (i == text.size()) return;  // the usual case: nothing to copy
  std::string_view s = text;
  std::string out(s.substr(0, i));
  out.reserve(s.size());
  bool in_bad_run = false;
  while (i < s.size()) {
    size_t len = ValidSequence(s.substr(i));
    if (len == 0) {
      // Only the first byte of a bad run writes '?'. For example, "a\xFF\xFEb" becomes "a?b", and
      // a truncated "\xE2\x82" becomes "?".
      if (!in_bad_run) out.push_back('?');
      in_bad_run = true;
      ++i;
      continue;
    }
    in_bad_run = false;
    out.append(s.substr(i, len));
    i += len;
  }
  text = std::move(out);
}

}  // namespace tarvo::report
