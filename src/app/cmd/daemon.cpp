// The `daemon` command: the runner's normal mode. It settles its labels and Docker, declares
// itself to the forge, and hands the forge's tasks to the task runner until it is told to
// stop, then gives running jobs `runner.shutdown_timeout` to finish.
#include "app/cmd/daemon.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <thread>

#include "app/cmd/cmd.h"
#include "app/cmd/logging.h"
#include "app/poll/poller.h"
#include "app/run/runner.h"
#include "base/format.h"
#include "base/log.h"
#include "pkg/client/http_client.h"
#include "pkg/metrics/server.h"
#include "pkg/ver/ver.h"

namespace tarvo::cmd {

namespace {

// Runs the poller on a thread of its own until ctx ends or, in once mode, until the one task
// is done (whichever comes first). The returned thread is still running in the first case;
// it ends once the poller has been shut down.
std::jthread pollUntilDone(const base::Context& ctx, poll::Poller& poller, bool once) {
  if (!once) {
    std::jthread polling([&poller] { poller.Poll(); });
    ctx.Wait();
    return polling;
  }
  auto [finished, finish] = base::WithCancel(ctx);
  std::jthread polling([&poller, finish] {
    poller.PollOnce();
    finish();
  });
  finished.Wait();
  return polling;
}

// Gives running jobs the configured time to end, then cancels what still runs.
void shutdownPoller(poll::Poller& poller, const config::Config& cfg, const std::string& name) {
  base::log::Entry log;
  log.Infof(
      "runner: %s shutdown initiated, waiting %s for running jobs to complete before shutting "
      "down",
      name, base::FormatDuration(cfg.Runner.ShutdownTimeout));
  // A fresh context: the process context has usually ended already.
  auto [grace, cancel] = base::WithTimeout(base::Background(), cfg.Runner.ShutdownTimeout);
  if (poller.Shutdown(grace)) {
    log.Warnf("runner: %s cancelled in progress jobs during shutdown", name);
  }
  cancel();
}

}  // namespace

labels::Labels settleLabels(const config::Config& cfg, const config::Registration& reg) {
  base::log::Entry log;
  const std::vector<std::string>& written =
      cfg.Runner.Labels.empty() ? reg.Labels : cfg.Runner.Labels;
  labels::Labels ls;
  for (const std::string& text : written) {
    auto label = labels::Parse(text);
    if (!label) {
      log.WithError(label.error()).Warnf("ignored invalid label %q", text);
      continue;
    }
    ls.Add(std::move(*label));
  }
  if (ls.empty()) log.Warn("no labels configured, runner may not be able to pick up jobs");
  return ls;
}

base::Error runDaemon(const base::Context& ctx, const std::string& config_file,
                      const daemonArgs& args) {
  auto loaded = config::LoadDefault(config_file);
  if (!loaded) return base::Errorf("invalid configuration: %w", loaded.error());
  config::Config cfg = std::move(*loaded);
  initLogging(cfg);
  base::log::Entry log;
  log.Info("Starting runner daemon");

  auto loaded_reg = config::LoadRegistration(cfg.Runner.File);
  if (!loaded_reg) {
    if (base::IsKind(loaded_reg.error(), base::ErrorKind::kNotFound)) {
      log.Error("registration file not found, please register the runner first");
      return loaded_reg.error();
    }
    return base::Errorf("failed to load registration file: %w", loaded_reg.error());
  }
  config::Registration reg = std::move(*loaded_reg);

  labels::Labels ls = settleLabels(cfg, reg);
  if (ls.RequireDocker() || cfg.Container.RequireDocker) {
    if (base::Error err = prepareDocker(ctx, cfg)) return err;
  }

  if (std::vector<std::string> strings = ls.ToStrings(); reg.Labels != strings) {
    reg.Labels = std::move(strings);
    if (base::Error err = config::SaveRegistration(cfg.Runner.File, reg)) {
      return base::Errorf("failed to save runner config: %w", err);
    }
    log.Infof("labels updated to: %v", reg.Labels);
  }

  auto cli = client::New(reg.Address, cfg.Runner.Insecure, reg.UUID, reg.Token);
  run::Runner runner(cfg, reg, *cli);

  auto declared = runner.Declare(ctx, ls.Names());
  if (!declared) {
    const base::Error& err = declared.error();
    if (client::CodeOf(err) == client::kCodeUnimplemented) {
      log.Error(
          "Your Zelvo Git version is too old to support runner declare, please upgrade to v1.21 "
          "or later");
      return err;
    }
    log.WithError(err).Error("fail to invoke Declare");
    return err;
  }
  const runner::v1::Runner& self = declared->msg.runner();
  const std::string name = self.name();
  log.Infof("runner: %s, with version: %s, with labels: %v, declare successfully", name,
            self.version(), std::vector<std::string>(self.labels().begin(), self.labels().end()));
  runner.SetCapabilitiesFromDeclare(&*declared);

  // Declared after the runner so that it stops serving (and reading the running count)
  // before the runner goes away.
  std::unique_ptr<metrics::Server> metrics_server = metrics::SetupDaemonMetrics(
      ctx, cfg, ver::Version(), name, [&runner] { return runner.RunningCount(); });

  poll::Poller poller(cfg, *cli, runner);
  std::jthread polling = pollUntilDone(ctx, poller, args.Once || reg.Ephemeral);
  shutdownPoller(poller, cfg, name);
  return {};
}

Command NewDaemonCommand(CLI::App& root, const std::shared_ptr<GlobalArgs>& global) {
  auto args = std::make_shared<daemonArgs>();
  Command c;
  c.app = root.add_subcommand("daemon", "Run as a runner daemon");
  c.max_args = 0;
  c.app->add_flag("--once", args->Once, "Run one job then exit");
  c.run = [global, args](const base::Context& ctx, const std::vector<std::string>&) {
    return runDaemon(ctx, global->ConfigFile, *args);
  };
  return c;
}

}  // namespace tarvo::cmd
