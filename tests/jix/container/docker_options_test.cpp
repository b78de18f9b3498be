// Container options against the real engine: a workflow's options get no privilege or host
// access on a runner without privilege, while the operator's options and a privileged runner
// keep them; binds through links are mounted from the path that was checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "jix/container/docker_container.h"
#include "jix/container/docker_images.h"
#include "jix/container/docker_test_util.h"

namespace jix::container {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace testing;

[[maybe_unused]] auto* const kNoLeftovers =
    ::testing::AddGlobalTestEnvironment(new NoLeftoversEnvironment);

// Every setting that grants privilege or reaches the host, in a form this engine accepts.
// `--gpus` is given only where it must be dropped: an engine without a GPU driver refuses it.
const std::string kEverySetting =
    "--cap-add SYS_ADMIN --cap-add NET_ADMIN --device /dev/null:/dev/extra-null "
    "--device-cgroup-rule 'c 10:229 rwm' --pid host --ipc host --uts host --userns host "
    "--cgroupns host --security-opt seccomp=unconfined --security-opt apparmor=unconfined "
    "--security-opt label=disable --security-opt systempaths=unconfined "
    "--runtime io.containerd.runc.v2 --cgroup-parent /docker --log-driver local "
    "--log-opt max-size=5m";
const std::string kGpus = " --gpus all";

constexpr int kCapNetAdmin = 12;
constexpr int kCapSysAdmin = 21;

// A sleeping busybox container, removed by name at the end whatever the test did.
struct OptionsContainer {
  std::shared_ptr<NewContainerInput> input = std::make_shared<NewContainerInput>();
  std::shared_ptr<CapturedOutput> out = std::make_shared<CapturedOutput>();
  std::shared_ptr<CapturedOutput> err = std::make_shared<CapturedOutput>();
  std::unique_ptr<ExecutionsEnvironment> env;

