// Process logging set-up shared by the daemon and cache-server commands.
#pragma once

#include <source_location>
#include <string>
#include <utility>

#include "pkg/config/config.h"

namespace tarvo::cmd {

// Configures the process logger from the configuration: text with full timestamps on standard
// error, colours only when standard output is a terminal, the configured level, and caller
// reporting at debug and trace.
void initLogging(const config::Config& cfg);

// "[function]" and "[file.cpp:line]" as shown when callers are reported.
std::pair<std::string, std::string> PrettyCaller(const std::source_location& loc);

}  // namespace tarvo::cmd
