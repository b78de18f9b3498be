// The cache-server command: a standalone cache server shared by several runners, which
// register their jobs with it through the internal endpoints and the shared secret.
#include <CLI/CLI.hpp>

#include "app/cmd/cmd.h"
#include "app/cmd/logging.h"
#include "base/format.h"
#include "base/log.h"
#include "base/signals.h"
#include "jix/artifactcache/handler.h"
#include "pkg/config/config.h"

namespace tarvo::cmd {

namespace {

struct cacheServerArgs {
  std::string Dir;
  std::string Host;
  uint16_t Port = 0;
};

base::Error runCacheServer(const base::Context& ctx, const GlobalArgs& global,
                           const cacheServerArgs& args) {
  auto cfg = config::LoadDefault(global.ConfigFile);
  if (!cfg) return base::Errorf("invalid configuration: %w", cfg.error());
  initLogging(*cfg);

  if (cfg->Cache.ExternalSecret.empty()) {
    return base::Error::New(
        "cache.external_secret must be set for cache-server; configure the same value on each "
        "runner that points at this server via cache.external_server");
  }

  // Interrupts are counted from here, so that one arriving while the server starts still
  // ends the command.
  int interrupts = base::signals::InterruptCount();
  auto handler = jix::artifactcache::StartHandler(
      args.Dir.empty() ? cfg->Cache.Dir : args.Dir, args.Host.empty() ? cfg->Cache.Host : args.Host,
      args.Port != 0 ? args.Port : cfg->Cache.Port, cfg->Cache.ExternalSecret,
      base::log::StdEntry().WithField("module", "cache_request"));
  if (!handler) return handler.error();

  base::log::StdEntry().Infof("cache server is listening on %v", (*handler)->ExternalURL());

  // An interrupt or a termination signal (which cancels the process context) ends the
  // server; the handler closes on return.
  while (base::signals::InterruptCount() == interrupts && !ctx.Done()) {
    auto [tick, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(200));
    base::signals::WaitForInterrupt(tick);
    cancel();
  }
  return {};
}

}  // namespace

Command NewCacheServerCommand(CLI::App& root, const std::shared_ptr<GlobalArgs>& global) {
  auto args = std::make_shared<cacheServerArgs>();
  Command c;
  c.app = root.add_subcommand("cache-server", "Start a cache server for the cache action");
  c.max_args = 0;
  c.app->add_option("-d,--dir", args->Dir, "Cache directory");
  c.app->add_option("-s,--host", args->Host, "Host of the cache server");
  c.app->add_option("-p,--port", args->Port, "Port of the cache server");
  c.run = [global, args](const base::Context& ctx, const std::vector<std::string>&) {
    return runCacheServer(ctx, *global, *args);
  };
  return c;
}

}  // namespace tarvo::cmd
