// Binding of the docker-run flags to the fields of containerOptions.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include "base/format.h"
#include "base/strings.h"
#include "jix/container/options_parse.h"
#include "jix/container/options_specs.h"

namespace jix::container {
namespace {

// Builds the shared syntax error used by the parsers below. The value is printed with %q, so an
// empty or space-filled input stays visible in the message.
base::Error SyntaxError(const char* expected, const std::string& v) {
  return base::Errorf("%q is not %s", v, expected);
}

// Reads an optional sign and an optional 0x/0X hex prefix, parses the digits into an unsigned
// magnitude, and only then checks that magnitude against T's range. For example, "-0x10" into an
// int sets neg, switches to base 16, reads mag 16 and stores -16.
template <typename T>
base::Error ParseInt(const std::string& v, T* out) {
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size must be above 2, so "0x" on its own stays base 10 and then fails the end-of-input
  // check, because from_chars stops at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  unsigned long long mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // The empty check covers "", "+" and "-". The end-pointer check rejects trailing text such as
  // "12a". Syntax errors are reported before any range error.
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return SyntaxError(std::is_signed_v<T> ? "an integer" : "a non-negative integer", v);
  }
  // For unsigned targets, any leading '-' is rejected, even "-0".
  if (neg && !std::is_signed_v<T>) return SyntaxError("a non-negative integer", v);
  // result_out_of_range catches magnitudes beyond unsigned long long. A negative value may reach
  // max()+1 so that the two's-complement minimum fits. For int8_t, "-128" gives mag 128 = 127+1
  // and passes, while "128" fails.
  if (ec == std::errc::result_out_of_range ||
      (!neg && mag > static_cast<unsigned long long>(std::numeric_limits<T>::max())) ||
      (neg && mag > static_cast<unsigned long long>(std::numeric_limits<T>::max()) + 1)) {
    // Both limits are widened to 64 bits, so the message shows the real bounds of every T,
    // including a 64-bit unsigned max.
    return base::Errorf("%q is out of range (%d to %d)", v,
                        static_cast<int64_t>(std::numeric_limits<T>::min()),
                        static_cast<uint64_t>(std::numeric_limits<T>::max()));
  }
  if constexpr (std::is_signed_v<T>) {
    // Two's complement negation in unsigned arithmetic also covers the minimum value.
    *out = static_cast<T>(static_cast<long long>(neg ? 0ULL - mag : mag));
  } else {
    *out = static_cast<T>(mag);
  }
  return {};
}

// Only the twelve listed spellings are accepted. Any other text, such as "yes" or "", is a syntax
// error and leaves *out unchanged.
base::Error ParseBool(const std::string& v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
  } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
  } else {
    return SyntaxError("true or false", v);
  }
  return {};
}

// Turns a field pointer into a Flag whose set callback parses the text and writes it into that
// field. The callbacks capture raw pointers, so each field must stay alive for as long as the
// FlagSet may call them.
struct Binder {
  FlagSet* fs;

