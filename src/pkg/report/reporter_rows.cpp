// Turning log records into log rows: workflow commands the reporter handles itself, masking
// and UTF-8 repair.
#include "jix/runner/command_handler.h"
#include "pkg/report/reporter.h"
#include "pkg/report/timestamp.h"

namespace tarvo::report {

namespace v1 = runner::v1;

namespace {

// A workflow command line: "::" + command (no blank or colon) + optional " " + properties +
// "::" + data, none of it spanning a line feed. With properties the last "::" ends them, as a
// greedy match does.
struct CommandLine {
  std::string_view command;
  std::string_view data;
};

std::optional<CommandLine> MatchCommandLine(std::string_view line) {
  if (!line.starts_with("::")) return std::nullopt;
  size_t p = 2;
  while (p < line.size() && line[p] != ' ' && line[p] != ':') ++p;
  if (p == 2) return std::nullopt;
  std::string_view command = line.substr(2, p - 2);
  std::string_view rest = line.substr(p);
  if (rest.find('\n') != std::string_view::npos) return std::nullopt;
  if (rest.starts_with("::")) return CommandLine{command, rest.substr(2)};
  if (!rest.starts_with(" ")) return std::nullopt;
  size_t sep = rest.rfind("::");
  if (sep == std::string_view::npos || sep < 1) return std::nullopt;
  return CommandLine{command, rest.substr(sep + 2)};
}

// Cuts a text longer than a row may be, at a character boundary, and marks the cut. Runs
// after masking, so that no part of a secret is left behind by the cut.
void CutLongRow(std::string& text) {
  if (text.size() <= kMaxRowBytes) return;
  size_t keep = kMaxRowBytes - kRowCutMarker.size();
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  text.append(kRowCutMarker);
}

}  // namespace

bool Reporter::duringSteps() const {
  if (state_.steps_size() == 0) return false;
  const v1::StepState& first = state_.steps(0);
  if (first.result() == v1::RESULT_UNSPECIFIED && first.log_length() == 0) return false;
  return state_.steps(state_.steps_size() - 1).result() == v1::RESULT_UNSPECIFIED;
}

void Reporter::addJobRow(const base::log::Record& record) {
  if (duringSteps() || !base::log::Std()->IsLevelEnabled(record.level)) return;
  if (auto row = parseLogRow(record)) logRows_.push_back(std::move(*row));
}

std::optional<v1::LogRow> Reporter::parseLogRow(const base::log::Record& record) {
  std::string content = record.message;
  while (!content.empty() && (content.back() == '\r' || content.back() == '\n')) {
    content.pop_back();
  }
  if (auto cmd = MatchCommandLine(content)) {
    auto answer = handleCommand(content, cmd->command, jix::runner::UnescapeCommandData(cmd->data));
    if (!answer) return std::nullopt;
    content = std::move(*answer);
  }
  refreshMasks();
  logReplacer_->Mask(content);
  RepairUTF8(content);
  CutLongRow(content);
  v1::LogRow row;
  SetTime(row.mutable_time(), record.time);
  row.set_content(std::move(content));
  return row;
}

std::optional<std::string> Reporter::handleCommand(const std::string& line,
                                                   std::string_view command, std::string data) {
  if (!stopCommandEndToken_.empty() && command != stopCommandEndToken_) return line;
  if (command == "debug") {
    if (debugOutputEnabled_) return data;
    return std::nullopt;
  }
  if (command == "error" || command == "group" || command == "notice" || command == "warning" ||
      command == "endgroup") {
    return line;
  }
  if (command == "add-mask") {
    addSecret(data);
    return std::nullopt;
  }
  if (command == "stop-commands") {
    stopCommandEndToken_ = std::move(data);
    return std::nullopt;
  }
  if (!stopCommandEndToken_.empty() && command == stopCommandEndToken_) {
    stopCommandEndToken_.clear();
    return std::nullopt;
  }
  return line;
}

void Reporter::addSecret(std::string_view value) {
  size_t before = oldnew_.size();
  oldnew_ = jix::runner::AppendSecretMasker(std::move(oldnew_), value);
  // Rows already buffered stay as they are; the new automaton serves the rows to come.
  if (oldnew_.size() != before) {
    logReplacer_ = std::make_shared<const jix::runner::SecretReplacer>(oldnew_);
  }
}

void Reporter::refreshMasks() {
  if (!maskList_ || maskList_->Version() == maskListVersion_) return;
  auto [values, version] = maskList_->Snapshot();
  // The list only grows: the values not taken in yet are at its end.
  for (size_t i = maskListValues_; i < values.size(); ++i) addSecret(values[i]);
  maskListValues_ = values.size();
  maskListVersion_ = version;
}

void Reporter::appendRow(std::string text, std::chrono::system_clock::time_point time) {
  refreshMasks();
  logReplacer_->Mask(text);
  RepairUTF8(text);
  CutLongRow(text);
  v1::LogRow row;
  SetTime(row.mutable_time(), time);
  row.set_content(std::move(text));
  logRows_.push_back(std::move(row));
}

}  // namespace tarvo::report
