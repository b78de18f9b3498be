/*
 * Converts the Docker Engine API structs to and from nlohmann JSON through `to_json`/`from_json`
 * overloads, which the library finds by argument-dependent lookup whenever a struct is assigned to
 * or read from a `json`. Writing goes through `Put`, which leaves out empty values, and `PutOpt`,
 * which writes any optional that is set, even to zero. A few fields are assigned directly so that
 * they are sent even when false or empty. Reading goes through `Get` and `GetOpt`, which leave a
 * field at its prior value when the key is missing, null or of another type. Port sets and port
 * maps use the engine's object-keyed form and have their own helpers.
 */
#include "jix/container/docker_types.h"

#include <nlohmann/json.hpp>

namespace jix::container::docker {
namespace {

using nlohmann::json;

// These overloads decide what `Put` leaves out: an empty string, false, a numeric zero, and an
// empty vector, map or set. A field type without an overload here cannot go through `Put`, which
// is why the nested structs use `PutOpt` or their own code.
bool Empty(const std::string& v) { return v.empty(); }
bool Empty(bool v) { return !v; }
template <class T>
requires std::is_arithmetic_v<T>
bool Empty(T v) { return v == 0; }
template <class T>
bool Empty(const std::vector<T>& v) {
  return v.empty();
}
template <class K, class V>
bool Empty(const std::map<K, V>& v) {
  return v.empty();
}
template <class T>
bool Empty(const std::set<T>& v) {
  return v.empty();
}

// Writes `v` under `key` unless it is empty: the engine reads a missing field as empty.
template <class T>
void Put(json& j, const char* key, const T& v) {
  // Because zero and false are left out, `Put` cannot send an explicit `false` or `0`. For
  // example, `Memory = 0` produces no "Memory" key at all. Fields whose zero must reach the engine
  // are optionals written with `PutOpt`, or are assigned directly, as `ExecConfig` does.
  if (!Empty(v)) j[key] = v;
}
// Writes a field whose absence means something else than its zero value.
template <class T>
void PutOpt(json& j, const char* key, const std::optional<T>& v) {
  // An empty optional writes nothing, but a set one is always written. For example,
  // `MemorySwappiness = 0` gives `"MemorySwappiness": 0`, which `Put` would have dropped.
  if (v) j[key] = *v;
}

// Reads `key` into `v` when present and not null; values of the wrong type are ignored so
// that an engine adding or changing fields cannot break the runner.
template <class T>
void Get(const json& j, const char* key, T& v) {
  // `find` on a JSON value that is not an object returns `end()`, so calling this on a malformed
  // nested value simply reads nothing.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    // A mismatch such as `"Memory": "1g"` for an integer field throws `json::exception`, and the
    // catch below swallows it.
    it->get_to(v);
  } catch (const json::exception&) {
  }
}
template <class T>
void GetOpt(const json& j, const char* key, std::optional<T>& v) {
  // Same lookup as `Get`: a missing key or null leaves the optional empty, not engaged with a
  // default.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    // The optional is assigned only after `get<T>` succeeds, so a mistyped value leaves it as it
    // was. A present `0` or `false` yields an engaged optional, matching what `PutOpt` writes.
    v = it->get<T>();
  } catch (const json::exception&) {
  }
}

// This is the engine's set encoding: each member becomes a key with an empty object, e.g.
// `{"80/tcp": {}}`. It is also used for `Config::Volumes`.
json PortSetJSON(const PortSet& ports) {
  json j = json::object();
  for (const auto& p : ports) j[p] = json::object();
  return j;
}

// Only the keys are read and the values are ignored; a non-object, including null, yields an empty
// set.
PortSet PortSetFrom(const json& j) {
  PortSet out;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  }
  return out;
}

// Produces e.g. `{"80/tcp": [{"HostIp": "", "HostPort": "8080"}]}`. `HostIp` and `HostPort` are
// written even when empty, and a port with no bindings becomes an empty array.
json PortMapJSON(const PortMap& ports) {
  json j = json::object();
  for (const auto& [port, bindings] : ports) {
    json list = json::array();
    for (const auto& b : bindings) list.push_back({{"HostIp", b.HostIP}, {"HostPort", b.HostPort}});
    j[port] = std::move(list);
  }
  return j;
}

PortMap PortMapFrom(const json& j) {
  PortMap out;
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // `operator[]` creates the entry before the array check, so a port whose value is null or not
    // an array still appears in the result with no bindings.
    auto& list = out[it.key()];
    if (!it->is_array()) continue;
    for (const auto& b : *it) {
      PortBinding pb;
      Get(b, "HostIp", pb.HostIP);
      Get(b, "HostPort", pb.HostPort);
      list.push_back(std::move(pb));
    }
  }
  return out;
}

