/*
 * Runs programs under the preloaded allocation counter and turns the text file it leaves behind
 * into figures and a table. A count_file supplies a temporary path for each counted run, and
 * read_allocs parses what was written there into an alloc_report keyed by short object name.
 * check_counter does this with the calibration program and counted_run with a kind of run, while
 * print_allocations works on reports gathered earlier and takes medians over them. The counter
 * writes at the program's exit, so its file may be read only once the child has ended.
 */
#include "allocations.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "child.h"
#include "report.h"

namespace bench {

namespace {

constexpr int run_timeout_ms = 60000;
// Must stay equal to the name the counter's report() writes for the program itself, since every
// lookup of the program's own figures uses this string.
const std::string own_code = "(main program)";

// "/usr/lib/libc.so.6" becomes "libc" and "libusb-1.0.so.0" becomes "libusb-1.0". Without a slash
// rfind gives npos, and npos + 1 wraps to 0, so the whole string is kept.
std::string short_name(const std::string &path) {
    if (path == own_code || path == "(unknown)") return path;
    std::string base = path.substr(path.rfind('/') + 1);
    const std::size_t so = base.find(".so");
    return so == std::string::npos ? base : base.substr(0, so);
}

// The counter's file: "object\tPATH\tALLOCS BYTES FREES" and
// "caller\tOFFSET" lines.
alloc_report read_allocs(const std::string &path) {
    // A file that cannot be opened makes the first getline fail, so the result is an empty report
    // and not an error; counted_run turns that into an exception.
    alloc_report r;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kind;
        std::getline(in, kind, '\t');
        if (kind == "object") {
            std::string name;
            std::getline(in, name, '\t');
            object_allocs a;
            in >> a.allocs >> a.bytes >> a.frees;
            // Adds instead of assigning, because two paths can shorten to the same name and then
            // share one entry.
            object_allocs &o = r.objects[short_name(name)];
            o.allocs += a.allocs;
            o.bytes += a.bytes;
            o.frees += a.frees;
        } else if (kind == "caller") {
            std::string offset;
            in >> offset;
            // Kept as text ("0x1a2b"), since it is only compared and handed to addr2line.
            r.main_callers.push_back(offset);
        }
    }
    return r;
}

// A fresh empty file for the counter to write, removed again.
class count_file {
public:
    // mkstemp overwrites the six X's in place, so `path` holds the real name afterwards. The
    // descriptor is closed at once because the counter opens the file itself, by name.
    explicit count_file(const std::string &parent) : path(parent + "/qxbench-allocs.XXXXXX") {
        const int fd = mkstemp(path.data());
        if (fd < 0) throw std::runtime_error("cannot make a file in " + parent);
        close(fd);
    }
    // Done in the destructor so that the file also goes when a run throws; a copy would unlink the
    // same path a second time.
    ~count_file() { unlink(path.c_str()); }
    count_file(const count_file &) = delete;
    count_file &operator=(const count_file &) = delete;

    std::string path;
};

// An object that is not in the report counts as zeros, and looking it up adds no entry.
object_allocs of(const alloc_report &r, const std::string &object) {
    const auto it = r.objects.find(object);
    return it == r.objects.end() ? object_allocs{} : it->second;
}

}  // namespace

// The calibration program frees six blocks but allocates only five itself: the sixth comes from
// strdup, whose allocation is counted for the C library while its free is the program's. The C
// library may allocate more on its own account, hence "at least 1" for it.
bool check_counter(const std::string &calibrate, const settings &cfg, const preloads &libs, std::string *note) {
    const count_file file(cfg.parent);
    emu::child_options o;
    o.argv = {calibrate};
    o.preload = {libs.count_lib};
    o.env = {"BENCH_ALLOC_COUNT=" + file.path};
    emu::child p(o);
    p.close_stdin();
    const int status = p.wait(run_timeout_ms);
    const alloc_report r = read_allocs(file.path);
    const object_allocs own = of(r, own_code), libc = of(r, "libc");
    char b[160];
    std::snprintf(b, sizeof b,
                  "a check program's own code made %.0f allocations and %.0f frees "
                  "(expected 5 and 6), its C library %.0f (expected >= 1)",
                  own.allocs, own.frees, libc.allocs);
    *note = b;
    return status == 0 && own.allocs == 5 && own.frees == 6 && libc.allocs >= 1;
}

