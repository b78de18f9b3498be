/*
 * Generates a bash completion script from the command tree. BashScript walks the root's visible
 * subcommands, collecting each one's long flags into a case branch. The generated function takes
 * the first non-flag word after the program name as the subcommand, offers that branch's words,
 * and otherwise offers the subcommand list. The completion command prints the script to stdout; it
 * accepts only bash, which is also the default when no argument is given.
 */
#include <CLI/CLI.hpp>
#include <cstdio>

#include "app/cmd/cmd.h"
#include "base/format.h"

namespace tarvo::cmd {

namespace {

// Words completed after "tarvo-runner [sub]": the subcommands and each one's long flags.
std::string BashScript(CLI::App& root) {
  std::string subs;
  std::string cases;
  // Subcommands with an empty group, such as this completion command, are left out of both the
  // list and the cases.
  for (const CLI::App* sub : root.get_subcommands([](CLI::App* a) { return !a->get_group().empty(); })) {
    subs += sub->get_name() + " ";
    std::string flags;
    for (const CLI::Option* opt : sub->get_options()) {
      for (const auto& l : opt->get_lnames()) {
        // Help is skipped because every branch already ends with --config --help.
        if (l != "help") flags += "--" + l + " ";
      }
    }
    cases += "    " + sub->get_name() + ") words=\"" + flags + "--config --help\" ;;\n";
  }
  return "# bash completion for tarvo-runner\n"
         "_tarvo_runner() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" sub=\"\" words\n"
         "  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
         "    case \"$w\" in -*) ;; *) sub=\"$w\"; break ;; esac\n"
         "  done\n"
         "  case \"$sub\" in\n" +
         cases +
         "    *) words=\"" + subs + "--config --help --version\" ;;\n"
         "  esac\n"
         "  COMPREPLY=( $(compgen -W \"$words\" -- \"$cur\") )\n"
         "}\n"
         "complete -F _tarvo_runner tarvo-runner\n";
}

}  // namespace

Command NewCompletionCommand(CLI::App& root, const std::shared_ptr<GlobalArgs>&) {
  Command c;
  // An empty group keeps the command out of the help listing.
  c.app = root.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
  c.app->group("");
  c.max_args = 1;
  // The root is captured by reference, so it must outlive this command until run is called.
  c.run = [&root](const base::Context&, const std::vector<std::string>& args) -> base::Error {
    std::string shell = args.empty() ? "bash" : args[0];
    if (shell != "bash") return base::Errorf("unsupported shell %q (supported: bash)", shell);
    std::string script = BashScript(root);
    std::fwrite(script.data(), 1, script.size(), stdout);
    return {};
  };
  return c;
}

}  // namespace tarvo::cmd
