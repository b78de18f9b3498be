// The post-task script run after each host job of the task runner: what it learns about the
// task, what its failures do (nothing to the task's result), how its time limit ends it with
// everything it started, and that a program it leaves behind does not hold the task.
#include "app/run/post_task.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/run/runner.h"
#include "base/log.h"
#include "jix/artifactcache/handler.h"
#include "runner/v1/messages.pb.h"
#include "task_fixture.h"

namespace tarvo::run {
namespace {

// The messages of the process log, from a hook that stays on the process logger for the whole
// test program.
class LogCapture : public base::log::Hook {
 public:
  static LogCapture& Get() {
    static std::shared_ptr<LogCapture> capture = [] {
      auto c = std::make_shared<LogCapture>();
      base::log::Std()->AddHook(c);
      return c;
    }();
    return *capture;
  }
  base::Error Fire(base::log::Record& record) override {
    std::lock_guard lock(mu_);
    messages_.push_back(record.message);
    if (record.level == base::log::Level::kWarn) warnings_.push_back(record.message);
    return {};
  }
  void Clear() {
    std::lock_guard lock(mu_);
    messages_.clear();
    warnings_.clear();
  }
  bool HasWarning(const std::string& message) const {
    std::lock_guard lock(mu_);
    return std::find(warnings_.begin(), warnings_.end(), message) != warnings_.end();
  }
  // Whether a warning starts with `prefix`.
  bool HasWarningStarting(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return std::any_of(warnings_.begin(), warnings_.end(),
                       [&](const std::string& w) { return w.starts_with(prefix); });
  }
  bool Has(const std::string& message) const {
    std::lock_guard lock(mu_);
    return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const std::string& m : messages_) all += m + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  std::vector<std::string> warnings_;
};

// KEY=value lines as a map.
std::map<std::string, std::string> ParseEnv(const std::string& text) {
  std::map<std::string, std::string> env;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// True once the process has ended (a zombie waiting for its reaper counts as ended).
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = tarvo::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool Eventually(const std::function<bool()>& pred, base::Duration timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

pid_t ReadPid(const std::string& path) {
  std::string text = tarvo::testing::ReadFile(path);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

class PostTaskTest : public TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    LogCapture::Get().Clear();
    cfg_.Runner.StateReportInterval = 100ms;
  }

  // Writes an executable shell script and configures it as the post-task script.
  std::string UseScript(const std::string& body, base::Duration timeout = 1min) {
    std::string path = dir_.path() + "/post-task.sh";
    tarvo::testing::WriteFile(path, "#!/bin/sh\n" + body, 0755);
    cfg_.Runner.PostTaskScript = path;
    cfg_.Runner.PostTaskScriptTimeout = timeout;
    return path;
  }

  std::string Warning(const std::string& path, int64_t task_id, const std::string& rest) {
    return base::Sprintf("post-task script %q for task %d", path, task_id) + rest;
  }
};

TEST_F(PostTaskTest, TheScriptLearnsTheTaskAndItsResult) {
  std::string env_file = dir_.path() + "/env.txt";
  std::string path = UseScript(
      "echo \"args=$#\"\n"
      "env > '" +
      env_file +
      "'\n"
      "echo 'to stderr' >&2\n"
      "printf 'carriage return\\r\\n'\n"
      "printf 'no line end'\n");
  ::setenv("TARVO_POST_TASK_TEST_LEAK", "runner-only", 1);
  cfg_.Runner.Envs = {{"MINE", "1"}};
  struct Case {
    std::string name;
    std::string script;
    std::string run_id;
    bool cancel;
    std::string result;
  } cases[] = {
      {"success", "echo hi", "77", false, "success"},
      {"failure", "exit 1", "", false, "failure"},
      {"cancelled", "sleep 60", "78", true, "cancelled"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    std::remove(env_file.c_str());
    Runner runner(cfg_, reg_, *client_);
    runner::v1::Task task;
    task.set_id(TaskID(++n));
    task.set_workflow_payload(HostJob(c.script));
    SetContext(task, "repository", "owner/repo");
    if (!c.run_id.empty()) SetContext(task, "run_id", c.run_id);
    task = Assign(task);
    if (c.cancel) forge_->CancelTask(task.id());
    EXPECT_FALSE(runner.Run(base::Background(), task));

    auto env = ParseEnv(tarvo::testing::ReadFile(env_file));
    EXPECT_EQ(env["GIT_TASK_ID"], std::to_string(task.id()));
    EXPECT_EQ(env["GIT_WORKSPACE"], "/workspace/owner/repo");
    EXPECT_EQ(env["GIT_JOB_RESULT"], c.result);
    // Absent, not empty, when the forge gave no run id.
    EXPECT_EQ(env.contains("GIT_RUN_ID"), !c.run_id.empty());
    EXPECT_EQ(env["GIT_RUN_ID"], c.run_id);
    EXPECT_EQ(env["GIT_REPOSITORY"], "owner/repo");
    // The runner-wide job environment, and nothing of the runner's own.
    EXPECT_EQ(env["MINE"], "1");
    EXPECT_EQ(env["GIT_ACTIONS"], "true");
    EXPECT_EQ(env["ACTIONS_RUNTIME_URL"], forge_->Address() + "/api/actions_pipeline/");
    EXPECT_EQ(env["ACTIONS_CACHE_URL"], runner.cacheHandler()->ExternalURL() + "/");
    EXPECT_FALSE(env.contains("TARVO_POST_TASK_TEST_LEAK"));
    EXPECT_FALSE(env.contains("HOME"));

    const LogCapture& log = LogCapture::Get();
    EXPECT_TRUE(log.Has(base::Sprintf("running post-task script %q for task %d", path, task.id())))
        << log.All();
    for (const char* line :
         {"post-task script stdout: args=0", "post-task script stderr: to stderr",
          "post-task script stdout: carriage return", "post-task script stdout: no line end"}) {
      EXPECT_TRUE(log.Has(line)) << line << "\n" << log.All();
    }
    // The script's output stays out of the job's log.
    EXPECT_EQ(Lines(task.id()).find("args=0"), std::string::npos) << Lines(task.id());
    EXPECT_EQ(jobStatus(forge_->LastTaskState(task.id()).result()), c.result);
  }
  ::unsetenv("TARVO_POST_TASK_TEST_LEAK");
}

TEST_F(PostTaskTest, AFailingScriptLeavesTheResultAlone) {
  struct Case {
    std::string name;
    std::string body;  // "" = no script at the path
    std::string warning;
  } cases[] = {
      {"exit status", "exit 3\n", " exited with code 3"},
      {"signal", "kill -KILL $$\n", " exited with code -1"},
      {"missing", "", ""},  // the start error, below
  };
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    std::string path = UseScript(c.body);
    if (c.body.empty()) {
      path += ".missing";
      cfg_.Runner.PostTaskScript = path;
    }
    Runner runner(cfg_, reg_, *client_);
    runner::v1::Task task = Assign(++n, HostJob("echo hi"), "owner/repo", "t");
    EXPECT_FALSE(runner.Run(base::Background(), task));
    EXPECT_EQ(forge_->LastTaskState(task.id()).result(), runner::v1::RESULT_SUCCESS);
    EXPECT_TRUE(forge_->LogFinished(task.id()));
    std::string warning = Warning(path, task.id(), c.warning);
    if (c.body.empty()) {
      warning = Warning(path, task.id(), ": fork/exec " + path + ": no such file or directory");
    }
    EXPECT_TRUE(LogCapture::Get().HasWarning(warning)) << warning << "\n"
                                                       << LogCapture::Get().All();
  }
}

// The script runs once the job is over and its heartbeats have stopped, and the final result
// goes to the forge only after it: while it runs the forge hears nothing of the task.
TEST_F(PostTaskTest, TheScriptRunsBetweenTheJobAndItsFinalReport) {
  std::string started = dir_.path() + "/started";
  std::string rested = dir_.path() + "/rested";
  std::string gate = dir_.path() + "/gate";
  // A second is ten heartbeat intervals: heartbeats still running would show.
  UseScript("touch '" + started + "'\nsleep 1\ntouch '" + rested + "'\nwhile [ ! -f '" + gate +
            "' ]; do sleep 0.01; done\n");
  Runner runner(cfg_, reg_, *client_);
  std::string job_ran = dir_.path() + "/job-ran";
  runner::v1::Task task = Assign(40, HostJob("touch '" + job_ran + "'"), "owner/repo", "t");
  auto state_reports = [&] {
    std::vector<runner::v1::UpdateTaskRequest> reports;
    for (const auto& r : forge_->Requests("UpdateTask")) {
      auto req = r.Decode<runner::v1::UpdateTaskRequest>();
      if (req.state().id() == task.id()) reports.push_back(req);
    }
    return reports;
  };
  std::jthread worker([&] { EXPECT_FALSE(runner.Run(base::Background(), task)); });

  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(started); }, 60s));
  // The job is over, its result not yet told.
  EXPECT_TRUE(std::filesystem::exists(job_ran));
  size_t at_start = state_reports().size();
  EXPECT_GT(at_start, 0u);
  for (const auto& report : state_reports()) {
    EXPECT_EQ(report.state().result(), runner::v1::RESULT_UNSPECIFIED);
  }
  EXPECT_FALSE(forge_->LogFinished(task.id()));

  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(rested); }, 60s));
  // No heartbeat while the script ran. One report may have been on its way when heartbeats
  // stopped: it is counted when the forge answered it, possibly after the script started.
  EXPECT_LE(state_reports().size(), at_start + 1);
  EXPECT_FALSE(forge_->LogFinished(task.id()));
  tarvo::testing::WriteFile(gate, "");
  worker = {};

  auto reports = state_reports();
  ASSERT_GT(reports.size(), at_start);
  EXPECT_EQ(reports.back().state().result(), runner::v1::RESULT_SUCCESS);
  EXPECT_TRUE(forge_->LogFinished(task.id()));
}

