// The Prometheus text exposition format, version 0.0.4.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/metrics/registry.h"

namespace tarvo::metrics {

// The Content-Type of a text exposition.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// A sample value as Prometheus clients print it: "0", "1", "-1", "NaN", "+Inf", "-Inf", else
// the shortest text that reads back to the same double ("0.25", "1e+06").
std::string FormatValue(double v);
// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view v);
// A help text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view v);

// Writes the families: a HELP and a TYPE line each, then its series; histograms as
// name_bucket{...,le="..."} (ending with le="+Inf"), name_sum and name_count.
std::string WriteText(const std::vector<MetricFamily>& families);

}  // namespace tarvo::metrics