alloc_report counted_run(const run_kind &kind, const settings &cfg, const preloads &libs) {
    const count_file file(cfg.parent);
    kind.run(cfg, libs, file.path);
    alloc_report r = read_allocs(file.path);
    // Without this test, a counter that was never loaded or could not open its file would pass for
    // a run without allocations.
    if (r.objects.empty()) throw std::runtime_error("the allocation counter wrote nothing");
    return r;
}

bool print_allocations(const counted_runs &runs, const std::string &counter_note, bool counter_ok,
                       const std::string &tool) {
    std::printf("\nHeap allocations by the immediate caller's object: calls (KiB asked for),\n"
                "medians of the counted runs\n");
    if (!counter_note.empty()) {
        std::printf("counter check: %s: %s\n", counter_ok ? "ok" : "FAILED", counter_note.c_str());
    }
    // The program's own code first, then libusb and the C library, then the rest.
    std::vector<std::string> order = {own_code, "libusb-1.0", "libc"};
    for (const auto &[kind, reports] : runs) {
        for (const alloc_report &r : reports) {
            for (const auto &o : r.objects) {
                if (std::find(order.begin(), order.end(), o.first) == order.end()) order.push_back(o.first);
            }
        }
    }
    // The three fixed names keep their places and the others are sorted, so the row order does not
    // depend on which run was read first. The 3 must follow the length of the initial list.
    std::sort(order.begin() + 3, order.end());

    // Calls and KiB get separate medians, which may come from different runs. A run without the
    // object enters as 0: calls of 2, 0 and 4 give 2. A kind without counted runs shows "-".
    auto cell = [&runs](const std::string &kind, const std::string &name) -> std::string {
        const auto it = runs.find(kind);
        if (it == runs.end() || it->second.empty()) return "-";
        std::vector<double> n, kib;
        for (const alloc_report &r : it->second) {
            n.push_back(of(r, name).allocs);
            kib.push_back(of(r, name).bytes / 1024.0);
        }
        char b[48];
        std::snprintf(b, sizeof b, "%.0f (%.1fK)", percentile(n, 0.5), percentile(kib, 0.5));
        return b;
    };
    std::printf("%-22s", "object");
    for (const run_kind &k : run_kinds()) std::printf(" %16s", k.column.c_str());
    std::printf("\n");
    for (const std::string &name : order) {
        // The program's own row is printed even when it is all zeros; other objects need an entry
        // in at least one run.
        bool seen = name == own_code;
        for (const auto &[kind, reports] : runs) {
            for (const alloc_report &r : reports) seen = seen || r.objects.count(name) != 0;
        }
        if (!seen) continue;
        std::printf("%-22s", name == own_code ? "the program's own code" : name.c_str());
        for (const run_kind &k : run_kinds()) std::printf(" %16s", cell(k.name, name).c_str());
        std::printf("\n");
    }

    // Where the tool's own code allocated, over the runs of the tool.
    std::vector<std::string> callers;
    // Tells "no run of the tool was counted" from "counted, and no call site found", as both leave
    // `callers` empty.
    bool tool_counted = false;
    for (const run_kind &k : run_kinds()) {
        const auto it = runs.find(k.name);
        if (!k.is_tool || it == runs.end()) continue;
        for (const alloc_report &r : it->second) {
            tool_counted = true;
            // Offsets are relative to the load address, so one call site gives the same text in
            // each run and is listed once.
            for (const std::string &c : r.main_callers) {
                if (std::find(callers.begin(), callers.end(), c) == callers.end()) callers.push_back(c);
            }
        }
    }
    if (!tool_counted) {
        std::printf("The tool's own allocations: not counted.\n");
        return false;
    }
    if (callers.empty()) {
        std::printf("The tool's own code made no heap allocation (stack buffers only), as required;\n"
                    "libusb, the C library and the emulation's preload make the rest.\n");
        return false;
    }
    std::printf("The tool's own code ALLOCATED, which it must not; call sites:\n");
    for (const std::string &c : callers) {
        std::printf("  %s+%s", tool.c_str(), c.c_str());
        // With -i a site inside inlined code yields several lines, all joined onto one below. If
        // addr2line is missing, its error text is dropped and the offset alone remains.
        const std::string cmd = "addr2line -f -C -i -e '" + tool + "' " + c + " 2>/dev/null";
        if (FILE *f = popen(cmd.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                line[std::strcspn(line, "\n")] = '\0';
                std::printf("  %s", line);
            }
            pclose(f);
        }
        std::printf("\n");
    }
    return true;
}

}  // namespace bench
