/*
 * Loads the runner's YAML configuration and fills in defaults. A Decoder walks the document's
 * mappings section by section, writes known keys into the Config record and collects every type
 * error with its line and dotted key instead of stopping at the first. LoadDefault then merges an
 * env file, replaces unset or non-positive values with defaults, and adjusts or warns about
 * settings that conflict. definedRunnerConfigKeys reparses the raw text to learn which runner keys
 * were written, so that an explicit zero can be told apart from an absent key.
 */
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <unordered_map>

#include "base/dotenv.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/yaml.h"
#include "pkg/config/config.h"

namespace tarvo::config {

namespace {

using base::yaml::Node;
using namespace std::chrono_literals;

// How a node's value is named in messages: "the text \"x\"", "a list", "a mapping", ...
std::string DescribeValue(const Node& n) {
  constexpr size_t kShownChars = 40;  // keeps one bad value from flooding the message
  switch (n.kind) {
    case base::yaml::Kind::kSequence:
      return "a list";
    case base::yaml::Kind::kMapping:
      return "a mapping";
    case base::yaml::Kind::kScalar:
      break;
    default:
      return "nothing";
  }
  // A 50-character text is shown as its first 40 characters followed by "...".
  std::string shown =
      n.value.size() > kShownChars ? n.value.substr(0, kShownChars) + "..." : n.value;
  // The tag decides the wording: a scalar tagged as an integer reads "the integer 5", and anything
  // without a null, integer, float or boolean tag is quoted as text.
  std::string_view tag = n.EffectiveTag();
  if (tag == base::yaml::kNullTag) return "an empty value";
  if (tag == base::yaml::kIntTag) return "the integer " + shown;
  if (tag == base::yaml::kFloatTag) return "the number " + shown;
  if (tag == base::yaml::kBoolTag) return "the boolean " + shown;
  return "the text " + base::Quote(shown);
}

// True for a bare number such as 5, -3 or 1.5, written without a unit.
bool IsBareNumber(std::string_view s) {
  // Allows a sign, digits, dots and underscores only, with at least one digit. "1_000" and "-1.5"
  // pass, while "5s", "-" and "." do not.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool digit = false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c != '.' && c != '_') {
      return false;
    }
  }
  return digit;
}

bool IsZero(std::string_view s) {
  // True for a non-empty text of zeros, dots and underscores after an optional sign, such as "0",
  // "-0.0" or "0_0". It is called here only after IsBareNumber, which ensures a digit is present.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  for (char c : s) {
    if (c != '0' && c != '.' && c != '_') return false;
  }
  return !s.empty();
}

// Decodes the fields of one mapping into a record. Every problem is collected with its line and
// the key it belongs to ("line 3: runner.capacity: expected an integer, got the text \"x\"").
class Decoder {
 public:
  // Grows across all Fields calls of one decode. LoadDefault fails when it is non-empty after
  // DecodeConfig.
  std::vector<std::string> errors;

  // Records that the value of the current key is not of the expected kind.
  void Wrong(const Node& n, std::string_view expected) {
    // Aliases are resolved first, so the message describes and locates the aliased value rather
    // than the alias.
    const Node& r = n.Resolve();
    Problem(r, base::Sprintf("expected %s, got %s", expected, DescribeValue(r)));
  }
  void Problem(const Node& n, const std::string& what) {
    const Node& r = n.Resolve();
    std::string at = r.line > 0 ? base::Sprintf("line %d: ", r.line) : std::string();
    errors.push_back(at + key_ + ": " + what);
  }

