// Idle cleanup of stale task folders: which names count, the age cut-off to the nanosecond,
// symbolic links (never followed, never removed), the cadence, and the runner's rule that
// nothing is cleaned while a task runs.
#include "app/run/idle_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/run/runner.h"
#include "base/unique_fd.h"
#include "task_fixture.h"

namespace tarvo::run {
namespace {

namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

// Sets the modification time of `path` itself (a link, not what it points at).
void SetModTime(const std::string& path, SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A folder holding one file, last modified at `t`.
void MakeDir(const std::string& path, SysTime t) {
  fs::create_directories(path);
  std::ofstream(path + "/file") << "x";
  SetModTime(path, t);
}

TEST(IdleCleanupNamesTest, OnlyTheRunnersOwnNamesCount) {
  struct Case {
    std::string name;
    bool task_id;
    bool scratch;
  } cases[] = {
      {"17", true, false},
      {"0", true, false},
      {"18446744073709551615", true, false},  // the largest 64-bit value
      {"18446744073709551616", false, false},
      {"17a", false, false},
      {"+17", false, false},
      {"1_000", false, false},
      {"", false, false},
      {"0123456789abcdef", false, true},
      {"0123456789012345", true, true},
      {"0123456789ABCDEF", false, false},
      {"0123456789abcde", false, false},
      {"0123456789abcdef0", false, false},
      {"0123456789abcdeg", false, false},
      {"tool_cache", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isTaskIDDir(c.name), c.task_id) << c.name;
    EXPECT_EQ(isHostScratchDir(c.name), c.scratch) << c.name;
  }
}

TEST(IdleCleanupClaimTest, OneCleanupPerInterval) {
  std::atomic<int64_t> last{0};
  const base::Duration interval = 10min;
  const int64_t t0 = 1'000'000'000'000;
  EXPECT_TRUE(claimIdleCleanup(last, t0, interval));  // the first idle poll cleans at once
  EXPECT_FALSE(claimIdleCleanup(last, t0, interval));
  EXPECT_FALSE(claimIdleCleanup(last, t0 + interval.count() - 1, interval));
  EXPECT_TRUE(claimIdleCleanup(last, t0 + interval.count(), interval));
  EXPECT_EQ(last.load(), t0 + interval.count());
}

class CleanupStaleDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/parent";
    outside_ = dir_.path() + "/outside";
    fs::create_directories(root_);
    MakeDir(outside_, old_);
  }
  void Clean(const base::Context& ctx = base::Background()) {
    auto logger = base::log::Logger::New();
    logger->SetOutput(log_);
    cleanupStaleDirs(ctx, root_, isTaskIDDir, cutoff_, base::log::Entry(logger));
  }
  bool Exists(const std::string& name) {
    std::error_code ec;
    return fs::symlink_status(root_ + "/" + name, ec).type() != fs::file_type::not_found;
  }

