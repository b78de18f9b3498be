// File-system helpers of the host backend, with errors worded like "mkdir PATH: reason".
#pragma once

#include <string>

#include "base/error.h"

namespace jix::container {

// Creates `dir` and its missing parents with permission bits 0777 (before the umask). An
// existing directory is a success.
base::Error MkdirAll(const std::string& dir);

// Deletes `path` and everything below it without following symbolic links. A path that does
// not exist is a success; the first failure is returned after the rest has been tried.
base::Error RemoveAll(const std::string& path);

}  // namespace jix::container