  void String(const Node& n, std::string& out) {
    if (auto v = base::yaml::DecodeString(n)) {
      out = *v;
    } else {
      Wrong(n, "a text");
    }
  }
  void Bool(const Node& n, bool& out) {
    if (auto v = base::yaml::DecodeBool(n)) {
      out = *v;
    } else {
      Wrong(n, "true or false");
    }
  }
  void OptBool(const Node& n, std::optional<bool>& out) {
    if (n.Resolve().IsNull()) {
      out.reset();
      return;
    }
    bool b = false;
    // Bool reports failure only through errors, so a grown error count means the text was not a
    // boolean, and `out` keeps its old value.
    size_t before = errors.size();
    Bool(n, b);
    if (errors.size() == before) out = b;
  }
  template <class Int>
  void Integer(const Node& n, Int& out) {
    auto v = base::yaml::DecodeInt64(n);
    // The value is compared with Int's limits widened to int64_t. For a 32-bit int, 3000000000 is
    // refused with "an integer from -2147483648 to 2147483647" instead of wrapping.
    if (!v || *v < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        *v > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      Wrong(n, base::Sprintf("an integer from %d to %d",
                             static_cast<int64_t>(std::numeric_limits<Int>::min()),
                             static_cast<int64_t>(std::numeric_limits<Int>::max())));
      return;
    }
    out = static_cast<Int>(*v);
  }
  // Durations are duration texts ("3h", "1m30s"). A bare number other than 0 is refused: it has
  // no unit, and reading it as nanoseconds would turn "5" into an interval no one meant.
  void Duration(const Node& n, base::Duration& out) {
    const Node& r = n.Resolve();
    // An empty value sets zero rather than leaving the field untouched.
    if (r.IsNull()) {
      out = base::Duration(0);
      return;
    }
    if (r.kind != base::yaml::Kind::kScalar) {
      Wrong(r, "a duration such as \"5s\", \"10m\" or \"3h\"");
      return;
    }
    // A bare "5" is refused with a hint listing "5s", "5m" and "5h". A bare zero in any spelling,
    // such as "0" or "0.0", is accepted as zero.
    if (IsBareNumber(r.value)) {
      if (IsZero(r.value)) {
        out = base::Duration(0);
      } else {
        Problem(r, base::Sprintf("%s has no unit; write a duration with its unit such as "
                                 "\"%ss\", \"%sm\" or \"%sh\"",
                                 r.value, r.value, r.value, r.value));
      }
      return;
    }
    // Anything else, such as "1m30s", goes to base::ParseDuration, and a failure there quotes the
    // text back.
    auto d = base::ParseDuration(r.value);
    if (!d) {
      Problem(r, base::Sprintf("%q is not a duration; write a number with a unit such as "
                               "\"5s\", \"10m\" or \"3h\"",
                               r.value));
      return;
    }
    out = *d;
  }
  void StringList(const Node& n, std::vector<std::string>& out) {
    if (auto v = base::yaml::DecodeStringList(n)) {
      out = *v;
    } else {
      Wrong(n, "a list of texts");
    }
  }
  void StringMap(const Node& n, std::map<std::string, std::string>& out) {
    if (auto v = base::yaml::DecodeStringMap(n)) {
      out = *v;
    } else {
      Wrong(n, "a mapping of names to texts");
    }
  }

  // Calls fields[key](value) for each known key of the mapping `n`, the section named `section`
  // ("" at the top); unknown keys are ignored.
  void Fields(const Node& n, std::string_view section,
              const std::unordered_map<std::string, std::function<void(const Node&)>>& fields) {
    // An empty section keeps all its defaults. A section that is not a mapping is reported under
    // its own name, or under "the configuration" at the top level, since no key is current yet.
    const Node& r = n.Resolve();
    if (r.IsNull()) return;
    if (r.kind != base::yaml::Kind::kMapping) {
      std::string saved = key_;
      key_ = section.empty() ? std::string("the configuration") : std::string(section);
      Wrong(r, "a mapping");
      key_ = saved;
      return;
    }
    auto pairs = base::yaml::MapPairs(r, "a mapping");
    if (!pairs) {
      // This message comes from the YAML layer and carries no key_ prefix.
      errors.push_back(pairs.error().message());  // a repeated key or a bad merge, with its line
      return;
    }
    for (const auto& kv : *pairs) {
      // Keys that do not decode as text are skipped, like unknown keys.
      auto key = base::yaml::DecodeString(*kv.key);
      if (!key) continue;
      if (auto it = fields.find(*key); it != fields.end()) {
        // key_ is saved and restored around each handler, so nested sections build dotted names
        // such as "container.network_create_options.enable_ipv6" and return to the outer name
        // afterwards.
        std::string saved = key_;
        key_ = section.empty() ? *key : std::string(section) + "." + *key;
        it->second(*kv.value);
        key_ = saved;
      }
    }
  }

 private:
  std::string key_;  // the key whose value is being decoded, e.g. "runner.capacity"
};

