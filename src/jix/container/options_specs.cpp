/*
 * Turns the text of single docker-run flag values into checked, and sometimes rewritten, strings
 * or engine structures, and reads env and label files. Each validator takes one flag value and
 * returns either the value to store or an error whose message names the bad part. They share a few
 * helpers: Split and ParseNum for fields and numbers, ParseIP for addresses, and RAMInBytes for
 * sizes. File reads go through ReadOptionFile, which applies the caller's gate and size limits,
 * and then through ReadKVFile, which turns lines into NAME=value entries. The only shared state is
 * the function-local static regexes and sets, each built once on first use.
 */
#include "jix/container/options_specs.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"

namespace jix::container {
namespace {

// Longest texts handed to the (recursive) regex engine.
constexpr size_t kMaxSizeText = 64;
constexpr size_t kMaxCgroupRule = 128;

// Always returns at least one piece. An empty input gives {""} and adjacent separators give empty
// pieces, so "a::b" on ':' gives {"a","","b"}. When p is npos, substr takes the rest of the
// string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Succeeds only when the whole text is a base-10 number that fits T. "12x", " 5" and "+5" fail,
// overflow fails, and a minus sign fails for unsigned T.
template <typename T>
bool ParseNum(std::string_view s, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Built once, on the first call. Callers cap the input length before matching, because the pattern
// is evaluated by the recursive std::regex engine.
const std::regex& DomainRegex() {
  static const std::regex re(R"(^(:?(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]*[a-zA-Z0-9]))(:?\.)"
                             R"((([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]*[a-zA-Z0-9])))*)\.?\s*$)");
  return re;
}

}  // namespace

// Units are binary multiples. The unit letter is case-insensitive and may be followed by an
// optional i and b, so "1kb" and "1Ki" are both 1024. A fractional result is truncated, so "1.5g"
// gives 1.5 × 1073741824 = 1610612736.
base::Result<int64_t> RAMInBytes(std::string_view size) {
  static const std::regex re(R"(^(\d+(\.\d+)*) ?([kKmMgGtTpP])?[iI]?[bB]?$)");
  std::string s(size);
  std::smatch m;
  // The regex engine recurses per character; no real size needs more than a few dozen.
  if (s.size() > kMaxSizeText || !std::regex_match(s, m, re))
    return base::Fail(base::Errorf("invalid size: '%s'", s));
  double value = std::strtod(m[1].str().c_str(), nullptr);
  double mul = 1;
  // With no unit letter, mul stays 1, so "100" and "100b" are both 100 bytes.
  if (m[3].matched) {
    switch (std::tolower(static_cast<unsigned char>(m[3].str()[0]))) {
      case 'k':
        mul = 1024.0;
        break;
      case 'm':
        mul = 1024.0 * 1024;
        break;
      case 'g':
        mul = 1024.0 * 1024 * 1024;
        break;
      case 't':
        mul = 1024.0 * 1024 * 1024 * 1024;
        break;
      case 'p':
        mul = 1024.0 * 1024 * 1024 * 1024 * 1024;
        break;
    }
  }
  double bytes = value * mul;
  // The bound sits just below INT64_MAX, so the cast is defined. Written as !(<), so anything that
  // does not compare below the bound fails. "8p" (about 9.0e15) passes; "9000000p" fails.
  if (!(bytes < 9.2e18)) return base::Fail(base::Errorf("invalid size: '%s'", s));
  return static_cast<int64_t>(bytes);
}

// Picks the family by whether the text has a ':'. When canonical is given, it receives inet_ntop's
// form of the address, so "::0001" becomes "::1". Pass null to validate only.
bool ParseIP(std::string_view text, std::string* canonical) {
  std::string s(text);
  char buf[INET6_ADDRSTRLEN];
  unsigned char addr[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), addr) != 1) return false;
    if (canonical) *canonical = inet_ntop(AF_INET, addr, buf, sizeof buf);
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), addr) != 1) return false;
  if (canonical) *canonical = inet_ntop(AF_INET6, addr, buf, sizeof buf);
  return true;
}

