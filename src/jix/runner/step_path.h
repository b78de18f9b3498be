// Paths the step framework builds from names that come from workflow and action files (step
// IDs, link targets inside action archives, files of fetched repositories): kept below their
// root.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace jix::runner {

// `relative` joined below `root` and cleaned. A relative part that is absolute or that climbs
// above the root (a step ID holding "../") is refused.
base::Result<std::string> joinBelow(std::string_view root, std::string_view relative);

// `path` on this machine's file system with every symbolic link resolved, accepted only when it
// is `root` or lies below it (with the root's own links resolved too). Fetched repositories can
// hold links to anywhere; this keeps what is read or written through them inside the
// repository. A path that does not exist is a kNotFound error; one that resolves elsewhere is
// "path %q leads outside of %q".
base::Result<std::string> resolveBelowOnHost(const std::string& root, const std::string& path);

// Resolves a symbolic link met while reading an action archive: `link_target` joined to the
// directory of `file_name`, cleaned. Accepted when the result lies below `parent` (or, with a
// parent of ".", anywhere that does not climb above the archive's root); otherwise
// "symlink tries to access file '%s' outside of '%s'".
base::Result<std::string> symlinkJoin(std::string_view file_name, std::string_view link_target,
                                      std::string_view parent);

}  // namespace jix::runner
