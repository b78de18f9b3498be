/*
 * Merges docker-run option strings into a container's Config and HostConfig, then filters the
 * resulting binds and mounts against the operator's allowed volumes. mergeContainerConfigs runs
 * mergeOptions twice, first with the operator's options and then with the workflow's. Each pass
 * splits the string into words, parses them through a FlagSet, restricts a workflow's options when
 * required, and folds the parsed configuration into the incoming one with the field-by-field merge
 * helpers. sanitizeConfig is a later, separate step: it builds a ValidVolumeMatcher whose host
 * patterns are resolved to real paths and compiled to Glob, and it keeps only the sources
 * allowedSource accepts. The same matcher also decides which host files the options may read.
 */
#include "jix/container/merge_config.h"

#include <cerrno>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"
#include "jix/common/context_values.h"
#include "jix/container/options_flags.h"
#include "jix/container/options_parse.h"
#include "jix/container/options_policy.h"
#include "jix/container/options_specs.h"

namespace jix::container {
namespace fs = std::filesystem;
namespace {

// The configurations as JSON for the debug log; built only when that level is on.
template <typename T>
std::string Dump(const base::log::Entry& log, const T& value) {
  // The level is checked before the conversion, so the JSON value is never built when debug
  // logging is off; the empty string is only passed to Debugf calls at that level.
  if (!log.IsLevelEnabled(base::log::Level::kDebug)) return "";
  nlohmann::json j = value;
  return j.dump();
}

// Merge rules of the options: a value the options leave empty never overrides.
template <typename T>
void Over(T& dst, const T& src) {
  // Comparing against a value-initialised T treats false, 0 and empty strings in the source as
  // unset. For a bool field, a false source therefore never clears a true destination, and a zero
  // number never resets a set one.
  if (src != T{}) dst = src;
}
template <typename T>
void Over(std::optional<T>& dst, const std::optional<T>& src) {
  // Overload resolution picks this form for optional fields, where presence decides: an engaged
  // source wins even when it holds zero or false.
  if (src) dst = src;
}
template <typename T>
void Append(std::vector<T>& dst, const std::vector<T>& src) {
  // Keeps every destination element and adds the source's after them, duplicates included; dst
  // {A=1} plus src {B=2} gives {A=1,B=2}.
  dst.insert(dst.end(), src.begin(), src.end());
}
template <typename T>
void Replace(std::vector<T>& dst, const std::vector<T>& src) {
  // A non-empty source replaces the whole list, and an empty one leaves it alone, so merging can
  // never clear a list.
  if (!src.empty()) dst = src;
}
template <typename K, typename V>
void MergeMap(std::map<K, V>& dst, const std::map<K, V>& src) {
  // Source keys overwrite equal destination keys and other destination keys stay; dst {a:1,b:2}
  // with src {b:3} gives {a:1,b:3}.
  for (const auto& [k, v] : src) dst[k] = v;
}

// Scalars go through Over, and the port and volume sets are united by insert, which keeps entries
// already present. Env, Cmd, Entrypoint, OnBuild and Shell are concatenated with the source after
// the destination, so an options Cmd extends an existing Cmd instead of replacing it.
void MergeConfig(docker::Config& d, const docker::Config& s) {
  Over(d.Hostname, s.Hostname);
  Over(d.Domainname, s.Domainname);
  Over(d.User, s.User);
  Over(d.AttachStdin, s.AttachStdin);
  Over(d.AttachStdout, s.AttachStdout);
  Over(d.AttachStderr, s.AttachStderr);
  d.ExposedPorts.insert(s.ExposedPorts.begin(), s.ExposedPorts.end());
  Over(d.Tty, s.Tty);
  Over(d.OpenStdin, s.OpenStdin);
  Over(d.StdinOnce, s.StdinOnce);
  Append(d.Env, s.Env);
  Append(d.Cmd, s.Cmd);
  Over(d.Healthcheck, s.Healthcheck);
  Over(d.ArgsEscaped, s.ArgsEscaped);
  Over(d.Image, s.Image);
  d.Volumes.insert(s.Volumes.begin(), s.Volumes.end());
  Over(d.WorkingDir, s.WorkingDir);
  Append(d.Entrypoint, s.Entrypoint);
  Over(d.NetworkDisabled, s.NetworkDisabled);
  Over(d.MacAddress, s.MacAddress);
  Append(d.OnBuild, s.OnBuild);
  MergeMap(d.Labels, s.Labels);
  Over(d.StopSignal, s.StopSignal);
  Over(d.StopTimeout, s.StopTimeout);
  Append(d.Shell, s.Shell);
}

// A scalar limit overrides only when the options set it; each per-device list, the device lists
// and Ulimits are replaced wholesale by a non-empty source.
void MergeResources(docker::Resources& d, const docker::Resources& s) {
  Over(d.CPUShares, s.CPUShares);
  Over(d.Memory, s.Memory);
  Over(d.NanoCPUs, s.NanoCPUs);
  Over(d.CgroupParent, s.CgroupParent);
  Over(d.BlkioWeight, s.BlkioWeight);
  Replace(d.BlkioWeightDevice, s.BlkioWeightDevice);
  Replace(d.BlkioDeviceReadBps, s.BlkioDeviceReadBps);
  Replace(d.BlkioDeviceWriteBps, s.BlkioDeviceWriteBps);
  Replace(d.BlkioDeviceReadIOps, s.BlkioDeviceReadIOps);
  Replace(d.BlkioDeviceWriteIOps, s.BlkioDeviceWriteIOps);
  Over(d.CPUPeriod, s.CPUPeriod);
  Over(d.CPUQuota, s.CPUQuota);
  Over(d.CPURealtimePeriod, s.CPURealtimePeriod);
  Over(d.CPURealtimeRuntime, s.CPURealtimeRuntime);
  Over(d.CpusetCpus, s.CpusetCpus);
  Over(d.CpusetMems, s.CpusetMems);
  Replace(d.Devices, s.Devices);
  Replace(d.DeviceCgroupRules, s.DeviceCgroupRules);
  Replace(d.DeviceRequests, s.DeviceRequests);
  Over(d.KernelMemory, s.KernelMemory);
  Over(d.KernelMemoryTCP, s.KernelMemoryTCP);
  Over(d.MemoryReservation, s.MemoryReservation);
  Over(d.MemorySwap, s.MemorySwap);
  Over(d.MemorySwappiness, s.MemorySwappiness);
  Over(d.OomKillDisable, s.OomKillDisable);
  Over(d.PidsLimit, s.PidsLimit);
  Replace(d.Ulimits, s.Ulimits);
  Over(d.CPUCount, s.CPUCount);
  Over(d.CPUPercent, s.CPUPercent);
  Over(d.IOMaximumIOps, s.IOMaximumIOps);
  Over(d.IOMaximumBandwidth, s.IOMaximumBandwidth);
}

// How the parsed host configuration replaces the runner's. With `restrictions_add_up`
// (a workflow's options on a runner without privilege) dropped capabilities and security
// options join the runner's own instead of replacing them, so the operator's
// `--cap-drop ALL` or seccomp profile cannot be undone from a workflow.
void MergeHostConfig(docker::HostConfig& d, const docker::HostConfig& s, bool restrictions_add_up) {
  // Replace would substitute the runner's binds, but mergeOptions saves Binds, Mounts and
  // NetworkMode before this call and restores them afterwards, so those three never end up as
  // merged here.
  Replace(d.Binds, s.Binds);
  Over(d.ContainerIDFile, s.ContainerIDFile);
  Over(d.LogConfig.Type, s.LogConfig.Type);
  MergeMap(d.LogConfig.Config, s.LogConfig.Config);
  Over(d.NetworkMode, s.NetworkMode);
  MergeMap(d.PortBindings, s.PortBindings);
  Over(d.RestartPolicy.Name, s.RestartPolicy.Name);
  Over(d.RestartPolicy.MaximumRetryCount, s.RestartPolicy.MaximumRetryCount);
  Over(d.AutoRemove, s.AutoRemove);
  Over(d.VolumeDriver, s.VolumeDriver);
  Replace(d.VolumesFrom, s.VolumesFrom);
  Replace(d.ConsoleSize, s.ConsoleSize);
  MergeMap(d.Annotations, s.Annotations);
  Replace(d.CapAdd, s.CapAdd);
  if (restrictions_add_up) {
    Append(d.CapDrop, s.CapDrop);
  } else {
    Replace(d.CapDrop, s.CapDrop);
  }
  Over(d.CgroupnsMode, s.CgroupnsMode);
  Replace(d.Dns, s.Dns);
  Replace(d.DnsOptions, s.DnsOptions);
  Replace(d.DnsSearch, s.DnsSearch);
  Replace(d.ExtraHosts, s.ExtraHosts);
  Replace(d.GroupAdd, s.GroupAdd);
  Over(d.IpcMode, s.IpcMode);
  Over(d.Cgroup, s.Cgroup);
  Replace(d.Links, s.Links);
  Over(d.OomScoreAdj, s.OomScoreAdj);
  Over(d.PidMode, s.PidMode);
  // Over on a bool lets options set Privileged but never clear it; mergeOptions clears the parsed
  // flag beforehand when the incoming host config is not privileged.
  Over(d.Privileged, s.Privileged);
  Over(d.PublishAllPorts, s.PublishAllPorts);
  Over(d.ReadonlyRootfs, s.ReadonlyRootfs);
  if (restrictions_add_up) {
    Append(d.SecurityOpt, s.SecurityOpt);
  } else {
    Replace(d.SecurityOpt, s.SecurityOpt);
  }
  MergeMap(d.StorageOpt, s.StorageOpt);
  MergeMap(d.Tmpfs, s.Tmpfs);
  Over(d.UTSMode, s.UTSMode);
  Over(d.UsernsMode, s.UsernsMode);
  Over(d.ShmSize, s.ShmSize);
  MergeMap(d.Sysctls, s.Sysctls);
  Over(d.Runtime, s.Runtime);
  Over(d.Isolation, s.Isolation);
  MergeResources(d.Resources, s.Resources);
  Replace(d.Mounts, s.Mounts);
  Over(d.MaskedPaths, s.MaskedPaths);
  Over(d.ReadonlyPaths, s.ReadonlyPaths);
  Over(d.Init, s.Init);
}

// Tests c against the bracket class that starts at p[*i] and leaves *i just past the closing ']',
// where GlobMatch resumes. A ']' right after '[' or after the negation mark is a member, a
// backslash escapes a bound, and x-y is a range. Example: "[!0-9]x" with c='a': lo='0' and hi='9'
// give no hit, neg flips the result to true, and *i lands on 'x'.
bool MatchClass(std::string_view p, size_t* i, char c) {
  // p[*i] is just after '['.
  size_t j = *i;
  bool neg = j < p.size() && (p[j] == '!' || p[j] == '^');
  if (neg) ++j;
  bool hit = false;
  bool first = true;
  while (j < p.size() && (p[j] != ']' || first)) {
    first = false;
    char lo = p[j];
    if (lo == '\\' && j + 1 < p.size()) lo = p[++j];
    char hi = lo;
    // A range needs two characters after lo, and a '-' followed by ']' is a literal member, as in
    // "[a-]".
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      hi = p[j + 2];
      if (hi == '\\' && j + 3 < p.size()) hi = p[++j + 2];
      j += 2;
    }
    if (lo <= c && c <= hi) hit = true;
    ++j;
  }
  *i = j + 1;
  return hit != neg;
}

// Iterative matching with single-point backtracking: on a mismatch it returns to the last '*' and
// lets it absorb one more text character. Example: "a*c" against "abcc": 'a' matches and the star
// is recorded at ti=1. 'c' fails on 'b', so ti becomes 2, where 'c' matches. The pattern then ends
// with one 'c' left over, so the star retries from ti=3 and matches.
bool GlobMatch(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      star_p = pi;
      star_t = ti;
      continue;
    }
    if (pi < p.size()) {
      size_t next = pi + 1;
      bool ok;
      if (p[pi] == '?') {
        ok = true;
      } else if (p[pi] == '[') {
        next = pi + 1;
        ok = MatchClass(p, &next, t[ti]);
      } else if (p[pi] == '\\' && pi + 1 < p.size()) {
        // An escaped character is compared literally, so "\*" matches only a '*'.
        ok = p[pi + 1] == t[ti];
        next = pi + 2;
      } else {
        ok = p[pi] == t[ti];
      }
      if (ok) {
        pi = next;
        ++ti;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

// Checks the pattern before storing it. Each backslash needs a following character, and each
// unescaped '[' needs a ']' at least two positions on, because a ']' directly after '[' is a class
// member: "[]" fails, "[]]" passes. Matching then reads the stored text on every call.
base::Result<Glob> Glob::Compile(std::string pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (++i >= pattern.size()) return base::Fail(base::Error::New("unexpected end of input"));
    } else if (pattern[i] == '[') {
      size_t close = pattern.find(']', i + 2);
      if (close == std::string::npos) {
        return base::Fail(base::Errorf("unexpected end of input: unclosed '[' at %d", i));
      }
    }
  }
  Glob g;
  g.pattern_ = std::move(pattern);
  return g;
}

bool Glob::Match(std::string_view text) const { return GlobMatch(pattern_, text); }

// Decides by shape alone, touching no filesystem. Anything starting with /, ./ or ../ or
// containing either slash is a host path; a bare word like "cache" is a volume name.
bool isHostVolumePattern(std::string_view t) {
  return t.starts_with("/") || t.starts_with("./") || t.starts_with("../") ||
         t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos;
}

// Unlike canonical alone, it accepts paths whose tail does not exist yet. It walks up one
// component at a time until an ancestor exists, canonicalises that ancestor and re-appends the
// missing names. Example: with /data present and /data/new absent, "/data/new/x" gives
// canonical("/data") + "/new/x". Relative input is made absolute first, and errors other than
// not-found end in a failure.
base::Result<std::string> evalSymlinksExistingPrefix(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return base::Fail(base::Errorf("abs %s: %s", path, ec.message()));
  // Normalising first removes '.' and '..' lexically, so the walk up strips real names.
  p = p.lexically_normal();
  fs::path resolved = fs::canonical(p, ec);
  if (!ec) return resolved.string();
  if (ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Errorf("lstat %s: %s", p.string(), ec.message()));
  }
  std::deque<fs::path> missing;
  fs::path cur = p;
  while (true) {
    // If the walk reaches the root without an existing ancestor, the normalised absolute path is
    // returned unresolved.
    if (cur == cur.root_path() || !cur.has_relative_path()) break;
    missing.push_front(cur.filename());
    cur = cur.parent_path();
    // symlink_status inspects the entry itself, not its target, so an entry that is a link counts
    // as present and is then resolved by canonical.
    fs::file_status st = fs::symlink_status(cur, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(base::Errorf("lstat %s: %s", cur.string(), ec.message()));
    }
    if (fs::exists(st)) {
      fs::path base_path = fs::canonical(cur, ec);
      if (ec) return base::Fail(base::Errorf("eval symlinks %s: %s", cur.string(), ec.message()));
      for (const fs::path& m : missing) base_path /= m;
      return base_path.lexically_normal().string();
    }
  }
  return p.string();
}

