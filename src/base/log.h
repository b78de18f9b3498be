// The levelled, structured logger used for the runner's own log and, with other formatters and
// hooks, for job logs.
//
// A Logger is a sink: level, formatter, output and hooks. An Entry is a logger plus fields and
// an optional Context; Entries are cheap values and every With* call returns a new one (fields
// are never shared between entries). Logging builds a Record, passes it to every hook (before
// formatting, so hooks see unmasked text), then formats it and writes it to the output.
//
// Thread safety: Logger and Entry may be used from any number of threads. Writes to the output
// are serialised by the logger; hooks are called without the logger's lock held and must do
// their own locking.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace base::log {

// Most severe first, like the usual structured loggers: a logger at level L emits entries
// whose level is <= L.
enum class Level { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);
// Parses a level name (case-insensitive; "warn" and "warning" both work). On failure returns
// the error "not a valid logrus Level: %q".
Result<Level> ParseLevel(std::string_view text);

// Field map name → JSON value. Copy-on-write; never shared after a With* call changes it.
class Fields {
 public:
  Fields();
  ~Fields();
  Fields(const Fields&);
  Fields& operator=(const Fields&);
  Fields(Fields&&) noexcept;
  Fields& operator=(Fields&&) noexcept;

  void Set(const std::string& key, const nlohmann::json& value);  // needs <nlohmann/json.hpp>
  void SetString(const std::string& key, std::string value);
  void SetInt(const std::string& key, int64_t value);
  void SetBool(const std::string& key, bool value);
  void SetDouble(const std::string& key, double value);
  void SetStrings(const std::string& key, const std::vector<std::string>& value);
  void Erase(const std::string& key);

  bool Has(std::string_view key) const;
  const nlohmann::json* Get(std::string_view key) const;  // nullptr when absent
  std::optional<std::string> GetString(std::string_view key) const;
  std::optional<bool> GetBool(std::string_view key) const;
  std::optional<int64_t> GetInt(std::string_view key) const;
  // The value as printed in text logs (strings as is, others as JSON).
  std::string Text(std::string_view key) const;
  size_t size() const;
  std::vector<std::string> Keys() const;  // sorted
  void ForEach(const std::function<void(const std::string&, const nlohmann::json&)>& fn) const;

 private:
  struct Impl;
  void Mutate();
  std::shared_ptr<Impl> impl_;
};

// One logged event.
struct Record {
  Level level = Level::kInfo;
  std::string message;
  std::chrono::system_clock::time_point time;
  Fields fields;
  std::optional<Context> context;
  // Set when the logger reports callers.
  std::optional<std::source_location> caller;
};

// Receives every record of the levels it names, before formatting.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const;  // default: all levels
  virtual Error Fire(Record& record) = 0;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Returns the bytes to write (including the trailing line feed).
  virtual std::string Format(const Record& record) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view bytes) = 0;
  // The file descriptor behind the writer, or -1 (used for terminal detection).
  virtual int Fd() const { return -1; }
};

std::shared_ptr<Writer> StderrWriter();
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> DiscardWriter();
// A writer over a callback (thread safety is the callback's).
std::shared_ptr<Writer> FuncWriter(std::function<void(std::string_view)> fn);
// Collects everything written; for tests and buffers.
class StringWriter : public Writer {
 public:
  void Write(std::string_view bytes) override;
  std::string Contents() const;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// True when fd is an open terminal.
bool IsTerminal(int fd);

// The usual text format: `time="2026-01-02T15:04:05Z" level=info msg="text" key=value` without
// colours; `INFO[2026-01-02T15:04:05Z] text    key=value` with colours.
class TextFormatter : public Formatter {
 public:
  bool full_timestamp = true;
  bool disable_colors = true;
  bool disable_timestamp = false;
  // How callers are printed when reported: (function, file) texts.
  std::function<std::pair<std::string, std::string>(const std::source_location&)> caller_prettyfier;
  std::string Format(const Record& record) override;
};

// One JSON object per line with the fields and "level", "msg", "time".
class JSONFormatter : public Formatter {
 public:
  std::string Format(const Record& record) override;
};

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  // A logger at info level with a text formatter writing to standard error.
  static std::shared_ptr<Logger> New();

