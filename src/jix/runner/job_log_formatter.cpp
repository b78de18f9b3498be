/*
 * Turns each log record into one console line: one trailing newline is cut off, the job name or
 * job ID field is put in front, and the record's flags pick a raw-output, dry-run or plain form,
 * each coloured or plain. The palette index comes from a process-wide counter that every job
 * logger of the process shares.
 */
#include "jix/runner/job_log_formatter.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "jix/runner/job_log_fields.h"

namespace jix::runner {

namespace {

constexpr std::string_view kEsc = "\033[";
constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kDebugPrefix = "[DEBUG] ";
// Echoed script lines are bold cyan; the dry-run badge is white in reverse video.
constexpr std::string_view kScriptLineStyle = "\033[36;1m";
constexpr int kDryrunBadgeColor = 37;

std::mutex color_mu;
int color_counter = 0;  // GUARDED_BY(color_mu)

bool FieldTrue(const base::log::Record& r, std::string_view key) {
  return r.fields.GetBool(key).value_or(false);
}

void AppendColor(std::string& out, int color) {
  out.append(kEsc);
  out.append(std::to_string(color));
  out.push_back('m');
}

}  // namespace

// After seven calls the index wraps, so the eighth logger gets the same colour as the first.
int nextJobLogColor() {
  std::lock_guard lock(color_mu);
  ++color_counter;
  return kJobLogColors[static_cast<size_t>(color_counter) % kJobLogColors.size()];
}

bool isColored(const base::log::Writer& out) {
  bool colored = base::log::IsTerminal(out.Fd());
  // CLICOLOR_FORCE is read before CLICOLOR, so CLICOLOR_FORCE=1 with CLICOLOR=0 still colours
  // output, even when it is not a terminal.
  if (const char* force = std::getenv("CLICOLOR_FORCE")) {
    return std::string_view(force) != "0";
  }
  if (const char* clicolor = std::getenv("CLICOLOR");
      clicolor && std::string_view(clicolor) == "0") {
    return false;
  }
  return colored;
}

std::string jobLogFormatter::Format(const base::log::Record& r) {
  std::string_view msg = r.message;
  // Only one newline is cut because the line gets its own below; "a\n\n" still leaves one blank
  // line.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string name = r.fields.Text(logPrefixJobID_ ? kFieldJobID : kFieldJob);
  // Raw output never shows the debug prefix; only the dry-run and plain forms use it.
  std::string_view debug = r.level == base::log::Level::kDebug ? kDebugPrefix : "";

  std::string out;
  out.reserve(msg.size() + name.size() + 48);
  // Raw output is checked before the dry-run flag, so a raw line in a dry run shows the bar
  // without the badge.
  if (FieldTrue(r, kFieldRawOutput)) {
    if (colored_) {
      AppendColor(out, color_);
      out.append("|").append(kReset).append(" ");
      if (FieldTrue(r, kFieldScriptLineCyan)) {
        out.append(kScriptLineStyle).append(msg).append(kReset);
      } else {
        out.append(msg);
      }
    } else {
      // Without colour the job name stays in front of raw lines, since no coloured bar tells
      // parallel jobs apart.
      out.append("[").append(name).append("]   | ").append(msg);
    }
  } else if (FieldTrue(r, kFieldDryrun)) {
    if (colored_) {
      out.append("\033[1m");
      AppendColor(out, kDryrunBadgeColor);
      out.append("\033[7m*DRYRUN*").append(kReset).append(" ");
      AppendColor(out, color_);
      out.append("[").append(name).append("] ").append(kReset).append(debug).append(msg);
    } else {
      out.append("*DRYRUN* [").append(name).append("] ").append(debug).append(msg);
    }
  } else if (colored_) {
    AppendColor(out, color_);
    out.append("[").append(name).append("] ").append(kReset).append(debug).append(msg);
  } else {
    out.append("[").append(name).append("] ").append(debug).append(msg);
  }
  out.push_back('\n');
  return out;
}

}  // namespace jix::runner
