// Access to the Docker Engine for the container backend and the free-standing image, network
// and volume executors: one client per environment or per call, made from the runner's
// DOCKER_HOST (set by the daemon from its configuration) and the Docker client's other
// environment variables.
//
// Thread safety: every function makes its own client; safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "jix/container/docker_client.h"
#include "jix/container/docker_types.h"

namespace jix::container {

// A client for the engine of DOCKER_HOST, with the API version negotiated. A client that
// cannot be made is "failed to connect to docker daemon: %w"; a failed ping only warns.
base::Result<std::unique_ptr<docker::Client>> GetDockerClient(const base::Context& ctx);

// The engine's system information (own client, closed afterwards).
base::Result<docker::Info> GetHostInfo(const base::Context& ctx);

// The engine host's architecture as the runner context names it: "X64", "X86", "ARM64", or
// the engine's own word; "" when the engine cannot be asked.
std::string RunnerArch(const base::Context& ctx);

// Whether the engine takes a platform when creating containers (API version 1.41 or later).
// A version that cannot be had or read is logged as an error and counts as no.
bool SupportsPlatform(const base::Context& ctx, docker::Client& cli);

}  // namespace jix::container
