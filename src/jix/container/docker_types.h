// Typed records of the Docker Engine API's JSON: what the runner sends to create containers,
// exec instances, networks and builds, and what it reads back from inspections and listings.
// Field names are the API's own keys, so a record reads like the API reference. Request
// records cover everything `docker run` can set; response records keep only the fields the
// runner reads (unknown keys are ignored when decoding).
//
// Encoding follows the API's conventions: fields left at their empty value are omitted (the
// engine treats a missing field as empty); `std::optional` marks the fields where "not given"
// and "zero" differ for the engine (a swappiness of 0, an empty list of masked paths).
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "jix/container/container.h"

namespace jix::container::docker {

using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;

// --- Container creation ---------------------------------------------------------------------

// A health check of a container; durations in nanoseconds (0 = inherit).
struct HealthConfig {
  StringList Test;  // {"NONE"}, {"CMD", args...} or {"CMD-SHELL", command}; empty = inherit
  int64_t Interval = 0;
  int64_t Timeout = 0;
  int64_t StartPeriod = 0;
  int64_t StartInterval = 0;
  int Retries = 0;
};

// The container's configuration that does not depend on the host.
struct Config {
  std::string Hostname;
  std::string Domainname;
  std::string User;
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  PortSet ExposedPorts;  // "80/tcp"
  bool Tty = false;
  bool OpenStdin = false;
  bool StdinOnce = false;
  StringList Env;  // NAME=value
  StringList Cmd;  // empty keeps the image's
  std::optional<HealthConfig> Healthcheck;
  bool ArgsEscaped = false;
  std::string Image;
  std::set<std::string> Volumes;  // anonymous volumes: container paths
  std::string WorkingDir;
  StringList Entrypoint;  // empty keeps the image's; {""} clears it
  bool NetworkDisabled = false;
  std::string MacAddress;
  StringList OnBuild;
  StringMap Labels;
  std::string StopSignal;
  std::optional<int> StopTimeout;  // seconds
  StringList Shell;
};

struct LogConfig {
  std::string Type;
  StringMap Config;
};

struct RestartPolicy {
  std::string Name;  // "", "no", "always", "on-failure", "unless-stopped"
  int MaximumRetryCount = 0;
};

struct WeightDevice {
  std::string Path;
  uint16_t Weight = 0;
};

struct ThrottleDevice {
  std::string Path;
  uint64_t Rate = 0;
};

struct DeviceMapping {
  std::string PathOnHost;
  std::string PathInContainer;
  std::string CgroupPermissions;
};

struct DeviceRequest {
  std::string Driver;
  int Count = 0;  // -1 = all
  StringList DeviceIDs;
  std::vector<StringList> Capabilities;
  StringMap Options;
};

struct Ulimit {
  std::string Name;
  int64_t Soft = 0;
  int64_t Hard = 0;
};

// Resource limits (part of HostConfig on the wire).
struct Resources {
  int64_t CPUShares = 0;  // "CpuShares"
  int64_t Memory = 0;     // bytes
  int64_t NanoCPUs = 0;   // "NanoCpus"
  std::string CgroupParent;
  uint16_t BlkioWeight = 0;
  std::vector<WeightDevice> BlkioWeightDevice;
  std::vector<ThrottleDevice> BlkioDeviceReadBps;
  std::vector<ThrottleDevice> BlkioDeviceWriteBps;
  std::vector<ThrottleDevice> BlkioDeviceReadIOps;
  std::vector<ThrottleDevice> BlkioDeviceWriteIOps;
  int64_t CPUPeriod = 0;           // "CpuPeriod"
  int64_t CPUQuota = 0;            // "CpuQuota"
  int64_t CPURealtimePeriod = 0;   // "CpuRealtimePeriod"
  int64_t CPURealtimeRuntime = 0;  // "CpuRealtimeRuntime"
  std::string CpusetCpus;
  std::string CpusetMems;
  std::vector<DeviceMapping> Devices;
  StringList DeviceCgroupRules;
  std::vector<DeviceRequest> DeviceRequests;
  int64_t KernelMemory = 0;
  int64_t KernelMemoryTCP = 0;
  int64_t MemoryReservation = 0;
  int64_t MemorySwap = 0;
  std::optional<int64_t> MemorySwappiness;
  std::optional<bool> OomKillDisable;
  std::optional<int64_t> PidsLimit;
  std::vector<Ulimit> Ulimits;
  int64_t CPUCount = 0;    // "CpuCount" (Windows)
  int64_t CPUPercent = 0;  // "CpuPercent" (Windows)
  uint64_t IOMaximumIOps = 0;
  uint64_t IOMaximumBandwidth = 0;
};

struct BindOptions {
  std::string Propagation;
  bool NonRecursive = false;
  bool CreateMountpoint = false;
};

struct Driver {
  std::string Name;
  StringMap Options;
};

struct VolumeOptions {
  bool NoCopy = false;
  StringMap Labels;
  std::optional<Driver> DriverConfig;
  std::string Subpath;
};

struct TmpfsOptions {
  int64_t SizeBytes = 0;
  uint32_t Mode = 0;
};

// One mount of HostConfig.Mounts.
struct Mount {
  std::string Type;  // "bind", "volume", "tmpfs", "npipe"
  std::string Source;
  std::string Target;
  bool ReadOnly = false;
  std::string Consistency;
  std::optional<docker::BindOptions> BindOptions;
  std::optional<docker::VolumeOptions> VolumeOptions;
  std::optional<docker::TmpfsOptions> TmpfsOptions;
};

// The container's configuration that depends on the host.
struct HostConfig {
  StringList Binds;
  std::string ContainerIDFile;
  docker::LogConfig LogConfig;
  std::string NetworkMode;
  PortMap PortBindings;
  docker::RestartPolicy RestartPolicy;
  bool AutoRemove = false;
  std::string VolumeDriver;
  StringList VolumesFrom;
  std::vector<unsigned> ConsoleSize;  // {height, width}
  StringMap Annotations;
  StringList CapAdd;
  StringList CapDrop;
  std::string CgroupnsMode;
  StringList Dns;
  StringList DnsOptions;
  StringList DnsSearch;
  StringList ExtraHosts;
  StringList GroupAdd;
  std::string IpcMode;
  std::string Cgroup;
  StringList Links;
  int OomScoreAdj = 0;
  std::string PidMode;
  bool Privileged = false;
  bool PublishAllPorts = false;
  bool ReadonlyRootfs = false;
  StringList SecurityOpt;
  StringMap StorageOpt;
  StringMap Tmpfs;
  std::string UTSMode;
  std::string UsernsMode;
  int64_t ShmSize = 0;
  StringMap Sysctls;
  std::string Runtime;
  std::string Isolation;
  docker::Resources Resources;
  std::vector<docker::Mount> Mounts;
  std::optional<StringList> MaskedPaths;    // set, even empty, replaces the engine's list
  std::optional<StringList> ReadonlyPaths;  // likewise
  std::optional<bool> Init;
};

struct EndpointIPAMConfig {
  std::string IPv4Address;
  std::string IPv6Address;
  StringList LinkLocalIPs;
};

// A container's settings on one network.
struct EndpointSettings {
  std::optional<EndpointIPAMConfig> IPAMConfig;
  StringList Links;
  StringList Aliases;
  std::string MacAddress;
  StringMap DriverOpts;
  int GwPriority = 0;
  // Filled by the engine in inspections.
  std::string NetworkID;
  std::string EndpointID;
  std::string Gateway;
  std::string IPAddress;
  int IPPrefixLen = 0;
  std::string IPv6Gateway;
  std::string GlobalIPv6Address;
  int GlobalIPv6PrefixLen = 0;
  StringList DNSNames;
};

struct NetworkingConfig {
  std::map<std::string, EndpointSettings> EndpointsConfig;  // network name → settings
};

// An image or container platform.
struct Platform {
  std::string OS;            // "os"
  std::string Architecture;  // "architecture"
  std::string Variant;       // "variant"
  std::string OSVersion;     // "os.version"
  StringList OSFeatures;     // "os.features"
};
// "os/arch" or "os/arch/variant".
std::string FormatPlatform(const Platform& p);

// --- Responses ------------------------------------------------------------------------------

struct ContainerCreateResponse {
  std::string Id;
  StringList Warnings;
};

struct ContainerState {
  std::string Status;  // "created", "running", "exited", ...
  bool Running = false;
  bool Paused = false;
  bool Restarting = false;
  bool OOMKilled = false;
  bool Dead = false;
  int Pid = 0;
  int ExitCode = 0;
  std::string Error;
  // "starting", "healthy" or "unhealthy" for a container with a health check; empty without.
  std::string HealthStatus;
};

// The parts of a container inspection the runner reads.
struct ContainerJSON {
  std::string Id;
  std::string Name;  // with the leading "/"
  std::string Image;
  ContainerState State;
  docker::Config Config;
  docker::HostConfig HostConfig;
  std::map<std::string, EndpointSettings> Networks;  // NetworkSettings.Networks
};

// One entry of a container listing.
struct ContainerSummary {
  std::string Id;
  StringList Names;  // each with a leading "/"
  std::string Image;
  std::string ImageID;
  std::string State;
  std::string Status;
  StringMap Labels;
};

struct ContainerWaitResponse {
  int64_t StatusCode = 0;
  std::string Error;  // Error.Message
};

struct ExecConfig {
  std::string User;
  bool Privileged = false;
  bool Tty = false;
  std::vector<unsigned> ConsoleSize;
  bool AttachStdin = false;
  bool AttachStderr = false;
  bool AttachStdout = false;
  std::string DetachKeys;
  StringList Env;
  std::string WorkingDir;
  StringList Cmd;
};

struct ExecInspect {
  std::string ID;
  std::string ContainerID;
  bool Running = false;
  int ExitCode = 0;
  int Pid = 0;
};

// The parts of an image inspection the runner reads.
struct ImageInspect {
  std::string Id;
  StringList RepoTags;
  StringList RepoDigests;
  std::string Os;
  std::string Architecture;
  std::string Variant;
  std::optional<docker::Config> Config;
};

struct ImageDeleteResponseItem {
  std::string Untagged;
  std::string Deleted;
};

struct IPAMConfig {
  std::string Subnet;
  std::string IPRange;
  std::string Gateway;
};

struct NetworkContainer {
  std::string Name;
  std::string EndpointID;
  std::string IPv4Address;
  std::string IPv6Address;
};

// A network as listed and inspected.
struct NetworkResource {
  std::string Name;
  std::string Id;
  std::string Scope;
  std::string Driver;
  bool EnableIPv4 = true;
  bool EnableIPv6 = false;
  bool Internal = false;
  bool Attachable = false;
  std::vector<IPAMConfig> IPAM;                        // IPAM.Config
  std::map<std::string, NetworkContainer> Containers;  // container id → endpoint
  StringMap Options;
  StringMap Labels;
};

struct NetworkCreateRequest {
  std::string Name;
  std::string Driver;
  std::string Scope;
  std::optional<bool> EnableIPv4;
  std::optional<bool> EnableIPv6;
  bool Internal = false;
  bool Attachable = false;
  StringMap Options;
  StringMap Labels;
  bool CheckDuplicate = false;
};

struct NetworkCreateResponse {
  std::string Id;
  std::string Warning;
};

struct Volume {
  std::string Name;
  std::string Driver;
  std::string Mountpoint;
  std::string Scope;
  StringMap Labels;
};

struct Version {
  std::string EngineVersion;  // "Version"
  std::string ApiVersion;
  std::string MinAPIVersion;
  std::string Os;
  std::string Arch;
  std::string KernelVersion;
};

// The parts of the engine's system information the runner reads.
struct Info {
  std::string ID;
  std::string Name;
  std::string ServerVersion;
  std::string OperatingSystem;
  std::string OSType;
  std::string Architecture;
  std::string KernelVersion;
  int NCPU = 0;
  int64_t MemTotal = 0;
};

// A registry login as the Docker client keeps it and the engine receives it.
struct AuthConfig {
  std::string Username;       // "username"
  std::string Password;       // "password"
  std::string Auth;           // "auth": base64 of user:password
  std::string Email;          // "email"
  std::string ServerAddress;  // "serveraddress"
  std::string IdentityToken;  // "identitytoken"
  std::string RegistryToken;  // "registrytoken"
};

// --- JSON -----------------------------------------------------------------------------------

void to_json(nlohmann::json& j, const HealthConfig& v);
void from_json(const nlohmann::json& j, HealthConfig& v);
void to_json(nlohmann::json& j, const Config& v);
void from_json(const nlohmann::json& j, Config& v);
void to_json(nlohmann::json& j, const HostConfig& v);
void from_json(const nlohmann::json& j, HostConfig& v);
void to_json(nlohmann::json& j, const Mount& v);
void from_json(const nlohmann::json& j, Mount& v);
void to_json(nlohmann::json& j, const EndpointSettings& v);
void from_json(const nlohmann::json& j, EndpointSettings& v);
void to_json(nlohmann::json& j, const NetworkingConfig& v);
void to_json(nlohmann::json& j, const Platform& v);
void to_json(nlohmann::json& j, const ExecConfig& v);
void to_json(nlohmann::json& j, const NetworkCreateRequest& v);
void to_json(nlohmann::json& j, const AuthConfig& v);
void from_json(const nlohmann::json& j, AuthConfig& v);
void from_json(const nlohmann::json& j, ContainerJSON& v);
void from_json(const nlohmann::json& j, ContainerSummary& v);
void from_json(const nlohmann::json& j, ExecInspect& v);
void from_json(const nlohmann::json& j, ImageInspect& v);
void from_json(const nlohmann::json& j, NetworkResource& v);
void from_json(const nlohmann::json& j, Volume& v);
void from_json(const nlohmann::json& j, Version& v);
void from_json(const nlohmann::json& j, Info& v);

}  // namespace jix::container::docker
