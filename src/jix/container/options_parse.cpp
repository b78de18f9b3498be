/*
 * Converts a filled containerOptions into the Config, HostConfig and NetworkingConfig held by
 * ContainerConfigs. parse validates and converts each option group in turn (volumes, ports,
 * devices, env and label files, namespace modes, restart, logging, security and healthcheck),
 * copies the remaining fields, and finishes with parseNetworkOpts. Network handling merges the
 * container-wide --ip, --network-alias, --link and similar flags into the first attachment only,
 * then turns each attachment into endpoint settings. Network errors are wrapped by
 * invalidParameterError so that IsInvalidParameter can detect them through the unwrap chain.
 */
#include "jix/container/options_parse.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "base/path.h"
#include "jix/container/options_specs.h"

namespace jix::container {
namespace {

// Narrows [b,e) past ASCII whitespace at both ends. An all-space string yields "".
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Each entry is split at its first '='. An entry without '=' maps to "", and a later duplicate key
// wins. {"a=1","a=2=x","b"} gives a -> "2=x" and b -> "".
docker::StringMap KVToMap(const std::vector<std::string>& list) {
  docker::StringMap m;
  for (const std::string& kv : list) {
    size_t eq = kv.find('=');
    m[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  return m;
}

// Anything other than the built-in modes or a container: prefix counts as a user-defined network,
// including the empty string.
bool IsUserDefined(const std::string& mode) {
  return mode != "default" && mode != "bridge" && mode != "host" && mode != "none" &&
         !mode.starts_with("container:");
}

// A fully qualified Container Device Interface name: vendor/class=name.
bool IsCDIName(const std::string& d) {
  // Requires a '/' before the first '='. Each part must be non-empty and start and end with an
  // alphanumeric, and vendor must start with a letter. "v.example/gpu=all" passes, while
  // "/dev/sda" fails for lack of '='.
  size_t slash = d.find('/');
  size_t eq = d.find('=');
  if (slash == std::string::npos || eq == std::string::npos || eq < slash) return false;
  std::string vendor = d.substr(0, slash), cls = d.substr(slash + 1, eq - slash - 1),
              name = d.substr(eq + 1);
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  auto ok = [&](const std::string& s, std::string_view extra) {
    if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
    return std::all_of(s.begin(), s.end(),
                       [&](char c) { return alnum(c) || extra.find(c) != std::string_view::npos; });
  };
  return ok(vendor, "-_.") && std::isalpha(static_cast<unsigned char>(vendor[0])) &&
         ok(cls, "-_") && ok(name, "-_.:");
}

// Accepts path, path:mode-or-dest, or src:dest:mode (at most two colons) and returns a cleaned
// form. In every case the container path must be absolute. For "/a:/b", when "/b" is not a device
// mode, the container path is "/b" and the result is "/a:" plus CleanPath("/b").
base::Result<std::string> ValidateLinuxPath(const std::string& v) {
  if (std::count(v.begin(), v.end(), ':') > 2) {
    return base::Fail(base::Errorf("bad format for path: %s", v));
  }
  std::vector<std::string> split;
  std::stringstream ss(v);
  std::string part;
  while (std::getline(ss, part, ':')) split.push_back(part);
  // getline drops a trailing empty piece, so it is re-added here and "x:" still counts as two
  // parts.
  if (!v.empty() && v.back() == ':') split.push_back("");
  if (split.empty() || split[0].empty())
    return base::Fail(base::Errorf("bad format for path: %s", v));
  std::string container_path, val = v;
  if (split.size() == 1) {
    container_path = split[0];
    val = base::CleanPath(container_path);
  } else if (split.size() == 2) {
    if (ValidDeviceMode(split[1])) {
      container_path = split[0];
      val = base::CleanPath(container_path) + ":" + split[1];
    } else {
      container_path = split[1];
      val = split[0] + ":" + base::CleanPath(container_path);
    }
  } else {
    container_path = split[1];
    if (!ValidDeviceMode(split[2]))
      return base::Fail(base::Errorf("bad mode specified: %s", split[2]));
  }
  if (container_path.empty() || container_path[0] != '/') {
    return base::Fail(base::Errorf("%s is not an absolute path", container_path));
  }
  return val;
}

// For Windows, the raw text is passed through. For Linux, the value is validated and split into at
// most three parts, and permissions default to "rwm". A second part is used as permissions if
// ValidDeviceMode accepts it, and as the container path otherwise. The container path defaults to
// the host path.
base::Result<docker::DeviceMapping> ParseDevice(const std::string& device,
                                                const std::string& server_os) {
  if (server_os == "windows") return docker::DeviceMapping{device, "", ""};
  if (server_os != "linux") return base::Fail(base::Errorf("unknown server OS: %s", server_os));
  auto valid = ValidateLinuxPath(device);
  if (!valid) return base::Fail(valid.error());
  std::vector<std::string> arr;
  size_t start = 0;
  while (arr.size() < 3) {
    size_t p = valid->find(':', start);
    if (p == std::string::npos) break;
    arr.push_back(valid->substr(start, p - start));
    start = p + 1;
  }
  arr.push_back(valid->substr(start));
  if (arr.size() > 3) return base::Fail(base::Errorf("invalid device mapping: %s", device));
  docker::DeviceMapping m;
  m.CgroupPermissions = "rwm";
  if (arr.size() == 3) m.CgroupPermissions = arr[2];
  if (arr.size() >= 2) {
    if (ValidDeviceMode(arr[1])) {
      m.CgroupPermissions = arr[1];
    } else {
      m.PathInContainer = arr[1];
    }
  }
  m.PathOnHost = arr[0];
  if (m.PathInContainer.empty()) m.PathInContainer = m.PathOnHost;
  return m;
}

// Splits each option at '=', or at ':' if there is no '='. The bare "no-new-privileges" is the
// only option allowed to have no value. A seccomp profile other than builtin or unconfined is read
// through gate and re-emitted inline as "seccomp=<compact json>".
base::Result<std::vector<std::string>> ParseSecurityOpts(const std::vector<std::string>& opts,
                                                         const OptionFileGate& gate) {
  std::vector<std::string> out;
  for (const std::string& opt : opts) {
    std::string key, value;
    size_t sep = opt.find('=');
    if (sep == std::string::npos && opt != "no-new-privileges") sep = opt.find(':');
    if (sep != std::string::npos) {
      key = opt.substr(0, sep);
      value = opt.substr(sep + 1);
    } else {
      key = opt;
    }
    if (value.empty() && opt != "no-new-privileges") {
      return base::Fail(base::Errorf("invalid --security-opt: %q", opt));
    }
    if (key == "seccomp" && value != "builtin" && value != "unconfined") {
      auto content = ReadOptionFile(value, gate);
      if (!content) {
        return base::Fail(
            base::Errorf("opening seccomp profile (%s) failed: %w", value, content.error()));
      }
      // With exceptions disabled, bad JSON yields a discarded value instead of throwing. dump()
      // without an indent gives the compact single-line form.
      nlohmann::json j = nlohmann::json::parse(*content, nullptr, false);
      if (j.is_discarded()) {
        return base::Fail(base::Errorf("compacting json for seccomp profile (%s) failed: %w", value,
                                       base::Error::New("invalid character in JSON")));
      }
      out.push_back("seccomp=" + j.dump());
      continue;
    }
    out.push_back(opt);
  }
  return out;
}

// Each container-wide option either fills an empty per-network field or fails if both are set.
// Aliases are copied whatever the target, and ParseNetworkAttachment then rejects them for
// built-in modes. Links are copied only to user-defined targets.
base::Error ApplyContainerOptions(NetworkAttachmentOpts* n, const containerOptions& c) {
  if (!n->Aliases.empty() && !c.aliases.empty()) {
    return base::Error::New(
        "conflicting options: cannot specify both --network-alias and per-network alias");
  }
  if (!c.aliases.empty()) n->Aliases = c.aliases;
  if (IsUserDefined(n->Target) && !c.links.empty()) {
    if (!n->Links.empty()) {
      return base::Error::New(
          "conflicting options: cannot specify both --link and per-network links");
    }
    n->Links = c.links;
  }
  if (!c.ipv4Address.empty()) {
    if (!n->IPv4Address.empty()) {
      return base::Error::New(
          "conflicting options: cannot specify both --ip and per-network IPv4 address");
    }
    n->IPv4Address = TrimSpace(c.ipv4Address);
  }
  if (!c.ipv6Address.empty()) {
    if (!n->IPv6Address.empty()) {
      return base::Error::New(
          "conflicting options: cannot specify both --ip6 and per-network IPv6 address");
    }
    n->IPv6Address = TrimSpace(c.ipv6Address);
  }
  if (!c.macAddress.empty()) {
    if (!n->MacAddress.empty()) {
      return base::Error::New(
          "conflicting options: cannot specify both --mac-address and per-network MAC address");
    }
    n->MacAddress = TrimSpace(c.macAddress);
  }
  if (!c.linkLocalIPs.empty()) {
    if (!n->LinkLocalIPs.empty()) {
      return base::Error::New(
          "conflicting options: cannot specify both --link-local-ip and per-network link-local "
          "IP addresses");
    }
    for (const std::string& ip : c.linkLocalIPs) {
      // Link-local IPs are trimmed, and any that ParseIP rejects are dropped without an error.
      if (ParseIP(TrimSpace(ip))) n->LinkLocalIPs.push_back(TrimSpace(ip));
    }
  }
  return {};
}

// The target must be non-empty after trimming. Aliases and links are rejected for built-in modes.
// IPAMConfig is created only when some address is given. The MAC is checked in trimmed form but
// stored as given.
base::Result<docker::EndpointSettings> ParseNetworkAttachment(const NetworkAttachmentOpts& ep) {
  if (TrimSpace(ep.Target).empty()) return base::Fail(base::Error::New("no name set for network"));
  if (!IsUserDefined(ep.Target)) {
    if (!ep.Aliases.empty()) {
      return base::Fail(
          base::Error::New("network-scoped aliases are only supported for user-defined networks"));
    }
    if (!ep.Links.empty()) {
      return base::Fail(base::Error::New("links are only supported for user-defined networks"));
    }
  }
  docker::EndpointSettings s;
  s.GwPriority = ep.GwPriority;
  s.Aliases = ep.Aliases;
  s.DriverOpts = ep.DriverOpts;
  s.Links = ep.Links;
  if (!ep.IPv4Address.empty() || !ep.IPv6Address.empty() || !ep.LinkLocalIPs.empty()) {
    s.IPAMConfig = docker::EndpointIPAMConfig{ep.IPv4Address, ep.IPv6Address, ep.LinkLocalIPs};
  }
  if (!ep.MacAddress.empty()) {
    if (!ParseMAC(TrimSpace(ep.MacAddress))) {
      return base::Fail(base::Errorf("%s is not a valid mac address", ep.MacAddress));
    }
    s.MacAddress = ep.MacAddress;
  }
  return s;
}

// True when the settings carry nothing beyond defaults. parseNetworkOpts uses this to skip a lone
// attachment that adds nothing.
bool EmptyEndpoint(const docker::EndpointSettings& s) {
  return s.GwPriority == 0 && s.Aliases.empty() && s.DriverOpts.empty() && s.Links.empty() &&
         !s.IPAMConfig && s.MacAddress.empty();
}

}  // namespace

// A null error is returned unchanged. Otherwise the new error keeps the message, carries an
// InvalidParameter detail and wraps the original, so Unwrap still reaches it.
base::Error invalidParameterError(base::Error err) {
  if (!err) return err;
  std::string msg = err.message();
  return base::Error::WithDetail(std::move(msg), std::make_shared<InvalidParameter>(),
                                 base::ErrorKind::kGeneric, std::move(err));
}

// Walks the unwrap chain until it reaches a null error and returns true at the first link whose
// detail is an InvalidParameter.
bool IsInvalidParameter(const base::Error& err) {
  for (const base::Error* e = &err; *e; e = &e->Unwrap()) {
    if (dynamic_cast<const InvalidParameter*>(e->detail()) != nullptr) return true;
  }
  return false;
}

// With no --network, a "default" endpoint is always added and receives the container-wide options.
// Otherwise only the first attachment gets them: with "--network n1 --network n2 --ip X", only n1
// gets X. A lone attachment with empty settings is left out of EndpointsConfig.
base::Result<docker::NetworkingConfig> parseNetworkOpts(const containerOptions& c) {
  docker::NetworkingConfig cfg;
  auto& endpoints = cfg.EndpointsConfig;
  bool user_defined = false, non_user_defined = false;
  if (c.netMode.empty()) {
    NetworkAttachmentOpts n;
    n.Target = "default";
    if (base::Error e = ApplyContainerOptions(&n, c)) return base::Fail(invalidParameterError(e));
    auto ep = ParseNetworkAttachment(n);
    if (!ep) return base::Fail(invalidParameterError(ep.error()));
    endpoints["default"] = *ep;
  }
  for (size_t i = 0; i < c.netMode.size(); ++i) {
    NetworkAttachmentOpts n = c.netMode[i];
    (IsUserDefined(n.Target) ? user_defined : non_user_defined) = true;
    if (i == 0) {
      if (base::Error e = ApplyContainerOptions(&n, c)) return base::Fail(invalidParameterError(e));
    }
    auto ep = ParseNetworkAttachment(n);
    if (!ep) return base::Fail(invalidParameterError(ep.error()));
    if (endpoints.contains(n.Target)) {
      return base::Fail(
          invalidParameterError(base::Errorf("network %q is specified multiple times", n.Target)));
    }
    if (i == 0 && c.netMode.size() == 1 && EmptyEndpoint(*ep)) continue;
    endpoints[n.Target] = *ep;
  }
  if (user_defined && non_user_defined) {
    return base::Fail(invalidParameterError(base::Error::New(
        "conflicting options: cannot attach both user-defined and non-user-defined "
        "network-modes")));
  }
  return cfg;
}

// Returns the first error found in the order the checks appear below. flags.Changed is used where
// a zero field must be told apart from an unset flag, as for entrypoint, oom-kill-disable,
// pids-limit, stop-timeout, init and the health options.
base::Result<ContainerConfigs> parse(const FlagSet& flags, containerOptions* copts,
                                     const std::string& server_os, const OptionHostAccess& access) {
  const containerOptions& c = *copts;
  ContainerConfigs out;
  docker::Config& config = out.Config;
  docker::HostConfig& host = out.HostConfig;
  docker::Resources& res = host.Resources;

  bool attach_stdin = Contains(c.attach, "stdin");
  bool attach_stdout = Contains(c.attach, "stdout");
  bool attach_stderr = Contains(c.attach, "stderr");

  if (!c.macAddress.empty() && !ParseMAC(TrimSpace(c.macAddress))) {
    return base::Fail(base::Errorf("%s is not a valid mac address", c.macAddress));
  }
  // -1 passes this check and leaves MemorySwappiness unset further down. Any other value must be
  // between 0 and 100.
  if (c.swappiness != -1 && (c.swappiness < 0 || c.swappiness > 100)) {
    return base::Fail(
        base::Errorf("invalid value: %d. Valid memory swappiness range is 0-100", c.swappiness));
  }

  // A spec without a source is stored in config.Volumes under its raw text. For a bind whose host
  // part starts with '.', the host part is made absolute and normalised: "./data:/d" becomes
  // "<cwd>/data:/d". If absolute() fails, the host part is kept as given.
  for (const std::string& bind : c.volumes) {
    auto spec = ParseVolumeSpec(bind);
    if (!spec) return base::Fail(spec.error());
    if (spec->source.empty()) {
      config.Volumes.insert(bind);
      continue;
    }
    std::string to_bind = bind;
    size_t colon = bind.find(':');
    if (spec->type == "bind" && colon != std::string::npos) {
      std::string host_part = bind.substr(0, colon);
      if (host_part.starts_with(".")) {
        std::error_code ec;
        auto abs = std::filesystem::absolute(host_part, ec);
        if (!ec) host_part = abs.lexically_normal().string();
        // The size check keeps a lone "/" while dropping a trailing slash such as the one from
        // "./".
        if (host_part.size() > 1 && host_part.back() == '/') host_part.pop_back();
      }
      to_bind = host_part + ":" + bind.substr(colon + 1);
    }
    host.Binds.push_back(to_bind);
  }

  for (const std::string& t : c.tmpfs) {
    size_t colon = t.find(':');
    // Split at the first colon: "dest" alone gets empty options, and a repeated dest overwrites
    // the earlier one.
    host.Tmpfs[t.substr(0, colon)] = colon == std::string::npos ? "" : t.substr(colon + 1);
  }

  if (!c.entrypoint.empty()) {
    config.Entrypoint = {c.entrypoint};
  } else if (flags.Changed("entrypoint")) {
    config.Entrypoint = {""};
  }

  std::vector<std::string> publish;
  for (const std::string& p : c.publish) {
    if (p.find('=') == std::string::npos) {
      publish.push_back(p);
      continue;
    }
    // The long form "target=80,published=8080" becomes "8080:80/tcp", with the protocol defaulting
    // to tcp. A missing key reads as "" through operator[], so without published the result is
    // ":80/tcp". Unknown keys are accepted and ignored.
    docker::StringMap params{{"protocol", "tcp"}};
    size_t start = 0;
    while (true) {
      size_t comma = p.find(',', start);
      std::string param = p.substr(start, comma - start);
      size_t eq = param.find('=');
      // eq == 0 rejects a piece with an empty name, such as "=x".
      if (eq == std::string::npos || eq == 0) {
        return base::Fail(
            base::Errorf("invalid publish opts format (should be name=value but got '%s')", param));
      }
      params[param.substr(0, eq)] = param.substr(eq + 1);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    publish.push_back(params["published"] + ":" + params["target"] + "/" + params["protocol"]);
  }
  for (const std::string& p : publish) {
    if (base::Error e = ParsePortSpec(p, &config.ExposedPorts, &host.PortBindings)) {
      return base::Fail(e);
    }
  }
  for (const std::string& e : c.expose) {
    size_t slash = e.find('/');
    std::string port = e.substr(0, slash);
    std::string proto =
        slash == std::string::npos || slash + 1 == e.size() ? "tcp" : e.substr(slash + 1);
    uint16_t start = 0, end = 0;
    if (base::Error err = ParsePortRange(port, &start, &end)) {
      return base::Fail(base::Errorf("invalid range format for --expose: %w", err));
    }
    // i is 32-bit so that an end of 65535 cannot wrap the loop counter. The proto defaults to tcp
    // when absent or empty: "7000-7002/udp" inserts 7000/udp, 7001/udp and 7002/udp.
    for (uint32_t i = start; i <= end; ++i)
      config.ExposedPorts.insert(std::to_string(i) + "/" + proto);
  }

  // CDI names are collected into one DeviceRequest with driver "cdi", while every other entry
  // becomes a device mapping.
  std::vector<std::string> cdi;
  for (const std::string& d : c.devices) {
    if (IsCDIName(d)) {
      cdi.push_back(d);
      continue;
    }
    auto m = ParseDevice(d, server_os);
    if (!m) return base::Fail(m.error());
    res.Devices.push_back(*m);
  }

  for (const std::string& f : c.envFile) {
    auto lines = ReadKVFile(f, true, access);
    if (!lines) return base::Fail(lines.error());
    config.Env.insert(config.Env.end(), lines->begin(), lines->end());
  }
  // File entries come first, so --env values follow them in Env.
  config.Env.insert(config.Env.end(), c.env.begin(), c.env.end());
  std::vector<std::string> labels;
  for (const std::string& f : c.labelsFile) {
    auto lines = ReadKVFile(f, false, access);
    if (!lines) return base::Fail(lines.error());
    labels.insert(labels.end(), lines->begin(), lines->end());
  }
  labels.insert(labels.end(), c.labels.begin(), c.labels.end());
  // --label entries come after the label files, so KVToMap lets them override the same key from a
  // file.
  config.Labels = KVToMap(labels);

  // "container:" is 10 characters, so size > 10 requires at least one character after it.
  bool pid_ok = c.pidMode.empty() || c.pidMode == "host" ||
                (c.pidMode.starts_with("container:") && c.pidMode.size() > 10);
  if (!pid_ok) return base::Fail(base::Error::New("--pid: invalid PID mode"));
  if (!c.utsMode.empty() && c.utsMode != "host") {
    return base::Fail(base::Error::New("--uts: invalid UTS mode"));
  }
  if (!c.userns.empty() && c.userns != "host") {
    return base::Fail(base::Error::New("--userns: invalid USER mode"));
  }
  if (!c.cgroupnsMode.empty() && c.cgroupnsMode != "private" && c.cgroupnsMode != "host") {
    return base::Fail(base::Error::New("--cgroupns: invalid CGROUP mode"));
  }

  auto restart = ParseRestartPolicy(c.restartPolicy);
  if (!restart) return base::Fail(restart.error());

  docker::StringMap log_opts = KVToMap(c.logOpts);
  if (c.loggingDriver == "none" && !c.logOpts.empty()) {
    return base::Fail(base::Errorf("invalid logging opts for driver %s", c.loggingDriver));
  }

  auto security = ParseSecurityOpts(c.securityOpt, access.file);
  if (!security) return base::Fail(security.error());
  bool unconfined_paths = false;
  // systempaths=unconfined is removed from SecurityOpt. It instead sets MaskedPaths and
  // ReadonlyPaths to empty lists further down.
  std::erase_if(*security, [&](const std::string& s) {
    if (s != "systempaths=unconfined") return false;
    unconfined_paths = true;
    return true;
  });

  docker::StringMap storage;
  for (const std::string& s : c.storageOpt) {
    size_t eq = s.find('=');
    if (eq == std::string::npos) return base::Fail(base::Error::New("invalid storage option"));
    storage[s.substr(0, eq)] = s.substr(eq + 1);
  }

  // Any changed health flag or a non-empty command counts. With --no-healthcheck, this is an
  // error. --no-healthcheck alone sets Test to {"NONE"}.
  bool health_settings = !c.healthCmd.empty() || flags.Changed("health-interval") ||
                         flags.Changed("health-timeout") || flags.Changed("health-start-period") ||
                         flags.Changed("health-retries") || flags.Changed("health-start-interval");
  if (c.noHealthcheck) {
    if (health_settings) {
      return base::Fail(base::Error::New("--no-healthcheck conflicts with --health-* options"));
    }
    config.Healthcheck = docker::HealthConfig{};
    config.Healthcheck->Test = {"NONE"};
  } else if (health_settings) {
    docker::HealthConfig hc;
    if (!c.healthCmd.empty()) hc.Test = {"CMD-SHELL", c.healthCmd};
    if (c.healthInterval < 0)
      return base::Fail(base::Error::New("--health-interval cannot be negative"));
    if (c.healthTimeout < 0)
      return base::Fail(base::Error::New("--health-timeout cannot be negative"));
    if (c.healthRetries < 0)
      return base::Fail(base::Error::New("--health-retries cannot be negative"));
    if (c.healthStartPeriod < 0) {
      return base::Fail(base::Error::New("--health-start-period cannot be negative"));
    }
    if (c.healthStartInterval < 0) {
      return base::Fail(base::Error::New("--health-start-interval cannot be negative"));
    }
    hc.Interval = c.healthInterval;
    hc.Timeout = c.healthTimeout;
    hc.StartPeriod = c.healthStartPeriod;
    hc.StartInterval = c.healthStartInterval;
    hc.Retries = c.healthRetries;
    config.Healthcheck = hc;
  }

  // GPU requests come first, and the CDI request is appended after them.
  res.DeviceRequests = c.gpus;
  if (!cdi.empty()) {
    docker::DeviceRequest r;
    r.Driver = "cdi";
    r.DeviceIDs = cdi;
    res.DeviceRequests.push_back(r);
  }

  res.CgroupParent = c.cgroupParent;
  res.Memory = c.memory;
  res.MemoryReservation = c.memoryReservation;
  res.MemorySwap = c.memorySwap;
  if (c.swappiness != -1) res.MemorySwappiness = c.swappiness;
  if (flags.Changed("oom-kill-disable")) res.OomKillDisable = c.oomKillDisable;
  res.NanoCPUs = c.cpus;
  res.CPUCount = c.cpuCount;
  res.CPUPercent = c.cpuPercent;
  res.CPUShares = c.cpuShares;
  res.CPUPeriod = c.cpuPeriod;
  res.CPUQuota = c.cpuQuota;
  res.CPURealtimePeriod = c.cpuRealtimePeriod;
  res.CPURealtimeRuntime = c.cpuRealtimeRuntime;
  res.CpusetCpus = c.cpusetCpus;
  res.CpusetMems = c.cpusetMems;
  if (flags.Changed("pids-limit")) res.PidsLimit = c.pidsLimit;
  res.BlkioWeight = c.blkioWeight;
  res.BlkioWeightDevice = c.blkioWeightDevice;
  res.BlkioDeviceReadBps = c.deviceReadBps;
  res.BlkioDeviceWriteBps = c.deviceWriteBps;
  res.BlkioDeviceReadIOps = c.deviceReadIOps;
  res.BlkioDeviceWriteIOps = c.deviceWriteIOps;
  res.IOMaximumIOps = c.ioMaxIOps;
  res.IOMaximumBandwidth = c.ioMaxBandwidth;
  res.Ulimits = c.ulimits;
  res.DeviceCgroupRules = c.deviceCgroupRules;

  config.Hostname = c.hostname;
  config.Domainname = c.domainname;
  config.User = c.user;
  config.Tty = c.tty;
  config.OpenStdin = c.stdin;
  // stdin is attached for -i or "-a stdin". stdout and stderr are attached when named or when no
  // -a is given at all, so "-a stderr" attaches only stderr, plus stdin with -i.
  config.AttachStdin = c.stdin || attach_stdin;
  config.AttachStdout = attach_stdout || c.attach.empty();
  config.AttachStderr = attach_stderr || c.attach.empty();
  config.WorkingDir = c.workingDir;
  config.StopSignal = c.stopSignal;
  if (flags.Changed("stop-timeout")) config.StopTimeout = c.stopTimeout;
  if (config.OpenStdin && config.AttachStdin) config.StdinOnce = true;

  host.ContainerIDFile = c.containerIDFile;
  host.OomScoreAdj = c.oomScoreAdj;
  host.AutoRemove = c.autoRemove;
  host.Privileged = c.privileged;
  host.Links = c.links;
  host.PublishAllPorts = c.publishAll;
  for (const std::string& d : c.dns) {
    // Entries that ParseIP rejects are dropped here without an error.
    if (ParseIP(d)) host.Dns.push_back(d);
  }
  host.DnsSearch = c.dnsSearch;
  host.DnsOptions = c.dnsOptions;
  host.ExtraHosts = c.extraHosts;
  host.VolumesFrom = c.volumesFrom;
  host.IpcMode = c.ipcMode;
  // Takes the first --network target, or "default" when none is given.
  host.NetworkMode = c.netMode.empty() ? "default" : c.netMode.front().Target;
  host.PidMode = c.pidMode;
  host.UTSMode = c.utsMode;
  host.UsernsMode = c.userns;
  host.CgroupnsMode = c.cgroupnsMode;
  host.CapAdd = c.capAdd;
  host.CapDrop = c.capDrop;
  host.GroupAdd = c.groupAdd;
  host.RestartPolicy = *restart;
  host.SecurityOpt = *security;
  host.StorageOpt = storage;
  host.ReadonlyRootfs = c.readonlyRootfs;
  host.LogConfig = docker::LogConfig{c.loggingDriver, log_opts};
  host.VolumeDriver = c.volumeDriver;
  host.Isolation = c.isolation;
  host.ShmSize = c.shmSize;
  host.Sysctls = KVToMap(c.sysctls);
  host.Runtime = c.runtime;
  host.Mounts = c.mounts;
  if (unconfined_paths) {
    host.MaskedPaths = docker::StringList{};
    host.ReadonlyPaths = docker::StringList{};
  }
  host.Annotations = KVToMap(c.annotations);
  if (flags.Changed("init")) host.Init = c.init;

  // --rm conflicts with any restart policy other than empty or "no". This check runs after all
  // fields have been filled.
  if (c.autoRemove && !restart->Name.empty() && restart->Name != "no") {
    return base::Fail(
        base::Error::New("conflicting options: cannot specify both --restart and --rm"));
  }

  // Networking is parsed last. Unlike the rest of parse's errors, its errors carry the
  // InvalidParameter detail.
  auto net = parseNetworkOpts(c);
  if (!net) return base::Fail(net.error());
  out.NetworkingConfig = std::move(*net);
  return out;
}

}  // namespace jix::container