// Each handler writes straight into `c`, so absent keys keep the values a default-constructed
// Config starts with.
void DecodeConfig(Decoder& d, const Node& top, Config& c) {
  auto& r = c.Runner;
  d.Fields(top, "",
           {
               {"log",
                [&](const Node& n) {
                  d.Fields(n, "log", {{"level", [&](const Node& v) { d.String(v, c.Log.Level); }}});
                }},
               {"runner",
                [&](const Node& n) {
                  d.Fields(n, "runner",
                           {
                               {"file", [&](const Node& v) { d.String(v, r.File); }},
                               {"capacity", [&](const Node& v) { d.Integer(v, r.Capacity); }},
                               {"envs", [&](const Node& v) { d.StringMap(v, r.Envs); }},
                               {"env_file", [&](const Node& v) { d.String(v, r.EnvFile); }},
                               {"timeout", [&](const Node& v) { d.Duration(v, r.Timeout); }},
                               {"shutdown_timeout", [&](const Node& v) { d.Duration(v, r.ShutdownTimeout); }},
                               {"insecure", [&](const Node& v) { d.Bool(v, r.Insecure); }},
                               {"fetch_timeout", [&](const Node& v) { d.Duration(v, r.FetchTimeout); }},
                               {"fetch_interval", [&](const Node& v) { d.Duration(v, r.FetchInterval); }},
                               {"fetch_interval_max", [&](const Node& v) { d.Duration(v, r.FetchIntervalMax); }},
                               {"workdir_cleanup_age", [&](const Node& v) { d.Duration(v, r.WorkdirCleanupAge); }},
                               {"idle_cleanup_interval", [&](const Node& v) { d.Duration(v, r.IdleCleanupInterval); }},
                               {"log_report_interval", [&](const Node& v) { d.Duration(v, r.LogReportInterval); }},
                               {"log_report_max_latency", [&](const Node& v) { d.Duration(v, r.LogReportMaxLatency); }},
                               {"log_report_batch_size", [&](const Node& v) { d.Integer(v, r.LogReportBatchSize); }},
                               {"state_report_interval", [&](const Node& v) { d.Duration(v, r.StateReportInterval); }},
                               {"report_close_timeout", [&](const Node& v) { d.Duration(v, r.ReportCloseTimeout); }},
                               {"labels", [&](const Node& v) { d.StringList(v, r.Labels); }},
                               {"github_mirror", [&](const Node& v) { d.String(v, r.GithubMirror); }},
                               {"action_shallow_clone", [&](const Node& v) { d.OptBool(v, r.ActionShallowClone); }},
                               {"allocate_pty", [&](const Node& v) { d.Bool(v, r.AllocatePTY); }},
                               {"post_task_script", [&](const Node& v) { d.String(v, r.PostTaskScript); }},
                               {"post_task_script_timeout", [&](const Node& v) { d.Duration(v, r.PostTaskScriptTimeout); }},
                           });
                }},
               {"cache",
                [&](const Node& n) {
                  auto& k = c.Cache;
                  d.Fields(n, "cache",
                           {
                               {"enabled", [&](const Node& v) { d.OptBool(v, k.Enabled); }},
                               {"dir", [&](const Node& v) { d.String(v, k.Dir); }},
                               {"host", [&](const Node& v) { d.String(v, k.Host); }},
                               {"port", [&](const Node& v) { d.Integer(v, k.Port); }},
                               {"external_server", [&](const Node& v) { d.String(v, k.ExternalServer); }},
                               {"external_secret", [&](const Node& v) { d.String(v, k.ExternalSecret); }},
                               {"offline_mode", [&](const Node& v) { d.Bool(v, k.OfflineMode); }},
                           });
                }},
               {"container",
                [&](const Node& n) {
                  auto& k = c.Container;
                  d.Fields(n, "container",
                           {
                               {"network", [&](const Node& v) { d.String(v, k.Network); }},
                               {"network_create_options",
                                [&](const Node& v) {
                                  // An empty value clears the options. Otherwise a fresh record is
                                  // decoded, so keys not given stay unset. The record is stored
                                  // even when one of its fields failed, because those errors fail
                                  // the whole load anyway.
                                  if (v.Resolve().IsNull()) {
                                    k.NetworkCreateOptions.reset();
                                    return;
                                  }
                                  NetworkCreateOptions o;
                                  d.Fields(v, "container.network_create_options",
                                           {
                                               {"enable_ipv4", [&](const Node& x) { d.OptBool(x, o.EnableIPv4); }},
                                               {"enable_ipv6", [&](const Node& x) { d.OptBool(x, o.EnableIPv6); }},
                                           });
                                  k.NetworkCreateOptions = o;
                                }},
                               {"network_mode", [&](const Node& v) { d.String(v, k.NetworkMode); }},
                               {"privileged", [&](const Node& v) { d.Bool(v, k.Privileged); }},
                               {"options", [&](const Node& v) { d.String(v, k.Options); }},
                               {"workdir_parent", [&](const Node& v) { d.String(v, k.WorkdirParent); }},
                               {"valid_volumes", [&](const Node& v) { d.StringList(v, k.ValidVolumes); }},
                               {"docker_host", [&](const Node& v) { d.String(v, k.DockerHost); }},
                               {"force_pull", [&](const Node& v) { d.Bool(v, k.ForcePull); }},
                               {"force_rebuild", [&](const Node& v) { d.Bool(v, k.ForceRebuild); }},
                               {"require_docker", [&](const Node& v) { d.Bool(v, k.RequireDocker); }},
                               {"docker_timeout", [&](const Node& v) { d.Duration(v, k.DockerTimeout); }},
                               {"bind_workdir", [&](const Node& v) { d.Bool(v, k.BindWorkdir); }},
                           });
                }},
               {"host",
                [&](const Node& n) {
                  d.Fields(n, "host",
                           {{"workdir_parent", [&](const Node& v) { d.String(v, c.Host.WorkdirParent); }}});
                }},
               {"metrics",
                [&](const Node& n) {
                  d.Fields(n, "metrics",
                           {
                               {"enabled", [&](const Node& v) { d.Bool(v, c.Metrics.Enabled); }},
                               {"addr", [&](const Node& v) { d.String(v, c.Metrics.Addr); }},
                           });
                }},
           });
}