// These are the per-item writers that `PutList` calls. Unlike `Put`, they write every field, zeros
// and empty strings included.
json Json(const WeightDevice& d) { return {{"Path", d.Path}, {"Weight", d.Weight}}; }
json Json(const ThrottleDevice& d) { return {{"Path", d.Path}, {"Rate", d.Rate}}; }
json Json(const DeviceMapping& d) {
  return {{"PathOnHost", d.PathOnHost},
          {"PathInContainer", d.PathInContainer},
          {"CgroupPermissions", d.CgroupPermissions}};
}
json Json(const DeviceRequest& d) {
  json j = json::object();
  Put(j, "Driver", d.Driver);
  // `Count` is always written, even as 0, while the other request fields are left out when empty.
  j["Count"] = d.Count;
  Put(j, "DeviceIDs", d.DeviceIDs);
  Put(j, "Capabilities", d.Capabilities);
  Put(j, "Options", d.Options);
  return j;
}
json Json(const Ulimit& u) { return {{"Name", u.Name}, {"Soft", u.Soft}, {"Hard", u.Hard}}; }

// Used for vectors of structs that have no `to_json` of their own, converting each item through
// the matching `Json` overload. An empty vector leaves the key out.
template <class T>
void PutList(json& j, const char* key, const std::vector<T>& items) {
  if (items.empty()) return;
  json list = json::array();
  for (const auto& x : items) list.push_back(Json(x));
  j[key] = std::move(list);
}

// The resource fields are written flat into the caller's object, which `to_json(HostConfig)`
// passes as the HostConfig object itself. Key spellings follow the engine, e.g. `CPUShares`
// becomes "CpuShares".
void PutResources(json& j, const Resources& r) {
  Put(j, "CpuShares", r.CPUShares);
  Put(j, "Memory", r.Memory);
  Put(j, "NanoCpus", r.NanoCPUs);
  Put(j, "CgroupParent", r.CgroupParent);
  Put(j, "BlkioWeight", r.BlkioWeight);
  PutList(j, "BlkioWeightDevice", r.BlkioWeightDevice);
  PutList(j, "BlkioDeviceReadBps", r.BlkioDeviceReadBps);
  PutList(j, "BlkioDeviceWriteBps", r.BlkioDeviceWriteBps);
  PutList(j, "BlkioDeviceReadIOps", r.BlkioDeviceReadIOps);
  PutList(j, "BlkioDeviceWriteIOps", r.BlkioDeviceWriteIOps);
  Put(j, "CpuPeriod", r.CPUPeriod);
  Put(j, "CpuQuota", r.CPUQuota);
  Put(j, "CpuRealtimePeriod", r.CPURealtimePeriod);
  Put(j, "CpuRealtimeRuntime", r.CPURealtimeRuntime);
  Put(j, "CpusetCpus", r.CpusetCpus);
  Put(j, "CpusetMems", r.CpusetMems);
  PutList(j, "Devices", r.Devices);
  Put(j, "DeviceCgroupRules", r.DeviceCgroupRules);
  PutList(j, "DeviceRequests", r.DeviceRequests);
  Put(j, "KernelMemory", r.KernelMemory);
  Put(j, "KernelMemoryTCP", r.KernelMemoryTCP);
  Put(j, "MemoryReservation", r.MemoryReservation);
  Put(j, "MemorySwap", r.MemorySwap);
  PutOpt(j, "MemorySwappiness", r.MemorySwappiness);
  PutOpt(j, "OomKillDisable", r.OomKillDisable);
  PutOpt(j, "PidsLimit", r.PidsLimit);
  PutList(j, "Ulimits", r.Ulimits);
  Put(j, "CpuCount", r.CPUCount);
  Put(j, "CpuPercent", r.CPUPercent);
  Put(j, "IOMaximumIOps", r.IOMaximumIOps);
  Put(j, "IOMaximumBandwidth", r.IOMaximumBandwidth);
}