// Patterns and sources both pass through here, so both sides of each host match are resolved the
// same way.
base::Result<std::string> normalizeHostVolumePath(const std::string& path) {
  return evalSymlinksExistingPrefix(path);
}

ValidVolumeMatcher newValidVolumeMatcher(const base::Context& ctx,
                                         const std::vector<std::string>& patterns) {
  ValidVolumeMatcher m;
  auto log = common::Logger(ctx);
  for (const std::string& pattern : patterns) {
    if (pattern == "**") {
      m.allowAll = true;
      continue;
    }
    std::string text = pattern;
    bool host = isHostVolumePattern(pattern);
    if (host) {
      auto norm = normalizeHostVolumePath(pattern);
      if (!norm) {
        log.Errorf("normalize volume pattern %s error: %v", pattern, norm.error());
        continue;
      }
      text = *norm;
    }
    auto g = Glob::Compile(text);
    if (!g) {
      log.Errorf("create glob from %s error: %v", text, g.error());
      continue;
    }
    (host ? m.host : m.named).push_back(std::move(*g));
  }
  return m;
}

// A bind is always matched on the host side and a volume on the named side. A host source is
// matched only after normalisation, and a source that cannot be normalised is refused. A named
// source is matched exactly as given.
std::optional<std::string> allowedSource(const ValidVolumeMatcher& m, const std::string& source,
                                         const std::string& type) {
  if (m.allowAll) return source;
  bool host = type == "bind" || (type != "volume" && isHostVolumePattern(source));
  if (host) {
    auto norm = normalizeHostVolumePath(source);
    if (!norm) return std::nullopt;
    for (const Glob& g : m.host) {
      if (g.Match(*norm)) return std::move(*norm);
    }
    return std::nullopt;
  }
  for (const Glob& g : m.named) {
    if (g.Match(source)) return source;
  }
  return std::nullopt;
}