// Accepts two-hex-digit groups split by ':' or '-' (one separator throughout), or four-hex-digit
// groups split by '.'. The address must be 6, 8 or 20 bytes. "aa:bb:cc:dd:ee:ff" has length 17,
// giving (17+1)/3 = 6 bytes. "aabb.ccdd.eeff" has length 14, giving 2 × 15 / 5 = 6 bytes. The
// minimum length of 14 keeps s[2] and s[4] in range.
bool ParseMAC(std::string_view s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (s.size() < 14) return false;
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0) return false;
    size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return false;
    for (size_t i = 0; i < n; ++i) {
      if (!hex(s[3 * i]) || !hex(s[3 * i + 1])) return false;
      // Every separator must equal the first one, so "aa:bb-cc:..." fails.
      if (i + 1 < n && s[3 * i + 2] != s[2]) return false;
    }
    return true;
  }
  if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return false;
    size_t n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      // Positions 4, 9, 14 and so on must be dots; every other character must be a hex digit.
      if ((i + 1) % 5 == 0 ? s[i] != '.' : !hex(s[i])) return false;
    }
    return true;
  }
  return false;
}

// Each of r, w and m may appear at most once, in any order. "rw" and "mrw" pass; "" and "rr" fail.
bool ValidDeviceMode(std::string_view mode) {
  if (mode.empty()) return false;
  std::set<char> seen;
  for (char c : mode) {
    if ((c != 'r' && c != 'w' && c != 'm') || !seen.insert(c).second) return false;
  }
  return true;
}

// Returns nullopt for an unset variable, which callers treat differently from a variable set to
// the empty string.
std::optional<std::string> ProcessEnv(const std::string& name) {
  if (const char* val = std::getenv(name.c_str())) return std::string(val);
  return std::nullopt;
}

// "=x" is rejected and "A=b" is kept verbatim. A bare "A" is filled from lookup, or from the
// process environment when lookup is empty, so HOME=/root gives "HOME=/root". A name that is set
// nowhere stays bare.
base::Result<std::string> ValidateEnv(const std::string& v, const OptionEnvLookup& lookup) {
  size_t eq = v.find('=');
  if (eq == 0) return base::Fail(base::Errorf("invalid environment variable: %s", v));
  if (eq != std::string::npos) return v;
  if (auto val = lookup ? lookup(v) : ProcessEnv(v)) return v + "=" + *val;
  return v;
}

// Looks only at the name before the first '='. "=x" and "  =x" fail, while a bare "a" is accepted.
base::Result<std::string> ValidateLabel(const std::string& v) {
  if (base::TrimSpace(v.substr(0, v.find('='))).empty()) {
    return base::Fail(base::Errorf("invalid label '%s': empty name", v));
  }
  return v;
}

// Stores the canonical text, not the input: surrounding spaces are trimmed and IPv6 is rewritten
// in inet_ntop form.
base::Result<std::string> ValidateIPAddress(const std::string& v) {
  std::string ip;
  if (ParseIP(base::TrimSpace(v), &ip)) return ip;
  return base::Fail(base::Errorf("IP address is not correctly formatted: %s", v));
}

// "." is accepted before any other check. The 255-character limit is tested first, so the regex
// never sees longer text.
base::Result<std::string> ValidateDNSSearch(const std::string& v) {
  if (v == ".") return v;
  if (v.size() > 255 || !std::regex_match(v, DomainRegex())) {
    return base::Fail(base::Errorf("%s is not a valid domain", v));
  }
  return v;
}

// Splits at the first ':' or '=', and everything after that is the address, so "h:::1" has ip
// "::1". Brackets are removed and the separator is normalized, so "db=[::1]" becomes "db:::1".
// "host-gateway" skips the address check.
base::Result<std::string> ValidateExtraHost(const std::string& v) {
  size_t sep = v.find_first_of(":=");
  if (sep == std::string::npos || sep == 0) {
    return base::Fail(base::Errorf("bad format for add-host: %q", v));
  }
  std::string ip = v.substr(sep + 1);
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  if (ip != "host-gateway" && !ParseIP(ip)) {
    return base::Fail(base::Errorf("invalid IP address in add-host: %q", ip));
  }
  return v.substr(0, sep) + ":" + ip;
}

// Accepts "name" or "name:alias". Split always yields a first piece, so parts[0] is safe to read.
base::Result<std::string> ValidateLink(const std::string& v) {
  auto parts = Split(v, ':');
  if (parts.size() > 2 || parts[0].empty() || (parts.size() == 2 && parts[1].empty())) {
    return base::Fail(base::Errorf("bad format for links: %s", v));
  }
  return v;
}

