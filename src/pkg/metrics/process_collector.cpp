/*
 * Reads this process's resource use from /proc and getrlimit and turns it into metric families at
 * each Collect call. ParseProcStat pulls the needed numeric fields from /proc/self/stat.
 * ProcessCollector converts ticks and pages to seconds and bytes using sysconf values.
 * RuntimeCollector reports the thread count from the same parse, plus an info series labelled with
 * the compiler and language standard. Each source is read independently, and a failed read drops
 * only the series that depend on it.
 */
#include "pkg/metrics/process_collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace tarvo::metrics {

namespace internal {

base::Result<ProcStat> ParseProcStat(std::string_view text) {
  // "pid (comm) state ppid ...": the command name ends at the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return base::Fail(base::Error::New("malformed stat line"));
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = text.substr(close + 1);
  // Splits on runs of spaces and newlines, so the trailing newline produces no empty field.
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j;
  }
  // Field numbers as in proc(5): utime 14, stime 15, num_threads 20, starttime 22, vsize 23,
  // rss 24.
  auto field = [&](int number, double& out) -> bool {
    // Field N of proc(5) sits at index N-3, because pid and comm are cut off before the split;
    // utime, field 14, is fields[11].
    size_t idx = static_cast<size_t>(number - 3);
    if (idx >= fields.size()) return false;
    long long v = 0;
    auto [p, ec] = std::from_chars(fields[idx].data(), fields[idx].data() + fields[idx].size(), v);
    // The whole token must parse as an integer; "12x" or an out-of-range value fails.
    if (ec != std::errc() || p != fields[idx].data() + fields[idx].size()) return false;
    out = static_cast<double>(v);
    return true;
  };
  ProcStat st;
  double threads = 0;
  // Any missing or non-numeric field fails the whole parse, so callers never get a partly filled
  // ProcStat.
  if (!field(14, st.utime_ticks) || !field(15, st.stime_ticks) || !field(20, threads) ||
      !field(22, st.start_ticks) || !field(23, st.vsize_bytes) || !field(24, st.rss_pages)) {
    return base::Fail(base::Error::New("malformed stat line"));
  }
  // num_threads goes through the double-valued helper and is narrowed back to long here.
  st.threads = static_cast<long>(threads);
  return st;
}

}  // namespace internal

namespace {

bool ReadFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// The boot time in seconds since the epoch (the btime line of /proc/stat).
bool BootTime(double& out) {
  std::string text;
  if (!ReadFile("/proc/stat", text)) return false;
  // The leading newline anchors the match to the start of a line. The offset of 7 skips "\nbtime
  // ", and strtod stops at the next newline.
  size_t pos = text.find("\nbtime ");
  if (pos == std::string::npos) return false;
  out = std::strtod(text.c_str() + pos + 7, nullptr);
  // A missing or unparsable number reads as 0 and is reported as failure.
  return out > 0;
}

bool OpenFds(double& out) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  long n = 0;
  while (dirent* e = readdir(dir)) {
    // Skips "." and "..", which are the only names starting with a dot in this directory.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // For example, entries 0, 1, 2 and 3, where 3 is the open listing, give 3.
  out = static_cast<double>(n - 1);  // the descriptor of the listing itself
  return true;
}

// Emits one family with a single unlabelled sample; the type argument lets it emit a counter as
// well.
void AddGauge(std::vector<MetricFamily>& out, const char* name, const char* help, double v,
              MetricType type = MetricType::kGauge) {
  MetricFamily& f = out.emplace_back();
  f.name = name;
  f.help = help;
  f.type = type;
  f.samples.push_back({.value = v});
}

class ProcessCollector final : public Collector {
 public:
  std::vector<std::string> Describe() const override {
    return {"process_cpu_seconds_total",
            "process_open_fds",
            "process_max_fds",
            "process_virtual_memory_bytes",
            "process_virtual_memory_max_bytes",
            "process_resident_memory_bytes",
            "process_start_time_seconds"};
  }

  void Collect(std::vector<MetricFamily>& out) const override {
    std::string text;
    // Ticks per second convert utime, stime and starttime into seconds; at 100 ticks per second,
    // 250 ticks are 2.5 s.
    long ticks = sysconf(_SC_CLK_TCK);
    long page = sysconf(_SC_PAGESIZE);
    if (ReadFile("/proc/self/stat", text) && ticks > 0) {
      // A parse failure drops every stat-derived series, while the fd and limit series below are
      // still attempted.
      if (auto st = internal::ParseProcStat(text)) {
        AddGauge(
            out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            (st->utime_ticks + st->stime_ticks) / static_cast<double>(ticks), MetricType::kCounter);
        AddGauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
                 st->vsize_bytes);
        // RSS is counted in pages, so it is scaled by the page size; 1000 pages of 4096 bytes give
        // 4096000.
        AddGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
                 st->rss_pages * static_cast<double>(page));
        double boot = 0;
        if (BootTime(boot)) {
          // Start ticks count from boot, so adding the boot time yields seconds since the epoch.
          AddGauge(out, "process_start_time_seconds",
                   "Start time of the process since unix epoch in seconds.",
                   boot + st->start_ticks / static_cast<double>(ticks));
        }
      }
    }
    double fds = 0;
    if (OpenFds(fds)) AddGauge(out, "process_open_fds", "Number of open file descriptors.", fds);
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      // Reports the soft limit, rlim_cur, not the hard limit.
      AddGauge(out, "process_max_fds", "Maximum number of open file descriptors.",
               static_cast<double>(lim.rlim_cur));
    }
    if (getrlimit(RLIMIT_AS, &lim) == 0) {
      // "Unlimited" is the largest value, as the usual clients report it.
      AddGauge(out, "process_virtual_memory_max_bytes",
               "Maximum amount of virtual memory available in bytes.",
               lim.rlim_cur == RLIM_INFINITY ? 18446744073709551615.0
                                             : static_cast<double>(lim.rlim_cur));
    }
  }
};

// Returns -1 when the stat file is unreadable or unparsable; Collect then leaves cxx_threads out.
long ThreadCount() {
  std::string text;
  if (!ReadFile("/proc/self/stat", text)) return -1;
  auto st = internal::ParseProcStat(text);
  return st ? st->threads : -1;
}

class RuntimeCollector final : public Collector {
 public:
  std::vector<std::string> Describe() const override { return {"cxx_threads", "cxx_info"}; }

  void Collect(std::vector<MetricFamily>& out) const override {
    long threads = ThreadCount();
    if (threads >= 0) {
      AddGauge(out, "cxx_threads", "Number of OS threads in the process.",
               static_cast<double>(threads));
    }
    // cxx_info is emitted on every collect with value 1, labelled with the compiler and the
    // __cplusplus value, e.g. 202002.
    MetricFamily& f = out.emplace_back();
    f.name = "cxx_info";
    f.help = "Information about the C++ toolchain the program was built with.";
    f.type = MetricType::kGauge;
    f.samples.push_back(
        {.labels = {{"compiler", Compiler()}, {"standard", std::to_string(__cplusplus)}},
         .value = 1});
  }

 private:
  // Picked at compile time; clang is tested first because clang also defines __GNUC__.
  static std::string Compiler() {
#if defined(__clang__)
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return base::Sprintf("gcc %d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
    return "unknown";
#endif
  }
};

}  // namespace

// Each call builds a new instance, so registering two in one registry fails on their shared names.
std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }
std::shared_ptr<Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace tarvo::metrics
