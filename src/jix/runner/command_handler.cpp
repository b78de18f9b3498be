#include "jix/runner/command_handler.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "jix/common/context_values.h"
#include "jix/runner/run_context.h"

namespace jix::runner {
namespace {

constexpr std::string_view kCommandPrefix = "::";
constexpr std::string_view kBracketPrefix = "##[";
constexpr std::string_view kCommandPropertySeparator = ",";
constexpr std::string_view kBracketPropertySeparator = ";";
constexpr char kNameProperty[] = "name";

// What the log shows in place of an add-mask line, so the value never reaches it.
constexpr char kMaskedCommandText[] = "***";

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

bool CaseInsensitive(const RunContext& rc) {
  return rc.JobContainer != nullptr && rc.JobContainer->IsEnvironmentCaseInsensitive();
}

// Sets name → value in `env`; on a case-insensitive environment an existing name that differs
// only in case keeps its spelling and takes the value.
void MergeVariable(EnvMap& env, const std::string& name, const std::string& value,
                   bool case_insensitive) {
  if (case_insensitive) {
    for (auto& [key, existing] : env) {
      if (EqualIgnoringCase(key, name)) {
        existing = value;
        return;
      }
    }
  }
  env[name] = value;
}

std::string NameProperty(const std::map<std::string, std::string>& properties) {
  auto it = properties.find(kNameProperty);
  return it == properties.end() ? std::string() : it->second;
}

// The line as it goes into the log: without its line end.
std::string_view WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// set-env and add-path on standard output let any text a step prints (a file's content, a
// server's answer) change the environment of every later step, so they are obeyed only when
// the running step opts in.
bool UnsecureCommandsAllowed(const RunContext& rc) {
  if (rc.CurrentStepEnv == nullptr) return false;
  const EnvMap& env = *rc.CurrentStepEnv;
  auto it = env.find(kAllowUnsecureCommandsVar);
  if (it == env.end() && CaseInsensitive(rc)) {
    it = std::find_if(env.begin(), env.end(), [](const auto& entry) {
      return EqualIgnoringCase(entry.first, kAllowUnsecureCommandsVar);
    });
  }
  return it != env.end() && EqualIgnoringCase(it->second, "true");
}

// Fails the running step for a command it may not use; the step framework takes the first
// such error once the step has ended.
void RejectUnsecureCommand(const base::Context& ctx, RunContext& rc, std::string_view command,
                           std::string_view command_file) {
  base::Error err = base::Errorf(
      "the %s command is disabled: append to the file named by %s instead, or set %s to true "
      "in the step's environment to allow it",
      command, command_file, kAllowUnsecureCommandsVar);
  common::Logger(ctx).Error(err.message());
  if (!rc.StepCommandError) rc.StepCommandError = err;
}

void WarnDeprecated(const base::Context& ctx, std::string_view command,
                    std::string_view command_file) {
  common::Logger(ctx).Warnf(
      "the %s command is deprecated and may be disabled in the future: append to the file "
      "named by %s instead",
      command, command_file);
}

// Carries out one parsed command line; `resume_token` is the handler's stop-commands state.
void HandleCommand(const base::Context& ctx, RunContext& rc, std::string& resume_token,
                   ActionCommand& command, std::string_view line) {
  base::log::Entry logger = common::Logger(ctx);
  const std::string text(WithoutLineEnd(line));
  const std::string& name = command.Command;
  if (!resume_token.empty() && name != resume_token) {
    logger.Info(text);
    return;
  }
  command.Data = UnescapeCommandData(command.Data);
  for (auto& [key, value] : command.Properties) value = unescapeCommandProperty(value);

  // The named commands come before the resume token, so a token spelled like one of them
  // does not resume.
  if (name == "set-env") {
    if (UnsecureCommandsAllowed(rc)) {
      rc.setEnv(ctx, command.Properties, command.Data);
    } else {
      RejectUnsecureCommand(ctx, rc, name, "GITHUB_ENV");
    }
  } else if (name == "set-output") {
    WarnDeprecated(ctx, name, "GITHUB_OUTPUT");
    rc.setOutput(ctx, command.Properties, command.Data);
  } else if (name == "add-path") {
    if (UnsecureCommandsAllowed(rc)) {
      rc.addPath(ctx, command.Data);
    } else {
      RejectUnsecureCommand(ctx, rc, name, "GITHUB_PATH");
    }
  } else if (name == "add-mask") {
    // Registered before anything is logged, so a masker never sees the value unregistered.
    // An empty value would hide nothing and only burden the masker.
    if (!command.Data.empty()) {
      if (!rc.Masks) rc.Masks = std::make_shared<MaskList>();
      rc.AddMask(command.Data);
    }
    logger.Info(kMaskedCommandText);
  } else if (name == "stop-commands") {
    resume_token = command.Data;
    logger.Info(text);
  } else if (name == resume_token) {
    resume_token.clear();
    logger.Info(text);
  } else if (name == "save-state") {
    WarnDeprecated(ctx, name, "GITHUB_STATE");
    rc.saveState(ctx, command.Properties, command.Data);
    logger.Info(text);
  } else {
    // debug, warning, error, add-matcher and anything unknown are only shown.
    logger.Info(text);
  }
}

}  // namespace

std::optional<ActionCommand> tryParseRawActionCommand(std::string_view line) {
  std::string_view body = WithoutLineEnd(line);
  if (body.size() == line.size()) return std::nullopt;  // no line end: a flushed last line
  if (body.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;

  std::string_view head;
  std::string_view data;
  std::string_view separator;
  if (body.starts_with(kCommandPrefix)) {
    size_t end = body.find(kCommandPrefix, kCommandPrefix.size());
    if (end == std::string_view::npos) return std::nullopt;
    head = body.substr(kCommandPrefix.size(), end - kCommandPrefix.size());
    data = body.substr(end + kCommandPrefix.size());
    separator = kCommandPropertySeparator;
  } else if (body.starts_with(kBracketPrefix)) {
    size_t end = body.find(']', kBracketPrefix.size());
    if (end == std::string_view::npos) return std::nullopt;
    head = body.substr(kBracketPrefix.size(), end - kBracketPrefix.size());
    data = body.substr(end + 1);
    separator = kBracketPropertySeparator;
  } else {
    return std::nullopt;
  }

  size_t space = head.find(' ');
  ActionCommand command;
  command.Command = std::string(head.substr(0, space));
  if (command.Command.empty()) return std::nullopt;
  if (space != std::string_view::npos) {
    std::string_view properties = head.substr(space + 1);
    if (properties.empty()) return std::nullopt;  // a space must be followed by properties
    command.Properties = parseKeyValuePairs(properties, separator);
  }
  command.Data = std::string(data);
  return command;
}

std::map<std::string, std::string> parseKeyValuePairs(std::string_view text,
                                                      std::string_view separator) {
  std::map<std::string, std::string> pairs;
  auto add_piece = [&pairs](std::string_view piece) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return;
    if (piece.find('=', eq + 1) != std::string_view::npos) return;
    pairs[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
  };
  if (separator.empty()) {
    for (size_t i = 0; i < text.size(); ++i) add_piece(text.substr(i, 1));
    return pairs;
  }
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      add_piece(text.substr(start));
      break;
    }
    add_piece(text.substr(start, end - start));
    start = end + separator.size();
  }
  return pairs;
}

