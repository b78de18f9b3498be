// The pieces of the `daemon` command: finding and waiting for the Docker Engine, settling the
// runner's labels, and the daemon itself, which polls the forge for tasks until its context
// ends (or, in once mode, until one task is done) and then shuts down within
// `runner.shutdown_timeout`.
//
// Thread safety: runDaemon and prepareDocker change process-wide state (the logger's
// settings, the DOCKER_HOST environment variable); run one daemon per process.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pkg/config/config.h"
#include "pkg/labels/labels.h"

namespace tarvo::cmd {

// The flags of `daemon`.
struct daemonArgs {
  bool Once = false;
};

// The places a Docker-compatible engine's socket is looked for, in order; "$NAME" stands for
// the environment variable's value.
const std::vector<std::string>& dockerSocketSearchList();

// The engine address to use: `configured` itself unless it is empty or "-"; else DOCKER_HOST
// when set (even to ""); else the first entry of `search` whose path exists (a symbolic link
// counts by itself, whether or not its target exists), as "unix://" + path, or "npipe://" +
// path for a Windows pipe name.
base::Result<std::string> getDockerSocketPath(
    const std::string& configured,
    const std::vector<std::string>& search = dockerSocketSearchList());

// Makes sure an engine answers before jobs that need one are taken: waits for it up to
// `container.docker_timeout` (when positive), then finds and pings it once more (its failure
// is returned), sets DOCKER_HOST to its address, and settles `container.docker_host`, the
// engine that job containers get mounted: the found address when it was empty, "-" when the
// engine is reached over the network.
base::Error prepareDocker(const base::Context& ctx, config::Config& cfg);

// The runner's labels: those of the configuration when it has any, else those of the
// registration. Labels that do not parse are skipped with a warning.
labels::Labels settleLabels(const config::Config& cfg, const config::Registration& reg);

// The whole command: loads the configuration from `config_file` and the registration file,
// prepares Docker when needed, declares the runner, serves metrics when enabled, polls until
// ctx ends (or one task is done with args.Once or an ephemeral registration) and shuts down.
// Errors before polling starts are returned; after that the daemon always ends with success.
base::Error runDaemon(const base::Context& ctx, const std::string& config_file,
                      const daemonArgs& args);

}  // namespace tarvo::cmd
