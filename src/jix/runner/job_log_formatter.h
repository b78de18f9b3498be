// The console form of a job's log: one line per entry with the job's name (or ID) in front,
// coloured for terminals and plain otherwise; step output is shown behind a bar.
//
// Thread safety: a jobLogFormatter is immutable and may format from any thread. The colour
// counter is process-wide and locked.
#pragma once

#include <array>
#include <string>

#include "base/log.h"

namespace jix::runner {

// ANSI colours handed to console job loggers in turn, so parallel jobs can be told apart.
inline constexpr std::array<int, 7> kJobLogColors = {34, 33, 32, 35, 31, 37, 36};

// The colour of the next console job logger of this process: the counter grows first, so the
// first logger gets the second colour of the palette.
int nextJobLogColor();

// Whether console output to `out` is coloured: on a terminal it is, unless the environment
// says otherwise. A set CLICOLOR_FORCE decides alone (coloured unless it is "0"); else
// CLICOLOR=0 turns colour off.
bool isColored(const base::log::Writer& out);

class jobLogFormatter : public base::log::Formatter {
 public:
  // `colored` is decided once, for the output the formatter is made for (isColored).
  jobLogFormatter(int color, bool logPrefixJobID, bool colored)
      : color_(color), logPrefixJobID_(logPrefixJobID), colored_(colored) {}

  std::string Format(const base::log::Record& record) override;

  int color() const { return color_; }
  bool logPrefixJobID() const { return logPrefixJobID_; }
  bool colored() const { return colored_; }

 private:
  int color_;
  bool logPrefixJobID_;
  bool colored_;
};

}  // namespace jix::runner
