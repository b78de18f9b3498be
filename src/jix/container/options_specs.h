// The value syntaxes of docker-run flags: sizes, IP and MAC addresses, port and volume
// strings, devices, restart policies, and the validators that list flags apply to each
// value as it is given. Each returns the docker CLI's own error text.
//
// Thread safety: the functions are reentrant.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jix/container/docker_types.h"

namespace jix::container {

// "512m", "1.5g", "100" (bytes; binary units, optional "b"/"ib").
base::Result<int64_t> RAMInBytes(std::string_view size);
// An IPv4 or IPv6 address in its canonical text, or nullopt-style failure.
bool ParseIP(std::string_view text, std::string* canonical = nullptr);
// A hardware address (6, 8 or 20 bytes; ':', '-' or '.' separated).
bool ParseMAC(std::string_view text);
// A non-empty string of the letters r, w and m, each at most once.
bool ValidDeviceMode(std::string_view mode);

// Validators of list values: each returns the value to store.
// Looks a variable of the runner's own environment up for options (`-e NAME`, a bare NAME
// line in an env file); nullopt = not set.
using OptionEnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// NAME=value as it is; a bare NAME takes its value from `lookup` (the process environment
// when empty) and stays bare when it has none.
base::Result<std::string> ValidateEnv(const std::string& v, const OptionEnvLookup& lookup = {});
base::Result<std::string> ValidateLabel(const std::string& v);
base::Result<std::string> ValidateIPAddress(const std::string& v);
base::Result<std::string> ValidateDNSSearch(const std::string& v);
base::Result<std::string> ValidateExtraHost(const std::string& v);
base::Result<std::string> ValidateLink(const std::string& v);
base::Result<std::string> ValidateSysctl(const std::string& v);
base::Result<std::string> ValidateAttach(const std::string& v);
base::Result<std::string> ValidateDeviceCgroupRule(const std::string& v);
base::Result<docker::WeightDevice> ParseWeightDevice(const std::string& v);
base::Result<docker::ThrottleDevice> ParseThrottleBps(const std::string& v);
base::Result<docker::ThrottleDevice> ParseThrottleIOps(const std::string& v);
base::Result<docker::Ulimit> ParseUlimit(const std::string& v);
base::Result<docker::DeviceRequest> ParseGpus(const std::string& v);
base::Result<docker::Mount> ParseMountSpec(const std::string& v);

// A docker volume string "[source:]target[:mode]".
struct VolumeSpec {
  std::string type;  // "bind" (source is a path), "volume" (a name or anonymous)
  std::string source;
  std::string target;
  std::string mode;
};
base::Result<VolumeSpec> ParseVolumeSpec(std::string_view spec);

// "[ip:][hostPort:]containerPort[/proto]" into exposed ports and bindings.
base::Error ParsePortSpec(std::string_view spec, PortSet* exposed, PortMap* bindings);
// "start[-end]" of ports.
base::Error ParsePortRange(std::string_view range, uint16_t* start, uint16_t* end);

// "name[:count]".
base::Result<docker::RestartPolicy> ParseRestartPolicy(std::string_view policy);

// Decides whether a file named by options (an env, label or seccomp file) may be read: gives
// the path to open, or the refusal. Options come from workflows, and the files lie on the
// runner's host, so the caller limits what they may name.
using OptionFileGate = std::function<base::Result<std::string>(const std::string& path)>;

// Files named by options are read only when the gate (if any) lets them through and they are
// regular files of at most this size.
inline constexpr size_t kMaxOptionFile = 1 << 20;
base::Result<std::string> ReadOptionFile(const std::string& path, const OptionFileGate& gate);

// What options may take from the runner's host. Options come from workflows: the caller
// decides which files they may read and whether the runner's environment shows through.
struct OptionHostAccess {
  OptionFileGate file;  // empty = every file
  OptionEnvLookup env;  // empty = the process environment
};

// Reads KEY=VALUE lines of an env or label file (comments and blank lines skipped); for env
// files (`env_lookup`) a name without "=" takes its value from access.env when set there.
base::Result<std::vector<std::string>> ReadKVFile(const std::string& path, bool env_lookup,
                                                  const OptionHostAccess& access);

}  // namespace jix::container