// Checks only the key, against the exact IPC keys or the fs.mqueue. and net. prefixes.
// "net.ipv4.ip_forward=1" passes. "kernel.pid_max=5" fails, and so does a key with no '='.
base::Result<std::string> ValidateSysctl(const std::string& v) {
  static const std::set<std::string> kExact = {
      "kernel.msgmax", "kernel.msgmnb", "kernel.msgmni", "kernel.sem",
      "kernel.shmall", "kernel.shmmax", "kernel.shmmni", "kernel.shm_rmid_forced"};
  size_t eq = v.find('=');
  if (eq != std::string::npos && eq > 0) {
    std::string key = v.substr(0, eq);
    if (kExact.contains(key) || key.starts_with("fs.mqueue.") || key.starts_with("net.")) {
      return v;
    }
  }
  return base::Fail(base::Errorf("sysctl '%s' is not allowed", v));
}

// Matches case-insensitively and returns lowercase, so "STDOUT" is stored as "stdout".
base::Result<std::string> ValidateAttach(const std::string& v) {
  std::string s = base::AsciiLower(v);
  if (s == "stdin" || s == "stdout" || s == "stderr") return s;
  return base::Fail(base::Error::New("valid streams are STDIN, STDOUT and STDERR"));
}

// The length cap is tested first, so the regex only runs on short input. An example of the
// expected shape is "c 1:3 rwm".
base::Result<std::string> ValidateDeviceCgroupRule(const std::string& v) {
  static const std::regex re(R"(^[acb] ([0-9]+|\*):([0-9]+|\*) [rwm]{1,3}$)");
  if (v.size() <= kMaxCgroupRule && std::regex_match(v, re)) return v;
  return base::Fail(base::Errorf("invalid device cgroup format '%s'", v));
}

// The last colon separates the path from the weight. The weight must be 0 or between 10 and 1000:
// "/dev/sda:500" passes and "/dev/sda:5" fails. Because of that range, the narrowing cast cannot
// lose bits.
base::Result<docker::WeightDevice> ParseWeightDevice(const std::string& v) {
  size_t colon = v.rfind(':');
  if (colon == std::string::npos) return base::Fail(base::Errorf("bad format: %s", v));
  std::string path = v.substr(0, colon);
  if (!path.starts_with("/dev/"))
    return base::Fail(base::Errorf("bad format for device path: %s", v));
  uint64_t w = 0;
  if (!ParseNum(std::string_view(v).substr(colon + 1), &w) || (w != 0 && (w < 10 || w > 1000))) {
    return base::Fail(base::Errorf("invalid weight for device: %s", v));
  }
  return docker::WeightDevice{path, static_cast<uint16_t>(w)};
}

// The rate goes through RAMInBytes, so units are binary: "/dev/sda:1mb" gives 1048576 bytes per
// second.
base::Result<docker::ThrottleDevice> ParseThrottleBps(const std::string& v) {
  size_t colon = v.rfind(':');
  if (colon == std::string::npos) return base::Fail(base::Errorf("bad format: %s", v));
  std::string path = v.substr(0, colon);
  if (!path.starts_with("/dev/"))
    return base::Fail(base::Errorf("bad format for device path: %s", v));
  auto rate = RAMInBytes(std::string_view(v).substr(colon + 1));
  if (!rate || *rate < 0) {
    return base::Fail(base::Errorf(
        "invalid rate for device: %s. The correct format is <device-path>:<number>[<unit>]. "
        "Number must be a positive integer. Unit is optional and can be kb, mb, or gb",
        v));
  }
  return docker::ThrottleDevice{path, static_cast<uint64_t>(*rate)};
}

// Unlike the byte rate, this takes a plain unsigned integer with no unit, for example
// "/dev/sda:1000".
base::Result<docker::ThrottleDevice> ParseThrottleIOps(const std::string& v) {
  size_t colon = v.rfind(':');
  if (colon == std::string::npos) return base::Fail(base::Errorf("bad format: %s", v));
  std::string path = v.substr(0, colon);
  if (!path.starts_with("/dev/"))
    return base::Fail(base::Errorf("bad format for device path: %s", v));
  uint64_t rate = 0;
  if (!ParseNum(std::string_view(v).substr(colon + 1), &rate)) {
    return base::Fail(base::Errorf(
        "invalid rate for device: %s. The correct format is <device-path>:<number>. Number must "
        "be a positive integer",
        v));
  }
  return docker::ThrottleDevice{path, rate};
}

