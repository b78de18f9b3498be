// What remote and local action steps share: the pre and post runners of node, "go" and
// composite actions, the post stage's checks, and reading action files out of tar archives.
//
// Thread safety: one step at a time on the job's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "jix/common/executor.h"
#include "jix/container/container.h"
#include "jix/runner/action.h"
#include "jix/runner/config.h"

namespace jix::runner {

// The runner of an action's pre stage by its kind; nothing for kinds without one.
common::Executor runPreStep(actionStep* step);
// The runner of an action's post stage by its kind.
common::Executor runPostStep(actionStep* step);
// The post stage of an action step: nothing when the main stage did not run, was skipped, or
// left no action model; otherwise the post runner when the action has a post stage.
common::Executor actionPostStage(actionStep* step);

// Where the action of `step` was located on the runner's side (the fetched repository or the
// working copy) and the path of the action inside it.
struct actionLocation {
  std::string dir;
  std::string path;
};
actionLocation actionLocationOf(actionStep* step);

// Opens `name` as a tar stream whose first entry is that file (or a link to another).
using tarOpener =
    std::function<base::Result<std::unique_ptr<container::ReadCloser>>(const std::string& name)>;
// Most links followed in a row while reading one file (a chain of this many links is read).
inline constexpr int kMaxSymlinkDepth = 10;
// The content of `name`, following symbolic links (joined to the link's directory, kept below
// the archive's root) at most kMaxSymlinkDepth times. A missing file, an archive that cannot
// be had and an empty archive are kNotFound errors.
base::Result<std::string> readFileFromTar(const tarOpener& open, std::string name);
// Opens files of the archive the engine's action cache keeps for `key` at commit `sha`, each
// name taken below `prefix`. `ctx` and `cache` must outlive the opener's uses.
tarOpener actionCacheOpener(const base::Context& ctx, std::shared_ptr<ActionCache> cache,
                            std::string key, std::string sha, std::string prefix);

}  // namespace jix::runner
