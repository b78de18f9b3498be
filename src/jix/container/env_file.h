// The environment files that steps write (GITHUB_ENV and friends) and that every backend
// reads back after a step. Each line is either NAME=value, or NAME<<DELIMITER followed by the
// lines of a multi-line value and a line holding exactly DELIMITER. A carriage return before
// a line feed is dropped.
//
// Thread safety: the functions are reentrant; the map belongs to the caller.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "jix/common/executor.h"
#include "jix/container/container.h"

namespace jix::container {

// Lines are read through a buffer that starts at 64 KiB and grows up to 16 MiB; a line that
// (with its line feed) does not fit fails the read.
inline constexpr size_t kEnvFileInitialBuffer = 64 * 1024;
inline constexpr size_t kEnvFileMaxLine = 16 * 1024 * 1024;

// Reads an environment file's content into `*env`. Each variable is stored as soon as its
// line is read (a later line replaces an earlier value), so after a failure the variables
// before it remain. Errors: "invalid format delimiter '%v' not found before end of file",
// "invalid format '%v', expected a line with '=' or '<<'", and "reading env file: %w".
base::Error ReadEnvFile(Reader* content, EnvMap* env);

// Reads the first entry of a tar stream as an environment file (an empty archive gives no
// variables). A failure to open the entry is returned as it is.
base::Error ReadEnvArchive(Reader* archive, EnvMap* env);

// UpdateFromEnv of every backend: reads the file at `path` inside `environment` through
// GetContainerArchive into `*env`. A file that cannot be had (a step that wrote none) changes
// nothing and succeeds. `environment` and `env` must outlive the executor.
common::Executor ParseEnvFile(Container* environment, std::string path, EnvMap* env);

}  // namespace jix::container