std::string UnescapeCommandData(std::string_view text) {
  std::string out(text);
  ReplaceAll(out, "%0D", "\r");
  ReplaceAll(out, "%0A", "\n");
  ReplaceAll(out, "%25", "%");
  return out;
}

std::string unescapeCommandProperty(std::string_view text) {
  std::string out(text);
  ReplaceAll(out, "%0D", "\r");
  ReplaceAll(out, "%0A", "\n");
  ReplaceAll(out, "%3A", ":");
  ReplaceAll(out, "%2C", ",");
  ReplaceAll(out, "%25", "%");
  return out;
}

common::LineHandler RunContext::commandHandler(const base::Context& ctx) {
  // The handler changes this run context, which must outlive the line writer holding it. The
  // resume token is shared so that copies of the handler agree on whether commands are stopped.
  auto resume_token = std::make_shared<std::string>();
  return [this, ctx, resume_token](std::string_view line) {
    if (auto command = tryParseRawActionCommand(line)) {
      HandleCommand(ctx, *this, *resume_token, *command, line);
    }
    return true;
  };
}

std::shared_ptr<common::Writer> RunContext::outputWriter(const base::Context& ctx) {
  base::log::Entry raw = common::Logger(ctx).WithField("raw_output", true);
  bool log_output = Config && Config->LogOutput;
  return common::NewLineWriter(commandHandler(ctx), [raw, log_output](std::string_view line) {
    if (log_output) {
      raw.Info(std::string(line));
    } else {
      raw.Debug(std::string(line));
    }
    return true;
  });
}

void RunContext::setEnv(const base::Context& ctx,
                        const std::map<std::string, std::string>& properties,
                        const std::string& value) {
  std::string name = NameProperty(properties);
  common::Logger(ctx).Infof("::set-env:: %s=%s", name, value);
  if (!GlobalEnv) GlobalEnv = std::make_shared<EnvMap>();
  bool case_insensitive = CaseInsensitive(*this);
  MergeVariable(Env, name, value, case_insensitive);
  MergeVariable(*GlobalEnv, name, value, case_insensitive);
}

void RunContext::setOutput(const base::Context& ctx,
                           const std::map<std::string, std::string>& properties,
                           const std::string& value) {
  MappableOutput target{CurrentStep, NameProperty(properties)};
  if (auto it = OutputMappings.find(target); it != OutputMappings.end()) target = it->second;
  auto result = StepResults.find(target.StepID);
  if (result == StepResults.end()) {
    common::Logger(ctx).Infof("No outputs registered for step '%s'", target.StepID);
    return;
  }
  common::Logger(ctx).Infof("::set-output:: %s=%s", target.OutputName, value);
  result->second.Outputs[target.OutputName] = value;
}

void RunContext::addPath(const base::Context& ctx, const std::string& directory) {
  common::Logger(ctx).Infof("::add-path:: %s", directory);
  std::erase(ExtraPath, directory);
  ExtraPath.insert(ExtraPath.begin(), directory);
}

void RunContext::saveState(const base::Context& /*ctx*/,
                           const std::map<std::string, std::string>& properties,
                           const std::string& value) {
  if (CurrentStep.empty()) return;
  IntraActionState[CurrentStep][NameProperty(properties)] = value;
}

base::Error processRunnerEnvFileCommand(const base::Context& ctx, const std::string& file_name,
                                        RunContext& rc, CommandSetter setter) {
  if (setter == nullptr) {
    return base::Errorf("command file %s: no operation to apply its variables", file_name);
  }
  if (!rc.JobContainer) {
    return base::Errorf("command file %s: the job has no execution environment", file_name);
  }
  std::string dir = rc.JobContainer->GetJixPath();
  std::string path = dir.empty() || dir.ends_with('/') ? dir + file_name : dir + "/" + file_name;
  EnvMap variables;
  if (base::Error err = rc.JobContainer->UpdateFromEnv(path, &variables)(ctx)) return err;
  for (const auto& [name, value] : variables) {
    (rc.*setter)(ctx, {{kNameProperty, name}}, value);
  }
  return {};
}

}  // namespace jix::runner
