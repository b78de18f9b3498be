#include "pkg/process/killer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace tarvo::process {
namespace {

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Output read on the waiting thread and looked at from another.
struct SharedOutput {
  std::mutex mu;
  std::string text;
  std::string Get() {
    std::lock_guard lock(mu);
    return text;
  }
};

// Starts `script` under sh in a group of its own.
base::process::Process StartGroup(const std::string& script, SharedOutput* out) {
  base::process::Options o;
  o.argv = {"/bin/sh", "-c", script};
  o.new_process_group = true;
  o.on_stdout = [out](std::string_view c) {
    std::lock_guard lock(out->mu);
    out->text.append(c);
  };
  auto p = base::process::Spawn(std::move(o));
  EXPECT_TRUE(p) << p.error().message();
  return std::move(*p);
}

TEST(TreeKill, KillsTheCapturedGroupWithItsGrandchildren) {
  SharedOutput out;
  // The grandchild leaves the shell's children but stays in the group.
  auto p = StartGroup("(sleep 300 & echo $!) ; exec sleep 300", &out);
  TreeKill tree;
  EXPECT_EQ(tree.killer(), nullptr);
  ASSERT_FALSE(tree.Capture(p));
  ASSERT_NE(tree.killer(), nullptr);
  EXPECT_EQ(tree.killer()->pgid(), p.pid());

  // Read the grandchild's id while the processes run.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  std::thread killer([&] {
    for (int i = 0; i < 3000 && out.Get().find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(tree.killer()->Kill());
  });
  auto status = p.Wait(ctx);
  killer.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  pid_t grandchild = std::stoi(out.Get());
  for (int i = 0; i < 200 && Alive(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An orphan killed by the group signal may linger as a zombie until init reaps it.
  std::string stat;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), "r")) {
    char buf[512] = {};
    std::fgets(buf, sizeof buf, f);
    std::fclose(f);
    stat = buf;
  }
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;

  // The group is gone now: killing it again is not an error.
  EXPECT_FALSE(tree.killer()->Kill());
}

TEST(Killer, NonPositiveGroupDoesNothing) {
  EXPECT_FALSE(Killer(0).Kill());
  EXPECT_FALSE(Killer(-5).Kill());
  Killer k(0);
  EXPECT_FALSE(k.Close());
}

TEST(TreeKill, ProcessWithoutAGroupOfItsOwnIsNotCaptured) {
  base::process::Options o;
  o.argv = {"/bin/true"};
  auto p = base::process::Spawn(std::move(o));
  ASSERT_TRUE(p);
  TreeKill tree;
  EXPECT_TRUE(tree.Capture(*p));
  EXPECT_EQ(tree.killer(), nullptr);
  ASSERT_TRUE(p->Wait(base::Background()));
}

}  // namespace
}  // namespace tarvo::process
