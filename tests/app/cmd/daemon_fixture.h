// Shared pieces of the daemon tests: a process-log recorder, an engine that only answers
// pings, and environment variables restored at the end of a test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http_server.h"
#include "base/log.h"

namespace tarvo::cmd::testing {

// Keeps every record of the process logger. The logger cannot drop a hook, so one recorder
// is installed for the whole test program and cleared by each test.
class LogRecorder : public base::log::Hook {
 public:
  struct Line {
    base::log::Level level;
    std::string message;
    base::log::Fields fields;
  };

  static LogRecorder& Get() {
    static std::shared_ptr<LogRecorder> recorder = [] {
      auto r = std::make_shared<LogRecorder>();
      base::log::Std()->AddHook(r);
      return r;
    }();
    return *recorder;
  }

  base::Error Fire(base::log::Record& record) override {
    std::lock_guard lock(mu_);
    lines_.push_back({record.level, record.message, record.fields});
    cv_.notify_all();
    return {};
  }

  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::vector<Line> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The first line with exactly this message.
  std::optional<Line> Find(const std::string& message) {
    std::lock_guard lock(mu_);
    for (const Line& l : lines_) {
      if (l.message == message) return l;
    }
    return std::nullopt;
  }
  // Waits until a line with exactly this message has been logged.
  bool WaitFor(const std::string& message, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const Line& l : lines_) {
        if (l.message == message) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

// An engine that answers nothing but its ping, counting the pings.
class PingServer {
 public:
  explicit PingServer(base::http::ServerOptions options = {})
      : server_(
            [this](base::http::ServerRequest& req, base::http::ServerResponse& res) {
              ++requests_;
              res.headers.Set("API-Version", "1.45");
              if (req.path != "/_ping") {
                res.SetError(404, "page not found");
                return;
              }
              res.SetBody("OK", "text/plain");
            },
            std::move(options)) {
    EXPECT_FALSE(server_.Start());
  }
  int requests() const { return requests_; }
  std::string TCPHost() const { return "tcp://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  std::atomic<int> requests_{0};
  base::http::Server server_;
};

// Sets (or with nullopt unsets) environment variables and puts the old values back.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first, it->second);
  }
  void Set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    Apply(name, value);
  }
  static std::optional<std::string> Get(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tarvo::cmd::testing
