// `exec --list`: the plan as a table instead of a run.
#include <algorithm>
#include <array>
#include <ostream>
#include <set>

#include "app/cmd/exec.h"
#include "base/log.h"

namespace tarvo::cmd {

namespace {

// The columns are stage, job ID, job name, workflow name, workflow file and events, in that order
// in every row, header included.
constexpr size_t kColumns = 6;
using Row = std::array<std::string, kColumns>;
// Spaces between two columns.
constexpr size_t kColumnGap = 2;

constexpr const char* kDuplicateJobNotice =
    "\nDetected multiple jobs with the same job name, use `-W` to specify the path to the "
    "specific workflow.\n";

// Width on a terminal, counted in characters: UTF-8 continuation bytes add nothing.
size_t Width(const std::string& s) {
  // Counts every byte that is not of the form 10xxxxxx, that is, ASCII and lead bytes, so the
  // two-byte "é" counts 1. Each code point counts as one column.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// Plans one job. A plan with at least one stage drops any error reported alongside it, so only a
// plan with no stages carries an error out.
jix::model::PlanResult planJob(jix::model::WorkflowPlanner& planner, const std::string& job_id) {
  jix::model::PlanResult planned = planner.PlanJob(job_id);
  if (!planned.first.Stages.empty()) planned.second = {};
  return planned;
}

// The filter is --event first; otherwise, with --detect-event, it is the first event the planner
// reports, and no events leaves it empty. --job beats the filter, which beats planning everything.
// On error nothing is written to out.
base::Error listPlan(jix::model::WorkflowPlanner& planner, const executeArgs& args,
                     std::ostream& out) {
  base::log::Entry log = base::log::StdEntry();
  std::string filter;
  if (!args.event.empty()) {
    log.Infof("Using chosed event for filtering: %s", args.event);
    filter = args.event;
  } else if (args.autodetectEvent) {
    std::vector<std::string> events = planner.GetEvents();
    if (!events.empty()) {
      filter = events.front();
      log.Infof("Using first detected workflow event for filtering: %s", filter);
    }
  }

  jix::model::PlanResult planned;
  if (!args.job.empty()) {
    log.Infof("Preparing plan with a job: %s", args.job);
    planned = planJob(planner, args.job);
  } else if (!filter.empty()) {
    log.Infof("Preparing plan for a event: %s", filter);
    planned = planner.PlanEvent(filter);
  } else {
    log.Infof("Preparing plan with all jobs");
    planned = planner.PlanAll();
  }
  if (planned.second) return planned.second;
  writePlanList(out, planned.first);
  return {};
}

// Builds every row first so each column's width can be its widest cell, header included. Stages
// are numbered from 0 by position, and a run without a workflow gets empty workflow cells.
void writePlanList(std::ostream& out, const jix::model::Plan& plan) {
  std::vector<Row> rows = {
      {"Stage", "Job ID", "Job name", "Workflow name", "Workflow file", "Events"}};
  std::set<std::string> seen;
  bool duplicates = false;
  for (size_t i = 0; i < plan.Stages.size(); ++i) {
    for (const jix::model::Run& run : plan.Stages[i].Runs) {
      const jix::model::Workflow* wf = run.Workflow.get();
      rows.push_back({std::to_string(i), run.JobID, run.String(), wf ? wf->Name : "",
                      wf ? wf->File : "", wf ? base::Join(wf->On(), ",") : ""});
      // Duplicates are found by job ID across all stages and workflows; the notice is printed
      // once, after the table.
      if (!seen.insert(run.JobID).second) duplicates = true;
    }
  }

  std::array<size_t, kColumns> widths{};
  for (const Row& row : rows) {
    for (size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], Width(row[c]));
  }
  for (const Row& row : rows) {
    std::string line;
    for (size_t c = 0; c < kColumns; ++c) {
      // Each column but the last is padded to its width plus two spaces, and the last to its width
      // alone. With widths 5 and 6, the header starts "Stage" plus two spaces, then "Job ID".
      size_t width = widths[c] + (c + 1 < kColumns ? kColumnGap : 0);
      line += row[c];
      line.append(width - Width(row[c]), ' ');
    }
    out << line << "\n";
  }
  if (duplicates) out << kDuplicateJobNotice;
}

}  // namespace tarvo::cmd
