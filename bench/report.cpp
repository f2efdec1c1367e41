/*
 * Turns the per-run figures of the timed runs into a plain-text report on standard output. Two
 * static tables drive it: one lists sections of rows, the other pairs of kinds to set side by
 * side, and both name figures by the string keys that the run functions in round.cpp store in a
 * sample. print_report looks up a kind's samples, and the row printers pull one key out of them as
 * a column and reduce it to quantiles. A key that no sample holds compiles and runs, and shows up
 * only as "-" or nan in the output. Nothing here changes the samples, and the tables are constant
 * once built.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include <libusb.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "device.h"

namespace bench {

namespace {

// ------------------------------------------------------------ the table

// What a row prints after its median, p10, p90, min and max.
enum class extra {
    // Leaves the last column blank.
    none,
    whole,    // "share": the figure the section's part rows are shares of
    part,     // the median's share of the section's whole
    excess,   // the median's excess over `value`, a constant of the tool
    fixed,    // no figures: `value` itself, a constant
};

// One row of a section. The pointers are not copied or owned, so they must outlive the static
// tables; string literals do.
struct line {
    const char *label;
    const char *key;   // the figure's key in the kind's samples (round.cpp)
    // Rows built with figure() rely on these two defaults.
    extra what = extra::none;
    // Read for excess and fixed rows alone; in the others it stays 0 and is ignored.
    double value = 0;
};

line figure(const char *label, const char *key) { return {label, key}; }
line whole(const char *label, const char *key) { return {label, key, extra::whole}; }
line part(const char *label, const char *key) { return {label, key, extra::part}; }
// The multiplication by 1.0 makes the int a double: brace initialization refuses a non-constant
// int for a double member as a narrowing conversion.
line over(const char *label, const char *key, int constant) { return {label, key, extra::excess, constant * 1.0}; }
// The key can be empty because print_line returns for a fixed row before it looks up any figure.
line fixed(const char *label, int value) { return {label, "", extra::fixed, value * 1.0}; }

// A title with its rows, filled in by position in the table below, so a new member belongs at the
// end or every entry must change with it.
struct section {
    const char *title;
    const char *unit;
    const char *kind;                   // the kind of run (round.cpp, run_kinds)
    // Shares are worked out from this key and not from the row marked whole(), which merely prints
    // the word "share". The two have to name the same figure, or the percentages refer to
    // something other than the row they seem to.
    const char *whole_key;              // what the part rows are shares of; "" if none
    std::vector<line> lines;
    // May be set with no rows of its own, as the tool's resources section does: its rows are then
    // just the shared resource ones.
    bool resources = false;             // the resource rows follow
};

// The rows every kind of run has (round.cpp, add_usage; rss from the marker).
const std::vector<line> resource_lines = {
    figure("CPU user", "cpu_user"),
    figure("CPU system", "cpu_sys"),
    figure("CPU total (user + system)", "cpu"),
    figure("peak resident memory, VmHWM (MiB)", "rss"),
    figure("ru_maxrss from wait4 (MiB; see the notes)", "maxrss"),
    figure("this process's CPU (harness, emulated device)", "bench_cpu"),
};

// The report, section by section, in this order; a section whose kind of
// run made no timed run is left out, a row whose figure no run gave shows
// "-". A row names a key the kind's run function sets (round.cpp):
// figure() prints median, p10, p90, min, max; part() adds its share of the
// section's whole_key, over() its excess over a constant, fixed() prints a
// constant alone.
const std::vector<section> &sections() {
    // Built on the first call and kept until the program ends, so the reference returned stays
    // valid. The order of entries is the order of printing.
    static const std::vector<section> table = {
        {"Run with the device", "ms", "tool", "overhead",
         {
             figure("wall time (fork to exit)", "wall"),
             fixed("mandated pauses (300 + 500 + 3000 + 100)", pauses_ms),
             figure("Enter held back (prompt 1 seen to Enter)", "hold"),
             whole("overhead (wall - pauses - Enter held back)", "overhead"),
             part("  process start (fork to loaded, before main)", "seg_start"),
             part("  libusb set-up, enumeration (to OPEN)", "seg_libusb"),
             part("  device set-up (OPEN to command 1)", "seg_setup"),
             part("  start-up exchanges (5)", "seg_exchanges"),
             part("  frame reads (2 captures, first read to body)", "seg_captures"),
             part("  file writes (2, body read to file in place)", "seg_writes"),
             part("  saved line and prompt 2", "seg_console"),
             part("  closing (halts, closing exchange)", "seg_closing"),
             part("  exit (closing reply to exit)", "seg_exit"),
             part("  pauses' excess over their constants", "seg_pauses"),
         }},
        {"Mandated pauses on the wire", "ms", "tool", "",
         {
             over("reply 4 -> command 5", "pause_1", dev::pause_after_start_4_ms),
             over("reply 5 -> first 0x81 read (less Enter held)", "pause_2", dev::pause_after_start_5_ms),
             over("prompt 2 -> background's first 0x81 read", "pause_3", dev::pause_before_background_ms),
             over("second CLEAR_HALT -> closing command", "pause_4", dev::pause_before_close_ms),
         }},
        {"Enter to the palm frame file in place", "ms", "tool", "",
         {
             figure("Enter written -> qx_hand.bin renamed in place", "enter_file"),
             figure("  Enter -> first 0x81 read", "enter_read"),
             figure("  first 0x81 read -> body read complete", "palm_transfer"),
             figure("  body read complete -> file in place", "palm_write"),
         }},
        {"The tool's resources (CPU from wait4)", "ms", "tool", "", {}, true},
        {"Run with the device replayed from a recording", "ms", "replay", "overhead",
         {
             figure("wall time (fork to exit)", "wall"),
             whole("overhead (wall - pauses - Enter held back)", "overhead"),
             part("  process start, libusb set-up (to OPEN)", "seg_to_open"),
             part("  command 1 to closing reply, less pauses", "seg_traffic"),
         },
         true},
        {"Run with no device (to 'no device', exit 1)", "ms", "nodev", "wall",
         {
             whole("wall time = overhead", "wall"),
             part("  process start (fork to loaded, before main)", "seg_start"),
             part("  libusb set-up, enumeration (to 'no device')", "seg_libusb"),
             part("  exit ('no device' to exit)", "seg_exit"),
         },
         true},
        {"Plain libusb probe through the emulation", "ms", "probe", "wall",
         {
             whole("wall time", "wall"),
             part("  process start (fork to loaded, before main)", "seg_start"),
             part("  libusb set-up, enumeration (to OPEN)", "seg_libusb"),
             part("  claim interface (OPEN to command)", "seg_setup"),
             part("  one exchange (4 out, 4096 in)", "exchange_each"),
             part("  close, exit (reply to exit)", "seg_exit"),
         },
         true},
        {"Plain libusb program, a run's transfers", "ms", "traffic", "wall",
         {
             whole("wall time", "wall"),
             part("  process start (fork to loaded, before main)", "seg_start"),
             part("  libusb set-up, enumeration (to OPEN)", "seg_libusb"),
             part("  device set-up (OPEN to command 1)", "seg_setup"),
             part("  command 1 to closing reply", "seg_traffic"),
             part("  close, exit (closing reply to exit)", "seg_exit"),
         },
         true},
        {"qx_view: one frame, width search and its PNG (aim: under 10 ms)", "ms", "view_frame", "wall",
         {
             whole("wall time (fork to exit)", "wall"),
             part("  process start (fork to loaded, before main)", "seg_start"),
             part("  read, figures, width search (to the width line)", "seg_search"),
             part("  PNG encoded, fsync, renamed (to the wrote line)", "seg_png"),
             part("  exit", "seg_exit"),
         },
         true},
        {"qx_view --pair: both frames, the difference and the sheet", "ms", "view_pair", "wall",
         {
             whole("wall time (fork to exit)", "wall"),
             part("  process start (fork to loaded, before main)", "seg_start"),
             part("  both frames: read, width search, PNG (to the pair line)", "seg_frames"),
             part("  difference and sheet PNGs (to the sheet's wrote line)", "seg_sheet"),
             part("  exit", "seg_exit"),
         },
         true},
    };
    return table;
}

// Medians of one kind of run against another's, figure by figure.
struct comparison {
    // The title also serves as the heading of the label column, which is padded to 46 characters.
    const char *title;
    // The left-hand kind. Its column is headed "tool" by a fixed text in print_comparison, so an
    // entry with another kind here would need that heading changed too.
    const char *kind;
    // Must match a name in run_kinds, like `kind`; if either has no samples, the whole comparison
    // is left out.
    const char *other;
    const char *other_heading;
    // A single key is read from both kinds, so both run functions have to set it; a median missing
    // on one side prints as nan.
    std::vector<std::pair<const char *, const char *>> rows;   // label, key
    // Printed as it stands, so it brings its own final newline; "" prints nothing.
    const char *note;
};

const std::vector<comparison> &comparisons() {
    // Against "traffic", the same key can cover different stretches: run_probe stores its whole
    // wall time as "overhead", having no pauses, while run_tool stores wall time less the pauses
    // and the wait for Enter. That makes the two comparable under one key.
    static const std::vector<comparison> table = {
        {"The tool against the minimal probe (medians)", "tool", "probe", "probe",
         {{"process start", "seg_start"},
          {"libusb set-up, enumeration (to OPEN)", "seg_libusb"},
          {"one command exchange", "exchange_each"}},
         ""},
        {"The emulated run against the replayed one (medians)", "tool", "replay", "replay",
         {{"overhead", "overhead"},
          {"command 1 to closing reply, less pauses", "seg_traffic"},
          {"CPU total of the tool", "cpu"},
          {"this process's CPU (harness, device)", "bench_cpu"},
          {"peak resident memory (MiB)", "rss"}},
         "The same session, its device emulated or played from the emulator's recording of\n"
         "it: a CPU ratio of 1 or more means the replay costs no more than the emulation.\n"},
        {"The tool against a run's transfers (medians)", "tool", "traffic", "plain",
         {{"fork to OPEN", "seg_to_open"},
          {"device set-up (OPEN to command 1)", "seg_setup"},
          {"command 1 to closing reply, less pauses", "seg_traffic"},
          {"exit", "seg_exit"},
          {"overhead | plain program's wall time", "overhead"},
          {"CPU total", "cpu"},
          {"peak resident memory (MiB)", "rss"}},
         "A ratio near 1 is libusb's and the emulation's cost; the difference is what\n"
         "the tool itself adds (console, pauses' excess, frame files and their fsync).\n"},
    };
    return table;
}

// ------------------------------------------------------------ printing

// The q-quantile of `v` (0.5: the median), interpolated; NAN when empty.
double percentile(std::vector<double> v, double q) {
    // Needed before the index arithmetic: size() - 1 on an empty vector would wrap round to a huge
    // unsigned number.
    if (v.empty()) return NAN;
    // Sorts the function's own copy, taken by value, so a caller can pass the same column again
    // for the next quantile.
    std::sort(v.begin(), v.end());
    // A fractional index into the sorted values. For 10, 20, 30, 40, 50 and q = 0.9 it is 0.9 * 4
    // = 3.6, so the result lies 0.6 of the way from 40 to 50, which is 46.
    const double at = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(at));
    // At q = 1, or with a single value, lo is already the last index; the limit keeps hi from
    // running past the end, and the interpolation then adds 0.
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// Gathers one figure across the runs, in run order. Runs without the key are skipped and not
// counted as 0, so the result can be shorter than `samples`, or empty.
std::vector<double> column(const std::vector<sample> &samples, const std::string &key) {
    std::vector<double> v;
    for (const sample &s : samples) {
        auto it = s.find(key);
        if (it != s.end()) v.push_back(it->second);
    }
    return v;
}

// NAN when no run has the figure; callers compare it with > 0, which is false for NAN, before they
// divide by it.
double median_of(const std::vector<sample> &samples, const std::string &key) {
    return percentile(column(samples, key), 0.5);
}

// `whole_median` matters to part rows only; the others ignore it.
void print_line(const line &l, const std::vector<sample> &samples, double whole_median) {
    if (l.what == extra::fixed) {
        // One number under the median heading, without decimals; the spread columns stay empty, as
        // a constant has none.
        std::printf("%-46s %9.0f\n", l.label, l.value);
        return;
    }
    const std::vector<double> v = column(samples, l.key);
    // A figure that no run gave gets a dash, so the row stays visible in the table.
    if (v.empty()) {
        std::printf("%-46s %9s\n", l.label, "-");
        return;
    }
    // Starts empty so that a plain figure row prints nothing after its maximum.
    char after[64] = "";
    const double median = percentile(v, 0.5);
    switch (l.what) {
    case extra::whole: std::snprintf(after, sizeof after, "share"); break;
    case extra::part:
        // A part with median 2 in a whole of 8 shows 25.0%. Medians are taken row by row, so the
        // shares need not add up to exactly 100%. A whole that is zero or NAN gives 0.0%.
        std::snprintf(after, sizeof after, "%5.1f%%", whole_median > 0 ? 100.0 * median / whole_median : 0.0);
        break;
    // The sign is printed even when positive: a median of 301.25 against a constant of 300 reads
    // "+1.250 over 300".
    case extra::excess: std::snprintf(after, sizeof after, "%+8.3f over %.0f", median - l.value, l.value); break;
    // Plain figures end up here; fixed rows have returned above.
    default: break;
    }
    // Quantiles 0 and 1 are the smallest and largest values themselves. The widths here must match
    // the heading in print_section, or the columns drift apart.
    std::printf("%-46s %9.3f %9.3f %9.3f %9.3f %9.3f  %s\n", l.label, median, percentile(v, 0.1),
                percentile(v, 0.9), percentile(v, 0.0), percentile(v, 1.0), after);
}

void print_section(const section &s, const std::vector<sample> &samples) {
    std::printf("\n%-46s %9s %9s %9s %9s %9s  %s\n", s.title, "median", "p10", "p90", "min", "max", s.unit);
    // Computed once for the section, before its rows, so a part row may stand anywhere in relation
    // to the whole. An empty key means there are no shares to work out.
    const double whole_median = *s.whole_key != '\0' ? median_of(samples, s.whole_key) : 0.0;
    for (const line &l : s.lines) print_line(l, samples, whole_median);
    if (s.resources) {
        // These are all plain figure rows, so the whole passed is a placeholder that is never
        // read.
        for (const line &l : resource_lines) print_line(l, samples, 0.0);
    }
}

// `a` holds the runs of c.kind and `b` those of c.other. Swapping them would invert the ratio and
// the sign of the difference.
void print_comparison(const comparison &c, const std::vector<sample> &a, const std::vector<sample> &b) {
    std::printf("\n%-46s %9s %9s %9s %9s\n", c.title, "tool", c.other_heading, "ratio", "tool-it");
    for (const auto &[label, key] : c.rows) {
        const double x = median_of(a, key), y = median_of(b, key);
        // Medians of 6 and 4 give a ratio of 1.50 and a difference of +2.000. When the other side
        // is zero or NAN, the ratio prints as 0.00 in place of a division.
        std::printf("%-46s %9.3f %9.3f %9.2f %+9.3f\n", label, x, y, y > 0 ? x / y : 0.0, x - y);
    }
    std::printf("%s", c.note);
}

// ------------------------------------------------------------ machine

std::string cpu_model() {
    // If the file cannot be opened, the loop body never runs and the fallback text at the end is
    // returned.
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
        // rfind with position 0 can match at the start of the line only, which makes it a prefix
        // test. The first processor listed stands for the machine.
        if (line.rfind("model name", 0) == 0) {
            const std::size_t colon = line.find(':');
            // Skips the colon and the space after it.
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    }
    // Also reached where the kernel's cpuinfo has no "model name" line, as on 64-bit ARM.
    return "unknown processor";
}

// Names the filesystem under the working folders, since the fsync in the file writes makes their
// times depend on it.
std::string fs_type(const std::string &path) {
    struct statfs st {};
    if (statfs(path.c_str(), &st) != 0) return "unknown";
    // f_type is a signed type on some platforms; the cast lets it compare with the unsigned
    // constants whatever its sign.
    switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53UL: return "ext4";
    case 0x01021994UL: return "tmpfs";
    case 0x794C7630UL: return "overlayfs";
    case 0x9123683EUL: return "btrfs";
    case 0x58465342UL: return "xfs";
    default: {
        char b[32];
        // A type not listed is shown by its number in hex, so the report still tells two
        // filesystems apart.
        std::snprintf(b, sizeof b, "type 0x%lx", static_cast<unsigned long>(st.f_type));
        return b;
    }
    }
}

// `tool_runs` is the number of samples of the "tool" kind, yet the heading gives it as the count
// for each kind; it relies on all kinds being run equally often.
void print_heading(const settings &cfg, std::size_t tool_runs) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // Zeroed first, so the release prints as an empty string should uname fail.
    utsname un{};
    uname(&un);
    const libusb_version *lv = libusb_get_version();
    std::printf("usb_official: the cost of a run besides its mandated pauses\n");
    // BENCH_BUILD_TYPE and BENCH_TOOL have to be string macros, as they fill %s places in the
    // format.
    std::printf("tool:    usb_official_t, the test copy of the tool (%s build), which saves into\n"
                "         qx/ below its working folder: a fresh one per run in %s (%s),\n"
                "         so no user's /tmp/qx is touched; %s\n",
                BENCH_BUILD_TYPE, cfg.parent.c_str(), fs_type(cfg.parent).c_str(), BENCH_TOOL);
    std::printf("device:  the emulated device with its defaults (it answers at once), through\n"
                "         umockdev and libusb %u.%u.%u\n",
                lv->major, lv->minor, lv->micro);
    std::printf("replay:  the same session played from tests/recordings/happy_path\n");
    std::printf("machine: %ld cores, %s, Linux %s\n", cores, cpu_model().c_str(), un.release);
    std::printf("runs:    %zu timed of each kind, one after another, after %d warm-up round(s)\n",
                tool_runs, cfg.warmup);
    std::printf("Absolute times vary from machine to machine: compare the overhead and the ratios.\n");
    std::printf("Times in ms; p10/p90 interpolated between runs.\n");
    // Tested with a plain if, so the macro must be defined with a value in every build, 0
    // included.
    if (BENCH_TOOL_SANITIZED != 0) {
        std::printf("NOTE: the tool is built with sanitizers: its times are not representative.\n");
    }
}

const std::vector<sample> &runs_of(const timed_runs &runs, const std::string &kind) {
    // One shared empty vector lets the function return a reference even for a kind that has no
    // entry, and the caller needs only empty() to detect it.
    static const std::vector<sample> none;
    const auto it = runs.find(kind);
    return it == runs.end() ? none : it->second;
}

}  // namespace

void print_report(const settings &cfg, const timed_runs &runs) {
    // Printed even when the tool made no timed run; the count then reads 0.
    print_heading(cfg, runs_of(runs, "tool").size());
    for (const section &s : sections()) {
        const std::vector<sample> &samples = runs_of(runs, s.kind);
        if (!samples.empty()) print_section(s, samples);
    }
    for (const comparison &c : comparisons()) {
        const std::vector<sample> &a = runs_of(runs, c.kind), &b = runs_of(runs, c.other);
        // Both sides need runs: selecting a single kind of run drops its comparisons without a
        // message.
        if (!a.empty() && !b.empty()) print_comparison(c, a, b);
    }
    // The notes are themselves the printf format, with no arguments, so a percent sign added to
    // them must be doubled.
    std::printf(
        "\nNotes\n"
        "- The indented rows of a run add up to its overhead (or wall time): each is a stretch\n"
        "  between two moments seen from outside: fork and exit in this process, 'loaded' by a\n"
        "  preloaded marker, wire events when the emulated device handled the ioctl, console\n"
        "  lines when they reached this process, frame files when renamed into place (inotify).\n"
        "- Every emulated ioctl is a round trip through umockdev's socket; that, not the tool,\n"
        "  is most of each exchange and of each pause's excess (compare the plain programs).\n"
        "- The tool's pauses end on absolute deadlines (a timerfd; the 100 ms one an absolute\n"
        "  clock_nanosleep, 50 us slack), so a pause's excess is mostly the reap of the reply\n"
        "  before it and the submission after it, each an emulated ioctl.\n"
        "- File writes include fsync, so they depend on the folder's filesystem (-d FOLDER).\n"
        "- CPU: the total is exact, the user/system split is sampled at the kernel's tick.\n"
        "- ru_maxrss also holds the forking process's own peak (Linux carries it over exec),\n"
        "  so the program's peak is its VmHWM, read at exit by the marker.\n");
}

}  // namespace bench