// Takes "name=soft[:hard]" with a name from the fixed set. With only a soft value, hard equals
// soft. "nofile=1024:2048" passes; "nofile=10:5" fails because soft is above hard.
base::Result<docker::Ulimit> ParseUlimit(const std::string& v) {
  static const std::set<std::string> kNames = {
      "core",   "cpu",   "data", "fsize",  "locks",  "memlock",    "msgqueue", "nice",
      "nofile", "nproc", "rss",  "rtprio", "rttime", "sigpending", "stack"};
  size_t eq = v.find('=');
  if (eq == std::string::npos) return base::Fail(base::Errorf("invalid ulimit argument: %s", v));
  docker::Ulimit u;
  u.Name = v.substr(0, eq);
  if (!kNames.contains(u.Name)) return base::Fail(base::Errorf("invalid ulimit type: %s", u.Name));
  auto limits = Split(std::string_view(v).substr(eq + 1), ':');
  if (limits.size() > 2)
    return base::Fail(
        base::Errorf("too many limit value arguments - %s, can only have up to two, `soft[:hard]`",
                     v.substr(eq + 1)));
  if (!ParseNum(limits[0], &u.Soft))
    return base::Fail(base::Errorf("invalid ulimit soft value: %s", limits[0]));
  u.Hard = u.Soft;
  if (limits.size() == 2 && !ParseNum(limits[1], &u.Hard)) {
    return base::Fail(base::Errorf("invalid ulimit hard value: %s", limits[1]));
  }
  if (u.Soft > u.Hard) {
    return base::Fail(base::Errorf(
        "ulimit soft limit must be less than or equal to hard limit: %d > %d", u.Soft, u.Hard));
  }
  return u;
}

// The capability defaults to gpu. When neither a count nor a device is given, Count becomes 1, so
// "driver=x" alone asks for one GPU. "all" sets Count to -1.
base::Result<docker::DeviceRequest> ParseGpus(const std::string& v) {
  docker::DeviceRequest req;
  req.Capabilities = {{"gpu"}};
  bool seen_count = false;
  for (const std::string& field : Split(v, ',')) {
    size_t eq = field.find('=');
    std::string key = eq == std::string::npos ? "" : base::AsciiLower(field.substr(0, eq));
    std::string val = eq == std::string::npos ? field : field.substr(eq + 1);
    // A field with no '=' is read as a count, so "all" and "count=all" mean the same.
    if (eq == std::string::npos || key == "count") {
      if (val == "all") {
        req.Count = -1;
      } else if (!ParseNum(val, &req.Count)) {
        return base::Fail(
            base::Errorf("invalid count (%s): value must be either \"all\" or an integer", val));
      }
      seen_count = true;
    } else if (key == "driver") {
      req.Driver = val;
    } else if (key == "device") {
      req.DeviceIDs = Split(val, ',');
    } else if (key == "capabilities") {
      req.Capabilities = {Split(val, ',')};
    } else if (key == "options") {
      // Each options field holds one key=value pair; a bare key maps to "".
      size_t e2 = val.find('=');
      req.Options[val.substr(0, e2)] = e2 == std::string::npos ? "" : val.substr(e2 + 1);
    } else {
      return base::Fail(base::Errorf("unexpected key '%s' in '%s'", key, field));
    }
  }
  // A count and device IDs cannot both be set in one request.
  if (seen_count && !req.DeviceIDs.empty()) {
    return base::Fail(base::Error::New("cannot set both Count and DeviceIDs on device request"));
  }
  if (!seen_count && req.DeviceIDs.empty()) req.Count = 1;
  return req;
}

