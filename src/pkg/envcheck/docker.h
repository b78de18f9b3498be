// Whether a Docker Engine answers at an address, asked before the daemon takes jobs that need
// one.
//
// Thread safety: each call makes and closes its own client; safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tarvo::envcheck {

// The longest one ping may take. An engine that accepts the connection and never answers
// (hung, or something else listening on its socket) must not stall the daemon's start.
inline constexpr std::chrono::seconds kDockerPingTimeout{10};

// Pings the engine at `host` ("unix:///run/docker.sock", "tcp://127.0.0.1:2375", ...; empty:
// DOCKER_HOST or the default socket), with the TLS and API settings of the standard Docker
// environment variables. The ping ends with ctx or after kDockerPingTimeout, whichever comes
// first. A client that cannot be made returns its error as is; a failed ping is "cannot ping
// the docker daemon, is it running? %w".
base::Error CheckIfDockerRunning(const base::Context& ctx, const std::string& host);

}  // namespace tarvo::envcheck
