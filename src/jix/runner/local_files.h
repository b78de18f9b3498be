// Files of a per-job directory that the job's container can write too (the per-job volume
// reached directly from the runner). A step may replace any of them, or a folder, with a
// symbolic link to a file of the runner's machine; so every path is opened below the
// directory one component at a time, never following a link, and only regular files are read
// or written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace jix::runner {

// Reads at most `limit` bytes of the regular file `rel` below `root`. A missing file is an
// error of kind kNotFound.
base::Result<std::string> readBeneath(const std::string& root, std::string_view rel, size_t limit);
// Replaces the content of `rel` below `root` (creating it and its folders, mode `mode` for the
// file and 0777 for new folders, which steps of any user write into).
base::Error writeBeneath(const std::string& root, std::string_view rel, std::string_view content,
                         mode_t mode);
// Removes the file `rel` below `root` (never anything a link points at); a missing file is no
// error.
base::Error removeBeneath(const std::string& root, std::string_view rel);
// Empties the regular file `rel` below `root`; a missing file is no error.
base::Error truncateBeneath(const std::string& root, std::string_view rel);

}  // namespace jix::runner