  // Every helper below funnels through here. is_bool is true only when called from Bool, and
  // hidden defaults to false.
  void Add(std::string name, std::string sh, bool is_bool, std::string type,
           std::function<base::Error(const std::string&)> set, bool hidden = false) {
    Flag f;
    f.name = std::move(name);
    f.shorthand = std::move(sh);
    f.is_bool = is_bool;
    f.type_name = std::move(type);
    f.set = std::move(set);
    f.hidden = hidden;
    fs->Add(std::move(f));
  }
  // Each occurrence overwrites the field, so the last value wins. The callback never fails.
  void Str(std::string name, std::string* field, std::string sh = "", bool hidden = false) {
    Add(
        std::move(name), std::move(sh), false, "string",
        [field](const std::string& v) {
          *field = v;
          return base::Error();
        },
        hidden);
  }
  // This is the only helper that registers a flag with is_bool set. The text is converted through
  // ParseBool.
  void Bool(std::string name, bool* field, std::string sh = "") {
    Add(std::move(name), std::move(sh), true, "bool",
        [field](const std::string& v) { return ParseBool(v, field); });
  }
  // T is deduced from the field pointer, so ParseInt checks the range against the field's own
  // width and signedness.
  template <typename T>
  void Int(std::string name, T* field, std::string sh = "") {
    Add(std::move(name), std::move(sh), false, "int",
        [field](const std::string& v) { return ParseInt(v, field); });
  }
  // Size strings go through RAMInBytes. On failure the error is returned and the field keeps its
  // previous value.
  void Bytes(std::string name, int64_t* field, std::string sh = "") {
    Add(std::move(name), std::move(sh), false, "bytes", [field](const std::string& v) {
      auto r = RAMInBytes(v);
      if (!r) return r.error();
      *field = *r;
      return base::Error();
    });
  }
  // Stores count() of the parsed duration, so the field holds ticks in whatever unit
  // base::ParseDuration returns. This helper takes no shorthand.
  void Duration(std::string name, int64_t* field) {
    Add(std::move(name), "", false, "duration", [field](const std::string& v) {
      auto r = base::ParseDuration(v);
      if (!r) return r.error();
      *field = r->count();
      return base::Error();
    });
  }
  // Each occurrence appends. With a validator, the returned and possibly rewritten string is
  // appended instead of the raw text. A failing validator appends nothing.
  void List(std::string name, std::vector<std::string>* field, std::string sh = "",
            std::function<base::Result<std::string>(const std::string&)> validate = nullptr,
            bool hidden = false) {
    Add(
        std::move(name), std::move(sh), false, "list",
        [field, validate = std::move(validate)](const std::string& v) {
          if (!validate) {
            field->push_back(v);
            return base::Error();
          }
          auto r = validate(v);
          if (!r) return r.error();
          field->push_back(*r);
          return base::Error();
        },
        hidden);
  }
  // Works like List, but each value is converted to T by the plain function pointer p and moved
  // into the vector.
  template <typename T>
  void Typed(std::string name, std::vector<T>* field, base::Result<T> (*p)(const std::string&)) {
    Add(std::move(name), "", false, "list", [field, p](const std::string& v) {
      auto r = p(v);
      if (!r) return r.error();
      field->push_back(std::move(*r));
      return base::Error();
    });
  }
};