// Inspections read back the simple resource fields and the devices; the other lists are
// write-only here.
void GetResources(const json& j, Resources& r) {
  // Devices and device requests are appended, so reading into a `Resources` that already has
  // entries adds to them rather than replacing them.
  if (auto it = j.find("Devices"); it != j.end() && it->is_array()) {
    for (const json& d : *it) {
      DeviceMapping m;
      Get(d, "PathOnHost", m.PathOnHost);
      Get(d, "PathInContainer", m.PathInContainer);
      Get(d, "CgroupPermissions", m.CgroupPermissions);
      r.Devices.push_back(std::move(m));
    }
  }
  if (auto it = j.find("DeviceRequests"); it != j.end() && it->is_array()) {
    for (const json& d : *it) {
      DeviceRequest q;
      Get(d, "Driver", q.Driver);
      Get(d, "Count", q.Count);
      Get(d, "DeviceIDs", q.DeviceIDs);
      // `Capabilities` and `Options` are not read back, so an inspected request keeps their
      // defaults.
      r.DeviceRequests.push_back(std::move(q));
    }
  }
  Get(j, "CpuShares", r.CPUShares);
  Get(j, "Memory", r.Memory);
  Get(j, "NanoCpus", r.NanoCPUs);
  Get(j, "CgroupParent", r.CgroupParent);
  Get(j, "BlkioWeight", r.BlkioWeight);
  Get(j, "CpuPeriod", r.CPUPeriod);
  Get(j, "CpuQuota", r.CPUQuota);
  Get(j, "CpusetCpus", r.CpusetCpus);
  Get(j, "CpusetMems", r.CpusetMems);
  Get(j, "DeviceCgroupRules", r.DeviceCgroupRules);
  Get(j, "MemoryReservation", r.MemoryReservation);
  Get(j, "MemorySwap", r.MemorySwap);
  GetOpt(j, "MemorySwappiness", r.MemorySwappiness);
  GetOpt(j, "OomKillDisable", r.OomKillDisable);
  GetOpt(j, "PidsLimit", r.PidsLimit);
}

}  // namespace

// Gives e.g. "linux/arm64/v8", or "linux/amd64" when there is no variant. Empty OS and
// architecture give "/".
std::string FormatPlatform(const Platform& p) {
  std::string s = p.OS + "/" + p.Architecture;
  if (!p.Variant.empty()) s += "/" + p.Variant;
  return s;
}

// Zero durations and a zero retry count are left out, so the engine's own defaults apply to them.
void to_json(json& j, const HealthConfig& v) {
  j = json::object();
  Put(j, "Test", v.Test);
  Put(j, "Interval", v.Interval);
  Put(j, "Timeout", v.Timeout);
  Put(j, "StartPeriod", v.StartPeriod);
  Put(j, "StartInterval", v.StartInterval);
  Put(j, "Retries", v.Retries);
}

void from_json(const json& j, HealthConfig& v) {
  Get(j, "Test", v.Test);
  Get(j, "Interval", v.Interval);
  Get(j, "Timeout", v.Timeout);
  Get(j, "StartPeriod", v.StartPeriod);
  Get(j, "StartInterval", v.StartInterval);
  Get(j, "Retries", v.Retries);
}

// The healthcheck and stop timeout are optionals written only when set, so a set `StopTimeout` of
// 0 is sent.
void to_json(json& j, const Config& v) {
  j = json::object();
  Put(j, "Hostname", v.Hostname);
  Put(j, "Domainname", v.Domainname);
  Put(j, "User", v.User);
  Put(j, "AttachStdin", v.AttachStdin);
  Put(j, "AttachStdout", v.AttachStdout);
  Put(j, "AttachStderr", v.AttachStderr);
  // Exposed ports go out as the object-keyed set, not as a JSON array.
  if (!v.ExposedPorts.empty()) j["ExposedPorts"] = PortSetJSON(v.ExposedPorts);
  Put(j, "Tty", v.Tty);
  Put(j, "OpenStdin", v.OpenStdin);
  Put(j, "StdinOnce", v.StdinOnce);
  Put(j, "Env", v.Env);
  Put(j, "Cmd", v.Cmd);
  PutOpt(j, "Healthcheck", v.Healthcheck);
  Put(j, "ArgsEscaped", v.ArgsEscaped);
  Put(j, "Image", v.Image);
  if (!v.Volumes.empty()) j["Volumes"] = PortSetJSON(v.Volumes);
  Put(j, "WorkingDir", v.WorkingDir);
  Put(j, "Entrypoint", v.Entrypoint);
  Put(j, "NetworkDisabled", v.NetworkDisabled);
  Put(j, "MacAddress", v.MacAddress);
  Put(j, "OnBuild", v.OnBuild);
  Put(j, "Labels", v.Labels);
  Put(j, "StopSignal", v.StopSignal);
  PutOpt(j, "StopTimeout", v.StopTimeout);
  Put(j, "Shell", v.Shell);
}