// A limit of zero or below means the default limit, not an immediate kill.
TEST_F(PostTaskTest, ANonPositiveLimitMeansTheDefault) {
  for (base::Duration limit : {base::Duration(0), base::Duration(-1s)}) {
    SCOPED_TRACE(base::FormatDuration(limit));
    LogCapture::Get().Clear();
    std::string path = UseScript("sleep 0.2\necho survived\n", limit);
    runPostTaskScript(base::Background(), path, limit, {}, 7);
    EXPECT_TRUE(LogCapture::Get().Has("post-task script stdout: survived"))
        << LogCapture::Get().All();
    EXPECT_FALSE(LogCapture::Get().HasWarningStarting(Warning(path, 7, "")))
        << LogCapture::Get().All();
  }
}

TEST_F(PostTaskTest, AnOverrunningScriptDiesWithEverythingItStarted) {
  std::string child_pid = dir_.path() + "/child.pid";
  std::string script_pid = dir_.path() + "/script.pid";
  // The writer leaves the group, so the kill misses it; what it writes well after the kill
  // (beyond the short wait that follows a normal end) still reaches the log.
  std::string path = UseScript(
      "setsid sh -c 'sleep 5; echo late' &\n"
      "sleep 1000 &\n"
      "echo $! > '" +
          child_pid +
          "'\n"
          "echo $$ > '" +
          script_pid +
          "'\n"
          "sleep 1000\n",
      1s);
  Runner runner(cfg_, reg_, *client_);
  runner::v1::Task task = Assign(20, HostJob("echo hi"), "owner/repo", "t");
  EXPECT_FALSE(runner.Run(base::Background(), task));

  pid_t child = ReadPid(child_pid);
  pid_t script = ReadPid(script_pid);
  ASSERT_GT(child, 0);
  ASSERT_GT(script, 0);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(child) && ProcessGone(script); }, 10s));
  EXPECT_TRUE(LogCapture::Get().HasWarning(Warning(path, task.id(), ": deadline exceeded")))
      << LogCapture::Get().All();
  EXPECT_TRUE(LogCapture::Get().Has("post-task script stdout: late")) << LogCapture::Get().All();
  EXPECT_FALSE(LogCapture::Get().HasWarningStarting(Warning(path, task.id(), ": its output")))
      << LogCapture::Get().All();
  EXPECT_EQ(forge_->LastTaskState(task.id()).result(), runner::v1::RESULT_SUCCESS);
  EXPECT_TRUE(forge_->LogFinished(task.id()));

  // The runner goes on with the next task.
  EXPECT_EQ(runner.RunningCount(), 0);
  UseScript("echo next\n");
  Runner next(cfg_, reg_, *client_);
  runner::v1::Task later = Assign(21, HostJob("echo hi"), "owner/repo", "t");
  EXPECT_FALSE(next.Run(base::Background(), later));
  EXPECT_EQ(forge_->LastTaskState(later.id()).result(), runner::v1::RESULT_SUCCESS);
  EXPECT_TRUE(LogCapture::Get().Has("post-task script stdout: next"));
}

