// Counting the heap allocations of a run: the counter's own check, runs
// under the counter, and their table in the report.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "round.h"

namespace bench {

// What the allocations of one object (a library, or the program's own
// code) came to in one run.
struct object_allocs {
    double allocs = 0;
    double bytes = 0;
    double frees = 0;
};

// What the counter saw in one run.
struct alloc_report {
    std::map<std::string, object_allocs> objects;   // by short name ("libc", "(main program)")
    std::vector<std::string> main_callers;          // offsets into the program of its own allocations
};

// The counter's own check: a program with known allocations of its own
// (`calibrate`). Sets `note` to what it found; true when that is right.
bool check_counter(const std::string &calibrate, const settings &cfg, const preloads &libs, std::string *note);

// Makes one run of `kind` under the allocation counter and returns what it saw.
alloc_report counted_run(const run_kind &kind, const settings &cfg, const preloads &libs);

// The counted runs of each kind, by the kind's name.
using counted_runs = std::map<std::string, std::vector<alloc_report>>;

// Prints the allocation table (medians by object and kind of run) and where
// the tool's own code allocated, if it did (`tool` is the program's path,
// for addr2line). Returns true when the tool's own code allocated.
bool print_allocations(const counted_runs &runs, const std::string &counter_note, bool counter_ok,
                       const std::string &tool);

}  // namespace bench
