// Files of the per-job directory reached directly on the runner's machine. The directory is
// also written by the job's own processes, which may run in a container as a user of their
// own: a link they leave there must not turn a runner write into a write somewhere else on
// the machine. Every path component below the root is opened without following links, and
// only regular files are read or written.
//
// Thread safety: the functions are reentrant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace jix::runner {

// Writes `body` as the file `relative` below `root` (creating missing directories), truncating
// an existing file. A created file gets exactly `mode`; an existing one keeps its own.
base::Error writeLocalFile(const std::string& root, std::string_view relative,
                           std::string_view body, int mode);

// The content of the file `relative` below `root`, which is left empty; nullopt when there is
// no such file.
base::Result<std::optional<std::string>> takeLocalFile(const std::string& root,
                                                       std::string_view relative);

}  // namespace jix::runner
