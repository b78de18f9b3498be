#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "app/cmd/cmd.h"
#include "base/format.h"
#include "pkg/ver/ver.h"

namespace tarvo::cmd {

namespace {

// The error printed for too many positional arguments.
base::Error MaximumNArgs(int limit, size_t received) {
  return base::Errorf("accepts at most %d arg(s), received %d", limit, received);
}

// Splits what the parser left over into positional arguments, failing on unknown flags.
base::Result<std::vector<std::string>> Positionals(const std::vector<std::string>& rest) {
  std::vector<std::string> args;
  bool after_dashes = false;
  for (const auto& a : rest) {
    if (!after_dashes && a == "--") {
      after_dashes = true;
      continue;
    }
    if (!after_dashes && a.size() > 1 && a[0] == '-') {
      if (a[1] == '-') {
        return base::Fail(base::Errorf("unknown flag: %s", a.substr(0, a.find('='))));
      }
      return base::Fail(base::Errorf("unknown shorthand flag: '%c' in %s", a[1], a));
    }
    args.push_back(a);
  }
  return args;
}

void PrintError(const base::Error& err) {
  std::string text = "Error: " + err.message() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

int Execute(const base::Context& ctx, int argc, char** argv) {
  CLI::App root("Orvik", "tarvo-runner");
  // A single-value flag given twice takes its last value, so that wrappers can append
  // overrides. Subcommands inherit this; list flags keep every value (they say so themselves).
  root.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  root.fallthrough();
  root.allow_extras(true);
  auto global = std::make_shared<GlobalArgs>();
  root.add_option("-c,--config", global->ConfigFile, "Config file path");
  bool show_version = false;
  root.add_flag("--version", show_version, "version for tarvo-runner");

  std::vector<Command> commands;
  for (const CommandFactory& factory : std::vector<CommandFactory>{
           NewRegisterCommand,
           NewDaemonCommand,
           NewExecCommand,
           NewGenerateConfigCommand,
           NewCacheServerCommand,
           NewCompletionCommand,
       }) {
    Command c = factory(root, global);
    c.app->allow_extras(true);
    c.app->fallthrough();
    commands.push_back(std::move(c));
  }

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    root.exit(e);
    return 0;
  } catch (const CLI::CallForAllHelp& e) {
    root.exit(e);
    return 0;
  } catch (const CLI::ParseError& e) {
    PrintError(base::Error::New(e.what()));
    return 1;
  }

  if (show_version) {
    std::printf("tarvo-runner version %s\n", ver::Version().c_str());
    return 0;
  }
  for (auto& c : commands) {
    if (!c.app->parsed()) continue;
    // Words the subcommand did not take may have fallen through to the root.
    std::vector<std::string> rest = c.app->remaining();
    for (auto& w : root.remaining()) rest.push_back(w);
    auto args = Positionals(rest);
    if (!args) {
      PrintError(args.error());
      return 1;
    }
    if (static_cast<int>(args->size()) > c.max_args) {
      PrintError(MaximumNArgs(c.max_args, args->size()));
      return 1;
    }
    if (base::Error err = c.run(ctx, *args)) {
      PrintError(err);
      return 1;
    }
    return 0;
  }
  if (auto rest = Positionals(root.remaining()); !rest || !rest->empty()) {
    PrintError(rest ? base::Errorf("unknown command %q for \"tarvo-runner\"", rest->front())
                    : rest.error());
    return 1;
  }
  std::cout << root.help();
  return 0;
}

}  // namespace tarvo::cmd