  tarvo::testing::TempDir dir_;
  std::string root_;
  std::string outside_;
  const SysTime cutoff_ = SysTime(std::chrono::seconds(1'700'000'000));
  const SysTime old_ = cutoff_ - 48h;
  std::shared_ptr<base::log::StringWriter> log_ = std::make_shared<base::log::StringWriter>();
};

TEST_F(CleanupStaleDirsTest, RemovesOnlyOldFoldersOfAcceptedNames) {
  MakeDir(root_ + "/17", cutoff_);        // exactly at the cut-off: stale
  MakeDir(root_ + "/18", cutoff_ + 1ns);  // a nanosecond younger: kept
  MakeDir(root_ + "/17a", old_);          // not a task id
  std::ofstream(root_ + "/19") << "a file, not a folder";
  SetModTime(root_ + "/19", old_);
  // A link in the parent pointing outside, named like a task folder: neither followed nor
  // removed.
  fs::create_directory_symlink(outside_, root_ + "/20");
  SetModTime(root_ + "/20", old_);
  // A stale task folder holding a link out of the parent: the link goes, its target stays.
  MakeDir(root_ + "/21", old_);
  fs::create_directory_symlink(outside_, root_ + "/21/escape");
  SetModTime(root_ + "/21", old_);

  Clean();

  EXPECT_FALSE(Exists("17"));
  EXPECT_TRUE(Exists("18"));
  EXPECT_TRUE(Exists("17a"));
  EXPECT_TRUE(Exists("19"));
  EXPECT_TRUE(fs::is_symlink(root_ + "/20"));
  EXPECT_FALSE(Exists("21"));
  EXPECT_TRUE(fs::exists(outside_ + "/file"));
  EXPECT_NE(log_->Contents().find("cleaned stale directory " + root_ + "/17"), std::string::npos)
      << log_->Contents();
  EXPECT_EQ(log_->Contents().find("level=warning"), std::string::npos) << log_->Contents();
}

TEST_F(CleanupStaleDirsTest, AMissingParentIsNothingToDoAnUnreadableOneAWarning) {
  // The parent itself missing: nothing to do, nothing to warn about.
  root_ = dir_.path() + "/missing";
  Clean();
  EXPECT_EQ(log_->Contents(), "");
  // A parent that is a file cannot be listed: a warning.
  root_ = outside_ + "/file";
  Clean();
  EXPECT_NE(log_->Contents().find("failed to list directory " + root_ + " for stale cleanup"),
            std::string::npos)
      << log_->Contents();
}

// The parent is opened without following a link: a parent replaced by a link to another
// folder is not cleaned through it.
TEST_F(CleanupStaleDirsTest, AParentThatIsALinkIsNotFollowed) {
  MakeDir(outside_ + "/17", old_);
  std::string real = root_;
  root_ = dir_.path() + "/linked-parent";
  fs::create_directory_symlink(outside_, root_);
  Clean();
  EXPECT_TRUE(fs::exists(outside_ + "/17/file"));
  EXPECT_NE(log_->Contents().find("failed to list directory " + root_ + " for stale cleanup"),
            std::string::npos)
      << log_->Contents();
  root_ = real;
}

// A stale folder replaced after its check (by a link out of the parent, or by another folder
// of the same name) is left alone; only the very folder that was checked goes.
TEST_F(CleanupStaleDirsTest, AFolderReplacedAfterItsCheckIsLeftAlone) {
  base::UniqueFd parent(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);
  auto check = [&](const std::string& name) {
    MakeDir(root_ + "/" + name, old_);
    struct stat st {};
    EXPECT_EQ(::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    return st;
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> replace;
    bool outside_target;
  } cases[] = {
      {"by a link", [&](const std::string& p) { fs::create_directory_symlink(outside_, p); }, true},
      {"by another folder", [&](const std::string& p) { MakeDir(p, old_); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat checked = check("17");
    std::string path = root_ + "/17";
    fs::rename(path, dir_.path() + "/moved-away");
    c.replace(path);
    base::Error err = removeCheckedDir(base::Background(), parent.get(), "17", path, checked);
    EXPECT_TRUE(err);
    EXPECT_TRUE(Exists("17"));
    EXPECT_TRUE(fs::exists(outside_ + "/file"));
    if (!c.outside_target) {
      EXPECT_TRUE(fs::exists(path + "/file"));
    }
    fs::remove_all(path);  // a link goes as a link
    fs::remove_all(dir_.path() + "/moved-away");
  }
  // The folder that was checked, unchanged, goes.
  struct stat checked = check("18");
  EXPECT_FALSE(removeCheckedDir(base::Background(), parent.get(), "18", root_ + "/18", checked));
  EXPECT_FALSE(Exists("18"));
}

TEST_F(CleanupStaleDirsTest, AnEndedContextStopsTheCleanup) {
  MakeDir(root_ + "/17", old_);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  Clean(ctx);
  EXPECT_TRUE(Exists("17"));
}

class RunnerIdleTest : public TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    cfg_.Cache.Enabled = false;
    cfg_.Container.BindWorkdir = true;
    cfg_.Container.WorkdirParent = dir_.path() + "/ws";  // leading "/" taken off and put back
    ws_ = dir_.path() + "/ws";
    host_ = cfg_.Host.WorkdirParent;
    fs::create_directories(ws_);
    fs::create_directories(host_);
  }
  SysTime Old() const { return std::chrono::system_clock::now() - 48h; }

  std::string ws_;
  std::string host_;
};

TEST_F(RunnerIdleTest, RemovesStaleTaskFoldersOncePerInterval) {
  MakeDir(ws_ + "/17", Old());
  MakeDir(ws_ + "/17a", Old());
  MakeDir(ws_ + "/18", std::chrono::system_clock::now());
  MakeDir(host_ + "/0123456789abcdef", Old());
  MakeDir(host_ + "/0123456789ABCDEF", Old());
  MakeDir(host_ + "/tool_cache", Old());
  Runner runner(cfg_, reg_, *client_);
  runner.OnIdle(base::Background());
  EXPECT_FALSE(fs::exists(ws_ + "/17"));
  EXPECT_TRUE(fs::exists(ws_ + "/17a"));
  EXPECT_TRUE(fs::exists(ws_ + "/18"));
  EXPECT_FALSE(fs::exists(host_ + "/0123456789abcdef"));
  EXPECT_TRUE(fs::exists(host_ + "/0123456789ABCDEF"));
  EXPECT_TRUE(fs::exists(host_ + "/tool_cache"));

  // Within the interval the next idle poll does nothing.
  MakeDir(ws_ + "/19", Old());
  runner.OnIdle(base::Background());
  EXPECT_TRUE(fs::exists(ws_ + "/19"));
}

// Without bound working copies the container parent holds nothing of the runner's by task id:
// it is not cleaned, while host scratch trees still are.
TEST_F(RunnerIdleTest, TheContainerParentIsLeftAloneWithoutBoundWorkingCopies) {
  cfg_.Container.BindWorkdir = false;
  MakeDir(ws_ + "/17", Old());
  MakeDir(host_ + "/0123456789abcdef", Old());
  Runner runner(cfg_, reg_, *client_);
  runner.OnIdle(base::Background());
  EXPECT_TRUE(fs::exists(ws_ + "/17"));
  EXPECT_FALSE(fs::exists(host_ + "/0123456789abcdef"));
}

TEST_F(RunnerIdleTest, ANonPositiveAgeOrIntervalTurnsItOff) {
  for (auto [age, interval] :
       {std::pair<base::Duration, base::Duration>{0s, 10min}, {-1s, 10min}, {24h, 0s}}) {
    MakeDir(ws_ + "/17", Old());
    cfg_.Runner.WorkdirCleanupAge = age;
    cfg_.Runner.IdleCleanupInterval = interval;
    Runner runner(cfg_, reg_, *client_);
    runner.OnIdle(base::Background());
    EXPECT_TRUE(fs::exists(ws_ + "/17"));
  }
}

TEST_F(RunnerIdleTest, NothingIsCleanedWhileATaskRuns) {
  Runner runner(cfg_, reg_, *client_);
  std::string gate = dir_.path() + "/gate";
  runner::v1::Task task =
      Assign(1, HostJob("while [ ! -f '" + gate + "' ]; do sleep 0.05; done"), "owner/repo", "t");
  std::string task_dir = ws_ + "/" + std::to_string(task.id());
  MakeDir(task_dir, Old());
  std::jthread worker([&] { EXPECT_FALSE(runner.Run(base::Background(), task)); });
  ASSERT_TRUE(forge_->WaitFor(
      [&] {
        runner::v1::TaskState state = forge_->LastTaskState(task.id());
        return state.steps_size() > 0 && state.steps(0).has_started_at();
      },
      30s));
  // The job's host scratch tree, made old as if the job had run for days.
  std::string scratch;
  for (const auto& entry : fs::directory_iterator(host_)) {
    if (isHostScratchDir(entry.path().filename().string())) scratch = entry.path().string();
  }
  ASSERT_FALSE(scratch.empty());
  SetModTime(scratch, Old());

  runner.OnIdle(base::Background());
  EXPECT_TRUE(fs::exists(task_dir));
  EXPECT_TRUE(fs::exists(scratch));

  std::ofstream(gate) << "open";
  worker.join();
  EXPECT_EQ(forge_->LastTaskState(task.id()).result(), runner::v1::RESULT_SUCCESS)
      << Lines(task.id());
  // The refused attempt did not use up the interval: the first idle poll after the task
  // cleans what is stale.
  MakeDir(ws_ + "/17", Old());
  runner.OnIdle(base::Background());
  EXPECT_FALSE(fs::exists(ws_ + "/17"));
}

}  // namespace
}  // namespace tarvo::run
