/*
 * Implements a leveled, structured logger. An Entry collects typed fields in a copy-on-write
 * Fields map and carries a logger. Entry::Log builds a Record only if the level is enabled and
 * passes it to Logger::Emit. Emit runs the matching hooks, formats the record as colored or
 * key=value text or as JSON, and writes it to the current Writer under the logger's mutex.
 */
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace base::log {

using json = nlohmann::json;

std::string_view LevelName(Level level) {
  switch (level) {
    // kWarn is named "warning"; ParseLevel accepts both that and "warn".
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarn: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  // Reached only for values outside the enum.
  return "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  // Level names are matched without regard to case.
  std::string l = AsciiLower(text);
  if (l == "panic") return Level::kPanic;
  if (l == "fatal") return Level::kFatal;
  if (l == "error") return Level::kError;
  if (l == "warn" || l == "warning") return Level::kWarn;
  if (l == "info") return Level::kInfo;
  if (l == "debug") return Level::kDebug;
  if (l == "trace") return Level::kTrace;
  return Fail(Errorf("not a valid logrus Level: %q", text));
}

// ---- Fields ----

struct Fields::Impl {
  // `std::less<>` lets Get look keys up by string_view without building a string. The map keeps
  // keys sorted, so Keys and ForEach return them in sorted order.
  std::map<std::string, json, std::less<>> values;
};

Fields::Fields() = default;
Fields::~Fields() = default;
// Copies share one Impl, and Mutate separates them before any write.
Fields::Fields(const Fields&) = default;
Fields& Fields::operator=(const Fields&) = default;
Fields::Fields(Fields&&) noexcept = default;
Fields& Fields::operator=(Fields&&) noexcept = default;

// Implements copy-on-write. An empty Fields allocates its Impl on the first write. An Impl shared
// with other copies is cloned, so those copies keep their values.
void Fields::Mutate() {
  if (!impl_) {
    impl_ = std::make_shared<Impl>();
  } else if (impl_.use_count() > 1) {
    impl_ = std::make_shared<Impl>(*impl_);
  }
}

void Fields::Set(const std::string& key, const json& value) {
  Mutate();
  impl_->values[key] = value;
}
void Fields::SetString(const std::string& key, std::string value) { Set(key, json(std::move(value))); }
void Fields::SetInt(const std::string& key, int64_t value) { Set(key, json(value)); }
void Fields::SetBool(const std::string& key, bool value) { Set(key, json(value)); }
void Fields::SetDouble(const std::string& key, double value) { Set(key, json(value)); }
void Fields::SetStrings(const std::string& key, const std::vector<std::string>& value) {
  Set(key, json(value));
}
void Fields::Erase(const std::string& key) {
  // Erasing a missing key returns before Mutate, so it neither allocates nor clones.
  if (!impl_ || !impl_->values.count(key)) return;
  Mutate();
  impl_->values.erase(key);
}

bool Fields::Has(std::string_view key) const { return Get(key) != nullptr; }

const json* Fields::Get(std::string_view key) const {
  if (!impl_) return nullptr;
  auto it = impl_->values.find(key);
  return it == impl_->values.end() ? nullptr : &it->second;
}

std::optional<std::string> Fields::GetString(std::string_view key) const {
  auto* v = Get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> Fields::GetBool(std::string_view key) const {
  auto* v = Get(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> Fields::GetInt(std::string_view key) const {
  auto* v = Get(key);
  // Only integer JSON numbers count, so a double gives nullopt.
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

// Strings come back unquoted and other values as JSON text, so 3 becomes "3" and true becomes
// "true". A missing key gives "".
std::string Fields::Text(std::string_view key) const {
  auto* v = Get(key);
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

size_t Fields::size() const { return impl_ ? impl_->values.size() : 0; }

std::vector<std::string> Fields::Keys() const {
  std::vector<std::string> keys;
  if (impl_) {
    for (auto& [k, v] : impl_->values) keys.push_back(k);
  }
  return keys;
}

void Fields::ForEach(const std::function<void(const std::string&, const json&)>& fn) const {
  if (!impl_) return;
  for (auto& [k, v] : impl_->values) fn(k, v);
}

// ---- Writers ----

namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // Loops over partial writes and retries on EINTR. Any other write error drops the rest of the
  // bytes silently.
  void Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

class DiscardWriterImpl : public Writer {
 public:
  void Write(std::string_view) override {}
};

class FuncWriterImpl : public Writer {
 public:
  explicit FuncWriterImpl(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  void Write(std::string_view bytes) override { fn_(bytes); }

 private:
  std::function<void(std::string_view)> fn_;
};

}  // namespace

std::shared_ptr<Writer> StderrWriter() { return std::make_shared<FdWriter>(2); }
std::shared_ptr<Writer> StdoutWriter() { return std::make_shared<FdWriter>(1); }
std::shared_ptr<Writer> DiscardWriter() { return std::make_shared<DiscardWriterImpl>(); }
std::shared_ptr<Writer> FuncWriter(std::function<void(std::string_view)> fn) {
  return std::make_shared<FuncWriterImpl>(std::move(fn));
}

// The mutex lets several loggers or threads write into one StringWriter.
void StringWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
}

std::string StringWriter::Contents() const {
  std::lock_guard lock(mu_);
  return buf_;
}

// Splits on '\n' without a final empty element, so "a\nb\n" gives {"a", "b"} while "a\n\nb" gives
// {"a", "", "b"}.
std::vector<std::string> StringWriter::Lines() const {
  std::string all = Contents();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(all.substr(start));
      break;
    }
    lines.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

// ---- Formatters ----

namespace {

// RFC 3339 in local time, seconds precision: 2006-01-02T15:04:05Z07:00.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // tm_gmtoff is in seconds east of UTC. For example, -18000 gives "-05:00" and 19800 gives
  // "+05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  char z[16];
  std::snprintf(z, sizeof(z), "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + z;
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is quoted so that it still shows up as "".
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' ||
          c == '^' || c == '+')) {
      return true;
    }
  }
  return false;
}

std::string FieldText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // With the replace handler, invalid UTF-8 in a value is replaced when dumping instead of
  // throwing.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

void AppendKV(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out.append(key);
  out.push_back('=');
  if (NeedsQuoting(value)) {
    out.append(Quote(value));
  } else {
    out.append(value);
  }
}

std::pair<std::string, std::string> DefaultCaller(const std::source_location& loc) {
  return {loc.function_name(), std::string(loc.file_name()) + ":" + std::to_string(loc.line())};
}

}  // namespace

std::string TextFormatter::Format(const Record& r) {
  std::vector<std::string> keys = r.fields.Keys();
  std::string level_text(LevelName(r.level));
  std::string ts = disable_timestamp ? "" : Rfc3339(r.time);
  std::string func, file;
  if (r.caller) {
    auto p = caller_prettyfier ? caller_prettyfier(*r.caller) : DefaultCaller(*r.caller);
    func = p.first;
    file = p.second;
  }
  std::string out;
  if (!disable_colors) {
    int color = 36;
    switch (r.level) {
      case Level::kDebug:
      case Level::kTrace: color = 37; break;
      case Level::kWarn: color = 33; break;
      case Level::kError:
      case Level::kFatal:
      case Level::kPanic: color = 31; break;
      default: break;
    }
    // The level name is cut to four letters: "warning" becomes "WARN" and "error" becomes "ERRO".
    std::string upper = level_text.substr(0, 4);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string msg = r.message;
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    std::string caller;
    if (r.caller) caller = func + " " + file + " ";
    if (disable_timestamp) {
      // The message is padded to 44 columns so that the fields after it line up.
      out = Sprintf("\x1b[%dm%s\x1b[0m %s%-44s ", color, upper, caller, msg);
    } else {
      out = Sprintf("\x1b[%dm%s\x1b[0m[%s] %s%-44s ", color, upper, ts, caller, msg);
    }
    for (auto& k : keys) {
      out += Sprintf(" \x1b[%dm%s\x1b[0m=", color, k);
      // Get cannot return null here because `keys` came from the same fields.
      std::string v = FieldText(*r.fields.Get(k));
      out += NeedsQuoting(v) ? Quote(v) : v;
    }
  } else {
    if (!disable_timestamp) AppendKV(out, "time", ts);
    AppendKV(out, "level", level_text);
    // An empty message leaves out the msg key entirely.
    if (!r.message.empty()) AppendKV(out, "msg", r.message);
    if (r.caller) {
      AppendKV(out, "func", func);
      AppendKV(out, "file", file);
    }
    for (auto& k : keys) AppendKV(out, k, FieldText(*r.fields.Get(k)));
  }
  out.push_back('\n');
  return out;
}

std::string JSONFormatter::Format(const Record& r) {
  json obj = json::object();
  // Fields go in first, so a field named level, msg or time is overwritten by the record's own
  // value. The caller is not written.
  r.fields.ForEach([&](const std::string& k, const json& v) { obj[k] = v; });
  obj["level"] = std::string(LevelName(r.level));
  obj["msg"] = r.message;
  obj["time"] = Rfc3339(r.time);
  return obj.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// ---- Logger ----

std::vector<Level> Hook::Levels() const {
  // By default a hook fires for all seven levels.
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarn,
          Level::kInfo,  Level::kDebug, Level::kTrace};
}

std::shared_ptr<Logger> Logger::New() {
  std::shared_ptr<Logger> l(new Logger());
  // A new logger formats as text and writes to standard error.
  auto f = std::make_shared<TextFormatter>();
  l->formatter_ = f;
  l->output_ = StderrWriter();
  return l;
}

void Logger::SetFormatter(std::shared_ptr<Formatter> f) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(f);
}

std::shared_ptr<Formatter> Logger::formatter() const {
  std::lock_guard lock(mu_);
  return formatter_;
}

void Logger::SetOutput(std::shared_ptr<Writer> w) {
  std::lock_guard lock(mu_);
  output_ = std::move(w);
}

std::shared_ptr<Writer> Logger::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::Emit(Record record) {
  std::vector<std::shared_ptr<Hook>> hooks;
  std::shared_ptr<Formatter> formatter;
  {
    // Hooks and formatter are copied under the lock so that hooks run and formatting happens
    // without holding it.
    std::lock_guard lock(mu_);
    hooks = hooks_;
    formatter = formatter_;
  }
  for (auto& h : hooks) {
    auto levels = h->Levels();
    if (std::find(levels.begin(), levels.end(), record.level) == levels.end()) continue;
    // A failing hook is reported on standard error and does not stop the other hooks or the
    // output.
    if (Error err = h->Fire(record)) {
      std::string msg = "Failed to fire hook: " + err.message() + "\n";
      StderrWriter()->Write(msg);
    }
  }
  if (!formatter) return;
  std::string text = formatter->Format(record);
  // The write happens under the lock so that lines from concurrent threads do not interleave. The
  // output is the one set at write time.
  std::lock_guard lock(mu_);
  if (output_) output_->Write(text);
}

// ---- Entry ----

Entry::Entry() : logger_(Std()) {}

Entry Entry::WithField(const std::string& key, const json& value) const {
  // Each WithField copies the entry and leaves the original unchanged. The fields stay shared
  // until the copy sets one.
  Entry e = *this;
  e.fields_.Set(key, value);
  return e;
}
Entry Entry::WithField(const std::string& key, const char* value) const {
  // A null C string is stored as "".
  return WithField(key, std::string(value ? value : ""));
}
Entry Entry::WithField(const std::string& key, std::string_view value) const {
  return WithField(key, std::string(value));
}
Entry Entry::WithField(const std::string& key, const std::string& value) const {
  Entry e = *this;
  e.fields_.SetString(key, value);
  return e;
}
Entry Entry::WithField(const std::string& key, bool value) const {
  Entry e = *this;
  e.fields_.SetBool(key, value);
  return e;
}
Entry Entry::WithField(const std::string& key, double value) const {
  Entry e = *this;
  e.fields_.SetDouble(key, value);
  return e;
}
Entry Entry::WithField(const std::string& key, const std::vector<std::string>& value) const {
  Entry e = *this;
  e.fields_.SetStrings(key, value);
  return e;
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e = *this;
  // An incoming key replaces an existing key of the same name.
  fields.ForEach([&](const std::string& k, const json& v) { e.fields_.Set(k, v); });
  return e;
}

Entry Entry::WithError(const base::Error& err) const {
  return WithField("error", err.String());
}

Entry Entry::WithContext(const Context& ctx) const {
  Entry e = *this;
  e.context_ = ctx;
  return e;
}

void Entry::Log(Level level, std::string message, std::source_location loc) const {
  // Disabled levels return before any record, clock read or field copy.
  if (!logger_ || !logger_->IsLevelEnabled(level)) return;
  Record r;
  r.level = level;
  r.message = std::move(message);
  r.time = std::chrono::system_clock::now();
  r.fields = fields_;
  r.context = context_;
  if (logger_->report_caller()) r.caller = loc;
  logger_->Emit(std::move(r));
}

const std::shared_ptr<Logger>& Std() {
  // A function-local static is created exactly once, even when first used from several threads.
  static const std::shared_ptr<Logger> logger = Logger::New();
  return logger;
}

}  // namespace base::log