void from_json(const json& j, Config& v) {
  Get(j, "Hostname", v.Hostname);
  Get(j, "Domainname", v.Domainname);
  Get(j, "User", v.User);
  Get(j, "AttachStdin", v.AttachStdin);
  Get(j, "AttachStdout", v.AttachStdout);
  Get(j, "AttachStderr", v.AttachStderr);
  // The set is replaced whenever the key exists; a null or non-object value replaces it with an
  // empty set.
  if (auto it = j.find("ExposedPorts"); it != j.end()) v.ExposedPorts = PortSetFrom(*it);
  Get(j, "Tty", v.Tty);
  Get(j, "OpenStdin", v.OpenStdin);
  Get(j, "StdinOnce", v.StdinOnce);
  Get(j, "Env", v.Env);
  Get(j, "Cmd", v.Cmd);
  GetOpt(j, "Healthcheck", v.Healthcheck);
  Get(j, "ArgsEscaped", v.ArgsEscaped);
  Get(j, "Image", v.Image);
  if (auto it = j.find("Volumes"); it != j.end()) v.Volumes = PortSetFrom(*it);
  Get(j, "WorkingDir", v.WorkingDir);
  Get(j, "Entrypoint", v.Entrypoint);
  Get(j, "NetworkDisabled", v.NetworkDisabled);
  Get(j, "MacAddress", v.MacAddress);
  Get(j, "OnBuild", v.OnBuild);
  Get(j, "Labels", v.Labels);
  Get(j, "StopSignal", v.StopSignal);
  GetOpt(j, "StopTimeout", v.StopTimeout);
  Get(j, "Shell", v.Shell);
}

// Each option block is written whenever its optional is set, even if all its inner fields are
// empty, giving e.g. `"BindOptions": {}`.
void to_json(json& j, const Mount& v) {
  j = json::object();
  Put(j, "Type", v.Type);
  Put(j, "Source", v.Source);
  Put(j, "Target", v.Target);
  Put(j, "ReadOnly", v.ReadOnly);
  Put(j, "Consistency", v.Consistency);
  if (v.BindOptions) {
    json b = json::object();
    Put(b, "Propagation", v.BindOptions->Propagation);
    Put(b, "NonRecursive", v.BindOptions->NonRecursive);
    Put(b, "CreateMountpoint", v.BindOptions->CreateMountpoint);
    j["BindOptions"] = std::move(b);
  }
  if (v.VolumeOptions) {
    json o = json::object();
    Put(o, "NoCopy", v.VolumeOptions->NoCopy);
    Put(o, "Labels", v.VolumeOptions->Labels);
    // The driver config is nested inside the volume options, so it is written only when both
    // optionals are set.
    if (v.VolumeOptions->DriverConfig) {
      json d = json::object();
      Put(d, "Name", v.VolumeOptions->DriverConfig->Name);
      Put(d, "Options", v.VolumeOptions->DriverConfig->Options);
      o["DriverConfig"] = std::move(d);
    }
    Put(o, "Subpath", v.VolumeOptions->Subpath);
    j["VolumeOptions"] = std::move(o);
  }
  if (v.TmpfsOptions) {
    json t = json::object();
    Put(t, "SizeBytes", v.TmpfsOptions->SizeBytes);
    Put(t, "Mode", v.TmpfsOptions->Mode);
    j["TmpfsOptions"] = std::move(t);
  }
}

void from_json(const json& j, Mount& v) {
  Get(j, "Type", v.Type);
  Get(j, "Source", v.Source);
  Get(j, "Target", v.Target);
  Get(j, "ReadOnly", v.ReadOnly);
  Get(j, "Consistency", v.Consistency);
  // Each block is read only when it is an object; otherwise the optional keeps its prior value.
  if (auto it = j.find("BindOptions"); it != j.end() && it->is_object()) {
    BindOptions b;
    Get(*it, "Propagation", b.Propagation);
    Get(*it, "NonRecursive", b.NonRecursive);
    Get(*it, "CreateMountpoint", b.CreateMountpoint);
    v.BindOptions = b;
  }
  if (auto it = j.find("VolumeOptions"); it != j.end() && it->is_object()) {
    VolumeOptions o;
    Get(*it, "NoCopy", o.NoCopy);
    Get(*it, "Labels", o.Labels);
    Get(*it, "Subpath", o.Subpath);
    if (auto d = it->find("DriverConfig"); d != it->end() && d->is_object()) {
      Driver drv;
      Get(*d, "Name", drv.Name);
      Get(*d, "Options", drv.Options);
      o.DriverConfig = drv;
    }
    v.VolumeOptions = o;
  }
  if (auto it = j.find("TmpfsOptions"); it != j.end() && it->is_object()) {
    TmpfsOptions t;
    Get(*it, "SizeBytes", t.SizeBytes);
    Get(*it, "Mode", t.Mode);
    v.TmpfsOptions = t;
  }
}

