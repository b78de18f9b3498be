/*
 * Tests how container settings are built from three sources: the runner's own config and host
 * config, the operator's option string (ConfigOptions) and a workflow's option string (Options).
 * mergeContainerConfigs parses both strings and lays them over the runner's settings. When the
 * host config is not privileged, it drops or refuses what a workflow may not grant. sanitizeConfig
 * then keeps only the binds and mounts that the ValidVolumes patterns allow, after
 * normalizeHostVolumePath has resolved links. Warnings go to the context's logger, which
 * CapturingContext collects so the tests can check their exact text.
 */
#include "jix/container/merge_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/log.h"
#include "jix/common/context_values.h"

namespace jix::container {
namespace {
namespace fs = std::filesystem;

// A context whose logger writes into `out`.
base::Context CapturingContext(std::string* out) {
  // The returned context logs at debug level into *out, which must outlive every use of the
  // context.
  auto logger = base::log::Logger::New();
  logger->SetLevel(base::log::Level::kDebug);
  logger->SetOutput(base::log::FuncWriter([out](std::string_view s) { out->append(s); }));
  return common::WithLogger(base::Background(), base::log::Entry(logger));
}

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  // Each directory is named from the process id and a per-process counter, so two in one test, or
  // two test processes, do not collide; it is made canonical so expected paths match the
  // link-resolved paths the code returns.
  TempDir() {
    path_ = fs::path(testing::TempDir()) /
            ("merge_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Returns a string, so dir / "x" + ":/a" appends to the joined path, because / binds tighter
  // than +.
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }
  std::string str() const { return path_.string(); }

 private:
  // Shared by every TempDir in the process and bumped on each construction.
  static inline int counter_ = 0;
  fs::path path_;
};

// Glob syntax as the cases show: * matches across '/', ? matches exactly one character, [..] is a
// class with ! negating it, and a backslash escapes the next character. Compile fails on an
// unclosed class or a trailing backslash.
TEST(GlobTest, Matching) {
  struct Case {
    std::string pattern, text;
    bool want;
  } cases[] = {
      {"/data/*", "/data/a/b/c", true},  // a star crosses directory levels
      {"/data/*", "/database", false},
      {"vol-?", "vol-1", true},
      {"vol-?", "vol-12", false},
      {"vol-[0-9]", "vol-5", true},
      {"vol-[!0-9]", "vol-5", false},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"exact", "exact", true},
  };
  for (const auto& c : cases) {
    auto g = Glob::Compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->Match(c.text), c.want) << c.pattern << " ~ " << c.text;
  }
  EXPECT_FALSE(Glob::Compile("bad["));
  EXPECT_FALSE(Glob::Compile("bad\\"));
}

