// What a run of the capture tool costs besides its mandated pauses.
//
//   run_bench [-n RUNS] [-w WARMUP] [-a COUNTED] [-d FOLDER]
//   run_bench --help
//
// Runs, RUNS times each and interleaved, after WARMUP rounds that are not
// counted: the test copy of the tool (usb_official_t, which saves into "qx"
// below its working folder, so no user's /tmp/qx is touched) against an
// emulated device that answers at once; the tool with no device attached;
// and two plain libusb programs through the same emulation, usb_probe (one
// exchange) and usb_probe --traffic (a run's transfers without its pauses,
// console or files), so that the emulation's cost shows apart from the
// tool's. COUNTED more runs of each are made under an allocation counter,
// apart from the timed ones so that its cost stays out of the times. Prints a
// table of medians and spreads on standard output, progress on standard
// error.
//
// Exit status: 0; 1 when a run went wrong (its reason is printed) or the
// allocation counter failed its own check; 2 when the tool's own code made a
// heap allocation (where from is printed); 64 on a bad argument (the usage
// on standard error); --help: the usage on standard output, status 0.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <getopt.h>

#include "allocations.h"
#include "option_name.h"
#include "report.h"
#include "round.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

int usage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: run_bench [-n RUNS] [-w WARMUP] [-a COUNTED] [-d FOLDER]\n"
                 "  -n, --runs RUNS        timed runs of each kind (default 10)\n"
                 "  -w, --warmup WARMUP    uncounted rounds first (default 1)\n"
                 "  -a, --counted COUNTED  runs of each kind under the allocation counter (default 1)\n"
                 "  -d, --folder FOLDER    where the working folders are made (default $TMPDIR or /tmp)\n"
                 "  -h, --help             this text\n");
    return asked ? 0 : 64;
}

bool parse_count(const char *s, int min, int *out) {
    char *end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < min || v > 100000) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bench::settings cfg;
    if (const char *tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] != '\0') cfg.parent = tmp;
    const option longs[] = {
        {"runs", required_argument, nullptr, 'n'},   {"warmup", required_argument, nullptr, 'w'},
        {"counted", required_argument, nullptr, 'a'}, {"folder", required_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
    };
    // One reading; --help wins over anything wrong around it.
    bool help = false, bad = false;
    opterr = 0;
    for (;;) {
        const int at = optind == 0 ? 1 : optind;   // the word read, as nothing is reordered
        int index = -1;
        const int code = getopt_long(argc, argv, "-:n:w:a:d:h", longs, &index);
        if (code == -1) break;
        if (index >= 0 && !emu::names_whole(argv[at], longs[index].name)) {
            bad = true;   // whole names only
        } else if (code == 'n') {
            bad = bad || !parse_count(optarg, 1, &cfg.runs);
        } else if (code == 'w') {
            bad = bad || !parse_count(optarg, 0, &cfg.warmup);
        } else if (code == 'a') {
            bad = bad || !parse_count(optarg, 0, &cfg.counted);
        } else if (code == 'd') {
            cfg.parent = optarg;
        } else if (code == 'h') {
            help = true;
        } else {
            bad = true;   // a word that is not an option, an unknown one, or a value missing
        }
    }
    if (help) return usage(true);
    if (bad || optind < argc) return usage();

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const bench::preloads libs{BENCH_START_MARK_LIB, BENCH_ALLOC_COUNT_LIB};
    const bool tool_sanitized = BENCH_TOOL_SANITIZED != 0;
    std::vector<std::string> failures;
    auto attempt = [&](const std::function<void()> &f) {
        try {
            f();
        } catch (const bench::run_failure &e) {
            // A run cut short by a stop request is no fault of the tool's.
            if (stop_requested == 0) failures.push_back(e.what);
        } catch (const std::exception &e) {
            failures.push_back(e.what());
        }
    };

    // Timed runs, the kinds interleaved.
    bench::timed_runs timed;
    const int rounds = cfg.warmup + cfg.runs;
    for (int r = 0; r < rounds && stop_requested == 0 && failures.empty(); ++r) {
        const bool warm = r < cfg.warmup;
        std::fprintf(stderr, "run_bench: %s %d/%d\n", warm ? "warm-up" : "round",
                     warm ? r + 1 : r - cfg.warmup + 1, warm ? cfg.warmup : cfg.runs);
        for (const bench::run_kind &k : bench::run_kinds()) {
            attempt([&] {
                bench::sample s = k.run(cfg, libs, "");
                if (!warm) timed[k.name].push_back(s);
            });
        }
    }

    // The counter's own check, then the counted runs (not of the tool when
    // it is built with sanitizers, whose runtime stands in for malloc).
    bool counter_ok = false;
    std::string counter_note;
    bench::counted_runs counted;
    if (cfg.counted > 0 && stop_requested == 0 && failures.empty()) {
        std::fprintf(stderr, "run_bench: allocation counter\n");
        attempt([&] {
            counter_ok = bench::check_counter(BENCH_CALIBRATE, cfg, libs, &counter_note);
            if (!counter_ok) failures.push_back("allocation counter check failed: " + counter_note);
        });
        for (int r = 0; r < cfg.counted && counter_ok && stop_requested == 0; ++r) {
            for (const bench::run_kind &k : bench::run_kinds()) {
                if (k.is_tool && tool_sanitized) continue;
                attempt([&] { counted[k.name].push_back(bench::counted_run(k, cfg, libs)); });
            }
        }
    }

    bench::print_figures({cfg, BENCH_BUILD_TYPE, BENCH_TOOL, tool_sanitized}, timed);
    const bool own_allocation =
        cfg.counted > 0 && bench::print_allocations(counted, counter_note, counter_ok, BENCH_TOOL);
    bench::print_notes();

    if (stop_requested != 0) std::printf("\nStopped before the end: figures are partial.\n");
    if (!failures.empty()) {
        std::printf("\n%zu run(s) went wrong; the first:\n%s\n", failures.size(), failures.front().c_str());
        return 1;
    }
    return own_allocation ? 2 : 0;
}
