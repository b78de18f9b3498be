// Workflow commands: the lines a step prints to talk back to the engine
// (`::set-output name=x::value`, `::add-mask::secret`, `##[set-output name=x;]value`, ...),
// parsed here and carried out by the run context's command operations (RunContext::
// commandHandler, setEnv, setOutput, addPath, saveState and processRunnerEnvFileCommand,
// declared in run_context.h and defined in command_handler.cpp).
//
// Thread safety: the functions here are pure. The line handler of a run context changes that
// run context and is called by one line writer, one line at a time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace jix::runner {

// One command line: its name, its properties (name → value) and its data, all as printed
// (still escaped).
struct ActionCommand {
  std::string Command;
  std::map<std::string, std::string> Properties;
  std::string Data;
};

// Recognises a command line. The line must end in line feeds or carriage returns (a last line
// flushed without one is never a command) and start with "::" or "##[". The command and its
// properties end at the first "::" (first "]" in the bracket form), so data holding "::" stays
// whole. Properties follow the command after one space, separated by "," ("::" form) or ";"
// (bracket form).
std::optional<ActionCommand> tryParseRawActionCommand(std::string_view line);

// Splits `text` at every `separator` (an empty separator cuts it into single bytes) and each
// piece at every "="; a piece that gives exactly a name and a value adds it (a later piece
// wins), any other piece is ignored.
std::map<std::string, std::string> parseKeyValuePairs(std::string_view text,
                                                      std::string_view separator);

// Decodes "%0D" (carriage return) and "%0A" (line feed), then "%25" ("%"); "%25" comes last so
// that an escaped escape ("%250A") stays the literal text "%0A".
std::string UnescapeCommandData(std::string_view text);
// As UnescapeCommandData, and also "%3A" (":") and "%2C" (","), all before "%25".
std::string unescapeCommandProperty(std::string_view text);

// Lets `set-env` and `add-path` printed on standard output take effect when the running
// step's environment sets it to "true". Without it they fail the step; the command files are
// the way to do the same.
inline constexpr char kAllowUnsecureCommandsVar[] = "ACTIONS_ALLOW_UNSECURE_COMMANDS";

}  // namespace jix::runner