// Keys are case-insensitive. Values are kept as given, except that type is lowercased. A repeated
// key overwrites the earlier value. "type=bind,src=/a,dst=/b,ro" gives a read-only bind mount of
// /a at /b. The sub-option structures are created only by the keys that need them.
base::Result<docker::Mount> ParseMountSpec(const std::string& v) {
  docker::Mount m;
  m.Type = "volume";
  for (const std::string& field : Split(v, ',')) {
    size_t eq = field.find('=');
    std::string key = base::AsciiLower(field.substr(0, eq));
    if (eq == std::string::npos) {
      if (key == "readonly" || key == "ro") {
        m.ReadOnly = true;
        continue;
      }
      if (key == "volume-nocopy") {
        if (!m.VolumeOptions) m.VolumeOptions.emplace();
        m.VolumeOptions->NoCopy = true;
        continue;
      }
      return base::Fail(base::Errorf("invalid field '%s' must be a key=value pair", field));
    }
    std::string val = field.substr(eq + 1);
    // Accepts only the listed spellings; "yes" or "on" is an error that names the key.
    auto parse_bool = [&](bool* out) -> base::Error {
      if (val == "1" || val == "true" || val == "True" || val == "TRUE") {
        *out = true;
      } else if (val == "0" || val == "false" || val == "False" || val == "FALSE") {
        *out = false;
      } else {
        return base::Errorf("invalid value for %s: %s", key, val);
      }
      return {};
    };
    if (key == "type") {
      m.Type = base::AsciiLower(val);
    } else if (key == "source" || key == "src") {
      m.Source = val;
    } else if (key == "target" || key == "dst" || key == "destination") {
      m.Target = val;
    } else if (key == "readonly" || key == "ro") {
      if (base::Error e = parse_bool(&m.ReadOnly)) return base::Fail(e);
    } else if (key == "consistency") {
      m.Consistency = val;
    } else if (key == "bind-propagation") {
      if (!m.BindOptions) m.BindOptions.emplace();
      m.BindOptions->Propagation = val;
    } else if (key == "volume-nocopy") {
      if (!m.VolumeOptions) m.VolumeOptions.emplace();
      if (base::Error e = parse_bool(&m.VolumeOptions->NoCopy)) return base::Fail(e);
    } else if (key == "volume-driver" || key == "volume-opt") {
      // Either key creates DriverConfig. restrictWorkflowOptions drops every mount whose
      // DriverConfig is present.
      if (!m.VolumeOptions) m.VolumeOptions.emplace();
      if (!m.VolumeOptions->DriverConfig) m.VolumeOptions->DriverConfig.emplace();
      docker::Driver& driver = *m.VolumeOptions->DriverConfig;
      if (key == "volume-driver") {
        driver.Name = val;
      } else {
        size_t opt_eq = val.find('=');
        // The option needs a non-empty name. "volume-opt=" and "volume-opt==x" fail, while
        // "volume-opt=k" maps k to "".
        if (opt_eq == 0 || val.empty()) {
          return base::Fail(base::Errorf("invalid value for %s: %s", key, val));
        }
        driver.Options[val.substr(0, opt_eq)] =
            opt_eq == std::string::npos ? "" : val.substr(opt_eq + 1);
      }
    } else if (key == "volume-label") {
      if (!m.VolumeOptions) m.VolumeOptions.emplace();
      size_t label_eq = val.find('=');
      if (label_eq == 0 || val.empty()) {
        return base::Fail(base::Errorf("invalid value for %s: %s", key, val));
      }
      m.VolumeOptions->Labels[val.substr(0, label_eq)] =
          label_eq == std::string::npos ? "" : val.substr(label_eq + 1);
    } else if (key == "volume-subpath") {
      if (!m.VolumeOptions) m.VolumeOptions.emplace();
      m.VolumeOptions->Subpath = val;
    } else if (key == "tmpfs-size") {
      if (!m.TmpfsOptions) m.TmpfsOptions.emplace();
      auto size = RAMInBytes(val);
      if (!size) return base::Fail(base::Errorf("invalid value for %s: %s", key, val));
      m.TmpfsOptions->SizeBytes = *size;
    } else if (key == "tmpfs-mode") {
      if (!m.TmpfsOptions) m.TmpfsOptions.emplace();
      // The mode is parsed as octal, so "1777" gives 1×512 + 7×64 + 7×8 + 7 = 1023.
      auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), m.TmpfsOptions->Mode, 8);
      if (ec != std::errc() || p != val.data() + val.size()) {
        return base::Fail(base::Errorf("invalid value for %s: %s", key, val));
      }
    } else {
      return base::Fail(base::Errorf("unexpected key '%s' in '%s'", key, field));
    }
  }
  // Type starts as "volume", so it can only be empty after an explicit "type=".
  if (m.Type.empty()) return base::Fail(base::Error::New("type is required"));
  if (m.Target.empty()) return base::Fail(base::Error::New("target is required"));
  return m;
}