bool isValid(const ValidVolumeMatcher& m, const std::string& source, const std::string& type) {
  return allowedSource(m, source, type).has_value();
}

namespace {

// Whose options are merged: the operator's are trusted, a workflow's are held to
// options_policy.h unless the runner allows privileged containers.
enum class OptionSource { kOperator, kWorkflow };

// One merge pass: parse, optionally restrict, then fold the parsed result into config and host,
// which are taken by value and returned merged. Across passes, binds and mounts accumulate, and
// the incoming NetworkMode survives whatever the options say.
base::Result<std::pair<docker::Config, docker::HostConfig>> mergeOptions(
    const NewContainerInput& input, const base::Context& ctx, const std::string& options,
    OptionSource source, docker::Config config, docker::HostConfig host) {
  if (options.empty()) return std::pair{std::move(config), std::move(host)};
  auto log = common::Logger(ctx);
  FlagSet flags("container_flags");
  // Deprecation notices go to the job log as warnings instead of stderr.
  flags.SetNoticeSink([log](const std::string& notice) { log.Warn(notice); });
  // A bare `-e NAME` (or NAME line of an env file) would copy the runner's own variable into
  // the job — its registration token, say, when the runner was registered from the
  // environment. Options come from workflows, so the runner's environment stays out.
  OptionEnvLookup no_runner_env = [log](const std::string& name) -> std::optional<std::string> {
    log.Warnf(
        "container options: %s gets no value: options take nothing from the runner's "
        "environment",
        name);
    return std::nullopt;
  };
  // Parse fills copts through the registered flags; its netMode is read right after parsing.
  auto copts = addFlags(&flags, no_runner_env);
  auto words = SplitShellWords(options);
  if (!words) {
    return base::Fail(
        base::Errorf("Cannot split container options: '%s': '%w'", options, words.error()));
  }
  if (base::Error err = flags.Parse(*words)) {
    return base::Fail(base::Errorf("Cannot parse container options: '%s': '%w'", options, err));
  }
  // Recorded before the runner's mode is injected below, so the closing warning reflects only what
  // the options themselves gave.
  bool network_given = !copts->netMode.empty();
  // An empty mode would only make every options string fail; the engine's default applies.
  if (!network_given && !input.NetworkMode.empty()) {
    // Set marks the flag changed as if it had been passed; the resulting network is still
    // discarded after the merge in favour of the saved host.NetworkMode.
    if (base::Error err = flags.Set("network", input.NetworkMode)) {
      return base::Fail(base::Errorf(
          "Cannot parse networkmode=%s. This is an internal error and should not happen: '%w'",
          input.NetworkMode, err));
    }
  }
  // Options never grant privilege that the runner's configuration did not; a workflow's
  // options, without it, neither reach the host nor other containers.
  bool restricted = source == OptionSource::kWorkflow && !host.Privileged;
  if (restricted) {
    base::Error refused =
        restrictWorkflowOptions(copts.get(), [log](const std::string& m) { log.Warn(m); });
    if (refused) {
      return base::Fail(
          base::Errorf("Cannot process container options: '%s': '%w'", options, refused));
    }
  }
  // This applies to both passes: even the operator's options cannot switch on privileged mode
  // unless the incoming host config already has it.
  if (!host.Privileged) copts->privileged = false;

  // Env, label and seccomp files lie on the runner's host, and options come from workflows:
  // they may name only files that the job could mount anyway, i.e. what the operator's valid
  // volumes allow (nothing when there are none). Reading the runner's own files, such as its
  // registration, into a job's environment is thereby refused.
  std::optional<ValidVolumeMatcher> matcher;
  OptionHostAccess access;
  access.env = no_runner_env;
  // The matcher is built on the first file request only and reused within this pass. The path is
  // resolved before the check and the resolved path is returned, so the path checked is the path
  // read.
  access.file = [&](const std::string& path) -> base::Result<std::string> {
    if (!matcher) matcher = newValidVolumeMatcher(ctx, input.ValidVolumes);
    auto resolved = normalizeHostVolumePath(path);
    if (!resolved) return base::Fail(resolved.error());
    // Checked as "bind", so only host patterns apply.
    if (!isValid(*matcher, *resolved, "bind")) {
      return base::Fail(
          base::Errorf("read %s: the runner's valid volumes do not allow this path", path));
    }
    return std::move(*resolved);
  };
  auto parsed = parse(flags, copts.get(), "linux", access);
  if (!parsed) {
    return base::Fail(
        base::Errorf("Cannot process container options: '%s': '%w'", options, parsed.error()));
  }
  log.Debugf("Custom container.Config from options ==> %+v", Dump(log, parsed->Config));
  MergeConfig(config, parsed->Config);
  log.Debugf("Merged container.Config ==> %+v", Dump(log, config));
  log.Debugf("Custom container.HostConfig from options ==> %+v", Dump(log, parsed->HostConfig));

  // Saving both lists before MergeHostConfig, which would Replace them, and appending the parsed
  // entries makes them additive: runner binds {a} with option binds {b} give {a,b}, where Replace
  // would give {b}.
  std::vector<std::string> binds = host.Binds;
  Append(binds, parsed->HostConfig.Binds);
  std::vector<docker::Mount> mounts = host.Mounts;
  Append(mounts, parsed->HostConfig.Mounts);
  std::string network_mode = host.NetworkMode;
  // restricted selects the additive rule for CapDrop and SecurityOpt.
  MergeHostConfig(host, parsed->HostConfig, restricted);
  host.Binds = std::move(binds);
  host.Mounts = std::move(mounts);
  host.NetworkMode = std::move(network_mode);
  if (network_given) log.Warn("--network and --net in the options will be ignored.");
  log.Debugf("Merged container.HostConfig ==> %+v", Dump(log, host));
  return std::pair{std::move(config), std::move(host)};
}

}  // namespace