void to_json(json& j, const HostConfig& v) {
  j = json::object();
  Put(j, "Binds", v.Binds);
  Put(j, "ContainerIDFile", v.ContainerIDFile);
  // LogConfig is left out only when both its type and its options are empty.
  if (!v.LogConfig.Type.empty() || !v.LogConfig.Config.empty()) {
    json l = json::object();
    Put(l, "Type", v.LogConfig.Type);
    Put(l, "Config", v.LogConfig.Config);
    j["LogConfig"] = std::move(l);
  }
  Put(j, "NetworkMode", v.NetworkMode);
  if (!v.PortBindings.empty()) j["PortBindings"] = PortMapJSON(v.PortBindings);
  // The restart policy is written only when it has a name, and then `MaximumRetryCount` is sent
  // even when it is 0.
  if (!v.RestartPolicy.Name.empty()) {
    j["RestartPolicy"] = {{"Name", v.RestartPolicy.Name},
                          {"MaximumRetryCount", v.RestartPolicy.MaximumRetryCount}};
  }
  Put(j, "AutoRemove", v.AutoRemove);
  Put(j, "VolumeDriver", v.VolumeDriver);
  Put(j, "VolumesFrom", v.VolumesFrom);
  // `ConsoleSize` is written here but never read back by `from_json`, so an inspected HostConfig
  // keeps its default.
  Put(j, "ConsoleSize", v.ConsoleSize);
  Put(j, "Annotations", v.Annotations);
  Put(j, "CapAdd", v.CapAdd);
  Put(j, "CapDrop", v.CapDrop);
  Put(j, "CgroupnsMode", v.CgroupnsMode);
  Put(j, "Dns", v.Dns);
  Put(j, "DnsOptions", v.DnsOptions);
  Put(j, "DnsSearch", v.DnsSearch);
  Put(j, "ExtraHosts", v.ExtraHosts);
  Put(j, "GroupAdd", v.GroupAdd);
  Put(j, "IpcMode", v.IpcMode);
  Put(j, "Cgroup", v.Cgroup);
  Put(j, "Links", v.Links);
  Put(j, "OomScoreAdj", v.OomScoreAdj);
  Put(j, "PidMode", v.PidMode);
  Put(j, "Privileged", v.Privileged);
  Put(j, "PublishAllPorts", v.PublishAllPorts);
  Put(j, "ReadonlyRootfs", v.ReadonlyRootfs);
  Put(j, "SecurityOpt", v.SecurityOpt);
  Put(j, "StorageOpt", v.StorageOpt);
  Put(j, "Tmpfs", v.Tmpfs);
  Put(j, "UTSMode", v.UTSMode);
  Put(j, "UsernsMode", v.UsernsMode);
  Put(j, "ShmSize", v.ShmSize);
  Put(j, "Sysctls", v.Sysctls);
  Put(j, "Runtime", v.Runtime);
  Put(j, "Isolation", v.Isolation);
  // The resource fields are merged into this same object, not placed under a "Resources" key.
  PutResources(j, v.Resources);
  // Each mount goes through `to_json(Mount)` by assignment.
  if (!v.Mounts.empty()) j["Mounts"] = v.Mounts;
  // These are optional lists: a set but empty list is sent as `[]`, which differs from leaving the
  // key out.
  PutOpt(j, "MaskedPaths", v.MaskedPaths);
  PutOpt(j, "ReadonlyPaths", v.ReadonlyPaths);
  PutOpt(j, "Init", v.Init);
}