  explicit OptionsContainer(std::string name, std::string network = "bridge") {
    input->Image = tarvo::test::kBusyboxImage;
    input->Name = std::move(name);
    input->Cmd = {"sleep", "600"};
    input->NetworkMode = std::move(network);
    input->Stdout = out;
    input->Stderr = err;
    env = NewContainer(input);
  }
  ~OptionsContainer() {
    (void)env->Close()(TestContext());
    if (auto cli = TestClient()) {
      (void)cli->ContainerRemove(TestContext(), input->Name,
                                 {.RemoveVolumes = true, .Force = true});
    }
  }
  base::Error CreateAndStart(const base::Context& ctx) {
    if (base::Error e = env->Create({}, {})(ctx)) return e;
    return env->Start(false)(ctx);
  }
  std::string Run(const std::string& script) {
    out->Clear();
    base::Error e = env->Exec({"sh", "-c", script}, {}, "", "")(TestContext());
    EXPECT_FALSE(e) << e.message() << "\nstderr: " << err->Contents();
    return out->Contents();
  }
};

// What a container got, seen through an inspection and from inside.
struct Observed {
  docker::HostConfig host;
  uint64_t cap_eff = 0;
  std::string seccomp;  // the mode: "2" filtered, "0" none
  std::string pid1;     // the command line of PID 1, words joined by spaces
  std::string hostname;
  bool extra_device = false;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

Observed Observe(OptionsContainer& c) {
  Observed o;
  auto info = TestClient()->ContainerInspect(TestContext(), c.input->Name);
  EXPECT_TRUE(info) << info.error().message();
  if (info) o.host = info->HostConfig;
  auto lines = Lines(
      c.Run("sed -n 's/^CapEff:[[:space:]]*//p; s/^Seccomp:[[:space:]]*//p' /proc/self/status; "
            "tr '\\0' ' ' </proc/1/cmdline; echo; hostname; "
            "if [ -e /dev/extra-null ]; then echo device; else echo none; fi"));
  EXPECT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  if (lines.size() != 5) return o;
  o.cap_eff = std::stoull(lines[0], nullptr, 16);
  o.seccomp = lines[1];
  o.pid1 = lines[2];
  o.hostname = lines[3];
  o.extra_device = lines[4] == "device";
  return o;
}

// The settings at stake as one text, so that a container's can be compared with a plain one's.
std::string Settings(const docker::HostConfig& h) {
  auto list = [](const std::vector<std::string>& v) { return ::testing::PrintToString(v); };
  std::string devices;
  for (const auto& d : h.Resources.Devices) devices += d.PathOnHost + ">" + d.PathInContainer + ";";
  return "privileged=" + std::to_string(h.Privileged) + " cap-add=" + list(h.CapAdd) +
         " devices=" + devices + " rules=" + list(h.Resources.DeviceCgroupRules) +
         " requests=" + std::to_string(h.Resources.DeviceRequests.size()) + " pid=" + h.PidMode +
         " ipc=" + h.IpcMode + " uts=" + h.UTSMode + " userns=" + h.UsernsMode +
         " cgroupns=" + h.CgroupnsMode + " security=" + list(h.SecurityOpt) +
         " masked=" + (h.MaskedPaths ? list(*h.MaskedPaths) : "default") +
         " readonly=" + (h.ReadonlyPaths ? list(*h.ReadonlyPaths) : "default") +
         " runtime=" + h.Runtime + " cgroup-parent=" + h.Resources.CgroupParent +
         " log=" + h.LogConfig.Type + ::testing::PrintToString(h.LogConfig.Config);
}

std::string HostPid1() {
  std::string cmdline = tarvo::testing::ReadFile("/proc/1/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  return cmdline;
}

std::string HostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

bool HasCap(uint64_t set, int cap) { return (set >> cap) & 1; }

// Every setting of kEverySetting reached the engine.
void ExpectSettingsApplied(const docker::HostConfig& h) {
  EXPECT_THAT(h.CapAdd, Contains("SYS_ADMIN"));
  EXPECT_THAT(h.CapAdd, Contains("NET_ADMIN"));
  ASSERT_EQ(h.Resources.Devices.size(), 1u);
  EXPECT_EQ(h.Resources.Devices[0].PathInContainer, "/dev/extra-null");
  EXPECT_EQ(h.Resources.DeviceCgroupRules, (std::vector<std::string>{"c 10:229 rwm"}));
  EXPECT_EQ(h.PidMode, "host");
  EXPECT_EQ(h.IpcMode, "host");
  EXPECT_EQ(h.UTSMode, "host");
  EXPECT_EQ(h.UsernsMode, "host");
  EXPECT_EQ(h.CgroupnsMode, "host");
  EXPECT_THAT(h.SecurityOpt, Contains("seccomp=unconfined"));
  EXPECT_THAT(h.SecurityOpt, Contains("apparmor=unconfined"));
  EXPECT_THAT(h.SecurityOpt, Contains("label=disable"));
  ASSERT_TRUE(h.MaskedPaths);
  EXPECT_TRUE(h.MaskedPaths->empty());
  EXPECT_EQ(h.Runtime, "io.containerd.runc.v2");
  EXPECT_EQ(h.Resources.CgroupParent, "/docker");
  EXPECT_EQ(h.LogConfig.Type, "local");
  EXPECT_EQ(h.LogConfig.Config, (docker::StringMap{{"max-size", "5m"}}));
}

// ... and took effect inside.
void ExpectApplied(const Observed& o) {
  ExpectSettingsApplied(o.host);
  EXPECT_TRUE(HasCap(o.cap_eff, kCapSysAdmin));
  EXPECT_TRUE(HasCap(o.cap_eff, kCapNetAdmin));
  EXPECT_EQ(o.seccomp, "0");
  EXPECT_EQ(o.pid1, HostPid1());
  EXPECT_EQ(o.hostname, HostName());
  EXPECT_TRUE(o.extra_device);
}

class DockerOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { RequireDocker(); }
};

// A job network removed at the end.
struct TestNetwork {
  std::string name = TestName("optnet");
  TestNetwork() { EXPECT_FALSE(NewDockerNetworkCreateExecutor(name, {})(TestContext())); }
  ~TestNetwork() { (void)NewDockerNetworkRemoveExecutor(name)(TestContext()); }
};

TEST_F(DockerOptionsTest, WorkflowOptionsGetNoneOfTheSettingsWithoutPrivilege) {
  TestNetwork network;
  OptionsContainer plain(TestName("plain"), network.name);
  ASSERT_FALSE(plain.CreateAndStart(TestContext()));
  Observed base = Observe(plain);
  ASSERT_EQ(base.seccomp, "2");
  ASSERT_FALSE(HasCap(base.cap_eff, kCapSysAdmin));

  // The job container carries the operator's options too; a service only its own.
  OptionsContainer job(TestName("job"), network.name);
  job.input->ConfigOptions = "-e FROM_OPERATOR=1";
  job.input->Options = kEverySetting + kGpus + " -e FROM_WORKFLOW=1";
  OptionsContainer service(TestName("service"), network.name);
  service.input->NetworkAliases = {"svc"};
  service.input->Options = kEverySetting + kGpus;
  for (OptionsContainer* c : {&job, &service}) {
    SCOPED_TRACE(c->input->Name);
    LogCapture log;
    ASSERT_FALSE(c->CreateAndStart(log.ctx())) << log.Contents();
    for (const char* flag :
         {"--cap-add", "--device", "--device-cgroup-rule", "--gpus", "--pid host", "--ipc host",
          "--uts host", "--userns host", "--cgroupns host", "--security-opt seccomp=unconfined",
          "--security-opt apparmor=unconfined", "--security-opt label=disable",
          "--security-opt systempaths=unconfined", "--runtime", "--cgroup-parent", "--log-driver",
          "--log-opt"}) {
      EXPECT_THAT(log.Contents(), HasSubstr(std::string("container options: ") + flag +
                                            " is ignored: the runner does not allow privileged "
                                            "containers"));
    }
    Observed o = Observe(*c);
    EXPECT_EQ(Settings(o.host), Settings(base.host));
    EXPECT_EQ(o.cap_eff, base.cap_eff);
    EXPECT_EQ(o.seccomp, "2");
    EXPECT_EQ(o.pid1, "sleep 600 ");  // the container's own PID namespace
    EXPECT_NE(o.hostname, HostName());
    EXPECT_FALSE(o.extra_device);
  }
  // The rest of the options still apply.
  EXPECT_EQ(job.Run("echo $FROM_OPERATOR$FROM_WORKFLOW"), "11\n");
}

// A privileged container is checked as created, not started: an engine whose own
// capabilities are cut down (as in some sandboxes) cannot start one, and what is at stake is
// what the runner hands the engine. The same settings are seen taking effect inside in
// OperatorOptionsApplyUnchanged.
TEST_F(DockerOptionsTest, PrivilegedRunnerAppliesWorkflowOptions) {
  OptionsContainer job(TestName("privileged"));
  job.input->Privileged = true;
  job.input->Options = kEverySetting;
  LogCapture log;
  ASSERT_FALSE(job.env->Create({}, {})(log.ctx())) << log.Contents();
  EXPECT_THAT(log.Contents(), ::testing::Not(HasSubstr("is ignored")));
  auto info = TestClient()->ContainerInspect(TestContext(), job.input->Name);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->HostConfig.Privileged);
  ExpectSettingsApplied(info->HostConfig);
}

TEST_F(DockerOptionsTest, OperatorOptionsApplyUnchanged) {
  OptionsContainer job(TestName("operator"));
  job.input->ConfigOptions = kEverySetting;
  job.input->Options = "-e FROM_WORKFLOW=1";
  LogCapture log;
  ASSERT_FALSE(job.CreateAndStart(log.ctx())) << log.Contents();
  EXPECT_THAT(log.Contents(), ::testing::Not(HasSubstr("is ignored")));
  Observed o = Observe(job);
  EXPECT_FALSE(o.host.Privileged);
  ExpectApplied(o);
}

TEST_F(DockerOptionsTest, VolumesFromNeedsPrivilege) {
  OptionsContainer source(TestName("volsrc"));
  source.input->ConfigOptions = "-v /shared";
  ASSERT_FALSE(source.CreateAndStart(TestContext()));
  source.Run("echo from-source > /shared/f");

  OptionsContainer refused(TestName("volrefused"));
  refused.input->Options = "--volumes-from " + source.input->Name;
  base::Error err = refused.env->Create({}, {})(TestContext());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("--volumes-from is not allowed in a workflow's options"));
  auto none = TestClient()->ContainerInspect(TestContext(), refused.input->Name);
  ASSERT_FALSE(none);
  EXPECT_TRUE(docker::IsErrNotFound(none.error()));

