// The two policies applied to a container's configuration before it is created: the
// docker-run options of the job are merged in without letting them grant privilege or change
// networking and mounts, and then every bind and mount is checked against the operator's
// allowed volumes.
//
// Thread safety: the functions are reentrant; the matcher is a plain value.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jix/container/container.h"
#include "jix/container/docker_types.h"

namespace jix::container {

// A glob compiled without path separators: '*' matches any run of characters (slashes too),
// '?' one character, '[...]' a class ('!' or '^' negates), '\' escapes.
class Glob {
 public:
  static base::Result<Glob> Compile(std::string pattern);
  bool Match(std::string_view text) const;

 private:
  std::string pattern_;
};

// The operator's allowed volumes, built afresh for each container.
struct ValidVolumeMatcher {
  bool allowAll = false;
  std::vector<Glob> named;  // volume names
  std::vector<Glob> host;   // resolved host paths
};

// Patterns that cannot be resolved or compiled are logged and skipped.
ValidVolumeMatcher newValidVolumeMatcher(const base::Context& ctx,
                                         const std::vector<std::string>& patterns);
// `type` is "bind", "volume" or anything else (decided by the look of `source`).
bool isValid(const ValidVolumeMatcher& m, const std::string& source, const std::string& type);
// The source to hand to the engine when `source` of `type` is allowed, nullopt when it is
// not. A host path checked against host patterns comes back resolved, so the path checked
// is the path mounted; with "**" nothing is checked and every source stays as given (the
// engine may be on another machine, where the runner's links mean nothing).
std::optional<std::string> allowedSource(const ValidVolumeMatcher& m, const std::string& source,
                                         const std::string& type);
bool isHostVolumePattern(std::string_view text);
// Absolute, symbolic links resolved (see evalSymlinksExistingPrefix), cleaned.
base::Result<std::string> normalizeHostVolumePath(const std::string& path);
// Resolves the links of the longest existing prefix of `path` and appends the missing rest.
base::Result<std::string> evalSymlinksExistingPrefix(const std::string& path);

// Merges input.ConfigOptions, the operator's and trusted, and then input.Options, the
// workflow's and held to options_policy.h unless the runner allows privileged containers,
// into the configurations. Empty options change nothing.
base::Result<std::pair<docker::Config, docker::HostConfig>> mergeContainerConfigs(
    const NewContainerInput& input, const base::Context& ctx, docker::Config config,
    docker::HostConfig host);

// Drops every bind and mount that input.ValidVolumes does not allow and gives the kept ones
// the source allowedSource returns; never fails.
std::pair<docker::Config, docker::HostConfig> sanitizeConfig(const NewContainerInput& input,
                                                             const base::Context& ctx,
                                                             docker::Config config,
                                                             docker::HostConfig host);

}  // namespace jix::container