// Splits on every comma, with no quoting or trimming, and keeps empty pieces. "a,,b" gives
// {"a","","b"}, and "" gives {""}.
std::vector<std::string> SplitCsv(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(',', start);
    // When p is npos, p - start wraps to a huge count, so substr takes the rest of the string.
    out.push_back(s.substr(start, p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// A value with no '=' is taken as the network name. Otherwise it is a comma list of key=value
// fields. For example, "name=n1,alias=a,alias=b" gives Target n1 and two aliases.
base::Result<NetworkAttachmentOpts> ParseNetworkOpt(const std::string& v) {
  NetworkAttachmentOpts n;
  if (v.find('=') == std::string::npos) {
    n.Target = v;
    return n;
  }
  for (const std::string& field : SplitCsv(v)) {
    size_t eq = field.find('=');
    if (eq == std::string::npos) {
      return base::Fail(base::Errorf("invalid field '%s' must be a key=value pair", field));
    }
    // Only the key is lowercased, so keys match case-insensitively while values are kept as typed.
    std::string key = base::AsciiLower(field.substr(0, eq));
    std::string val = field.substr(eq + 1);
    // Repeated scalar keys overwrite earlier ones, while alias and link-local-ip accumulate.
    if (key == "name") {
      n.Target = val;
    } else if (key == "alias") {
      n.Aliases.push_back(val);
    } else if (key == "ip") {
      n.IPv4Address = val;
    } else if (key == "ip6") {
      n.IPv6Address = val;
    } else if (key == "mac-address") {
      n.MacAddress = val;
    } else if (key == "link-local-ip") {
      n.LinkLocalIPs.push_back(val);
    } else if (key == "driver-opt") {
      // A driver-opt value is split again at its own first '='. "driver-opt=k=v=w" stores k ->
      // "v=w".
      size_t e2 = val.find('=');
      if (e2 == std::string::npos) {
        return base::Fail(base::Errorf("invalid key value pair format in driver options"));
      }
      n.DriverOpts[val.substr(0, e2)] = val.substr(e2 + 1);
    } else if (key == "gw-priority") {
      if (base::Error e = ParseInt(val, &n.GwPriority)) {
        return base::Fail(base::Errorf("invalid gw-priority: %w", e));
      }
    } else {
      return base::Fail(base::Errorf("invalid field key %s", key));
    }
  }
  return n;
}

}  // namespace

// Registers the run flags on flags, each writing into one containerOptions that is returned to the
// caller. The callbacks point into that object, so it must outlive any parsing through flags.
std::unique_ptr<containerOptions> addFlags(FlagSet* flags, OptionEnvLookup env) {
  auto o = std::make_unique<containerOptions>();
  containerOptions* c = o.get();
  Binder b{flags};
  b.List("attach", &c->attach, "a", ValidateAttach);
  b.List("device-cgroup-rule", &c->deviceCgroupRules, "", ValidateDeviceCgroupRule);
  b.List("device", &c->devices);
  b.Typed("gpus", &c->gpus, ParseGpus);
  b.List("env", &c->env, "e",
         [env = std::move(env)](const std::string& v) { return ValidateEnv(v, env); });
  b.List("env-file", &c->envFile);
  b.Str("entrypoint", &c->entrypoint);
  b.List("group-add", &c->groupAdd);
  b.Str("hostname", &c->hostname, "h");
  b.Str("domainname", &c->domainname);
  b.Bool("interactive", &c->stdin, "i");
  b.List("label", &c->labels, "l", ValidateLabel);
  b.List("label-file", &c->labelsFile);
  b.Bool("read-only", &c->readonlyRootfs);
  // The default is set before binding, so "no" remains unless --restart is given.
  c->restartPolicy = "no";
  b.Str("restart", &c->restartPolicy);
  b.Str("stop-signal", &c->stopSignal);
  b.Int("stop-timeout", &c->stopTimeout);
  b.List("sysctl", &c->sysctls, "", ValidateSysctl);
  b.Bool("tty", &c->tty, "t");
  b.Typed("ulimit", &c->ulimits, ParseUlimit);
  b.Str("user", &c->user, "u");
  b.Str("workdir", &c->workingDir, "w");
  b.Bool("rm", &c->autoRemove);
  b.List("cap-add", &c->capAdd);
  b.List("cap-drop", &c->capDrop);
  b.Bool("privileged", &c->privileged);
  b.List("security-opt", &c->securityOpt);
  b.Str("userns", &c->userns);
  b.Str("cgroupns", &c->cgroupnsMode);
  b.List("add-host", &c->extraHosts, "", ValidateExtraHost);
  b.List("dns", &c->dns, "", ValidateIPAddress);
  // This is registered with hidden set and writes to the same vector as dns-option, so both
  // spellings append to one list. net/network and net-alias/network-alias follow the same pattern.
  b.List("dns-opt", &c->dnsOptions, "", nullptr, true);
  b.List("dns-option", &c->dnsOptions);
  b.List("dns-search", &c->dnsSearch, "", ValidateDNSSearch);
  b.List("expose", &c->expose);
  b.Str("ip", &c->ipv4Address);
  b.Str("ip6", &c->ipv6Address);
  b.List("link", &c->links, "", ValidateLink);
  b.List("link-local-ip", &c->linkLocalIPs);
  b.Str("mac-address", &c->macAddress);
  b.List("publish", &c->publish, "p");
  b.Bool("publish-all", &c->publishAll, "P");
  // Shared by net and network, so both spellings append parsed attachments to netMode in
  // command-line order. parse later uses the first entry for NetworkMode and for the
  // container-wide network options.
  auto net = [c](const std::string& v) {
    auto r = ParseNetworkOpt(v);
    if (!r) return r.error();
    c->netMode.push_back(std::move(*r));
    return base::Error();
  };
  b.Add("net", "", false, "network", net, true);
  b.Add("network", "", false, "network", net);
  b.List("net-alias", &c->aliases, "", nullptr, true);
  b.List("network-alias", &c->aliases);
  b.Str("log-driver", &c->loggingDriver);
  b.Str("volume-driver", &c->volumeDriver);
  b.List("log-opt", &c->logOpts);
  b.List("storage-opt", &c->storageOpt);
  b.List("tmpfs", &c->tmpfs);
  b.List("volumes-from", &c->volumesFrom);
  b.List("volume", &c->volumes, "v");
  b.Typed("mount", &c->mounts, ParseMountSpec);
  b.Str("health-cmd", &c->healthCmd);
  b.Duration("health-interval", &c->healthInterval);
  b.Int("health-retries", &c->healthRetries);
  b.Duration("health-timeout", &c->healthTimeout);
  b.Duration("health-start-period", &c->healthStartPeriod);
  b.Duration("health-start-interval", &c->healthStartInterval);
  b.Bool("no-healthcheck", &c->noHealthcheck);
  b.Int("blkio-weight", &c->blkioWeight);
  b.Typed("blkio-weight-device", &c->blkioWeightDevice, ParseWeightDevice);
  b.Str("cidfile", &c->containerIDFile);
  b.Str("cpuset-cpus", &c->cpusetCpus);
  b.Str("cpuset-mems", &c->cpusetMems);
  b.Int("cpu-count", &c->cpuCount);
  b.Int("cpu-percent", &c->cpuPercent);
  b.Int("cpu-period", &c->cpuPeriod);
  b.Int("cpu-quota", &c->cpuQuota);
  b.Int("cpu-rt-period", &c->cpuRealtimePeriod);
  b.Int("cpu-rt-runtime", &c->cpuRealtimeRuntime);
  b.Int("cpu-shares", &c->cpuShares, "c");
  // The value is a decimal CPU count stored as nano-units: "1.5" becomes 1500000000. The input
  // must parse completely and be finite. A value whose nano-scaled form is more than 0.001 from an
  // integer, such as "0.0000000005" (0.5), is rejected.
  b.Add("cpus", "", false, "decimal", [c](const std::string& v) {
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (v.empty() || end != v.c_str() + v.size() || !std::isfinite(d)) {
      return base::Errorf("failed to parse %v as a rational number", v);
    }
    double nano = d * 1e9;
    if (std::fabs(nano - std::round(nano)) > 1e-3) return base::Error::New("value is too precise");
    c->cpus = static_cast<int64_t>(std::llround(nano));
    return base::Error();
  });
  b.Typed("device-read-bps", &c->deviceReadBps, ParseThrottleBps);
  b.Typed("device-read-iops", &c->deviceReadIOps, ParseThrottleIOps);
  b.Typed("device-write-bps", &c->deviceWriteBps, ParseThrottleBps);
  b.Typed("device-write-iops", &c->deviceWriteIOps, ParseThrottleIOps);
  // Parsed as a byte size, then cast to the unsigned field.
  b.Add("io-maxbandwidth", "", false, "bytes", [c](const std::string& v) {
    auto r = RAMInBytes(v);
    if (!r) return r.error();
    c->ioMaxBandwidth = static_cast<uint64_t>(*r);
    return base::Error();
  });
  b.Int("io-maxiops", &c->ioMaxIOps);
  b.Bytes("memory", &c->memory, "m");
  b.Bytes("memory-reservation", &c->memoryReservation);
  // The exact text "-1" is stored directly without going through RAMInBytes. Any other value is
  // parsed as a byte size.
  b.Add("memory-swap", "", false, "bytes", [c](const std::string& v) {
    if (v == "-1") {
      c->memorySwap = -1;
      return base::Error();
    }
    auto r = RAMInBytes(v);
    if (!r) return r.error();
    c->memorySwap = *r;
    return base::Error();
  });
  b.Int("memory-swappiness", &c->swappiness);
  b.Bool("oom-kill-disable", &c->oomKillDisable);
  b.Int("oom-score-adj", &c->oomScoreAdj);
  b.Int("pids-limit", &c->pidsLimit);
  b.Str("cgroup-parent", &c->cgroupParent);
  b.Str("ipc", &c->ipcMode);
  b.Str("isolation", &c->isolation);
  b.Str("pid", &c->pidMode);
  b.Bytes("shm-size", &c->shmSize);
  b.Str("uts", &c->utsMode);
  b.Str("runtime", &c->runtime);
  b.Bool("init", &c->init);
  b.List("annotation", &c->annotations);
  b.Bytes("kernel-memory", &c->kernelMemory);
  // Kernel memory limits are gone from the kernel; the value is read and discarded.
  flags->MarkDeprecated("kernel-memory", "and no longer supported by the kernel");
  return o;
}

}  // namespace jix::container
