// What a run of the capture tool costs besides its mandated pauses.
//
//   run_bench [-n RUNS] [-w WARMUP] [-d FOLDER]
//
// Runs, RUNS times each and interleaved, after WARMUP rounds that are not
// counted: the test copy of the tool (usb_official_t, which saves into "qx"
// below its working folder, so no user's /tmp/qx is touched) against an
// emulated device that answers at once; the tool with no device attached;
// and two plain libusb programs through the same emulation, usb_probe (one
// exchange) and usb_probe --traffic (a run's transfers without its pauses,
// console or files), so that the emulation's cost shows apart from the
// tool's. Prints a table of medians and spreads on standard output, progress
// on standard error. (That the tool's own code allocates nothing is the
// test heap.tool_code's to show, from its object files.)
//
// Exit status: 0; 1 when a run went wrong (its reason is printed); 64 on a
// bad argument.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "report.h"
#include "round.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

int usage() {
    std::fprintf(stderr, "usage: run_bench [-n RUNS] [-w WARMUP] [-d FOLDER]\n"
                         "  -n RUNS     timed runs of each kind (default 10)\n"
                         "  -w WARMUP   uncounted rounds first (default 1)\n"
                         "  -d FOLDER   where the working folders are made (default $TMPDIR or /tmp)\n");
    return 64;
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
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "-n" && has_value) {
            if (!parse_count(argv[++i], 1, &cfg.runs)) return usage();
        } else if (a == "-w" && has_value) {
            if (!parse_count(argv[++i], 0, &cfg.warmup)) return usage();
        } else if (a == "-d" && has_value) {
            cfg.parent = argv[++i];
        } else {
            return usage();
        }
    }

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const bench::preloads libs{BENCH_START_MARK_LIB};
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
                bench::sample s = k.run(cfg, libs);
                if (!warm) timed[k.name].push_back(s);
            });
        }
    }

    bench::print_figures({cfg, BENCH_BUILD_TYPE, BENCH_TOOL, tool_sanitized}, timed);
    bench::print_notes();

    if (stop_requested != 0) std::printf("\nStopped before the end: figures are partial.\n");
    if (!failures.empty()) {
        std::printf("\n%zu run(s) went wrong; the first:\n%s\n", failures.size(), failures.front().c_str());
        return 1;
    }
    return 0;
}