void from_json(const json& j, HostConfig& v) {
  Get(j, "Binds", v.Binds);
  Get(j, "ContainerIDFile", v.ContainerIDFile);
  if (auto it = j.find("LogConfig"); it != j.end() && it->is_object()) {
    Get(*it, "Type", v.LogConfig.Type);
    Get(*it, "Config", v.LogConfig.Config);
  }
  Get(j, "NetworkMode", v.NetworkMode);
  // Port bindings are replaced whenever the key is present; a null value gives an empty map.
  if (auto it = j.find("PortBindings"); it != j.end()) v.PortBindings = PortMapFrom(*it);
  if (auto it = j.find("RestartPolicy"); it != j.end() && it->is_object()) {
    Get(*it, "Name", v.RestartPolicy.Name);
    Get(*it, "MaximumRetryCount", v.RestartPolicy.MaximumRetryCount);
  }
  Get(j, "AutoRemove", v.AutoRemove);
  Get(j, "VolumeDriver", v.VolumeDriver);
  Get(j, "VolumesFrom", v.VolumesFrom);
  Get(j, "Annotations", v.Annotations);
  Get(j, "CapAdd", v.CapAdd);
  Get(j, "CapDrop", v.CapDrop);
  Get(j, "CgroupnsMode", v.CgroupnsMode);
  Get(j, "Dns", v.Dns);
  Get(j, "DnsOptions", v.DnsOptions);
  Get(j, "DnsSearch", v.DnsSearch);
  Get(j, "ExtraHosts", v.ExtraHosts);
  Get(j, "GroupAdd", v.GroupAdd);
  Get(j, "IpcMode", v.IpcMode);
  Get(j, "Cgroup", v.Cgroup);
  Get(j, "Links", v.Links);
  Get(j, "OomScoreAdj", v.OomScoreAdj);
  Get(j, "PidMode", v.PidMode);
  Get(j, "Privileged", v.Privileged);
  Get(j, "PublishAllPorts", v.PublishAllPorts);
  Get(j, "ReadonlyRootfs", v.ReadonlyRootfs);
  Get(j, "SecurityOpt", v.SecurityOpt);
  Get(j, "StorageOpt", v.StorageOpt);
  Get(j, "Tmpfs", v.Tmpfs);
  Get(j, "UTSMode", v.UTSMode);
  Get(j, "UsernsMode", v.UsernsMode);
  Get(j, "ShmSize", v.ShmSize);
  Get(j, "Sysctls", v.Sysctls);
  Get(j, "Runtime", v.Runtime);
  Get(j, "Isolation", v.Isolation);
  GetResources(j, v.Resources);
  // Each element goes through `from_json(Mount)`. A "Mounts" value that is not an array throws
  // inside `Get`, is caught, and leaves the list unchanged.
  Get(j, "Mounts", v.Mounts);
  GetOpt(j, "MaskedPaths", v.MaskedPaths);
  GetOpt(j, "ReadonlyPaths", v.ReadonlyPaths);
  GetOpt(j, "Init", v.Init);
}

void to_json(json& j, const EndpointSettings& v) {
  j = json::object();
  // The IPAM block is written whenever the optional is set, even if all its addresses are empty.
  if (v.IPAMConfig) {
    json ipam = json::object();
    Put(ipam, "IPv4Address", v.IPAMConfig->IPv4Address);
    Put(ipam, "IPv6Address", v.IPAMConfig->IPv6Address);
    Put(ipam, "LinkLocalIPs", v.IPAMConfig->LinkLocalIPs);
    j["IPAMConfig"] = std::move(ipam);
  }
  Put(j, "Links", v.Links);
  Put(j, "Aliases", v.Aliases);
  Put(j, "MacAddress", v.MacAddress);
  Put(j, "DriverOpts", v.DriverOpts);
  Put(j, "GwPriority", v.GwPriority);
  Put(j, "NetworkID", v.NetworkID);
  Put(j, "EndpointID", v.EndpointID);
  Put(j, "Gateway", v.Gateway);
  Put(j, "IPAddress", v.IPAddress);
  Put(j, "IPPrefixLen", v.IPPrefixLen);
  Put(j, "IPv6Gateway", v.IPv6Gateway);
  Put(j, "GlobalIPv6Address", v.GlobalIPv6Address);
  Put(j, "GlobalIPv6PrefixLen", v.GlobalIPv6PrefixLen);
  Put(j, "DNSNames", v.DNSNames);
}

void from_json(const json& j, EndpointSettings& v) {
  if (auto it = j.find("IPAMConfig"); it != j.end() && it->is_object()) {
    EndpointIPAMConfig ipam;
    Get(*it, "IPv4Address", ipam.IPv4Address);
    Get(*it, "IPv6Address", ipam.IPv6Address);
    Get(*it, "LinkLocalIPs", ipam.LinkLocalIPs);
    v.IPAMConfig = ipam;
  }
  Get(j, "Links", v.Links);
  Get(j, "Aliases", v.Aliases);
  Get(j, "MacAddress", v.MacAddress);
  Get(j, "DriverOpts", v.DriverOpts);
  Get(j, "GwPriority", v.GwPriority);
  Get(j, "NetworkID", v.NetworkID);
  Get(j, "EndpointID", v.EndpointID);
  Get(j, "Gateway", v.Gateway);
  Get(j, "IPAddress", v.IPAddress);
  Get(j, "IPPrefixLen", v.IPPrefixLen);
  Get(j, "IPv6Gateway", v.IPv6Gateway);
  Get(j, "GlobalIPv6Address", v.GlobalIPv6Address);
  Get(j, "GlobalIPv6PrefixLen", v.GlobalIPv6PrefixLen);
  Get(j, "DNSNames", v.DNSNames);
}

