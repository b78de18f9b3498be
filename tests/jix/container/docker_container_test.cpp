// The Docker environment against the real engine: a container's whole life with commands,
// files in and out, environment files and removal; attached starts; cancelled commands.
#include "jix/container/docker_container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "jix/common/context_values.h"
#include "jix/container/docker_images.h"
#include "jix/container/docker_test_util.h"
#include "jix/container/tar_stream.h"

namespace jix::container {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace testing;

[[maybe_unused]] auto* const kNoLeftovers =
    ::testing::AddGlobalTestEnvironment(new NoLeftoversEnvironment);

// A Docker environment with captured output whose container is removed by name at the end
// whatever the test did.
struct EnvFixture {
  std::shared_ptr<NewContainerInput> input = std::make_shared<NewContainerInput>();
  std::shared_ptr<CapturedOutput> out = std::make_shared<CapturedOutput>();
  std::shared_ptr<CapturedOutput> err = std::make_shared<CapturedOutput>();
  std::unique_ptr<ExecutionsEnvironment> env;

  EnvFixture(std::string image, std::string name) {
    input->Image = std::move(image);
    input->Name = std::move(name);
    input->Stdout = out;
    input->Stderr = err;
    env = NewContainer(input);
  }
  ~EnvFixture() {
    (void)env->Close()(TestContext());
    if (auto cli = TestClient()) {
      (void)cli->ContainerRemove(TestContext(), input->Name,
                                 {.RemoveVolumes = true, .Force = true});
    }
  }
  // Runs a command and returns its standard output.
  std::string Run(std::vector<std::string> cmd, EnvMap env_map = {}, std::string user = "",
                  std::string workdir = "") {
    out->Clear();
    base::Error e = env->Exec(std::move(cmd), std::move(env_map), std::move(user),
                              std::move(workdir))(TestContext());
    EXPECT_FALSE(e) << e.message() << "\nstderr: " << err->Contents();
    return out->Contents();
  }
};

// Reads every regular file of a tar stream: name → content.
std::map<std::string, std::string> ReadTar(Reader* r) {
  std::map<std::string, std::string> files;
  TarReader tar(r);
  while (true) {
    auto h = tar.Next();
    if (!h) {
      ADD_FAILURE() << h.error().message();
      break;
    }
    if (!*h) break;
    if ((*h)->IsDir()) continue;
    std::string body;
    char buf[4096];
    while (true) {
      auto n = tar.Content()->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    files[(*h)->name] = body;
  }
  return files;
}

class DockerContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { RequireDocker(); }
};

// Builds an image whose default user is 1000:1000 and removes it at the end.
struct Uid1000Image {
  TempDir dir;
  std::string tag = TestName("uid1000") + ":1";
  Uid1000Image() {
    WriteFile(dir / "Dockerfile", base::Sprintf("FROM %s\nUSER 1000:1000\nENV FROM_IMAGE=yes\n",
                                                tarvo::test::kBusyboxImage));
    base::Error err = NewDockerBuildExecutor(
        {.ContextDir = dir.path(), .Dockerfile = "Dockerfile", .ImageTag = tag})(TestContext());
    EXPECT_FALSE(err) << err.message();
  }
  ~Uid1000Image() { (void)RemoveImage(TestContext(), tag, true, true); }
};

TEST_F(DockerContainerTest, LifeOfAContainer) {
  Uid1000Image image;
  EnvFixture f(image.tag, TestName("life"));
  f.input->WorkingDir = "/work";
  f.input->Cmd = {"sleep", "600"};
  f.input->Env = {"FOO=bar"};
  LogCapture log;
  ASSERT_FALSE(f.env->Pull(false)(log.ctx()));
  EXPECT_THAT(log.Contents(), HasSubstr("Image exists? true"));
  ASSERT_FALSE(f.env->Create({}, {})(log.ctx()));
  ASSERT_FALSE(f.env->Start(false)(log.ctx()));
  auto* ref = dynamic_cast<containerReference*>(f.env.get());
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->UID(), 1000);
  EXPECT_EQ(ref->GID(), 1000);
  // The working directory the engine made belongs to the image's user after the start.
  EXPECT_EQ(f.Run({"stat", "-c", "%u:%g", "/work"}), "1000:1000\n");

