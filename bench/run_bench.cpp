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

#include "command_line.h"
#include "report.h"
#include "round.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

const common::command_form form{"run_bench"};

const char usage_text[] =
    "usage: run_bench [-n RUNS] [-w WARMUP] [-d FOLDER]\n"
    "  -n, --runs RUNS        timed runs of each kind (default 10)\n"
    "  -w, --warmup WARMUP    uncounted rounds first (default 1)\n"
    "  -d, --folder FOLDER    where the working folders are made (default $TMPDIR or /tmp)\n"
    "  -h, --help             this text\n";

}  // namespace

int main(int argc, char **argv) {
    bench::settings cfg;
    if (const char *tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] != '\0') cfg.parent = tmp;
    const std::vector<common::option> options = {
        {"--runs", 'n', "RUNS", common::decimal_into(&cfg.runs, 1, 100000)},
        {"--warmup", 'w', "WARMUP", common::decimal_into(&cfg.warmup, 0, 100000)},
        {"--folder", 'd', "FOLDER", common::text_into(&cfg.parent)},
    };
    const common::command_line line = common::read_command_line(argc, argv, options, form);
    if (const int status = common::settle(line, form, usage_text, 64); status >= 0) return status;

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
