// Running and timing one run of each kind the benchmark makes in a round.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "device.h"

namespace bench {

// The tool's mandated pauses in a run, in ms.
constexpr int pauses_ms = dev::pause_after_start_4_ms + dev::pause_after_start_5_ms +
                          dev::pause_before_background_ms + dev::pause_before_close_ms;

// Where and how often the benchmark runs things.
struct settings {
    std::string parent = "/tmp";   // where the working folders are made
    int runs = 10;                 // timed rounds
    int warmup = 1;                // rounds first that are not counted
};

// The figures of one run by key, in milliseconds (memory in MiB). Which keys
// a kind of run sets is said at its function in round.cpp; the report picks
// its rows by these keys.
using sample = std::map<std::string, double>;

// A run that went wrong: what it showed, for the report.
struct run_failure {
    std::string what;
};

// One kind of run. `run` makes one run in a fresh working folder below
// `cfg.parent`.
struct run_kind {
    const char *name;   // the key the report's sections name it by
    sample (*run)(const settings &cfg);
};

// The kinds of run of a round, in the order they are made.
const std::vector<run_kind> &run_kinds();

// The CPU time this process has used so far, in ms.
double self_cpu_ms();

}  // namespace bench
