/*
 * Adds a generate-config subcommand that takes no positional arguments and writes the bytes of
 * config::Example unchanged to standard output, flushing before it returns no error.
 */
#include <CLI/CLI.hpp>
#include <cstdio>

#include "app/cmd/cmd.h"
#include "pkg/config/config.h"

namespace tarvo::cmd {

Command NewGenerateConfigCommand(CLI::App& root, const std::shared_ptr<GlobalArgs>&) {
  Command c;
  c.app = root.add_subcommand("generate-config", "Generate an example config file");
  c.max_args = 0;
  c.run = [](const base::Context&, const std::vector<std::string>&) -> base::Error {
    std::fwrite(config::Example.data(), 1, config::Example.size(), stdout);
    std::fflush(stdout);
    return {};
  };
  return c;
}

}  // namespace tarvo::cmd
