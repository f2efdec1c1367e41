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

// The heading, every section whose kind of run has figures, the
// comparisons and the notes under them.
void print_report(const settings &cfg, const timed_runs &runs);

}  // namespace bench
