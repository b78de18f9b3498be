/*
 * Tests the container options pipeline: splitting an options string into shell words, parsing
 * pflag-style flags, and turning the parsed values into container, host and networking configs.
 * Most tests go through ParseOptions, which runs the same three stages in order: SplitShellWords,
 * then addFlags plus FlagSet::Parse, then parse for the "linux" server OS. A failure at any stage
 * comes back as a failed Result, and the tests compare its message exactly or by prefix. A few
 * tests write temporary files or set a process environment variable, and remove the files when
 * done.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "jix/container/options_flags.h"
#include "jix/container/options_parse.h"
#include "jix/container/options_specs.h"

namespace jix::container {
namespace {

// Splits, parses and translates an options string the way the merge does.
base::Result<ContainerConfigs> ParseOptions(const std::string& options,
                                            std::string* notice = nullptr) {
  // Quoting errors return here, before any flag is registered, so they surface as "invalid command
  // line string" and never as a flag error.
  auto words = SplitShellWords(options);
  if (!words) return base::Fail(words.error());
  FlagSet flags("container_flags");
  // Each notice, such as a deprecation warning, is appended to the caller's string with no
  // separator.
  if (notice) flags.SetNoticeSink([notice](const std::string& n) { *notice += n; });
  // The returned options object is where the flags store their values; it must stay alive through
  // both Parse and parse, which read it through copts.get().
  auto copts = addFlags(&flags);
  // A flag-level failure, such as an unknown flag or an unparsable value, returns here, so
  // translation never runs for it.
  if (base::Error err = flags.Parse(*words)) return base::Fail(err);
  // The OS name chooses the translation rules; the Devices test shows that an unknown name fails
  // at this step.
  return parse(flags, copts.get(), "linux");
}

// The bindings as text, so two maps compare in one assertion.
std::string BindingsText(const PortMap& m) {
  // Each binding becomes "port=ip:hostport;", so an empty HostIP gives for example
  // "80/tcp=:8080;". The order follows the map's iteration order.
  std::string out;
  for (const auto& [port, bindings] : m) {
    for (const auto& b : bindings) out += port + "=" + b.HostIP + ":" + b.HostPort + ";";
  }
  return out;
}

// Success maps to an empty string, so a test can compare a message directly and an empty result
// means the options were accepted.
std::string ErrorOf(const std::string& options) {
  auto r = ParseOptions(options);
  return r ? "" : r.error().message();
}

// Covers these cases: empty input gives no words, runs of spaces collapse, single quotes keep text
// literal, double quotes allow backslash-escaped quotes, adjacent quoted pieces join into one
// word, '' yields an empty word, and $HOME is not expanded.
TEST(SplitShellWordsTest, Quoting) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  -e A=1   -v /a:/b ", {"-e", "A=1", "-v", "/a:/b"}},
      {"-e 'A=x y' --label \"k=a \\\"b\\\"\"", {"-e", "A=x y", "--label", "k=a \"b\""}},
      {"a\\ b 'c'\"d\" ''", {"a b", "cd", ""}},
      {"--health-cmd 'echo $HOME'", {"--health-cmd", "echo $HOME"}},
  };
  for (const auto& c : cases) {
    auto got = SplitShellWords(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // An unterminated single or double quote and a trailing backslash all fail with the same
  // message.
  for (const char* bad : {"'open", "\"open", "trailing\\"}) {
    auto got = SplitShellWords(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "invalid command line string");
  }
}

TEST(OptionsFlagsTest, HasAllFlagsAndPflagSyntax) {
  FlagSet flags("container_flags");
  auto copts = addFlags(&flags);
  // Adding or removing any flag changes this count.
  EXPECT_EQ(flags.size(), 97u);
  // Checks pflag syntax in one parse: "-it" combines two shorthand booleans, "-eC=3" attaches a
  // value to a shorthand, "-p=80" drops the '=', and "--tty=false" overrides the earlier -t.
  // Non-flag words may sit between flags, and everything after "--" is positional, so the later
  // "-v" is not a volume.
  ASSERT_FALSE(flags.Parse({"image", "-it", "-e", "A=1", "--env=B=2", "-eC=3", "--rm", "cmd",
                            "-p=80", "--tty=false", "--", "-v", "x"}));
  EXPECT_TRUE(copts->stdin);
  EXPECT_FALSE(copts->tty);
  EXPECT_TRUE(copts->autoRemove);
  EXPECT_EQ(copts->env, (std::vector<std::string>{"A=1", "B=2", "C=3"}));
  EXPECT_EQ(copts->publish, (std::vector<std::string>{"80"}));
  EXPECT_TRUE(copts->volumes.empty());
  EXPECT_EQ(flags.Args(), (std::vector<std::string>{"image", "cmd", "-v", "x"}));
  // Parsing flags alone never fills Image or Args; the positional words stay only in flags.Args().
  EXPECT_EQ(copts->Image, "");
  EXPECT_TRUE(copts->Args.empty());
}

TEST(OptionsFlagsTest, FlagLevelErrors) {
  struct Case {
    std::string options, want;
  } cases[] = {
      {"--bogus", "unknown flag: --bogus"},
      {"-X", "unknown shorthand flag: 'X' in -X"},
      {"--hostname", "flag needs an argument: --hostname"},
      {"-v", "flag needs an argument: 'v' in -v"},
      {"--cpu-shares x",
       "invalid argument \"x\" for \"--cpu-shares\" flag: \"x\" is not an integer"},
      {"--cpu-shares 99999999999999999999",
       "invalid argument \"99999999999999999999\" for \"--cpu-shares\" flag: "
       "\"99999999999999999999\" is out of range (-9223372036854775808 to 9223372036854775807)"},
      {"--privileged=maybe",
       "invalid argument \"maybe\" for \"--privileged\" flag: \"maybe\" is not true or false"},
      {"-a bogus",
       "invalid argument \"bogus\" for \"-a\" flag: valid streams are STDIN, STDOUT and STDERR"},
      {"--device-cgroup-rule 'x 1:2 r'",
       "invalid argument \"x 1:2 r\" for \"--device-cgroup-rule\" flag: invalid device cgroup "
       "format 'x 1:2 r'"},
      {"--dns 1.2.3",
       "invalid argument \"1.2.3\" for \"--dns\" flag: IP address is not "
       "correctly formatted: 1.2.3"},
      {"--dns-search -bad",
       "invalid argument \"-bad\" for \"--dns-search\" flag: -bad is not a "
       "valid domain"},
      {"--add-host nohost",
       "invalid argument \"nohost\" for \"--add-host\" flag: bad format "
       "for add-host: \"nohost\""},
      {"-e =x", "invalid argument \"=x\" for \"-e\" flag: invalid environment variable: =x"},
      {"--label =x",
       "invalid argument \"=x\" for \"--label\" flag: invalid label '=x': empty "
       "name"},
      {"--sysctl kernel.foo=1",
       "invalid argument \"kernel.foo=1\" for \"--sysctl\" flag: "
       "sysctl 'kernel.foo=1' is not allowed"},
      {"--memory 12q", "invalid argument \"12q\" for \"--memory\" flag: invalid size: '12q'"},
      {"--health-interval xs", "invalid argument \"xs\" for \"--health-interval\" flag: "},
      {"--blkio-weight-device /dev/sda:5",
       "invalid argument \"/dev/sda:5\" for \"--blkio-weight-device\" flag: invalid weight for "
       "device: /dev/sda:5"},
      {"--link a:b:c",
       "invalid argument \"a:b:c\" for \"--link\" flag: bad format for links: "
       "a:b:c"},
      {"--mount target=/d,volume-opt==x",
       "invalid argument \"target=/d,volume-opt==x\" for \"--mount\" flag: invalid value for "
       "volume-opt: =x"},
  };
  // Messages are matched by prefix because some go on past the shown text; the --health-interval
  // case, for instance, ends where the duration parser's own wording begins.
  for (const auto& c : cases) {
    std::string got = ErrorOf(c.options);
    EXPECT_TRUE(got.starts_with(c.want)) << c.options << "\n got: " << got;
    // Reports which option was wrongly accepted when parsing succeeds.
    EXPECT_FALSE(got.empty()) << c.options;
  }
}

TEST(OptionsFlagsTest, HiddenAliasesAndDeprecation) {
  std::string notice;
  // --net and --net-alias act like --network and --network-alias, so the alias lands on the "foo"
  // endpoint. --kernel-memory is accepted, but its value is dropped to 0 and a notice is emitted.
  auto r = ParseOptions("--net foo --net-alias a --dns-opt ndots:1 --kernel-memory 1g", &notice);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->HostConfig.NetworkMode, "foo");
  EXPECT_EQ(r->HostConfig.DnsOptions, (std::vector<std::string>{"ndots:1"}));
  EXPECT_EQ(r->NetworkingConfig.EndpointsConfig.at("foo").Aliases, (std::vector<std::string>{"a"}));
  EXPECT_EQ(r->HostConfig.Resources.KernelMemory, 0);
  EXPECT_TRUE(notice.ends_with("and no longer supported by the kernel")) << notice;
}

// Non-flag words such as an image name and command are ignored by parse, which leaves Image and
// Cmd empty.
TEST(OptionsParseTest, NonFlagWordsAndDefaults) {
  auto r = ParseOptions("ubuntu:latest echo hi");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Config.Image, "");
  EXPECT_TRUE(r->Config.Cmd.empty());
  // With no attach or -i flags, stdout and stderr are attached and stdin is not.
  EXPECT_TRUE(r->Config.AttachStdout);
  EXPECT_TRUE(r->Config.AttachStderr);
  EXPECT_FALSE(r->Config.AttachStdin);
  EXPECT_EQ(r->HostConfig.RestartPolicy.Name, "no");
  EXPECT_EQ(r->HostConfig.NetworkMode, "default");
  // Optional fields stay unset rather than zero when their flags are absent.
  EXPECT_FALSE(r->Config.StopTimeout);
  EXPECT_FALSE(r->HostConfig.Init);
  EXPECT_FALSE(r->Config.Healthcheck);
  EXPECT_FALSE(r->HostConfig.Resources.MemorySwappiness);
  // The default network mode still gets an endpoint entry.
  EXPECT_TRUE(r->NetworkingConfig.EndpointsConfig.contains("default"));
}

// Each case yields exactly one message. When several options are wrong, the one checked first is
// reported: --mac-address before --memory-swappiness, and --health-timeout before
// --health-retries.
TEST(OptionsParseTest, ParseErrorsInOrder) {
  struct Case {
    std::string options, want;
  } cases[] = {
      {"--mac-address zz", "zz is not a valid mac address"},
      {"--memory-swappiness 101", "invalid value: 101. Valid memory swappiness range is 0-100"},
      {"--memory-swappiness 101 --mac-address zz", "zz is not a valid mac address"},
      {"-v a:b:c:d", "invalid spec: a:b:c:d: too many colons"},
      {"-p published=8080,bogus",
       "invalid publish opts format (should be name=value but got "
       "'bogus')"},
      {"-p 1.2.3:80:80", "invalid IP address: 1.2.3"},
      {"--expose 90-80",
       "invalid range format for --expose: invalid range specified for port: "
       "90-80"},
      {"--device /dev/sda:rel", "rel is not an absolute path"},
      {"--device /dev/sda:/dev/x:rwx", "bad mode specified: rwx"},
      {"--device a:b:c:d", "bad format for path: a:b:c:d"},
      {"--device :/x", "bad format for path: :/x"},
      {"--env-file /nonexistent/env", "open /nonexistent/env: no such file or directory"},
      {"--env-file /dev/zero", "read /dev/zero: not a regular file"},
      {"--label-file /dev/null", "read /dev/null: not a regular file"},
      {"--security-opt seccomp=/dev/zero",
       "opening seccomp profile (/dev/zero) failed: read /dev/zero: not a regular file"},
      {"--cpus 1.0000000001",
       "invalid argument \"1.0000000001\" for \"--cpus\" flag: value is too precise"},
      {"--memory-swappiness 9223372036854775807",
       "invalid value: 9223372036854775807. Valid memory swappiness range is 0-100"},
      {"--pid bogus", "--pid: invalid PID mode"},
      {"--uts bogus", "--uts: invalid UTS mode"},
      {"--userns bogus", "--userns: invalid USER mode"},
      {"--cgroupns bogus", "--cgroupns: invalid CGROUP mode"},
      {"--restart always:3",
       "invalid restart policy: maximum retry count can only be used with "
       "'on-failure'"},
      {"--log-driver none --log-opt a=b", "invalid logging opts for driver none"},
      {"--security-opt label", "invalid --security-opt: \"label\""},
      {"--security-opt seccomp=/nonexistent.json",
       "opening seccomp profile (/nonexistent.json) failed: open /nonexistent.json: no such "
       "file or directory"},
      {"--storage-opt size", "invalid storage option"},
      {"--no-healthcheck --health-retries 3",
       "--no-healthcheck conflicts with --health-* "
       "options"},
      {"--health-interval -1s", "--health-interval cannot be negative"},
      {"--health-timeout -1s --health-retries -1", "--health-timeout cannot be negative"},
      {"--health-retries -1", "--health-retries cannot be negative"},
      {"--health-start-period -1s", "--health-start-period cannot be negative"},
      {"--health-start-interval -1s", "--health-start-interval cannot be negative"},
      {"--rm --restart always", "conflicting options: cannot specify both --restart and --rm"},
      {"--network-alias a",
       "network-scoped aliases are only supported for user-defined "
       "networks"},
      {"--network a --network a", "network \"a\" is specified multiple times"},
      {"--network a --network host",
       "conflicting options: cannot attach both user-defined and "
       "non-user-defined network-modes"},
      {"--network name=a,alias=x --network-alias y",
       "conflicting options: cannot specify both --network-alias and per-network alias"},
      {"--network name=a,ip=10.0.0.2 --ip 10.0.0.3",
       "conflicting options: cannot specify both --ip and per-network IPv4 address"},
      {"--network name=a,ip6=::2 --ip6 ::3",
       "conflicting options: cannot specify both --ip6 and per-network IPv6 address"},
      {"--network name=a,link-local-ip=169.254.0.1 --link-local-ip 169.254.0.2",
       "conflicting options: cannot specify both --link-local-ip and per-network link-local IP "
       "addresses"},
      {"--network 'name= '", "no name set for network"},
      {"--network name=a,mac-address=zz", "zz is not a valid mac address"},
  };
  // These messages must match exactly, unlike the prefix match used for flag-level errors.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(c.options), c.want) << c.options;
  }
}

// Network-mode conflicts are classed as invalid-parameter errors, while --rm with --restart is a
// plain error, so callers can tell the two kinds apart.
TEST(OptionsParseTest, NetworkConflictsAreInvalidParameters) {
  auto r = ParseOptions("--network a --network host");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsInvalidParameter(r.error()));
  r = ParseOptions("--rm --restart always");
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsInvalidParameter(r.error()));
}

TEST(OptionsParseTest, PassingCases) {
  // -1 and 0 are valid swappiness values, "--restart no" does not conflict with --rm, and a retry
  // count is allowed with on-failure.
  for (const char* ok : {"--memory-swappiness -1", "--memory-swappiness 0", "--rm --restart no",
                         "--security-opt no-new-privileges", "--restart on-failure:3",
                         "--network host", "--network a --network b --link x:y"}) {
    auto r = ParseOptions(ok);
    EXPECT_TRUE(r) << ok << ": " << r.error().message();
  }
}

TEST(OptionsParseTest, Volumes) {
  // A bare container path becomes an anonymous volume in Config.Volumes. Host paths and named
  // volumes become Binds, and a relative source such as "./rel" is resolved against the working
  // directory.
  auto r = ParseOptions("-v /data -v /h:/c:ro -v named:/n -v ./rel:/r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Config.Volumes, (std::set<std::string>{"/data"}));
  // The expected bind depends on where the test runs, so it is built from the current path.
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(r->HostConfig.Binds,
            (std::vector<std::string>{"/h:/c:ro", "named:/n", cwd + "/rel:/r"}));
}

TEST(OptionsParseTest, TmpfsEntrypointAndMounts) {
  // The text after the tmpfs colon is kept whole as that mount's option string; a path with no
  // colon maps to an empty string.
  auto r = ParseOptions(
      "--tmpfs /run:rw,size=64m --tmpfs /tmp --entrypoint /bin/sh "
      "--mount type=bind,source=/a,target=/b,readonly");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->HostConfig.Tmpfs, (docker::StringMap{{"/run", "rw,size=64m"}, {"/tmp", ""}}));
  EXPECT_EQ(r->Config.Entrypoint, (std::vector<std::string>{"/bin/sh"}));
  ASSERT_EQ(r->HostConfig.Mounts.size(), 1u);
  EXPECT_EQ(r->HostConfig.Mounts[0].Type, "bind");
  EXPECT_EQ(r->HostConfig.Mounts[0].Source, "/a");
  EXPECT_TRUE(r->HostConfig.Mounts[0].ReadOnly);
  // A volume's driver and its options and labels, in any order.
  r = ParseOptions(
      "--mount type=volume,volume-opt=type=none,source=v,target=/d,volume-driver=local,"
      "volume-opt=o=bind,volume-opt=device=/srv,volume-label=team=ci,volume-nocopy");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->HostConfig.Mounts.size(), 1u);
  const auto& vo = r->HostConfig.Mounts[0].VolumeOptions;
  ASSERT_TRUE(vo && vo->DriverConfig);
  EXPECT_EQ(vo->DriverConfig->Name, "local");
  EXPECT_EQ(vo->DriverConfig->Options,
            (docker::StringMap{{"type", "none"}, {"o", "bind"}, {"device", "/srv"}}));
  EXPECT_EQ(vo->Labels, (docker::StringMap{{"team", "ci"}}));
  EXPECT_TRUE(vo->NoCopy);
  // An empty entrypoint is kept as a single empty string rather than dropped.
  r = ParseOptions("--entrypoint ''");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Config.Entrypoint, (std::vector<std::string>{""}));
}

TEST(OptionsParseTest, Ports) {
  // The long and short forms produce the same bindings and exposed ports. The protocol defaults to
  // tcp and the host IP stays empty.
  auto long_form = ParseOptions("-p target=80,published=8080");
  auto short_form = ParseOptions("-p 8080:80/tcp");
  ASSERT_TRUE(long_form && short_form);
  EXPECT_EQ(BindingsText(long_form->HostConfig.PortBindings), "80/tcp=:8080;");
  EXPECT_EQ(BindingsText(long_form->HostConfig.PortBindings),
            BindingsText(short_form->HostConfig.PortBindings));
  EXPECT_EQ(long_form->Config.ExposedPorts, short_form->Config.ExposedPorts);
  ASSERT_EQ(short_form->HostConfig.PortBindings.at("80/tcp").size(), 1u);
  EXPECT_EQ(short_form->HostConfig.PortBindings.at("80/tcp")[0].HostPort, "8080");

  // Port ranges pair up in order, so host 5001 maps to container 6001/udp. An --expose range with
  // no protocol expands to tcp ports 7000, 7001 and 7002.
  auto r = ParseOptions("-p 127.0.0.1:5000-5001:6000-6001/udp --expose 7000-7002 --expose 53/udp");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Config.ExposedPorts,
            (PortSet{"6000/udp", "6001/udp", "7000/tcp", "7001/tcp", "7002/tcp", "53/udp"}));
  EXPECT_EQ(r->HostConfig.PortBindings.at("6001/udp")[0].HostIP, "127.0.0.1");
  EXPECT_EQ(r->HostConfig.PortBindings.at("6001/udp")[0].HostPort, "5001");
}

TEST(OptionsParseTest, Devices) {
  // Five --device values give four Devices, because the "nvidia.com/gpu=all" form becomes a CDI
  // device request. A mode given alone keeps the host path inside the container, and a missing
  // mode defaults to "rwm".
  auto r = ParseOptions(
      "--device /dev/sda:rw --device /dev/sdb:/dev/xvdb --device /dev/sdc "
      "--device /dev/sdd:/dev/d:r --device nvidia.com/gpu=all");
  ASSERT_TRUE(r) << r.error().message();
  const auto& d = r->HostConfig.Resources.Devices;
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].PathOnHost, "/dev/sda");
  EXPECT_EQ(d[0].PathInContainer, "/dev/sda");
  EXPECT_EQ(d[0].CgroupPermissions, "rw");
  EXPECT_EQ(d[1].PathInContainer, "/dev/xvdb");
  EXPECT_EQ(d[1].CgroupPermissions, "rwm");
  EXPECT_EQ(d[2].PathInContainer, "/dev/sdc");
  EXPECT_EQ(d[3].CgroupPermissions, "r");
  const auto& req = r->HostConfig.Resources.DeviceRequests;
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Driver, "cdi");
  EXPECT_EQ(req[0].DeviceIDs, (std::vector<std::string>{"nvidia.com/gpu=all"}));

  // Flag parsing succeeds here; the server OS is only checked during parse.
  FlagSet flags("f");
  auto copts = addFlags(&flags);
  ASSERT_FALSE(flags.Parse({"--device", "/dev/sda"}));
  auto bad = parse(flags, copts.get(), "plan9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown server OS: plan9");
}

TEST(OptionsParseTest, EnvAndLabelsFromFiles) {
  // The pid suffix keeps the directory apart from other test processes sharing TempDir.
  std::string dir = testing::TempDir() + "opts_env_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  // Comment lines and blank lines are skipped, and a bare name takes its value from the host
  // environment.
  std::ofstream(dir + "/env") << "# comment\nFROM_FILE=1\n\nOPTS_TEST_HOST_VAR\n";
  std::ofstream(dir + "/labels") << "a=1\nb\n";
  // The final argument 1 makes setenv overwrite any existing value, so the expected "hv" holds
  // even if the variable was already set.
  setenv("OPTS_TEST_HOST_VAR", "hv", 1);
  // LATER=2 comes before --env-file on the command line, yet the expected Env lists the file's
  // entries first and the -e values after, in their given order. The host variable therefore
  // appears twice.
  auto r = ParseOptions("-e LATER=2 --env-file " + dir +
                        "/env -e OPTS_TEST_HOST_VAR -l c=3 "
                        "--label-file " +
                        dir + "/labels");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Config.Env, (std::vector<std::string>{"FROM_FILE=1", "OPTS_TEST_HOST_VAR=hv",
                                                     "LATER=2", "OPTS_TEST_HOST_VAR=hv"}));
  // A label line with no '=' gives an empty value.
  EXPECT_EQ(r->Config.Labels, (docker::StringMap{{"a", "1"}, {"b", ""}, {"c", "3"}}));
  std::filesystem::remove_all(dir);
}

TEST(OptionsParseTest, SecurityOptions) {
  std::string path = testing::TempDir() + "seccomp_" + std::to_string(getpid()) + ".json";
  // The profile is written with spacing, so the compacted JSON expected in SecurityOpt proves it
  // was reformatted.
  std::ofstream(path) << "{\n  \"defaultAction\" : \"SCMP_ACT_ALLOW\"\n}\n";
  auto r = ParseOptions("--security-opt seccomp=" + path +
                        " --security-opt label:disable --security-opt systempaths=unconfined"
                        " --security-opt seccomp=unconfined");
  ASSERT_TRUE(r) << r.error().message();
  // systempaths=unconfined does not appear in SecurityOpt; it shows up instead as a set but empty
  // MaskedPaths and a set ReadonlyPaths.
  EXPECT_EQ(r->HostConfig.SecurityOpt,
            (std::vector<std::string>{"seccomp={\"defaultAction\":\"SCMP_ACT_ALLOW\"}",
                                      "label:disable", "seccomp=unconfined"}));
  ASSERT_TRUE(r->HostConfig.MaskedPaths);
  EXPECT_TRUE(r->HostConfig.MaskedPaths->empty());
  ASSERT_TRUE(r->HostConfig.ReadonlyPaths);
  // Overwriting the file with invalid JSON makes the compaction step fail, and the error names the
  // file's path.
  std::ofstream(path) << "{not json";
  EXPECT_TRUE(ErrorOf("--security-opt seccomp=" + path)
                  .starts_with("compacting json for seccomp profile (" + path + ") failed: "));
  std::filesystem::remove(path);
}

TEST(OptionsParseTest, HealthCheck) {
  // A health command is wrapped as CMD-SHELL, and durations are stored in nanoseconds, so 5s
  // becomes 5'000'000'000.
  auto r = ParseOptions("--health-cmd 'curl -f localhost' --health-interval 5s --health-retries 3");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Config.Healthcheck);
  EXPECT_EQ(r->Config.Healthcheck->Test,
            (std::vector<std::string>{"CMD-SHELL", "curl -f localhost"}));
  EXPECT_EQ(r->Config.Healthcheck->Interval, 5'000'000'000);
  EXPECT_EQ(r->Config.Healthcheck->Retries, 3);
  // Any health option without a command still creates a Healthcheck, with an empty Test.
  r = ParseOptions("--health-timeout 1s");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Config.Healthcheck->Test.empty());
  // --no-healthcheck turns into a Test of {"NONE"}.
  r = ParseOptions("--no-healthcheck");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Config.Healthcheck->Test, (std::vector<std::string>{"NONE"}));
}

TEST(OptionsParseTest, ResourcesAndHostSettings) {
  // Mixes size, CPU, blkio, ulimit, GPU, logging and stdio flags in one parse so that each mapping
  // is checked at once.
  auto r = ParseOptions(
      "-m 512m --memory-swap -1 --memory-swappiness 10 --cpus 1.5 -c 512 --pids-limit 100 "
      "--oom-kill-disable --ulimit nofile=1024:2048 --device-read-bps /dev/sda:1mb "
      "--device-write-iops /dev/sda:100 --blkio-weight 300 --gpus all --shm-size 1g "
      "--sysctl net.ipv4.ip_forward=1 --annotation a=b --cap-add NET_ADMIN --init "
      "--stop-timeout 0 --log-driver json-file --log-opt max-size=1m -u 1000 -w /w -h box "
      "--add-host h:10.0.0.1 --dns 8.8.8.8 --privileged -it --attach stderr --read-only");
  ASSERT_TRUE(r) << r.error().message();
  const auto& res = r->HostConfig.Resources;
  // Sizes use binary units: 512m is 512 << 20 bytes, 1mb is 1 << 20, and 1g is 1 << 30.
  EXPECT_EQ(res.Memory, 512 << 20);
  EXPECT_EQ(res.MemorySwap, -1);
  EXPECT_EQ(res.MemorySwappiness, 10);
  // --cpus 1.5 becomes 1.5 × 10^9 nano-CPUs.
  EXPECT_EQ(res.NanoCPUs, 1'500'000'000);
  EXPECT_EQ(res.CPUShares, 512);
  EXPECT_EQ(res.PidsLimit, 100);
  EXPECT_EQ(res.OomKillDisable, true);
  ASSERT_EQ(res.Ulimits.size(), 1u);
  // The ulimit value "1024:2048" is soft:hard, so the hard limit is 2048.
  EXPECT_EQ(res.Ulimits[0].Hard, 2048);
  EXPECT_EQ(res.BlkioDeviceReadBps[0].Rate, 1u << 20);
  EXPECT_EQ(res.BlkioDeviceWriteIOps[0].Rate, 100u);
  EXPECT_EQ(res.BlkioWeight, 300);
  ASSERT_EQ(res.DeviceRequests.size(), 1u);
  // --gpus all becomes a request with Count -1.
  EXPECT_EQ(res.DeviceRequests[0].Count, -1);
  const auto& h = r->HostConfig;
  EXPECT_EQ(h.ShmSize, 1 << 30);
  EXPECT_EQ(h.Sysctls.at("net.ipv4.ip_forward"), "1");
  EXPECT_EQ(h.Annotations.at("a"), "b");
  EXPECT_EQ(h.CapAdd, (std::vector<std::string>{"NET_ADMIN"}));
  EXPECT_EQ(h.Init, true);
  EXPECT_EQ(h.LogConfig.Config.at("max-size"), "1m");
  EXPECT_EQ(h.ExtraHosts, (std::vector<std::string>{"h:10.0.0.1"}));
  EXPECT_EQ(h.Dns, (std::vector<std::string>{"8.8.8.8"}));
  EXPECT_TRUE(h.Privileged);
  EXPECT_TRUE(h.ReadonlyRootfs);
  const auto& c = r->Config;
  // --stop-timeout 0 is stored as a set zero, not left unset.
  EXPECT_EQ(c.StopTimeout, 0);
  EXPECT_EQ(c.User, "1000");
  EXPECT_EQ(c.WorkingDir, "/w");
  EXPECT_EQ(c.Hostname, "box");
  // -i attaches stdin, and because --attach names only stderr, stdout is not attached.
  EXPECT_TRUE(c.Tty && c.OpenStdin && c.AttachStdin && c.StdinOnce && c.AttachStderr);
  EXPECT_FALSE(c.AttachStdout);
}

TEST(OptionsParseTest, NetworkEndpoints) {
  // The first --network becomes NetworkMode. --link and --mac-address land on that first endpoint,
  // so net2 has no links.
  auto r = ParseOptions(
      "--network name=net1,alias=x,ip=10.1.0.5,driver-opt=k=v --network net2 "
      "--link db:db --mac-address 02:42:ac:11:00:02 --link-local-ip bogus");
  ASSERT_TRUE(r) << r.error().message();
  const auto& eps = r->NetworkingConfig.EndpointsConfig;
  ASSERT_EQ(eps.size(), 2u);
  const auto& e1 = eps.at("net1");
  EXPECT_EQ(e1.Aliases, (std::vector<std::string>{"x"}));
  EXPECT_EQ(e1.Links, (std::vector<std::string>{"db:db"}));
  EXPECT_EQ(e1.MacAddress, "02:42:ac:11:00:02");
  ASSERT_TRUE(e1.IPAMConfig);
  EXPECT_EQ(e1.IPAMConfig->IPv4Address, "10.1.0.5");
  EXPECT_EQ(e1.DriverOpts.at("k"), "v");
  EXPECT_TRUE(eps.at("net2").Links.empty());
  EXPECT_EQ(r->HostConfig.NetworkMode, "net1");

  // A single plain network with no per-network settings leaves EndpointsConfig empty.
  r = ParseOptions("--network only");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->NetworkingConfig.EndpointsConfig.empty());
  r = ParseOptions("--link db:db");  // on the default network a link is a container option
  ASSERT_TRUE(r);
  // The link stays in HostConfig.Links and is not copied into the default endpoint.
  EXPECT_TRUE(r->NetworkingConfig.EndpointsConfig.at("default").Links.empty());
  EXPECT_EQ(r->HostConfig.Links, (std::vector<std::string>{"db:db"}));
}

}  // namespace
}  // namespace jix::container