  // Created only, as in PrivilegedRunnerAppliesWorkflowOptions.
  OptionsContainer allowed(TestName("volallowed"));
  allowed.input->Privileged = true;
  allowed.input->Options = "--volumes-from " + source.input->Name;
  ASSERT_FALSE(allowed.env->Create({}, {})(TestContext()));
  auto info = TestClient()->ContainerInspect(TestContext(), allowed.input->Name);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->HostConfig.VolumesFrom, (std::vector<std::string>{source.input->Name}));

  // The operator may name another container's volumes on any runner.
  OptionsContainer from_operator(TestName("voloperator"));
  from_operator.input->ConfigOptions = "--volumes-from " + source.input->Name;
  ASSERT_FALSE(from_operator.CreateAndStart(TestContext()));
  EXPECT_EQ(from_operator.Run("cat /shared/f"), "from-source\n");
}

// The policy checks a bind's source with its links resolved; the engine gets that same path,
// for the runner's binds and for binds in options alike.
TEST_F(DockerOptionsTest, BindThroughALinkIsMountedResolved) {
  TempDir scratch;
  std::string dir = std::filesystem::canonical(scratch.path()).string();
  WriteFile(dir + "/real/file", "checked\n");
  std::filesystem::create_symlink(dir + "/real", dir + "/link");

  OptionsContainer c(TestName("bind"));
  c.input->ValidVolumes = {dir + "/*"};
  c.input->Binds = {dir + "/link:/data"};
  c.input->Options = "-v " + dir + "/link:/opt-data:ro";
  ASSERT_FALSE(c.CreateAndStart(TestContext()));
  auto info = TestClient()->ContainerInspect(TestContext(), c.input->Name);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->HostConfig.Binds,
            (std::vector<std::string>{dir + "/real:/data", dir + "/real:/opt-data:ro"}));
  EXPECT_EQ(c.Run("cat /data/file /opt-data/file"), "checked\nchecked\n");
}