// Takes "target", "source:target" or "source:target:mode". The source counts as a host path,
// giving a bind, when it starts with '.', '/' or '~', or contains a slash or backslash. So
// "data:/var" is a volume and "./d:/x:ro" is a bind with mode "ro". A lone "/x" has no source and
// becomes a volume.
base::Result<VolumeSpec> ParseVolumeSpec(std::string_view spec) {
  if (spec.empty()) return base::Fail(base::Error::New("invalid empty volume spec"));
  auto parts = Split(spec, ':');
  if (parts.size() > 3) return base::Fail(base::Errorf("invalid spec: %s: too many colons", spec));
  VolumeSpec v;
  if (parts.size() == 1) {
    v.target = parts[0];
  } else {
    v.source = parts[0];
    v.target = parts[1];
    if (parts.size() == 3) v.mode = parts[2];
  }
  if (v.target.empty()) return base::Fail(base::Errorf("invalid spec: %s: empty section", spec));
  if (parts.size() > 1 && v.source.empty()) {
    return base::Fail(base::Errorf("invalid spec: %s: empty section", spec));
  }
  const std::string& s = v.source;
  bool path = !s.empty() && (s[0] == '.' || s[0] == '/' || s[0] == '~' ||
                             s.find('/') != std::string::npos || s.find('\\') != std::string::npos);
  v.type = path ? "bind" : "volume";
  return v;
}

// "80" gives 80..80 and "8000-8010" gives a range. Both ends must fit in uint16, and a reversed
// range fails.
base::Error ParsePortRange(std::string_view range, uint16_t* start, uint16_t* end) {
  if (range.empty()) return base::Error::New("empty string specified for ports");
  size_t dash = range.find('-');
  std::string_view a = range.substr(0, dash);
  std::string_view b = dash == std::string_view::npos ? a : range.substr(dash + 1);
  if (!ParseNum(a, start)) return base::Errorf("%q is not a port number", a);
  if (!ParseNum(b, end)) return base::Errorf("%q is not a port number", b);
  if (*end < *start) return base::Errorf("invalid range specified for port: %s", range);
  return {};
}

// The protocol comes after the last '/', is lowercased and defaults to tcp. The last colon field
// is the container port and the one before it is the host port. Any earlier fields are joined back
// with ':' as the IP, so "[::1]:8080:80" gives IP ::1, host 8080 and container 80.
base::Error ParsePortSpec(std::string_view raw, PortSet* exposed, PortMap* bindings) {
  std::string proto = "tcp";
  std::string_view rest = raw;
  if (size_t slash = raw.rfind('/'); slash != std::string_view::npos) {
    proto = base::AsciiLower(std::string(raw.substr(slash + 1)));
    rest = raw.substr(0, slash);
  }
  auto parts = Split(rest, ':');
  std::string ip, host_port, container_port = parts.back();
  size_t n = parts.size();
  if (n == 2) {
    host_port = parts[0];
  } else if (n >= 3) {
    host_port = parts[n - 2];
    for (size_t i = 0; i + 2 < n; ++i) ip += (i ? ":" : "") + parts[i];
  }
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  if (!ip.empty() && !ParseIP(ip)) return base::Errorf("invalid IP address: %s", ip);
  if (container_port.empty()) return base::Errorf("no port specified: %s<empty>", raw);
  uint16_t cs = 0, ce = 0, hs = 0, he = 0;
  if (ParsePortRange(container_port, &cs, &ce)) {
    return base::Errorf("invalid containerPort: %s", container_port);
  }
  if (!host_port.empty() && ParsePortRange(host_port, &hs, &he)) {
    return base::Errorf("invalid hostPort: %s", host_port);
  }
  // The host and container ranges must have the same length, unless the container side is a single
  // port.
  if (!host_port.empty() && (he - hs) != (ce - cs) && ce != cs) {
    return base::Errorf("invalid ranges specified for container and host Ports: %s and %s",
                        container_port, host_port);
  }
  if (proto != "tcp" && proto != "udp" && proto != "sctp") {
    return base::Errorf("invalid proto: %s", proto);
  }
  for (uint32_t i = 0; i <= static_cast<uint32_t>(ce - cs); ++i) {
    std::string port = std::to_string(cs + i) + "/" + proto;
    std::string hp;
    if (!host_port.empty()) {
      // In that case, the binding keeps the whole host range text, for example "8000-8010".
      if (ce == cs && he != hs) {
        hp = host_port;  // one container port on any host port of the range
      } else {
        hp = std::to_string(hs + i);
      }
    }
    exposed->insert(port);
    (*bindings)[port].push_back(PortBinding{ip, hp});
  }
  return {};
}

