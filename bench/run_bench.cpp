// What a run of the capture tool costs besides its mandated pauses.
//
//   run_bench [-n RUNS] [-w WARMUP] [-d FOLDER]
//   run_bench --help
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
// bad argument (the usage on standard error); --help: the usage on standard
// output, status 0.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <getopt.h>

#include "option_name.h"
#include "report.h"
#include "round.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

int usage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: run_bench [-n RUNS] [-w WARMUP] [-d FOLDER]\n"
                 "  -n, --runs RUNS        timed runs of each kind (default 10)\n"
                 "  -w, --warmup WARMUP    uncounted rounds first (default 1)\n"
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
        {"folder", required_argument, nullptr, 'd'}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // One reading; --help wins over anything wrong around it. "-": a word
    // that is not an option comes back in its turn (and is refused).
    bool help = false, bad = false;
    opterr = 0;
    for (;;) {
        const int at = optind == 0 ? 1 : optind;   // the word read, as nothing is reordered
        int index = -1;
        const int code = getopt_long(argc, argv, "-:n:w:d:h", longs, &index);
        if (code == -1) break;
        if (index >= 0 && !emu::names_whole(argv[at], longs[index].name)) {
            bad = true;   // whole names only
        } else if (code == 'n') {
            bad = bad || !parse_count(optarg, 1, &cfg.runs);
        } else if (code == 'w') {
            bad = bad || !parse_count(optarg, 0, &cfg.warmup);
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

    // Timed runs, the kinds interleaved.
    std::vector<std::string> failures;
    bench::timed_runs timed;
    const int rounds = cfg.warmup + cfg.runs;
    for (int r = 0; r < rounds && stop_requested == 0 && failures.empty(); ++r) {
        const bool warm = r < cfg.warmup;
        std::fprintf(stderr, "run_bench: %s %d/%d\n", warm ? "warm-up" : "round",
                     warm ? r + 1 : r - cfg.warmup + 1, warm ? cfg.warmup : cfg.runs);
        for (const bench::run_kind &k : bench::run_kinds()) {
            try {
                bench::sample s = k.run(cfg);
                if (!warm) timed[k.name].push_back(s);
            } catch (const bench::run_failure &e) {
                // A run cut short by a stop request is no fault of the tool's.
                if (stop_requested == 0) failures.push_back(e.what);
            } catch (const std::exception &e) {
                failures.push_back(e.what());
            }
        }
    }

    bench::print_report(cfg, timed);
    if (stop_requested != 0) std::printf("\nStopped before the end: figures are partial.\n");
    if (!failures.empty()) {
        std::printf("\n%zu run(s) went wrong; the first:\n%s\n", failures.size(), failures.front().c_str());
        return 1;
    }
    return 0;
}