// "EndpointsConfig" is always present, as `{}` when there are no endpoints. Each endpoint is
// written through `to_json(EndpointSettings)`.
void to_json(json& j, const NetworkingConfig& v) {
  j = json::object();
  json eps = json::object();
  for (const auto& [name, ep] : v.EndpointsConfig) eps[name] = ep;
  j["EndpointsConfig"] = std::move(eps);
}

// Platform keys are lowercase and dotted, unlike the other structs here. Only writing is defined
// for `Platform`.
void to_json(json& j, const Platform& v) {
  j = json::object();
  Put(j, "os", v.OS);
  Put(j, "architecture", v.Architecture);
  Put(j, "variant", v.Variant);
  Put(j, "os.version", v.OSVersion);
  Put(j, "os.features", v.OSFeatures);
}

// `Tty`, the three attach flags and `Cmd` are assigned directly, so `false` and an empty command
// are sent explicitly rather than left out.
void to_json(json& j, const ExecConfig& v) {
  j = json::object();
  Put(j, "User", v.User);
  Put(j, "Privileged", v.Privileged);
  j["Tty"] = v.Tty;
  Put(j, "ConsoleSize", v.ConsoleSize);
  j["AttachStdin"] = v.AttachStdin;
  j["AttachStderr"] = v.AttachStderr;
  j["AttachStdout"] = v.AttachStdout;
  Put(j, "DetachKeys", v.DetachKeys);
  Put(j, "Env", v.Env);
  Put(j, "WorkingDir", v.WorkingDir);
  j["Cmd"] = v.Cmd;
}

void to_json(json& j, const NetworkCreateRequest& v) {
  j = json::object();
  // The name is always written, even when empty.
  j["Name"] = v.Name;
  Put(j, "Driver", v.Driver);
  Put(j, "Scope", v.Scope);
  // These are optionals so that an explicit `false` can be sent; an unset one lets the engine
  // decide.
  PutOpt(j, "EnableIPv4", v.EnableIPv4);
  PutOpt(j, "EnableIPv6", v.EnableIPv6);
  Put(j, "Internal", v.Internal);
  Put(j, "Attachable", v.Attachable);
  Put(j, "Options", v.Options);
  Put(j, "Labels", v.Labels);
  Put(j, "CheckDuplicate", v.CheckDuplicate);
}

// Auth keys are lowercase; empty credentials are left out rather than sent as empty strings.
void to_json(json& j, const AuthConfig& v) {
  j = json::object();
  Put(j, "username", v.Username);
  Put(j, "password", v.Password);
  Put(j, "auth", v.Auth);
  Put(j, "email", v.Email);
  Put(j, "serveraddress", v.ServerAddress);
  Put(j, "identitytoken", v.IdentityToken);
  Put(j, "registrytoken", v.RegistryToken);
}

void from_json(const json& j, AuthConfig& v) {
  Get(j, "username", v.Username);
  Get(j, "password", v.Password);
  Get(j, "auth", v.Auth);
  Get(j, "email", v.Email);
  Get(j, "serveraddress", v.ServerAddress);
  Get(j, "identitytoken", v.IdentityToken);
  Get(j, "registrytoken", v.RegistryToken);
}

// The nested `State` object is flattened into `v.State`, with only `Health.Status` taken from the
// health block. The networks come from `NetworkSettings.Networks`.
void from_json(const json& j, ContainerJSON& v) {
  Get(j, "Id", v.Id);
  Get(j, "Name", v.Name);
  Get(j, "Image", v.Image);
  if (auto it = j.find("State"); it != j.end() && it->is_object()) {
    const json& s = *it;
    Get(s, "Status", v.State.Status);
    Get(s, "Running", v.State.Running);
    Get(s, "Paused", v.State.Paused);
    Get(s, "Restarting", v.State.Restarting);
    Get(s, "OOMKilled", v.State.OOMKilled);
    Get(s, "Dead", v.State.Dead);
    Get(s, "Pid", v.State.Pid);
    Get(s, "ExitCode", v.State.ExitCode);
    Get(s, "Error", v.State.Error);
    if (auto h = s.find("Health"); h != s.end() && h->is_object()) {
      Get(*h, "Status", v.State.HealthStatus);
    }
  }
  // These go through `from_json(Config)` and `from_json(HostConfig)` above; a missing or null
  // value leaves them at their defaults.
  Get(j, "Config", v.Config);
  Get(j, "HostConfig", v.HostConfig);
  if (auto ns = j.find("NetworkSettings"); ns != j.end() && ns->is_object()) {
    Get(*ns, "Networks", v.Networks);
  }
}

