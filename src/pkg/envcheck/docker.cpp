#include "pkg/envcheck/docker.h"

#include "base/format.h"
#include "jix/container/docker_client.h"

namespace tarvo::envcheck {

base::Error CheckIfDockerRunning(const base::Context& ctx, const std::string& host) {
  namespace docker = jix::container::docker;
  docker::ClientOptions options = docker::ClientOptionsFromEnv();
  if (!host.empty()) options.host = host;
  auto cli = docker::Client::New(std::move(options));
  if (!cli) return cli.error();

  // The derived deadline never lies beyond ctx's own, so the shorter of the two applies.
  auto [ping_ctx, cancel] = base::WithTimeout(ctx, kDockerPingTimeout);
  auto pong = (*cli)->Ping(ping_ctx);
  cancel();
  (void)(*cli)->Close();
  if (!pong) return base::Errorf("cannot ping the docker daemon, is it running? %w", pong.error());
  return {};
}

}  // namespace tarvo::envcheck