// Operator options are merged first, so their result is the base the workflow's options merge
// onto. A failure in the first pass is returned without running the second.
base::Result<std::pair<docker::Config, docker::HostConfig>> mergeContainerConfigs(
    const NewContainerInput& input, const base::Context& ctx, docker::Config config,
    docker::HostConfig host) {
  auto merged = mergeOptions(input, ctx, input.ConfigOptions, OptionSource::kOperator,
                             std::move(config), std::move(host));
  if (!merged) return merged;
  return mergeOptions(input, ctx, input.Options, OptionSource::kWorkflow, std::move(merged->first),
                      std::move(merged->second));
}

std::pair<docker::Config, docker::HostConfig> sanitizeConfig(const NewContainerInput& input,
                                                             const base::Context& ctx,
                                                             docker::Config config,
                                                             docker::HostConfig host) {
  // No allowed volumes means no binds or mounts at all, including those that would otherwise be
  // kept below, such as target-only binds.
  if (input.ValidVolumes.empty()) {
    host.Binds.clear();
    host.Mounts.clear();
    return {std::move(config), std::move(host)};
  }
  auto log = common::Logger(ctx);
  ValidVolumeMatcher m = newValidVolumeMatcher(ctx, input.ValidVolumes);
  std::vector<std::string> binds;
  for (const std::string& bind : host.Binds) {
    auto spec = ParseVolumeSpec(bind);
    // A bind that cannot be parsed is dropped with a warning rather than failing the container.
    if (!spec) {
      log.Warnf("parse volume [%s] error: %v", bind, spec.error());
      continue;
    }
    // A target-only bind names no source to check and is kept as written.
    if (spec->source.empty()) {
      binds.push_back(bind);
      continue;
    }
    auto source = allowedSource(m, spec->source, spec->type);
    if (!source) {
      log.Warnf("[%s] is not a valid volume, will be ignored", spec->source);
      continue;
    }
    // An unchanged source, such as a named volume, an already resolved path or any source under
    // allowAll, keeps the original string exactly.
    if (*source == spec->source) {
      binds.push_back(bind);
      continue;
    }
    // A bind string cannot carry a source with the separator in it.
    if (source->find(':') != std::string::npos) {
      log.Warnf("[%s] resolves to [%s], which a bind cannot name, will be ignored", spec->source,
                *source);
      continue;
    }
    // Rebuilt from the parsed parts: "./data:/app:ro" resolving to /w/data becomes
    // "/w/data:/app:ro", and an empty mode adds no third field.
    binds.push_back(*source + ":" + spec->target + (spec->mode.empty() ? "" : ":" + spec->mode));
  }
  host.Binds = std::move(binds);
  std::vector<docker::Mount> mounts;
  // Each mount is taken by value so its Source can be replaced with the resolved one; unlike a
  // bind string, a mount's source may contain ':'.
  for (docker::Mount mount : host.Mounts) {
    auto source = allowedSource(m, mount.Source, mount.Type);
    if (!source) {
      log.Warnf("[%s] is not a valid volume, will be ignored", mount.Source);
      continue;
    }
    mount.Source = std::move(*source);
    mounts.push_back(std::move(mount));
  }
  host.Mounts = std::move(mounts);
  return {std::move(config), std::move(host)};
}

}  // namespace jix::container