TEST_F(PostTaskTest, AProgramLeftHoldingTheOutputDoesNotHoldTheTask) {
  std::string child_pid = dir_.path() + "/child.pid";
  // The limit is far beyond the test's own wait: the task must end long before it.
  std::string path = UseScript(
      "sleep 1000 &\n"
      "echo $! > '" +
          child_pid +
          "'\n"
          "echo started\n",
      10min);
  Runner runner(cfg_, reg_, *client_);
  runner::v1::Task task = Assign(30, HostJob("echo hi"), "owner/repo", "t");
  std::atomic<bool> done{false};
  std::jthread worker([&] {
    EXPECT_FALSE(runner.Run(base::Background(), task));
    done = true;
  });
  bool ended = Eventually([&] { return done.load(); }, 60s);
  pid_t child = ReadPid(child_pid);
  // Left behind by the script on purpose and still running; not ours to keep.
  bool left_running = child > 0 && !ProcessGone(child);
  if (child > 0) ::kill(child, SIGKILL);
  EXPECT_TRUE(left_running);
  ASSERT_TRUE(ended);
  EXPECT_GT(child, 0);
  EXPECT_TRUE(LogCapture::Get().Has("post-task script stdout: started"));
  EXPECT_EQ(forge_->LastTaskState(task.id()).result(), runner::v1::RESULT_SUCCESS);
  // The program was left running (a normal end kills nothing), and the cut is told.
  EXPECT_TRUE(LogCapture::Get().HasWarning(Warning(
      path, task.id(), ": its output was still open 3s after it ended; stopped reading it")))
      << LogCapture::Get().All();
}

}  // namespace
}  // namespace tarvo::run
