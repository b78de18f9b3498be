// The command tree of tarvo-runner: the root command with its persistent --config flag and
// the subcommands. Execute parses the process arguments, runs the chosen command and returns
// the process exit status (1 on any parse or command error, after printing it).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace CLI {
class App;
}

namespace tarvo::cmd {

// State shared by every subcommand: the persistent flags.
struct GlobalArgs {
  std::string ConfigFile;
};

// A subcommand: its parser node, the most positional arguments it accepts, and its action.
struct Command {
  CLI::App* app = nullptr;
  int max_args = 0;
  std::function<base::Error(const base::Context& ctx, const std::vector<std::string>& args)> run;
};

// Adds one subcommand to the root; each command file provides one of these.
using CommandFactory =
    std::function<Command(CLI::App& root, const std::shared_ptr<GlobalArgs>& global)>;

// Builds the tree, parses argv and runs the command. Returns the exit status.
int Execute(const base::Context& ctx, int argc, char** argv);

// The subcommands, in the order in which they are added.
Command NewRegisterCommand(CLI::App& root, const std::shared_ptr<GlobalArgs>& global);
Command NewDaemonCommand(CLI::App& root, const std::shared_ptr<GlobalArgs>& global);
Command NewExecCommand(CLI::App& root, const std::shared_ptr<GlobalArgs>& global);
Command NewGenerateConfigCommand(CLI::App& root, const std::shared_ptr<GlobalArgs>& global);
Command NewCacheServerCommand(CLI::App& root, const std::shared_ptr<GlobalArgs>& global);
// The shell-completion command; hidden from the help listing.
Command NewCompletionCommand(CLI::App& root, const std::shared_ptr<GlobalArgs>& global);

}  // namespace tarvo::cmd
