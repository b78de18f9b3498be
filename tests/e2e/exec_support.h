// Running the built binary's `exec` on small repositories made by the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/git.h"
#include "support/temp_dir.h"

namespace tarvo::e2e {

using namespace std::chrono_literals;

// A git repository with the given files committed, and an origin remote that is never
// contacted (it only names the repository).
inline void MakeRepo(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) testing::WriteFile(dir + "/" + path, content);
  testing::RunGit(dir, {"init", "-q"});
  testing::RunGit(dir, {"remote", "add", "origin", "https://git.example.invalid/owner/repo.git"});
  testing::RunGit(dir, {"add", "-A"});
  testing::RunGit(dir, {"commit", "-q", "-m", "initial"});
}

// The start of the names of a run's Docker objects, as the run logged it on standard error.
inline std::string NamePrefixOf(const std::string& err) {
  static const std::regex kLine("begin with (TARVO-ACTIONS-TASK-[A-Za-z0-9_-]+)");
  std::smatch m;
  return std::regex_search(err, m, kLine) ? m[1].str() : "";
}

// The binary running one command, with its output collected as it arrives.
class RunnerProcess {
 public:
  // `home` becomes HOME and the cache home of the run, so nothing is written to the user's.
  RunnerProcess(std::vector<std::string> args, const std::string& home,
                std::vector<std::string> env = {}, std::string stdin_data = "") {
    const char* bin = std::getenv("TARVO_RUNNER_BIN");
    EXPECT_NE(bin, nullptr) << "TARVO_RUNNER_BIN is set by ctest";
    args.insert(args.begin(), bin ? bin : "tarvo-runner");
    base::process::Options o;
    o.argv = std::move(args);
    o.inherit_env = true;
    o.env = {"HOME=" + home, "XDG_CACHE_HOME=" + home + "/.cache"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    if (!stdin_data.empty()) {
      o.stdin_mode = base::process::StdinMode::kString;
      o.stdin_data = std::move(stdin_data);
    }
    o.on_stdout = [this](std::string_view chunk) { Append(out_, chunk); };
    o.on_stderr = [this](std::string_view chunk) { Append(err_, chunk); };
    auto p = base::process::Spawn(std::move(o));
    if (!p) {
      ADD_FAILURE() << p.error().message();
      exited_ = true;
      return;
    }
    proc_.emplace(std::move(*p));
    waiter_ = std::thread([this] {
      auto st = proc_->Wait(base::Background());
      std::lock_guard lock(mu_);
      status_ = st ? *st : base::process::ExitStatus{.code = -2};
      exited_ = true;
      cv_.notify_all();
    });
  }
  ~RunnerProcess() {
    if (proc_ && !WaitExit(1s)) proc_->KillGroup(SIGKILL);
    if (waiter_.joinable()) waiter_.join();
  }
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  // Waits until standard output holds `text`; false when the process ended first or on a
  // time-out.
  bool WaitForStdout(const std::string& text, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos || exited_; });
    return out_.find(text) != std::string::npos;
  }
  std::optional<base::process::ExitStatus> WaitExit(std::chrono::seconds limit = 240s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return exited_; })) return std::nullopt;
    return status_;
  }
  void Signal(int sig) {
    if (proc_) proc_->Signal(sig);
  }
  std::string Stdout() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Everything the run printed, for failure messages.
  std::string Output() { return "--- stdout\n" + Stdout() + "--- stderr\n" + Stderr(); }
  std::string NamePrefix() { return NamePrefixOf(Stderr()); }

 private:
  void Append(std::string& to, std::string_view chunk) {
    std::lock_guard lock(mu_);
    to.append(chunk);
    cv_.notify_all();
  }

  std::optional<base::process::Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool exited_ = false;
  base::process::ExitStatus status_;
};

// Runs the binary to its end.
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
  std::string Output() const { return "--- stdout\n" + out + "--- stderr\n" + err; }
};
inline RunResult RunToEnd(std::vector<std::string> args, const std::string& home,
                          std::vector<std::string> env = {}, std::string stdin_data = "") {
  RunnerProcess p(std::move(args), home, std::move(env), std::move(stdin_data));
  auto st = p.WaitExit();
  EXPECT_TRUE(st.has_value()) << "the run did not end\n" << p.Output();
  return {st ? st->code : -1, p.Stdout(), p.Stderr()};
}

}  // namespace tarvo::e2e