  Level level() const { return level_.load(); }
  void SetLevel(Level level) { level_.store(level); }
  bool IsLevelEnabled(Level level) const { return level <= level_.load(); }
  void SetFormatter(std::shared_ptr<Formatter> f);
  std::shared_ptr<Formatter> formatter() const;
  void SetOutput(std::shared_ptr<Writer> w);
  std::shared_ptr<Writer> output() const;
  void AddHook(std::shared_ptr<Hook> hook);
  void SetReportCaller(bool on) { report_caller_.store(on); }
  bool report_caller() const { return report_caller_.load(); }

  // Hooks, format, write. Used by Entry.
  void Emit(Record record);

 private:
  Logger() = default;
  std::atomic<Level> level_{Level::kInfo};
  std::atomic<bool> report_caller_{false};
  mutable std::mutex mu_;
  std::shared_ptr<Formatter> formatter_;
  std::shared_ptr<Writer> output_;
  std::vector<std::shared_ptr<Hook>> hooks_;
};

// A format string that remembers where it was written (for caller reporting).
struct Fmt {
  std::string_view text;
  std::source_location loc;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Fmt(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
};

// A logger with fields. Cheap to copy.
class Entry {
 public:
  Entry();  // the process logger, no fields
  explicit Entry(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

  const std::shared_ptr<Logger>& logger() const { return logger_; }
  const Fields& fields() const { return fields_; }
  const std::optional<Context>& context() const { return context_; }

  Entry WithField(const std::string& key, const nlohmann::json& value) const;
  Entry WithField(const std::string& key, const char* value) const;
  Entry WithField(const std::string& key, std::string_view value) const;
  Entry WithField(const std::string& key, const std::string& value) const;
  Entry WithField(const std::string& key, bool value) const;
  Entry WithField(const std::string& key, double value) const;
  Entry WithField(const std::string& key, const std::vector<std::string>& value) const;
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Entry WithField(const std::string& key, T value) const {
    Entry e = *this;
    e.fields_.SetInt(key, static_cast<int64_t>(value));
    return e;
  }
  Entry WithFields(const Fields& fields) const;
  // The error's text under the field "error".
  Entry WithError(const base::Error& err) const;
  Entry WithContext(const Context& ctx) const;

  bool IsLevelEnabled(Level level) const { return logger_->IsLevelEnabled(level); }
  void Log(Level level, std::string message,
           std::source_location loc = std::source_location::current()) const;

  template <class... A>
  void Logf(Level level, Fmt f, const A&... args) const {
    if (IsLevelEnabled(level)) Log(level, Sprintf(f.text, args...), f.loc);
  }
  template <class... A>
  void Tracef(Fmt f, const A&... a) const { Logf(Level::kTrace, f, a...); }
  template <class... A>
  void Debugf(Fmt f, const A&... a) const { Logf(Level::kDebug, f, a...); }
  template <class... A>
  void Infof(Fmt f, const A&... a) const { Logf(Level::kInfo, f, a...); }
  template <class... A>
  void Warnf(Fmt f, const A&... a) const { Logf(Level::kWarn, f, a...); }
  template <class... A>
  void Errorf(Fmt f, const A&... a) const { Logf(Level::kError, f, a...); }
  // Logged at fatal level; unlike some loggers this never exits the process: the caller
  // returns an error instead.
  template <class... A>
  void Fatalf(Fmt f, const A&... a) const { Logf(Level::kFatal, f, a...); }
  template <class... A>
  void Panicf(Fmt f, const A&... a) const { Logf(Level::kPanic, f, a...); }

  // Unformatted variants: the message is taken as is (no verb processing).
  void Trace(std::string m, std::source_location l = std::source_location::current()) const {
    Log(Level::kTrace, std::move(m), l);
  }
  void Debug(std::string m, std::source_location l = std::source_location::current()) const {
    Log(Level::kDebug, std::move(m), l);
  }
  void Info(std::string m, std::source_location l = std::source_location::current()) const {
    Log(Level::kInfo, std::move(m), l);
  }
  void Warn(std::string m, std::source_location l = std::source_location::current()) const {
    Log(Level::kWarn, std::move(m), l);
  }
  void Error(std::string m, std::source_location l = std::source_location::current()) const {
    Log(Level::kError, std::move(m), l);
  }

 private:
  std::shared_ptr<Logger> logger_;
  Fields fields_;
  std::optional<Context> context_;
};

// The process-wide logger (info level, text formatter, standard error).
const std::shared_ptr<Logger>& Std();
// An entry on the process-wide logger.
inline Entry StdEntry() { return Entry(Std()); }

}  // namespace base::log
