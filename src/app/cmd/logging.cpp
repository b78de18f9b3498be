/*
 * Sets up the process logger. initLogging puts a text formatter on standard error, then applies
 * the configured level and, at debug or trace, caller reporting. PrettyCaller, installed in that
 * formatter, turns a source location into a bracketed function name and a bracketed file:line with
 * directories stripped.
 */
#include "app/cmd/logging.h"

#include <unistd.h>

#include "base/log.h"

namespace tarvo::cmd {

namespace {

// The bare function name of a compiler signature such as
// "void tarvo::cmd::initLogging(const tarvo::config::Config&)".
std::string ShortFunctionName(std::string_view sig) {
  // Cuts at the first '(', then keeps what follows the last space, the last ':' and the last '.';
  // the example signature above gives "initLogging". A name with no '(' is taken whole.
  size_t paren = sig.find('(');
  std::string_view head = sig.substr(0, paren);
  size_t space = head.rfind(' ');
  if (space != std::string_view::npos) head = head.substr(space + 1);
  size_t colon = head.rfind(':');
  if (colon != std::string_view::npos) head = head.substr(colon + 1);
  size_t dot = head.rfind('.');
  if (dot != std::string_view::npos) head = head.substr(dot + 1);
  return std::string(head);
}

}  // namespace

std::pair<std::string, std::string> PrettyCaller(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file = file.substr(slash + 1);
  return {"[" + ShortFunctionName(loc.function_name()) + "]",
          "[" + std::string(file) + ":" + std::to_string(loc.line()) + "]"};
}

void initLogging(const config::Config& cfg) {
  auto& logger = base::log::Std();
  auto formatter = std::make_shared<base::log::TextFormatter>();
  formatter->full_timestamp = true;
  formatter->disable_colors = !base::log::IsTerminal(STDOUT_FILENO);
  formatter->caller_prettyfier = PrettyCaller;
  logger->SetFormatter(formatter);
  logger->SetOutput(base::log::StderrWriter());

  base::log::Entry log(logger);
  // A level that fails to parse is reported, leaves kPanic in place, and kPanic is then applied.
  base::log::Level level = base::log::Level::kPanic;
  if (auto parsed = base::log::ParseLevel(cfg.Log.Level)) {
    level = *parsed;
  } else {
    log.WithError(parsed.error()).Errorf("invalid log level: %q", cfg.Log.Level);
  }
  if (level == base::log::Level::kDebug || level == base::log::Level::kTrace) {
    logger->SetReportCaller(true);
    log.Infof("Log level %s requested, setting up report caller for further debugging",
              base::log::LevelName(level));
  }
  // The level is set and announced only when it differs from the current one.
  if (logger->level() != level) {
    log.Infof("log level set to %v", base::log::LevelName(level));
    logger->SetLevel(level);
  }
}

}  // namespace tarvo::cmd