  // Both streams, the container's and the command's environment, the user.
  f.err->Clear();
  EXPECT_EQ(f.Run({"sh", "-c", "echo out; echo err >&2; echo $A-$FOO"}, {{"A", "x"}}),
            "out\nx-bar\n");
  EXPECT_EQ(f.err->Contents(), "err\n");
  EXPECT_EQ(f.Run({"id", "-u"}), "1000\n");
  EXPECT_EQ(f.Run({"id", "-u"}, {}, "0"), "0\n");

  // Exit codes.
  base::Error failed = f.env->Exec({"sh", "-c", "exit 7"}, {}, "", "")(TestContext());
  EXPECT_EQ(ExitCodeOf(failed), 7);
  EXPECT_EQ(failed.message(), "Process completed with exit code 7.");

  // Working directories: empty, relative and absolute.
  f.Run({"mkdir", "-p", "/work/sub"});
  struct {
    std::string workdir, pwd;
  } dirs[] = {{"", "/work\n"}, {"sub", "/work/sub\n"}, {"/", "/\n"}};
  for (const auto& d : dirs) EXPECT_EQ(f.Run({"pwd"}, {}, "", d.workdir), d.pwd) << d.workdir;

  // Files copied in belong to the image's user.
  ASSERT_FALSE(
      f.env->Copy("/work/", {{"a.txt", 0644, "hello"},
                             {"dir/b.sh", 0755, "#!/bin/sh\necho b\n"},
                             {"env.txt", 0644, "A=1\nB<<EOF\nx\ny\nEOF\n"}})(TestContext()));
  EXPECT_EQ(f.Run({"stat", "-c", "%u:%g %a %s", "/work/a.txt", "/work/dir/b.sh"}),
            "1000:1000 644 5\n1000:1000 755 17\n");
  EXPECT_EQ(f.Run({"/work/dir/b.sh"}), "b\n");