// An empty policy returns the default policy with an empty Name. "on-failure:3" passes. "always:3"
// fails because a retry count goes only with on-failure.
base::Result<docker::RestartPolicy> ParseRestartPolicy(std::string_view policy) {
  docker::RestartPolicy p;
  if (policy.empty()) return p;
  size_t colon = policy.find(':');
  p.Name = std::string(policy.substr(0, colon));
  if (p.Name.empty()) {
    return base::Fail(
        base::Error::New("invalid restart policy format: no policy provided before colon"));
  }
  if (colon != std::string_view::npos) {
    if (!ParseNum(policy.substr(colon + 1), &p.MaximumRetryCount)) {
      return base::Fail(base::Error::New(
          "invalid restart policy format: maximum retry count must be an integer"));
    }
  }
  if (p.Name != "no" && p.Name != "always" && p.Name != "on-failure" &&
      p.Name != "unless-stopped") {
    return base::Fail(base::Errorf(
        "invalid restart policy: unknown policy '%s'; use one of 'no', 'always', 'on-failure', "
        "or 'unless-stopped'",
        p.Name));
  }
  // This runs before the negativity check, so "always:-1" reports the on-failure message, while
  // "on-failure:-1" reaches the negative-count message.
  if (p.MaximumRetryCount != 0 && p.Name != "on-failure") {
    return base::Fail(base::Errorf(
        "invalid restart policy: maximum retry count can only be used with 'on-failure'"));
  }
  if (p.MaximumRetryCount < 0) {
    return base::Fail(
        base::Error::New("invalid restart policy: maximum retry count cannot be negative"));
  }
  return p;
}

// The gate may refuse the path or rewrite it, and every later step uses the path it returns. Only
// regular files up to kMaxOptionFile bytes are read. A size query that fails also counts as too
// large.
base::Result<std::string> ReadOptionFile(const std::string& given, const OptionFileGate& gate) {
  std::string path = given;
  if (gate) {
    auto allowed = gate(given);
    if (!allowed) return base::Fail(allowed.error());
    path = std::move(*allowed);
  }
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) {
    return base::Fail(base::Errorf("open %s: no such file or directory", path));
  }
  // Devices and pipes (/dev/zero) would never end; options files are small text files.
  if (!std::filesystem::is_regular_file(st)) {
    return base::Fail(base::Errorf("read %s: not a regular file", path));
  }
  if (std::filesystem::file_size(path, ec) > kMaxOptionFile || ec) {
    return base::Fail(base::Errorf("read %s: file larger than %d bytes", path, kMaxOptionFile));
  }
  std::ifstream in(path, std::ios::binary);
  // Any open failure that comes after the existence check is reported as permission denied.
  if (!in) return base::Fail(base::Errorf("open %s: permission denied", path));
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Trims each line and skips blank lines and lines starting with '#'. The name must be non-empty
// and contain no spaces or tabs, so "A =1" fails. Lines with '=' lose only their leading blanks,
// so "  A= b " is stored as "A= b ".
base::Result<std::vector<std::string>> ReadKVFile(const std::string& path, bool env_lookup,
                                                  const OptionHostAccess& access) {
  auto content = ReadOptionFile(path, access.file);
  if (!content) return base::Fail(content.error());
  std::istringstream in(*content);
  std::vector<std::string> out;
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    std::string t = base::TrimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    std::string name = eq == std::string::npos ? t : t.substr(0, eq);
    if (base::TrimSpace(name).empty()) {
      return base::Fail(base::Errorf("no variable name on line '%s'", line));
    }
    if (name.find_first_of(" \t") != std::string::npos) {
      return base::Fail(base::Errorf("variable '%s' contains whitespaces", name));
    }
    if (eq != std::string::npos) {
      std::string l = line;
      size_t b = l.find_first_not_of(" \t");
      out.push_back(l.substr(b));
    } else if (env_lookup) {
      if (auto val = access.env ? access.env(name) : ProcessEnv(name)) {
        out.push_back(name + "=" + *val);
      }
    } else {
      out.push_back(t);
    }
  }
  return out;
}

}  // namespace jix::container