std::string HomeDir() {
  // An unset or empty HOME gives "", which makes the default cache paths relative.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return "";
}

std::string JoinPath(const std::string& a, const std::string& b, const std::string& c) {
  // A slash is added only between parts and only when missing: ("/h/", ".cache", "jix") gives
  // "/h/.cache/jix", and ("", ".cache", "jix") gives ".cache/jix".
  std::string out = a;
  for (const std::string* part : {&b, &c}) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += *part;
  }
  return out;
}

}  // namespace

// Parses the raw text a second time and lists the keys written directly under the first top-level
// "runner" key whose value is a mapping. Children alternate key and value, hence the steps of two.
// A document that is not a mapping, or that has no such section, gives an empty list rather than
// an error.
base::Result<std::vector<std::string>> definedRunnerConfigKeys(std::string_view content) {
  auto doc = base::yaml::Parse(content);
  if (!doc) return base::Fail(doc.error());
  std::vector<std::string> keys;
  const Node* top = doc->Content();
  if (!top || top->kind != base::yaml::Kind::kMapping) return keys;
  for (size_t i = 0; i + 1 < top->children.size(); i += 2) {
    const Node& k = top->children[i].Resolve();
    const Node& v = top->children[i + 1].Resolve();
    if (k.kind == base::yaml::Kind::kScalar && k.value == "runner" &&
        v.kind == base::yaml::Kind::kMapping) {
      for (size_t j = 0; j + 1 < v.children.size(); j += 2) {
        keys.push_back(v.children[j].Resolve().value);
      }
      break;
    }
  }
  return keys;
}