// The local driver's options turn a named volume into a bind of any host path; a workflow's
// mount that asks for that is left out, so the host directory never shows inside, while the
// operator's is mounted as asked.
TEST_F(DockerOptionsTest, VolumeDriverOptionsNeedPrivilege) {
  TempDir scratch;
  std::string dir = std::filesystem::canonical(scratch.path()).string();
  WriteFile(dir + "/file", "host\n");
  std::string volume = TestName("optvol");
  struct RemoveVolume {
    std::string name;
    ~RemoveVolume() {
      if (auto cli = TestClient()) (void)cli->VolumeRemove(TestContext(), name, true);
    }
  } remove_volume{volume};

  OptionsContainer c(TestName("volopt"));
  c.input->ValidVolumes = {volume};  // the volume's name passes the valid volumes
  c.input->Options =
      "--mount type=volume,source=" + volume +
      ",target=/data,volume-opt=type=none,volume-opt=o=bind,volume-opt=device=" + dir;
  LogCapture log;
  ASSERT_FALSE(c.CreateAndStart(log.ctx())) << log.Contents();
  EXPECT_THAT(log.Contents(),
              HasSubstr("container options: --mount of /data with a volume driver or volume "
                        "options is ignored: the runner does not allow privileged containers"));
  auto info = TestClient()->ContainerInspect(TestContext(), c.input->Name);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->HostConfig.Mounts.empty());
  EXPECT_EQ(c.Run("cat /data/file 2>/dev/null || echo absent"), "absent\n");

  // The same mount from the operator is trusted, and does show the directory.
  OptionsContainer trusted(TestName("volopttrusted"));
  trusted.input->ValidVolumes = {volume};
  trusted.input->ConfigOptions = c.input->Options;
  ASSERT_FALSE(trusted.CreateAndStart(TestContext()));
  EXPECT_EQ(trusted.Run("cat /data/file"), "host\n");
}

}  // namespace
}  // namespace jix::container
