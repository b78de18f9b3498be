// Removing a directory tree relative to open directory descriptors, never following a
// symbolic link: every entry is looked at and removed through the descriptor of the folder
// that holds it, so a link planted anywhere in the tree, or a folder swapped for one while the
// removal runs, cannot lead it outside the tree.
//
// Thread safety: the functions keep no state; several may run at once on different trees.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace base::fs {

// Removes the entry `name` of the open directory `dirfd` (AT_FDCWD: `name` is a path), with
// everything below it when it is a folder. A link is removed itself. `path` names the entry in
// errors. An entry that does not exist is a success; otherwise the first failure is returned
// after the rest has been tried. `ctx` is checked between entries: once it has ended the
// removal stops where it is and returns its error.
Error RemoveAllAt(const Context& ctx, int dirfd, const std::string& name, const std::string& path);

// Removes everything inside the open directory `dirfd` (which stays open and in place), as
// RemoveAllAt does for each of its entries. `path` names the directory in errors.
Error RemoveContentsAt(const Context& ctx, int dirfd, const std::string& path);

}  // namespace base::fs