base::Result<Config> LoadDefault(const std::string& path) {
  Config cfg;
  std::vector<std::string> defined;
  // An empty path skips reading entirely, leaving every field to the defaults set below.
  if (!path.empty()) {
    auto content = base::fs::ReadFile(path);
    if (!content) return base::Fail(base::Errorf("open config file %q: %w", path, content.error()));
    auto doc = base::yaml::Parse(*content, path);
    if (!doc) return base::Fail(base::Errorf("parse config file %q: %w", path, doc.error()));
    // An empty document decodes nothing but is still scanned for runner keys below.
    if (const Node* top = doc->Content(); top && !top->IsNull()) {
      Decoder d;
      DecodeConfig(d, *top, cfg);
      if (!d.errors.empty()) {
        // One error is returned as it stands; several become "invalid settings:" with each error
        // on its own indented line.
        std::string msg = d.errors.size() == 1 ? d.errors[0] : "invalid settings:";
        if (d.errors.size() > 1) {
          for (auto& e : d.errors) msg += "\n  " + e;
        }
        return base::Fail(base::Errorf("parse config file %q: %w", path, base::Error::New(msg)));
      }
    }
    auto keys = definedRunnerConfigKeys(*content);
    if (!keys) {
      return base::Fail(
          base::Errorf("parse config file %q for defaults metadata: %w", path, keys.error()));
    }
    defined = std::move(*keys);
  }
  auto is_defined = [&](std::string_view key) {
    return std::find(defined.begin(), defined.end(), key) != defined.end();
  };

  // A missing env file, or one that is a directory, is silently skipped. A readable one overrides
  // `envs` entries of the same name.
  if (!cfg.Runner.EnvFile.empty()) {
    struct stat st {};
    if (::stat(cfg.Runner.EnvFile.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      auto envs = base::dotenv::ReadFile(cfg.Runner.EnvFile);
      if (!envs) {
        return base::Fail(base::Errorf("read env file %q: %w", cfg.Runner.EnvFile, envs.error()));
      }
      for (auto& [k, v] : *envs) cfg.Runner.Envs[k] = v;
    }
  }

  auto& r = cfg.Runner;
  if (cfg.Log.Level.empty()) cfg.Log.Level = "info";
  if (r.File.empty()) r.File = ".runner";
  // Zero or negative values fall back to defaults, so writing "capacity: 0" is the same as leaving
  // it out.
  if (r.Capacity <= 0) r.Capacity = 1;
  if (r.Timeout <= base::Duration(0)) r.Timeout = 3h;
  // Only an unset optional takes the default true; an explicit false from OptBool is kept.
  if (!r.ActionShallowClone) r.ActionShallowClone = true;
  if (!cfg.Cache.Enabled) cfg.Cache.Enabled = true;
  // The cache directory default and the external-secret check apply only while the cache is
  // enabled.
  if (*cfg.Cache.Enabled) {
    if (cfg.Cache.Dir.empty()) cfg.Cache.Dir = JoinPath(HomeDir(), ".cache", "jixcache");
    if (!cfg.Cache.ExternalServer.empty() && cfg.Cache.ExternalSecret.empty()) {
      return base::Fail(base::Error::New(
          "cache.external_server is set but cache.external_secret is empty; configure the same "
          "external_secret on this runner and the tarvo-runner cache-server"));
    }
  }
  if (cfg.Container.WorkdirParent.empty()) cfg.Container.WorkdirParent = "workspace";
  if (cfg.Host.WorkdirParent.empty()) cfg.Host.WorkdirParent = JoinPath(HomeDir(), ".cache", "jix");
  if (r.FetchTimeout <= base::Duration(0)) r.FetchTimeout = 5s;
  if (r.FetchInterval <= base::Duration(0)) r.FetchInterval = 2s;
  if (r.FetchIntervalMax <= base::Duration(0)) r.FetchIntervalMax = 5s;
  // These two keep an explicit 0, which is_defined tells apart from an absent key. Writing
  // "workdir_cleanup_age: 0" stays 0, while leaving the key out gives 24h.
  if (r.WorkdirCleanupAge == base::Duration(0) && !is_defined("workdir_cleanup_age")) {
    r.WorkdirCleanupAge = 24h;
  }
  if (r.IdleCleanupInterval == base::Duration(0) && !is_defined("idle_cleanup_interval")) {
    r.IdleCleanupInterval = 10min;
  }
  if (r.LogReportInterval <= base::Duration(0)) r.LogReportInterval = 5s;
  if (r.LogReportMaxLatency <= base::Duration(0)) r.LogReportMaxLatency = 3s;
  if (r.LogReportBatchSize <= 0) r.LogReportBatchSize = 100;
  if (r.StateReportInterval <= base::Duration(0)) r.StateReportInterval = 5s;
  if (r.ReportCloseTimeout <= base::Duration(0)) r.ReportCloseTimeout = 10s;
  // This timeout gets a default only when a script is set; without a script it stays as written.
  if (r.PostTaskScriptTimeout <= base::Duration(0) && !r.PostTaskScript.empty()) {
    r.PostTaskScriptTimeout = 5min;
  }
  if (cfg.Metrics.Addr.empty()) cfg.Metrics.Addr = "127.0.0.1:9101";

  base::log::Entry log;
  // Runs after the defaults. With fetch_interval: 10s and fetch_interval_max left out, the max
  // first defaults to 5s and is then raised to 10s with a warning.
  if (r.FetchIntervalMax < r.FetchInterval) {
    log.Warnf(
        "fetch_interval_max (%v) is less than fetch_interval (%v), setting fetch_interval_max to "
        "fetch_interval",
        r.FetchIntervalMax, r.FetchInterval);
    r.FetchIntervalMax = r.FetchInterval;
  }
  // Only warns, and both values are kept. The defaults 3s and 5s pass silently, while a latency of
  // 5s against a 5s interval warns.
  if (r.LogReportMaxLatency >= r.LogReportInterval) {
    log.Warnf(
        "log_report_max_latency (%v) >= log_report_interval (%v), the max-latency timer will "
        "never fire before the periodic ticker; consider lowering log_report_max_latency",
        r.LogReportMaxLatency, r.LogReportInterval);
  }
  if (!cfg.Container.NetworkMode.empty() && cfg.Container.Network.empty()) {
    log.Warn(
        "You are trying to use deprecated configuration item of `container.network_mode`, please "
        "use `container.network` instead.");
    // The deprecated key is copied only when container.network is empty, and "bridge" becomes an
    // empty network.
    cfg.Container.Network = cfg.Container.NetworkMode == "bridge" ? "" : cfg.Container.NetworkMode;
  }
  return cfg;
}

}  // namespace tarvo::config
