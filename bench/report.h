// The benchmark's report: medians and spreads of the timed runs, section by
// section from one table (report.cpp), the comparisons between kinds of
// run, and what the figures are.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "round.h"

namespace bench {

// The timed runs of each kind, by the kind's name.
using timed_runs = std::map<std::string, std::vector<sample>>;

// The q-quantile of `v` (0.5: the median), interpolated; NAN when empty.
double percentile(std::vector<double> v, double q);

// What the report says about the runs before the figures.
struct report_context {
    settings cfg;
    std::string build_type;   // of the tool
    std::string tool;         // its path
    bool tool_sanitized = false;
};

// The heading, every section whose kind of run has figures, and the comparisons.
void print_figures(const report_context &ctx, const timed_runs &runs);

// The notes under the tables: how the figures are taken.
void print_notes();

}  // namespace bench