// normalizeHostVolumePath resolves links in the part of the path that exists and keeps a missing
// tail as written under the resolved prefix, so link/not/yet becomes real/not/yet. It also
// collapses . and .., and a path with no existing prefix comes back unchanged.
TEST(VolumePathTest, ResolvesLinksAndMissingTails) {
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_symlink(dir / "real", dir / "link");
  struct Case {
    std::string in, want;
  } cases[] = {
      {dir / "link/sub", dir / "real/sub"},
      {dir / "link/not/yet", dir / "real/not/yet"},
      {dir / "real/./sub/../sub", dir / "real/sub"},
      {"/nonexistent-root-xyz/a", "/nonexistent-root-xyz/a"},
  };
  for (const auto& c : cases) {
    auto got = normalizeHostVolumePath(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Text with a slash or a backslash counts as a host path; a bare name counts as a named volume.
  EXPECT_TRUE(isHostVolumePattern("./x"));
  EXPECT_TRUE(isHostVolumePattern("a\\b"));
  EXPECT_TRUE(isHostVolumePattern("a/b"));
  EXPECT_FALSE(isHostVolumePattern("volume-name"));
}

TEST(SanitizeConfigTest, VolumePolicy) {
  TempDir dir;
  TempDir outside;
  fs::create_directories(dir / "allowed/deep/er");
  fs::create_symlink(outside.str(), dir / "allowed/escape");
  std::string log;
  base::Context ctx = CapturingContext(&log);

  docker::HostConfig host;
  host.Binds = {dir / "allowed/deep/er" + ":/a",
                dir / "allowed/escape/x:/b",
                dir / "allowed/new/path:/c",
                dir / "other:/d",
                "myvol:/e",
                "/anon",
                "a:b:c:d",
                "pattern-vol:/f"};
  docker::Mount named{"volume", "myvol", "/m1"};
  // The volume mount named myvol is kept, while this bind mount whose source text is myvol is
  // dropped, so the name pattern does not admit a bind source.
  docker::Mount host_text{"bind", "myvol", "/m2"};
  host.Mounts = {named, host_text};

  NewContainerInput input;
  // bad[ fails to compile and is only logged; the other patterns still apply.
  input.ValidVolumes = {dir / "allowed/*", "myvol", "bad[", "pattern-*"};
  auto [config, out] = sanitizeConfig(input, ctx, {}, host);
  EXPECT_EQ(out.Binds,
            (std::vector<std::string>{dir / "allowed/deep/er" + ":/a", dir / "allowed/new/path:/c",
                                      "myvol:/e", "/anon", "pattern-vol:/f"}));
  ASSERT_EQ(out.Mounts.size(), 1u);
  EXPECT_EQ(out.Mounts[0].Target, "/m1");
  // Each rejection leaves a log line instead of failing the call.
  EXPECT_NE(log.find("create glob from bad[ error: "), std::string::npos) << log;
  EXPECT_NE(log.find("parse volume [a:b:c:d] error: invalid spec: a:b:c:d: too many colons"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[" + (dir / "allowed/escape/x") + "] is not a valid volume, will be ignored"),
            std::string::npos)
      << log;

  // ** keeps every bind that parses and both mounts.
  input.ValidVolumes = {"**"};
  auto all = sanitizeConfig(input, ctx, {}, host);
  std::vector<std::string> parsable = host.Binds;
  std::erase(parsable, "a:b:c:d");  // a bind that does not parse is dropped even then
  EXPECT_EQ(all.second.Binds, parsable);
  EXPECT_EQ(all.second.Mounts.size(), 2u);

  // An empty list keeps nothing, not even the anonymous /anon.
  input.ValidVolumes = {};
  auto none = sanitizeConfig(input, ctx, {}, host);
  EXPECT_TRUE(none.second.Binds.empty());
  EXPECT_TRUE(none.second.Mounts.empty());
}

// The path that was checked is the path mounted: a source through a link is handed on in
// its resolved form, for binds and bind mounts alike; with "**" nothing is resolved.
TEST(SanitizeConfigTest, KeptSourcesAreResolved) {
  // link points at real, so binds and the mount that go through link come out under real.
  // colon-link resolves to a directory whose name holds a colon, which a bind string cannot carry,
  // so it is dropped with a log line.
  TempDir dir;
  fs::create_directories(dir / "allowed/real/data");
  fs::create_directories(dir / "with:colon");
  fs::create_symlink(dir / "allowed/real", dir / "allowed/link");
  fs::create_symlink(dir / "with:colon", dir / "allowed/colon-link");
  std::string log;
  docker::HostConfig host;
  // The :ro suffix survives the rewrite of the source, e.g. link/data:/a:ro becomes
  // real/data:/a:ro.
  host.Binds = {dir / "allowed/link/data:/a:ro", dir / "allowed/link/new:/b",
                dir / "allowed/real/data:/c", dir / "allowed/colon-link:/d", "named:/e"};
  host.Mounts = {docker::Mount{"bind", dir / "allowed/link/data", "/m"}};

  NewContainerInput input;
  input.ValidVolumes = {dir / "*", "named"};
  auto [config, out] = sanitizeConfig(input, CapturingContext(&log), {}, host);
  EXPECT_EQ(out.Binds,
            (std::vector<std::string>{dir / "allowed/real/data:/a:ro", dir / "allowed/real/new:/b",
                                      dir / "allowed/real/data:/c", "named:/e"}));
  ASSERT_EQ(out.Mounts.size(), 1u);
  EXPECT_EQ(out.Mounts[0].Source, dir / "allowed/real/data");
  EXPECT_NE(log.find("[" + (dir / "allowed/colon-link") + "] resolves to [" + (dir / "with:colon") +
                     "], which a bind cannot name, will be ignored"),
            std::string::npos)
      << log;

  // With ** no source is checked, so every bind and the mount source are passed on exactly as
  // given.
  input.ValidVolumes = {"**"};
  auto all = sanitizeConfig(input, base::Background(), {}, host);
  EXPECT_EQ(all.second.Binds, host.Binds);
  EXPECT_EQ(all.second.Mounts[0].Source, dir / "allowed/link/data");
}

// The runner's settings form the base: workflow env entries and binds are appended, label b is
// overridden, and --network is ignored with a log line, so NetworkMode stays job-net. --privileged
// is dropped because the host config is not privileged, and the operator's --cap-add NET_ADMIN
// replaces the runner's SYS_ADMIN.
TEST(MergeContainerConfigsTest, RunnerKeepsControl) {
  std::string log;
  base::Context ctx = CapturingContext(&log);
  docker::Config config;
  config.Env = {"RUNNER=1"};
  config.Entrypoint = {"/bin/sh"};
  config.Labels = {{"a", "runner"}, {"b", "runner"}};
  docker::HostConfig host;
  host.Binds = {"/runner:/r"};
  host.NetworkMode = "job-net";
  host.CapAdd = {"SYS_ADMIN"};
  host.Mounts = {docker::Mount{"volume", "runner-vol", "/v"}};

  NewContainerInput input;
  input.NetworkMode = "job-net";
  input.ConfigOptions = "--cap-add NET_ADMIN";
  input.Options =
      "--privileged -e OPT=2 -v /opt:/o --network other -l b=opt "
      "--mount type=volume,source=opt-vol,target=/w --hostname box";
  auto merged = mergeContainerConfigs(input, ctx, config, host);
  ASSERT_TRUE(merged) << merged.error().message();
  const auto& [c, h] = *merged;
  EXPECT_FALSE(h.Privileged);
  EXPECT_EQ(c.Env, (std::vector<std::string>{"RUNNER=1", "OPT=2"}));
  EXPECT_EQ(c.Entrypoint, (std::vector<std::string>{"/bin/sh"}));
  EXPECT_EQ(c.Labels, (docker::StringMap{{"a", "runner"}, {"b", "opt"}}));
  EXPECT_EQ(c.Hostname, "box");
  EXPECT_EQ(h.CapAdd, (std::vector<std::string>{"NET_ADMIN"}));
  EXPECT_EQ(h.Binds, (std::vector<std::string>{"/runner:/r", "/opt:/o"}));
  ASSERT_EQ(h.Mounts.size(), 2u);
  EXPECT_EQ(h.Mounts[1].Source, "opt-vol");
  EXPECT_EQ(h.NetworkMode, "job-net");
  EXPECT_NE(log.find("--network and --net in the options will be ignored."), std::string::npos);

  // Once the host config is privileged, a workflow's --privileged is kept.
  host.Privileged = true;
  input.ConfigOptions = "";
  input.Options = "--privileged";
  merged = mergeContainerConfigs(input, ctx, config, host);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->second.Privileged);

  // Empty option strings leave the runner's Env as it was.
  input.Options = "";
  merged = mergeContainerConfigs(input, ctx, config, host);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->first.Env, config.Env);
}

// True when list holds exactly v.
bool Has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// True when some mount in the host config has the given target.
bool HasMount(const docker::HostConfig& h, const std::string& target) {
  return std::any_of(h.Mounts.begin(), h.Mounts.end(),
                     [&](const docker::Mount& m) { return m.Target == target; });
}

// Every setting that grants privilege or reaches the host or another container, given by the
// operator and by a workflow, on a runner that allows privileged containers and one that does
// not: only a workflow's on the second loses it, with a warning naming the flag.
TEST(MergeContainerConfigsTest, WorkflowOptionsGrantNothingWithoutPrivilege) {
  using Check = std::function<bool(const docker::HostConfig&)>;
  // options is the flag text, present checks whether its effect reached the host config, and
  // warning is the flag as the expected warning names it; an empty warning marks a setting kept
  // from any source.
  struct Case {
    std::string options;
    Check present;
    std::string warning;  // the flag as the warning names it; "" = kept for workflows too
  } cases[] = {
      {"--privileged", [](auto& h) { return h.Privileged; }, "--privileged"},
      {"--cap-add SYS_ADMIN --cap-add NET_ADMIN",
       [](auto& h) { return Has(h.CapAdd, "SYS_ADMIN"); }, "--cap-add"},
      {"--device /dev/fuse", [](auto& h) { return !h.Resources.Devices.empty(); }, "--device"},
      {"--device vendor.com/class=gpu0",
       [](auto& h) { return !h.Resources.DeviceRequests.empty(); }, "--device"},
      {"--device-cgroup-rule 'c 10:229 rwm'",
       [](auto& h) { return !h.Resources.DeviceCgroupRules.empty(); }, "--device-cgroup-rule"},
      {"--gpus all", [](auto& h) { return !h.Resources.DeviceRequests.empty(); }, "--gpus"},
      {"--pid host", [](auto& h) { return h.PidMode == "host"; }, "--pid host"},
      {"--pid container:other-job", [](auto& h) { return h.PidMode == "container:other-job"; },
       "--pid container:other-job"},
      {"--ipc host", [](auto& h) { return h.IpcMode == "host"; }, "--ipc host"},
      {"--ipc container:other-job", [](auto& h) { return h.IpcMode == "container:other-job"; },
       "--ipc container:other-job"},
      {"--uts host", [](auto& h) { return h.UTSMode == "host"; }, "--uts host"},
      {"--userns host", [](auto& h) { return h.UsernsMode == "host"; }, "--userns host"},
      {"--cgroupns host", [](auto& h) { return h.CgroupnsMode == "host"; }, "--cgroupns host"},
      {"--security-opt seccomp=unconfined",
       [](auto& h) { return Has(h.SecurityOpt, "seccomp=unconfined"); },
       "--security-opt seccomp=unconfined"},
      {"--security-opt apparmor=unconfined",
       [](auto& h) { return Has(h.SecurityOpt, "apparmor=unconfined"); },
       "--security-opt apparmor=unconfined"},
      {"--security-opt apparmor:unconfined",
       [](auto& h) { return Has(h.SecurityOpt, "apparmor:unconfined"); },
       "--security-opt apparmor:unconfined"},
      {"--security-opt label=disable", [](auto& h) { return Has(h.SecurityOpt, "label=disable"); },
       "--security-opt label=disable"},
      {"--security-opt label=type:spc_t",
       [](auto& h) { return Has(h.SecurityOpt, "label=type:spc_t"); },
       "--security-opt label=type:spc_t"},
      {"--security-opt seccomp=builtin",
       [](auto& h) { return Has(h.SecurityOpt, "seccomp=builtin"); },
       "--security-opt seccomp=builtin"},
      {"--security-opt systempaths=unconfined",
       [](auto& h) { return h.MaskedPaths.has_value() && h.ReadonlyPaths.has_value(); },
       "--security-opt systempaths=unconfined"},
      {"--security-opt no-new-privileges=false",
       [](auto& h) { return Has(h.SecurityOpt, "no-new-privileges=false"); },
       "--security-opt no-new-privileges=false"},
      {"--runtime runc-unsafe", [](auto& h) { return h.Runtime == "runc-unsafe"; }, "--runtime"},
      {"--cgroup-parent /host.slice",
       [](auto& h) { return h.Resources.CgroupParent == "/host.slice"; }, "--cgroup-parent"},
      {"--log-driver syslog", [](auto& h) { return h.LogConfig.Type == "syslog"; }, "--log-driver"},
      {"--log-opt max-size=1m", [](auto& h) { return h.LogConfig.Config.contains("max-size"); },
       "--log-opt"},
      {"--volume-driver convoy -v data:/data", [](auto& h) { return h.VolumeDriver == "convoy"; },
       "--volume-driver"},
      {"--mount type=volume,source=data,target=/data,volume-opt=type=none,volume-opt=o=bind,"
       "volume-opt=device=/etc",
       [](auto& h) { return HasMount(h, "/data"); },
       "--mount of /data with a volume driver or volume options"},
      {"--mount source=data,target=/data,volume-driver=local",
       [](auto& h) { return HasMount(h, "/data"); },
       "--mount of /data with a volume driver or volume options"},
      // What only tightens the container, or keeps its namespaces its own, stays.
      {"--security-opt no-new-privileges",
       [](auto& h) { return Has(h.SecurityOpt, "no-new-privileges"); }, ""},
      {"--security-opt no-new-privileges:true",
       [](auto& h) { return Has(h.SecurityOpt, "no-new-privileges:true"); }, ""},
      {"--cap-drop NET_RAW", [](auto& h) { return Has(h.CapDrop, "NET_RAW"); }, ""},
      {"--ipc private", [](auto& h) { return h.IpcMode == "private"; }, ""},
      {"--cgroupns private", [](auto& h) { return h.CgroupnsMode == "private"; }, ""},
      {"--shm-size 128m", [](auto& h) { return h.ShmSize == 128 << 20; }, ""},
      {"--mount type=volume,source=data,target=/data,volume-nocopy,volume-label=a=b",
       [](auto& h) { return HasMount(h, "/data"); }, ""},
  };
  // Each case runs four times: from the operator or from a workflow, on a host config with and
  // without privilege.
  for (const auto& c : cases) {
    for (bool from_operator : {true, false}) {
      for (bool privileged : {false, true}) {
        std::string log;
        NewContainerInput input;
        input.NetworkMode = "bridge";
        (from_operator ? input.ConfigOptions : input.Options) = c.options;
        docker::HostConfig host;
        host.Privileged = privileged;
        auto got = mergeContainerConfigs(input, CapturingContext(&log), {}, host);
        std::string what = c.options + (from_operator ? " from the operator" : " from a workflow") +
                           (privileged ? ", privileged allowed" : ", privileged not allowed");
        ASSERT_TRUE(got) << what << ": " << got.error().message();
        // The operator's --privileged, too, needs the configuration's privileged.
        bool dropped = c.options == "--privileged"
                           ? !privileged
                           : !c.warning.empty() && !from_operator && !privileged;
        // For example, --pid host from a workflow without privilege is dropped and warned about,
        // while from the operator it stays. --privileged is the one flag dropped without privilege
        // even from the operator, though only a workflow's drop is warned about, as the next check
        // requires.
        EXPECT_EQ(c.present(got->second), !dropped) << what;
        // The warning reads "container options: <flag> is ignored: the runner does not allow
        // privileged containers"; the --mount cases name the target and the volume options instead
        // of a bare flag.
        bool warned = log.find("container options: " + c.warning +
                               " is ignored: the runner does not allow privileged containers") !=
                      std::string::npos;
        EXPECT_EQ(warned, dropped && !from_operator) << what << "\n" << log;
      }
    }
  }
}

// Another container's volumes would pass by the valid volumes: a workflow may not name them
// on a runner without privilege; the operator may, and so may a workflow with privilege.
TEST(MergeContainerConfigsTest, VolumesFromNeedsPrivilegeInWorkflowOptions) {
  // Unlike the flags above, a workflow's --volumes-from without privilege fails the whole call
  // with an error quoting the options, rather than being dropped with a warning.
  NewContainerInput input;
  input.NetworkMode = "bridge";
  input.Options = "-e A=1 --volumes-from other-job";
  auto refused = mergeContainerConfigs(input, base::Background(), {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Cannot process container options: '-e A=1 --volumes-from other-job': "
            "'--volumes-from is not allowed in a workflow's options: the runner does not allow "
            "privileged containers'");

  // A privileged host config lets the same workflow options through.
  docker::HostConfig privileged;
  privileged.Privileged = true;
  auto allowed = mergeContainerConfigs(input, base::Background(), {}, privileged);
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_EQ(allowed->second.VolumesFrom, (std::vector<std::string>{"other-job"}));

  // Moved into the operator's string, --volumes-from is accepted without privilege.
  input.ConfigOptions = input.Options;
  input.Options = "";
  auto from_operator = mergeContainerConfigs(input, base::Background(), {}, {});
  ASSERT_TRUE(from_operator) << from_operator.error().message();
  EXPECT_EQ(from_operator->second.VolumesFrom, (std::vector<std::string>{"other-job"}));
}

// The operator's options come first and a workflow's follow; without privilege a workflow
// can add to the operator's dropped capabilities and security options but not replace them.
TEST(MergeContainerConfigsTest, WorkflowCannotUndoTheOperatorsRestrictions) {
  NewContainerInput input;
  input.NetworkMode = "bridge";
  input.ConfigOptions = "--cap-drop ALL --security-opt apparmor=runner-profile -e FROM=operator";
  // A seccomp profile named by a workflow is dropped unread.
  input.Options =
      "--cap-drop NET_RAW --security-opt no-new-privileges -e FROM=workflow "
      "--security-opt seccomp=/nonexistent/profile.json";
  // The host config's MKNOD is replaced by the operator's ALL, and the workflow's NET_RAW is
  // appended after it. The operator's apparmor profile stays ahead of the workflow's
  // no-new-privileges. The workflow's seccomp entry is dropped without the file being read, so its
  // absent path causes no error.
  docker::HostConfig host;
  host.CapDrop = {"MKNOD"};
  auto got = mergeContainerConfigs(input, base::Background(), {}, host);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first.Env, (std::vector<std::string>{"FROM=operator", "FROM=workflow"}));
  EXPECT_EQ(got->second.CapDrop, (std::vector<std::string>{"ALL", "NET_RAW"}));
  EXPECT_EQ(got->second.SecurityOpt,
            (std::vector<std::string>{"apparmor=runner-profile", "no-new-privileges"}));

  // With privilege allowed a workflow's lists replace as an operator's do.
  host.Privileged = true;
  // With privilege, ConfigOptions still names --cap-drop ALL and the apparmor profile, yet only
  // the workflow's NET_RAW and no-new-privileges remain.
  input.Options = "--cap-drop NET_RAW --security-opt no-new-privileges";
  got = mergeContainerConfigs(input, base::Background(), {}, host);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->second.CapDrop, (std::vector<std::string>{"NET_RAW"}));
  EXPECT_EQ(got->second.SecurityOpt, (std::vector<std::string>{"no-new-privileges"}));
}