void from_json(const json& j, ContainerSummary& v) {
  Get(j, "Id", v.Id);
  Get(j, "Names", v.Names);
  Get(j, "Image", v.Image);
  Get(j, "ImageID", v.ImageID);
  Get(j, "State", v.State);
  Get(j, "Status", v.Status);
  Get(j, "Labels", v.Labels);
}

void from_json(const json& j, ExecInspect& v) {
  Get(j, "ID", v.ID);
  Get(j, "ContainerID", v.ContainerID);
  Get(j, "Running", v.Running);
  Get(j, "ExitCode", v.ExitCode);
  Get(j, "Pid", v.Pid);
}

void from_json(const json& j, ImageInspect& v) {
  Get(j, "Id", v.Id);
  Get(j, "RepoTags", v.RepoTags);
  Get(j, "RepoDigests", v.RepoDigests);
  Get(j, "Os", v.Os);
  Get(j, "Architecture", v.Architecture);
  Get(j, "Variant", v.Variant);
  // `Config` is an optional here, so an image whose config is null or missing keeps it empty.
  GetOpt(j, "Config", v.Config);
}

void from_json(const json& j, NetworkResource& v) {
  Get(j, "Name", v.Name);
  Get(j, "Id", v.Id);
  Get(j, "Scope", v.Scope);
  Get(j, "Driver", v.Driver);
  Get(j, "EnableIPv4", v.EnableIPv4);
  Get(j, "EnableIPv6", v.EnableIPv6);
  Get(j, "Internal", v.Internal);
  Get(j, "Attachable", v.Attachable);
  if (auto ipam = j.find("IPAM"); ipam != j.end() && ipam->is_object()) {
    if (auto cfg = ipam->find("Config"); cfg != ipam->end() && cfg->is_array()) {
      for (const auto& c : *cfg) {
        IPAMConfig ic;
        Get(c, "Subnet", ic.Subnet);
        Get(c, "IPRange", ic.IPRange);
        Get(c, "Gateway", ic.Gateway);
        v.IPAM.push_back(std::move(ic));
      }
    }
  }
  // Container entries are keyed by the keys of the engine's object. A non-object value leaves the
  // map unchanged.
  if (auto cs = j.find("Containers"); cs != j.end() && cs->is_object()) {
    for (auto it = cs->begin(); it != cs->end(); ++it) {
      NetworkContainer c;
      Get(*it, "Name", c.Name);
      Get(*it, "EndpointID", c.EndpointID);
      Get(*it, "IPv4Address", c.IPv4Address);
      Get(*it, "IPv6Address", c.IPv6Address);
      v.Containers[it.key()] = std::move(c);
    }
  }
  Get(j, "Options", v.Options);
  Get(j, "Labels", v.Labels);
}

void from_json(const json& j, Volume& v) {
  Get(j, "Name", v.Name);
  Get(j, "Driver", v.Driver);
  Get(j, "Mountpoint", v.Mountpoint);
  Get(j, "Scope", v.Scope);
  Get(j, "Labels", v.Labels);
}

void from_json(const json& j, Version& v) {
  // The engine's "Version" is stored in `EngineVersion`.
  Get(j, "Version", v.EngineVersion);
  Get(j, "ApiVersion", v.ApiVersion);
  Get(j, "MinAPIVersion", v.MinAPIVersion);
  Get(j, "Os", v.Os);
  Get(j, "Arch", v.Arch);
  Get(j, "KernelVersion", v.KernelVersion);
}

void from_json(const json& j, Info& v) {
  Get(j, "ID", v.ID);
  Get(j, "Name", v.Name);
  Get(j, "ServerVersion", v.ServerVersion);
  Get(j, "OperatingSystem", v.OperatingSystem);
  Get(j, "OSType", v.OSType);
  Get(j, "Architecture", v.Architecture);
  Get(j, "KernelVersion", v.KernelVersion);
  Get(j, "NCPU", v.NCPU);
  Get(j, "MemTotal", v.MemTotal);
}

}  // namespace jix::container::docker
