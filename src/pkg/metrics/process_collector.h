// The standard collectors of a process: resource use read from /proc (the series every
// Prometheus client exports as process_*), and what the C++ runtime can tell about itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/metrics/registry.h"

namespace tarvo::metrics {

// process_cpu_seconds_total, process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_virtual_memory_max_bytes, process_resident_memory_bytes and
// process_start_time_seconds of the calling process, read at each gather. A series whose
// source cannot be read is left out rather than reported as zero.
std::shared_ptr<Collector> NewProcessCollector();

// cxx_threads (OS threads of the process) and cxx_info (compiler and language standard the
// program was built with, always 1).
std::shared_ptr<Collector> NewRuntimeCollector();

namespace internal {

// Fields of /proc/<pid>/stat that the process collector uses.
struct ProcStat {
  double utime_ticks = 0;
  double stime_ticks = 0;
  double start_ticks = 0;  // since boot
  double vsize_bytes = 0;
  double rss_pages = 0;
  long threads = 0;
};

// Parses the text of /proc/<pid>/stat; the command name may hold spaces and parentheses.
base::Result<ProcStat> ParseProcStat(std::string_view text);

}  // namespace internal

}  // namespace tarvo::metrics
