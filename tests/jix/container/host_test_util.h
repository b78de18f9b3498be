// Scratch directories, output and log capture for the host environment's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "jix/common/context_values.h"
#include "jix/common/line_writer.h"
#include "jix/container/host_environment.h"
#include "support/temp_dir.h"

namespace jix::container::testing {

using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
using tarvo::testing::ReadFile;

// Collects everything written, safe to read while a command writes.
class StringOutput : public common::Writer {
 public:
  base::Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    return bytes.size();
  }
  std::string Contents() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    data_.clear();
  }
  // Waits until the output holds `count` line feeds (or `limit` passes).
  bool WaitForLines(size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string s = Contents();
      if (static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// A context whose logger writes debug and above, without timestamps, into a buffer.
class LogCapture {
 public:
  LogCapture() : out_(std::make_shared<base::log::StringWriter>()) {
    auto logger = base::log::Logger::New();
    logger->SetOutput(out_);
    auto f = std::make_shared<base::log::TextFormatter>();
    f->disable_timestamp = true;
    logger->SetFormatter(f);
    logger->SetLevel(base::log::Level::kDebug);
    ctx_ = common::WithLogger(base::Background(), base::log::Entry(logger));
  }
  const base::Context& ctx() const { return ctx_; }
  std::string Contents() const { return out_->Contents(); }

 private:
  std::shared_ptr<base::log::StringWriter> out_;
  base::Context ctx_;
};

// A host environment over a fresh scratch tree: <root>/hostexecutor, <root>/jix, <root>/tmp.
struct HostFixture {
  TempDir root;
  std::shared_ptr<StringOutput> out = std::make_shared<StringOutput>();
  HostEnvironment env;

  HostFixture() {
    for (const char* d : {"hostexecutor", "jix", "tmp", "workdir"}) {
      std::filesystem::create_directories(root / d);
    }
    env.Path = root / "hostexecutor";
    env.JixPath = root / "jix";
    env.TmpDir = root / "tmp";
    env.ToolCache = root / "tool_cache";
    env.Workdir = root / "workdir";
    env.StdOut = out;
  }
};

// The environment a command gets in these tests: a search path with the usual programs.
inline EnvMap BaseEnv() { return EnvMap{{"PATH", "/usr/local/bin:/usr/bin:/bin"}}; }

}  // namespace jix::container::testing
