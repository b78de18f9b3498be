/*
 * Renders gathered metric families as text exposition. FormatValue spells sample values, and the
 * two escapers guard label values and help texts. WriteText walks each family, writing its HELP
 * and TYPE lines and then one line per series, each built by WriteSeries inside WriteLine. A
 * histogram sample expands into one _bucket line per bound with an le label, an extra +Inf bucket
 * when no bound is infinite, then _sum and _count. Families without samples produce no output.
 */
#include "pkg/metrics/exposition.h"

#include <cmath>

#include "base/format.h"

namespace tarvo::metrics {

// The three integral cases return fixed text; every other value, including NaN and the infinities,
// goes through FormatFloat.
std::string FormatValue(double v) {
  if (v == 0) return "0";  // also for -0
  if (v == 1) return "1";
  if (v == -1) return "-1";
  // Go's shortest 'g' form, which also spells NaN, +Inf and -Inf as the format wants them.
  return base::FormatFloat(v);
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Double quotes are left alone here, unlike in EscapeLabelValue, because help text is written
// unquoted.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// name{a="x",b="y"[,le="0.5"]}
void WriteSeries(std::string& out, std::string_view name, std::string_view suffix,
                 const std::vector<LabelPair>& labels, const std::string* le) {
  out += name;
  out += suffix;
  // A series with neither labels nor a bound is written bare, with no empty braces, e.g.
  // "tarvo_runner_capacity 4".
  if (labels.empty() && !le) return;
  out += '{';
  bool first = true;
  for (const auto& l : labels) {
    if (!first) out += ',';
    first = false;
    out += l.name;
    out += "=\"";
    out += EscapeLabelValue(l.value);
    out += '"';
  }
  if (le) {
    // le comes after the caller's labels, so {a="x"} with bound 0.5 gives {a="x",le="0.5"}. The le
    // text is not escaped; callers pass FormatValue output.
    if (!first) out += ',';
    out += "le=\"";
    out += *le;
    out += '"';
  }
  out += '}';
}

void WriteLine(std::string& out, std::string_view name, std::string_view suffix,
               const std::vector<LabelPair>& labels, const std::string* le,
               const std::string& value) {
  WriteSeries(out, name, suffix, labels, le);
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

std::string WriteText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    // Skipping empty families keeps HELP and TYPE lines from appearing without any series.
    if (f.samples.empty()) continue;
    if (!f.help.empty()) {
      out += "# HELP " + f.name + " " + EscapeHelp(f.help) + "\n";
    }
    out += "# TYPE " + f.name + " ";
    out += MetricTypeName(f.type);
    out += '\n';
    for (const auto& s : f.samples) {
      if (f.type != MetricType::kHistogram) {
        WriteLine(out, f.name, "", s.labels, nullptr, FormatValue(s.value));
        continue;
      }
      // has_inf stops a second +Inf bucket when a bound is already infinite. The added +Inf bucket
      // carries s.count, the total including observations above every bound.
      bool has_inf = false;
      for (const auto& b : s.buckets) {
        std::string le = FormatValue(b.upper_bound);
        has_inf = has_inf || std::isinf(b.upper_bound);
        WriteLine(out, f.name, "_bucket", s.labels, &le, std::to_string(b.cumulative_count));
      }
      if (!has_inf) {
        std::string le = "+Inf";
        WriteLine(out, f.name, "_bucket", s.labels, &le, std::to_string(s.count));
      }
      WriteLine(out, f.name, "_sum", s.labels, nullptr, FormatValue(s.sum));
      WriteLine(out, f.name, "_count", s.labels, nullptr, std::to_string(s.count));
    }
  }
  return out;
}

}  // namespace tarvo::metrics