  // A directory tree, read back through the engine's archive.
  TempDir src;
  WriteFile(src / "tree/top.txt", "top");
  WriteFile(src / "tree/nested/deep/leaf.txt", std::string(200000, 'z'));
  ASSERT_FALSE(f.env->CopyDir("/work/copied", src / "tree", false)(TestContext()));
  EXPECT_EQ(f.Run({"sh", "-c", "find /work/copied | sort; stat -c %u:%g /work/copied/tree/nested"}),
            "/work/copied\n/work/copied/tree\n/work/copied/tree/nested\n"
            "/work/copied/tree/nested/deep\n/work/copied/tree/nested/deep/leaf.txt\n"
            "/work/copied/tree/top.txt\n1000:1000\n");
  auto archive = f.env->GetContainerArchive(TestContext(), "/work/copied/tree");
  ASSERT_TRUE(archive) << archive.error().message();
  auto files = ReadTar(archive->get());
  (*archive)->Close();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files["tree/top.txt"], "top");
  EXPECT_EQ(files["tree/nested/deep/leaf.txt"], std::string(200000, 'z'));

  // A tar stream into a directory that does not exist yet.
  MemoryTarWriter tw;
  ASSERT_FALSE(tw.AddFile("s/one.txt", 0600, "1"));
  auto tar = tw.Finish();
  ASSERT_TRUE(tar);
  auto tar_reader = NewStringReadCloser(*tar);
  ASSERT_FALSE(f.env->CopyTarStream(TestContext(), "/work/stream", tar_reader.get()));
  EXPECT_EQ(f.Run({"stat", "-c", "%u:%g %n", "/work/stream/s/one.txt"}),
            "1000:1000 /work/stream/s/one.txt\n");

  // Environment files: a present one and a missing one.
  EnvMap env{{"KEEP", "1"}};
  ASSERT_FALSE(f.env->UpdateFromEnv("/work/env.txt", &env)(TestContext()));
  EXPECT_EQ(env, (EnvMap{{"A", "1"}, {"B", "x\ny"}, {"KEEP", "1"}}));
  ASSERT_FALSE(f.env->UpdateFromEnv("/work/missing.txt", &env)(TestContext()));
  EXPECT_EQ(env.size(), 3u);

  // The image's own variables fill gaps and extend PATH.
  EnvMap image_env{{"PATH", "/custom"}, {"FROM_IMAGE", "mine"}};
  ASSERT_FALSE(f.env->UpdateFromImageEnv(&image_env)(TestContext()));
  EXPECT_EQ(image_env["PATH"],
            "/custom:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(image_env["FROM_IMAGE"], "mine");

  // A second environment for the same name finds the container, and creates nothing new.
  EnvFixture same(image.tag, f.input->Name);
  ASSERT_FALSE(same.env->Create({}, {})(TestContext()));
  EXPECT_EQ(dynamic_cast<containerReference*>(same.env.get())->id(), ref->id());
  EXPECT_EQ(same.Run({"cat", "/work/a.txt"}), "hello");
  // Only the exact name matches.
  EnvFixture prefix(image.tag, f.input->Name.substr(0, f.input->Name.size() - 1));
  base::Error missing = prefix.env->Exec({"true"}, {}, "", "")(TestContext());
  EXPECT_EQ(missing.message(),
            base::Sprintf("container %q does not exist; cannot exec [true]", prefix.input->Name));

  std::string id = ref->id();
  ASSERT_FALSE(f.env->Remove()(TestContext()));
  EXPECT_EQ(ref->id(), "");
  auto gone = TestClient()->ContainerInspect(TestContext(), id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(docker::IsErrNotFound(gone.error()));
  // Removing again through the other object: nothing there, nothing logged as an error.
  LogCapture second;
  EXPECT_FALSE(same.env->Remove()(second.ctx()));
  EXPECT_THAT(second.Contents(), Not(HasSubstr("level=error")));
  EXPECT_FALSE(f.env->Close()(TestContext()));
}

TEST_F(DockerContainerTest, AttachedStartReturnsTheExitCodeAfterTheOutput) {
  EnvFixture f(tarvo::test::kBusyboxImage, TestName("exit3"));
  f.input->Cmd = {"sh", "-c", "echo one; echo two >&2; sleep 1; echo three; exit 3"};
  ASSERT_FALSE(f.env->Create({}, {})(TestContext()));
  base::Error err = f.env->Start(true)(TestContext());
  EXPECT_EQ(ExitCodeOf(err), 3) << err.message();
  EXPECT_EQ(f.out->Contents(), "one\nthree\n");
  EXPECT_EQ(f.err->Contents(), "two\n");
  EXPECT_FALSE(f.env->Remove()(TestContext()));
}

TEST_F(DockerContainerTest, TerminalOutputIsCopiedRaw) {
  EnvFixture f(tarvo::test::kBusyboxImage, TestName("tty"));
  f.input->Cmd = {"sleep", "600"};
  f.input->AllocatePTY = true;
  ASSERT_FALSE(f.env->Create({}, {})(TestContext()));
  ASSERT_FALSE(f.env->Start(false)(TestContext()));
  EXPECT_EQ(f.Run({"sh", "-c", "echo hi; echo there >&2"}), "hi\r\nthere\r\n");
  EXPECT_FALSE(f.env->Remove()(TestContext()));
}

TEST_F(DockerContainerTest, CancelledExecReturnsTheContextError) {
  EnvFixture f(tarvo::test::kBusyboxImage, TestName("cancel"));
  f.input->Cmd = {"sleep", "600"};
  ASSERT_FALSE(f.env->Create({}, {})(TestContext()));
  ASSERT_FALSE(f.env->Start(false)(TestContext()));
  LogCapture log;
  auto [ctx, cancel] = base::WithCancel(log.ctx());
  std::chrono::steady_clock::time_point cancelled_at;
  std::jthread canceller([&, cancel = cancel] {
    f.out->WaitForLines(1);
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  base::Error err = f.env->Exec({"sh", "-c", "echo started; exec sleep 300"}, {}, "", "")(ctx);
  auto took = std::chrono::steady_clock::now() - cancelled_at;
  canceller.join();
  EXPECT_TRUE(base::IsKind(err, base::ErrorKind::kCancelled)) << err.message();
  EXPECT_FALSE(ExitCodeOf(err));
  EXPECT_LT(took, std::chrono::seconds(10));
  // The command was stopped, so its output ended without waiting out the draining time.
  EXPECT_THAT(log.Contents(), Not(HasSubstr("Timed out draining command output")));
  EXPECT_FALSE(f.env->Remove()(TestContext()));
}

// Live (not zombie) processes named "sleep" in the container, counted from /proc by a second
// environment on the same container, so that it also works while the first one is busy.
int LiveSleeps(const std::string& image, const std::string& name) {
  auto input = std::make_shared<NewContainerInput>();
  input->Image = image;
  input->Name = name;
  auto out = std::make_shared<CapturedOutput>();
  input->Stdout = out;
  input->Stderr = std::make_shared<CapturedOutput>();
  auto probe = NewContainer(input);
  base::Error err = probe->Exec({"sh", "-c",
                                 "n=0; for d in /proc/[0-9]*; do"
                                 " { read -r l <$d/stat; } 2>/dev/null || continue;"
                                 " case $l in *'(sleep) Z'*) ;; *'(sleep) '*) n=$((n+1));; esac;"
                                 " done; echo $n"},
                                {}, "", "/")(TestContext());
  (void)probe->Close()(TestContext());
  std::string n = out->Contents();
  return err || n.empty() ? -1 : std::stoi(n);
}

// Waits (bounded) until the number of live sleeps satisfies `ok`; returns the last count.
int AwaitSleeps(const std::string& image, const std::string& name,
                const std::function<bool(int)>& ok) {
  int n = -1;
  for (int i = 0; i < 100; ++i) {
    n = LiveSleeps(image, name);
    if (ok(n)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return n;
}

// A started container whose first process is no sleep, so that every sleep is a command's.
void StartIdle(EnvFixture& f, bool tty = false) {
  f.input->Cmd = {"tail", "-f", "/dev/null"};
  f.input->AllocatePTY = tty;
  ASSERT_FALSE(f.env->Create({}, {})(TestContext()));
  ASSERT_FALSE(f.env->Start(false)(TestContext()));
}

// Runs `cmd` and cancels it once `sleeps` sleeps run; returns its error and how long the
// exec took after the cancellation.
std::pair<base::Error, base::Duration> RunAndCancel(EnvFixture& f, std::vector<std::string> cmd,
                                                    int sleeps, LogCapture& log) {
  auto [ctx, cancel] = base::WithCancel(log.ctx());
  std::chrono::steady_clock::time_point cancelled_at;
  std::jthread canceller([&, cancel = cancel] {
    AwaitSleeps(f.input->Image, f.input->Name, [&](int n) { return n >= sleeps; });
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  base::Error err = f.env->Exec(std::move(cmd), {}, "", "")(ctx);
  auto done = std::chrono::steady_clock::now();
  canceller.join();
  return {err, done - cancelled_at};
}

TEST_F(DockerContainerTest, CancelledCommandsAreStoppedWithEverythingTheyStarted) {
  struct Case {
    const char* image;
    bool tty;
    std::vector<std::string> cmd;
    int sleeps;
  } cases[] = {
      {tarvo::test::kDebianImage, false, {"sleep", "600"}, 1},
      {tarvo::test::kBusyboxImage, false, {"sleep", "600"}, 1},
      {tarvo::test::kBusyboxImage, true, {"sleep", "600"}, 1},
      // A shell that ignores SIGTERM, with a child in the background: SIGKILL ends both.
      {tarvo::test::kDebianImage, false, {"sh", "-c", "trap '' TERM; sleep 600 & sleep 601"}, 2},
      {tarvo::test::kBusyboxImage, true, {"sh", "-c", "trap '' TERM; sleep 600 & sleep 601"}, 2},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.image << " tty=" << c.tty << " " << c.cmd.back());
    EnvFixture f(c.image, TestName("stop" + std::to_string(i++)));
    StartIdle(f, c.tty);
    LogCapture log;
    auto [err, took] = RunAndCancel(f, c.cmd, c.sleeps, log);
    EXPECT_TRUE(base::IsKind(err, base::ErrorKind::kCancelled)) << err.message();
    EXPECT_FALSE(ExitCodeOf(err));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(AwaitSleeps(c.image, f.input->Name, [](int n) { return n == 0; }), 0);
    EXPECT_THAT(log.Contents(), Not(HasSubstr("Could not stop")));
    // The environment goes on working.
    EXPECT_EQ(f.Run({"echo", "next"}), c.tty ? "next\r\n" : "next\n");
    EXPECT_FALSE(f.env->Remove()(TestContext()));
  }
}

TEST_F(DockerContainerTest, CommandsKeepTheirResultsOnBothImages) {
  for (const char* image : {tarvo::test::kDebianImage, tarvo::test::kBusyboxImage}) {
    SCOPED_TRACE(image);
    EnvFixture f(image, TestName(image == tarvo::test::kDebianImage ? "res-deb" : "res-bb"));
    StartIdle(f);
    f.out->Clear();
    base::Error err =
        f.env->Exec({"sh", "-c", "echo out; echo err >&2; exit 3"}, {}, "", "/tmp")(TestContext());
    EXPECT_EQ(ExitCodeOf(err), 3);
    EXPECT_EQ(f.out->Contents(), "out\n");
    EXPECT_EQ(f.err->Contents(), "err\n");
    // Nothing of the runner's own shows in the command's environment.
    std::vector<std::string> names;
    std::istringstream env_out(f.Run({"env"}, {{"A", "1"}}));
    for (std::string line; std::getline(env_out, line);) {
      names.push_back(line.substr(0, line.find('=')));
    }
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ::testing::ElementsAre("A", "HOME", "HOSTNAME", "PATH"));
    EXPECT_FALSE(f.env->Remove()(TestContext()));
  }
}

// Without a way to see the engine's processes, the stopping script finds the command itself.
TEST_F(DockerContainerTest, TheStoppingScriptFindsTheRunningCommandByItself) {
  EnvFixture f(tarvo::test::kDebianImage, TestName("find"));
  StartIdle(f);
  base::Error err;
  std::jthread command([&] {
    err = f.env->Exec({"sh", "-c", "sleep 600 & exec sleep 601"}, {}, "", "")(TestContext());
  });
  ASSERT_EQ(AwaitSleeps(f.input->Image, f.input->Name, [](int n) { return n >= 2; }), 2);
  // A second environment on the same container (the first one is busy).
  auto stopper_out = std::make_shared<CapturedOutput>();
  auto stopper_input = std::make_shared<NewContainerInput>(*f.input);
  stopper_input->Stdout = stopper_out;
  auto stopper = NewContainer(stopper_input);
  base::Error stopped = stopper->Exec(StopSessionsCommand("KILL", {}), {}, "0", "/")(TestContext());
  command.join();
  EXPECT_FALSE(stopped) << stopped.message();
  EXPECT_THAT(stopper_out->Contents(), ::testing::MatchesRegex("[0-9]+\n"));
  EXPECT_EQ(ExitCodeOf(err), 137) << err.message();
  EXPECT_EQ(AwaitSleeps(f.input->Image, f.input->Name, [](int n) { return n == 0; }), 0);
  // Nothing left to find.
  base::Error none = stopper->Exec(StopSessionsCommand("KILL", {}), {}, "0", "/")(TestContext());
  EXPECT_EQ(ExitCodeOf(none), 3);
  (void)stopper->Close()(TestContext());
  EXPECT_FALSE(f.env->Remove()(TestContext()));
}

// Processes of the container, seen from the host, whose command line is `cmdline` (arguments
// joined with spaces) and which have not ended.
int HostProcesses(const std::string& container_id, const std::string& cmdline) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string dir = entry.path();
    if (!std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]))) continue;
    auto read = [&](const char* file) {
      std::ifstream in(dir + "/" + file);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    if (read("cgroup").find(container_id) == std::string::npos) continue;
    std::string args = read("cmdline");
    std::replace(args.begin(), args.end(), '\0', ' ');
    std::string stat = read("stat");
    size_t paren = stat.rfind(')');
    bool zombie = paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0;
    if (args == cmdline + " " && !zombie) ++n;
  }
  return n;
}

// An image without a shell cannot run the stopping script; the runner signals the command
// from the host when it sees the engine's processes.
TEST_F(DockerContainerTest, ACancelledCommandInAnImageWithoutAShellIsStoppedFromTheHost) {
  TempDir dir;
  std::string tag = TestName("noshell") + ":1";
  WriteFile(dir / "Dockerfile",
            base::Sprintf("FROM scratch\nCOPY --from=%s /bin/busybox /bin/sleep\nENV PATH=/bin\n",
                          tarvo::test::kBusyboxImage));
  ASSERT_FALSE(NewDockerBuildExecutor(
      {.ContextDir = dir.path(), .Dockerfile = "Dockerfile", .ImageTag = tag})(TestContext()));
  {
    EnvFixture f(tag, TestName("noshell"));
    f.input->Cmd = {"sleep", "3600"};
    ASSERT_FALSE(f.env->Create({}, {})(TestContext()));
    ASSERT_FALSE(f.env->Start(false)(TestContext()));
    std::string id = dynamic_cast<containerReference*>(f.env.get())->id();
    auto inspected = TestClient()->ContainerInspect(TestContext(), id);
    ASSERT_TRUE(inspected);
    EXPECT_FALSE(ExecProcessInContainer(inspected->State.Pid, "another-container"));
    if (ExecProcessInContainer(inspected->State.Pid, id) != 1) {
      (void)f.env->Remove()(TestContext());
      (void)RemoveImage(TestContext(), tag, true, true);
      GTEST_SKIP() << "the engine's processes are not visible from here";
    }
    LogCapture log;
    auto [ctx, cancel] = base::WithCancel(log.ctx());
    std::jthread canceller([&, cancel = cancel] {
      for (int i = 0; i < 200 && HostProcesses(id, "sleep 600") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      cancel();
    });
    base::Error err = f.env->Exec({"sleep", "600"}, {}, "", "")(ctx);
    canceller.join();
    EXPECT_TRUE(base::IsKind(err, base::ErrorKind::kCancelled)) << err.message();
    EXPECT_EQ(HostProcesses(id, "sleep 600"), 0);
    EXPECT_EQ(HostProcesses(id, "sleep 3600"), 1);
    EXPECT_THAT(log.Contents(), HasSubstr("stopping script exited with 126"));
    EXPECT_THAT(log.Contents(), Not(HasSubstr("Could not stop")));
    EXPECT_FALSE(f.env->Remove()(TestContext()));
  }
  EXPECT_TRUE(RemoveImage(TestContext(), tag, true, true).has_value());
}

}  // namespace
}  // namespace jix::container
