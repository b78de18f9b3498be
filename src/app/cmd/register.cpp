// The `register` command: turns a registration token into a runner identity saved in the
// registration file, either as a dialogue on standard input or from flags alone.
#include "app/cmd/register.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/cmd/cmd.h"
#include "app/cmd/prompt.h"
#include "base/format.h"
#include "base/log.h"
#include "base/signals.h"
#include "base/strings.h"
#include "pkg/client/http_client.h"
#include "pkg/labels/labels.h"
#include "pkg/ver/ver.h"

namespace tarvo::cmd {

namespace {

// Pause between two pings of a forge that does not answer.
constexpr auto kPingRetryInterval = std::chrono::seconds(1);
// What the runner tells the forge it can do.
constexpr const char* kCapabilityCancelling = "cancelling";

// Processor architecture and operating system, named the way release archives name them.
constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#else
    "unknown";
#endif
constexpr const char* kOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

// The dialogue's log: plain lines without timestamps or callers, everything down to debug.
void setupDialogueLogging() {
  auto& logger = base::log::Std();
  auto formatter = std::make_shared<base::log::TextFormatter>();
  formatter->disable_timestamp = true;
  formatter->disable_colors = !base::log::IsTerminal(STDOUT_FILENO);
  logger->SetFormatter(formatter);
  logger->SetReportCaller(false);
  logger->SetLevel(base::log::Level::kDebug);
}

bool ExistsAndIsNotDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Asks the question of `stage` and returns the answer as typed (line break included).
base::Result<std::string> Ask(const base::Context& ctx, LineReader& in, registerStage stage) {
  if (stage == StageInputToken) {
    // Echo goes off before the question so nothing typed after it can show.
    EchoOff quiet(in.fd());
    printStageHelp(stage);
    return in.ReadLine(ctx);
  }
  printStageHelp(stage);
  return in.ReadLine(ctx);
}

}  // namespace

base::Error registerInteractive(const base::Context& ctx, const std::string& config_file,
                                const registerArgs& args) {
  base::log::Entry log;
  auto cfg = config::LoadDefault(config_file);
  if (!cfg) return base::Errorf("failed to load config: %v", cfg.error());

  registerStage stage =
      ExistsAndIsNotDir(cfg->Runner.File) ? StageOverwriteLocalConfig : StageInputInstance;

  auto inputs = initInputs(args);
  if (!inputs) return inputs.error();

  LineReader in(STDIN_FILENO);
  for (;;) {
    std::string value = inputs->stageValue(stage);
    if (value.empty()) {
      auto line = Ask(ctx, in, stage);
      if (!line) return line.error();
      value = std::move(*line);
    }
    stage = inputs->assignToNext(stage, base::TrimSpace(value), *cfg);
    if (stage == StageWaitingForRegistration) break;
    if (stage == StageExit) return {};
    if (stage == StageUnknown) {
      log.Error("Invalid input, please re-run jix command.");
      return {};
    }
  }

  log.Infof("Registering runner, name=%s, instance=%s, labels=%v.", inputs->RunnerName,
            inputs->InstanceAddr, inputs->Labels);
  if (base::Error err = doRegister(ctx, *cfg, *inputs)) {
    return base::Errorf("Failed to register runner: %w", err);
  }
  log.Info("Runner registered successfully.");
  return {};
}

base::Error registerNoInteractive(const base::Context& ctx, const std::string& config_file,
                                  const registerArgs& args) {
  base::log::Entry log;
  auto cfg = config::LoadDefault(config_file);
  if (!cfg) return cfg.error();
  auto inputs = initInputs(args);
  if (!inputs) return inputs.error();

  if (!cfg->Runner.Labels.empty()) {
    if (!inputs->Labels.empty()) {
      log.Warn("Labels from command will be ignored, use labels defined in config file.");
    }
    inputs->Labels = cfg->Runner.Labels;
  }
  if (inputs->Labels.empty()) inputs->Labels = labels::DefaultLabels();
  if (inputs->RunnerName.empty()) {
    inputs->RunnerName = Hostname();
    log.Infof("Runner name is empty, use hostname '%s'.", inputs->RunnerName);
  }
  if (base::Error err = inputs->validate()) {
    log.WithError(err).Error("Invalid input, please re-run jix command.");
    return err;
  }
  if (base::Error err = doRegister(ctx, *cfg, *inputs)) {
    return base::Errorf("Failed to register runner: %w", err);
  }
  log.Info("Runner registered successfully.");
  return {};
}

base::Error doRegister(const base::Context& ctx, const config::Config& cfg,
                       const registerInputs& inputs) {
  base::log::Entry log;
  auto cli = client::New(inputs.InstanceAddr, cfg.Runner.Insecure, "", "");

  // The forge may still be starting (or the network coming up): wait for it as long as the
  // operator lets us.
  ping::v1::PingRequest ping;
  ping.set_data(inputs.RunnerName);
  for (;;) {
    auto pong = cli->Ping(ctx, ping);
    if (base::Error err = ctx.Err()) return err;
    if (pong) {
      log.Debug("Successfully pinged the Zelvo Git instance server");
      break;
    }
    log.WithError(pong.error()).Error("Cannot ping the Zelvo Git instance server");
    if (base::Error err = base::SleepContext(ctx, kPingRetryInterval)) return err;
  }

  config::Registration reg;
  reg.Name = inputs.RunnerName;
  reg.Token = inputs.Token;
  reg.Address = inputs.InstanceAddr;
  reg.Labels = inputs.Labels;
  reg.Ephemeral = inputs.Ephemeral;

  runner::v1::RegisterRequest req;
  req.set_name(inputs.RunnerName);
  req.set_token(inputs.Token);
  req.set_version(ver::Version());
  for (const auto& entry : inputs.Labels) {
    auto l = labels::Parse(entry);
    if (!l) return base::Errorf("invalid label %q: %w", entry, l.error());
    req.add_labels(l->Name);
  }
  req.set_ephemeral(inputs.Ephemeral);
  req.add_capabilities(kCapabilityCancelling);

  auto resp = cli->Register(ctx, req);
  if (!resp) {
    log.WithError(resp.error()).Error("poller: cannot register new runner");
    return resp.error();
  }
  const runner::v1::Runner& r = resp->msg.runner();
  reg.ID = r.id();
  reg.UUID = r.uuid();
  reg.Name = r.name();
  reg.Token = r.token();

  if (r.ephemeral() != inputs.Ephemeral) {
    log.Error(
        "poller: cannot register new runner as ephemeral upgrade Zelvo Git to gain "
        "security, run-once will be used automatically");
  }

  if (base::Error err = config::SaveRegistration(cfg.Runner.File, reg)) {
    return base::Errorf("failed to save runner config: %w", err);
  }
  return {};
}

Command NewRegisterCommand(CLI::App& root, const std::shared_ptr<GlobalArgs>& global) {
  auto args = std::make_shared<registerArgs>();
  Command c;
  c.app = root.add_subcommand("register", "Register a runner to the server");
  c.max_args = 0;
  c.app->add_flag("--no-interactive", args->NoInteractive, "Disable interactive mode");
  c.app->add_option("--instance", args->InstanceAddr, "Zelvo Git instance address");
  c.app->add_option("--token", args->Token,
                    "Runner token (or set the ORVIK_REGISTRATION_TOKEN envvar)");
  c.app->add_option("--token-file", args->TokenFile, "Path to a file containing the runner token");
  c.app->add_option("--name", args->RunnerName, "Runner name");
  c.app->add_option("--labels", args->Labels, "Runner tags, comma separated");
  c.app->add_flag("--ephemeral", args->Ephemeral,
                  "Configure the runner to be ephemeral and only ever be able to pick a single job "
                  "(stricter than --once)");

  c.run = [args, global](const base::Context& ctx, const std::vector<std::string>&) -> base::Error {
    setupDialogueLogging();
    base::log::Entry log;
    log.Infof("Registering runner, arch=%s, os=%s, version=%s.", kArch, kOS, ver::Version());
    if (::getuid() != 0) log.Warn("Runner in user-mode.");

    if (args->NoInteractive) return registerNoInteractive(ctx, global->ConfigFile, *args);

    // The dialogue runs beside us; an interrupt ends the command at any point of it, and the
    // interrupt also ends the dialogue's context, so its thread is always joined.
    auto [dialogue_ctx, dialogue_done] = base::WithCancel(base::Background());
    int interrupts = base::signals::InterruptCount();
    base::Error result;
    std::jthread dialogue([&, done = dialogue_done] {
      result = registerInteractive(ctx, global->ConfigFile, *args);
      done();
    });
    base::signals::WaitForInterrupt(dialogue_ctx);
    dialogue.join();
    if (base::signals::InterruptCount() != interrupts) return {};
    if (result) {
      // The fatal line is the whole report of a failed dialogue: end here so the command line
      // layer does not print the error a second time.
      log.Log(base::log::Level::kFatal, result.message());
      std::fflush(stdout);
      std::fflush(stderr);
      base::signals::Stop();
      std::exit(1);
    }
    return {};
  };
  return c;
}

}  // namespace tarvo::cmd