// Each message names its stage: splitting fails on an open quote, parsing fails on an unknown
// flag, and processing fails on conflicting flags such as --rm with --restart.
TEST(MergeContainerConfigsTest, Errors) {
  base::Context ctx = base::Background();
  struct Case {
    std::string options, want;
  } cases[] = {
      {"--bogus", "Cannot parse container options: '--bogus': 'unknown flag: --bogus'"},
      {"-e 'open", "Cannot split container options: '-e 'open': 'invalid command line string'"},
      {"--rm --restart always",
       "Cannot process container options: '--rm --restart always': "
       "'conflicting options: cannot specify both --restart and --rm'"},
  };
  for (const auto& c : cases) {
    NewContainerInput input;
    input.NetworkMode = "bridge";
    input.Options = c.options;
    auto got = mergeContainerConfigs(input, ctx, {}, {});
    ASSERT_FALSE(got) << c.options;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(MergeAndSanitizeTest, OptionBindsAreSubjectToPolicy) {
  TempDir dir;
  fs::create_directories(dir / "ok");
  NewContainerInput input;
  input.NetworkMode = "bridge";
  input.Options = "-v " + (dir / "ok") + ":/ok -v /etc:/host-etc";
  input.ValidVolumes = {dir / "*"};
  docker::HostConfig host;
  auto merged = mergeContainerConfigs(input, base::Background(), {}, host);
  ASSERT_TRUE(merged);
  auto [c, h] = sanitizeConfig(input, base::Background(), merged->first, merged->second);
  EXPECT_EQ(h.Binds, (std::vector<std::string>{dir / "ok" + ":/ok"}));
}

// Env, label and seccomp files are read on the runner's host: options may name only what the
// valid volumes allow, links resolved, so a workflow cannot read the runner's own files.
TEST(MergeContainerConfigsTest, OptionFilesOnlyFromValidVolumes) {
  TempDir dir;
  // job.env, job.labels and profile.json sit under allowed; secret.env lies outside it, and
  // link.env inside allowed points at it.
  fs::create_directories(dir / "allowed");
  std::ofstream(dir / "allowed/job.env") << "FROM_FILE=1\n";
  std::ofstream(dir / "allowed/job.labels") << "team=ci\n";
  std::ofstream(dir / "allowed/profile.json") << "{ \"defaultAction\": \"SCMP_ACT_ALLOW\" }";
  std::ofstream(dir / "secret.env") << "TOKEN=hidden\n";
  fs::create_symlink(dir / "secret.env", dir / "allowed/link.env");

  // refused is the path the error must name, as written in the options; from_operator puts the
  // options in ConfigOptions, which the seccomp cases use.
  struct Case {
    std::vector<std::string> valid;
    std::string options;
    std::string refused;  // the path named in the refusal; "" = accepted
    bool from_operator = false;
  } cases[] = {
      {{dir / "allowed/*"}, "--env-file " + (dir / "allowed/job.env"), ""},
      {{dir / "allowed/*"}, "--label-file " + (dir / "allowed/job.labels"), ""},
      {{dir / "allowed/*"}, "--security-opt seccomp=" + (dir / "allowed/profile.json"), "", true},
      {{dir / "allowed/*"}, "--env-file " + (dir / "secret.env"), dir / "secret.env"},
      {{dir / "allowed/*"}, "--env-file " + (dir / "allowed/link.env"), dir / "allowed/link.env"},
      {{dir / "allowed/*"}, "--label-file " + (dir / "secret.env"), dir / "secret.env"},
      {{dir / "allowed/*"},
       "--security-opt seccomp=" + (dir / "secret.env"),
       dir / "secret.env",
       true},
      {{"some-volume"}, "--env-file " + (dir / "allowed/job.env"), dir / "allowed/job.env"},
      {{}, "--env-file " + (dir / "allowed/job.env"), dir / "allowed/job.env"},
      {{"**"}, "--env-file " + (dir / "secret.env"), ""},
  };
  for (const auto& c : cases) {
    NewContainerInput input;
    input.NetworkMode = "bridge";
    (c.from_operator ? input.ConfigOptions : input.Options) = c.options;
    input.ValidVolumes = c.valid;
    auto got = mergeContainerConfigs(input, base::Background(), {}, {});
    if (c.refused.empty()) {
      EXPECT_TRUE(got) << c.options << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.options;
    EXPECT_NE(got.error().message().find("read " + c.refused +
                                         ": the runner's valid volumes do not allow this path"),
              std::string::npos)
        << got.error().message();
    // The refusal must not quote the refused file's content.
    EXPECT_EQ(got.error().message().find("hidden"), std::string::npos);
  }

  // Allowed files are read: the env file adds FROM_FILE=1 and the label file adds team=ci.
  NewContainerInput input;
  input.NetworkMode = "bridge";
  input.ValidVolumes = {dir / "allowed/*"};
  input.Options =
      "--env-file " + (dir / "allowed/job.env") + " --label-file " + (dir / "allowed/job.labels");
  auto got = mergeContainerConfigs(input, base::Background(), {}, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first.Env, (std::vector<std::string>{"FROM_FILE=1"}));
  EXPECT_EQ(got->first.Labels, (docker::StringMap{{"team", "ci"}}));
}

// A bare name in the options takes nothing from the runner's environment, whose variables
// (a registration token, say) are not the workflow's to read.
TEST(MergeContainerConfigsTest, RunnerEnvironmentStaysOut) {
  TempDir dir;
  // The env file holds a bare name and an assignment; the same bare name is also passed with -e,
  // while the runner's own environment holds a value for it.
  std::ofstream(dir / "job.env") << "TARVO_TEST_RUNNER_SECRET\nFROM_FILE=1\n";
  ::setenv("TARVO_TEST_RUNNER_SECRET", "s3cret", 1);
  std::string log;
  NewContainerInput input;
  input.NetworkMode = "bridge";
  input.ValidVolumes = {dir / "*"};
  input.Options = "-e TARVO_TEST_RUNNER_SECRET -e KEEP=1 --env-file " + (dir / "job.env");
  auto got = mergeContainerConfigs(input, CapturingContext(&log), {}, {});
  ::unsetenv("TARVO_TEST_RUNNER_SECRET");
  // The runner's variable was removed before this first assertion, so a failed check does not
  // leave it set.
  ASSERT_TRUE(got) << got.error().message();
  // The file's assignment comes first, then the -e entries; the bare name stays without a value,
  // and the log warns that it gets none without printing the runner's value.
  EXPECT_EQ(got->first.Env,
            (std::vector<std::string>{"FROM_FILE=1", "TARVO_TEST_RUNNER_SECRET", "KEEP=1"}));
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_NE(log.find("container options: TARVO_TEST_RUNNER_SECRET gets no value"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace jix::container
