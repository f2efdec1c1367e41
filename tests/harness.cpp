/*
 * Gives a test its own temporary folder and runs the tool there against emulated devices. SetUp
 * must come first, as run() takes its paths from it; run() then adds the devices, starts the tool,
 * feeds its input, waits and collects output and wire log. The last run's report stays in the
 * fixture for TearDown to print on failure.
 */
#include "harness.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness {

namespace {

// A nonzero return ends the nftw walk, leaving the remaining entries in place.
int remove_entry(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }

}  // namespace

void tool_test::SetUp() {
    char tmpl[] = "/tmp/qxt.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // mkdtemp gives the folder mode 0700; a run under another uid must be able to enter it.
    chmod(dir.c_str(), 0755);
    capture_dir = dir + "/" + capture_subdir;
}

void tool_test::TearDown() {
    if (HasFailure() && !last_report_.empty()) {
        std::fprintf(stderr, "---- last run ----\n%s\n", last_report_.c_str());
    }
    // Depth first, so a folder's entries go before the folder itself; symbolic links are removed,
    // not followed.
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

emu::child_options tool_test::options() const {
    emu::child_options o;
    o.argv = {tool};
    o.working_dir = dir;
    return o;
}

void tool_test::remember(const emu::child &c, const emu::testbed &bed) {
    last_report_ = "stdout:\n" + c.out() + "\nstderr:\n" + c.err() + "\nwire:\n" + bed.log_text();
}

run_result tool_test::run(const run_spec &spec) {
    if (spec.make_capture_dir) {
        mkdir(capture_dir.c_str(), 0777);
    }
    // Declared before the child that is built on it, so it is destroyed after the child.
    emu::testbed bed;
    for (const emu::device_spec &d : spec.devices) {
        bed.add(d);
    }
    emu::child_options o = options();
    o.stdin_pipe = !spec.stdin_null;
    o.stdin_closed = spec.stdin_closed;
    o.file_size_limit = spec.file_size_limit;
    o.uid = spec.uid;
    o.gid = spec.gid;
    emu::child c(bed, o);
    c.write_stdin(spec.input);
    c.close_stdin();
    run_result r;
    r.status = c.wait(spec.timeout_ms);
    r.out = c.out();
    r.err = c.err();
    r.log = bed.log();
    r.wire = bed.log_text();
    remember(c, bed);
    return r;
}

std::string read_file(const std::string &path, bool *ok) {
    std::ifstream f(path, std::ios::binary);
    // Taken before the read, so it tells only whether the file opened: an empty file gives true, a
    // missing one false, both with "".
    if (ok != nullptr) *ok = static_cast<bool>(f);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string hex(const emu::bytes &b) {
    std::string s;
    // Room for two digits and the terminator; bytes 0x0a, 0xff give "0aff".
    char h[4];
    for (std::uint8_t x : b) {
        std::snprintf(h, sizeof h, "%02x", x);
        s += h;
    }
    return s;
}

std::vector<std::string> frames_hex(const std::vector<emu::wire_event> &log, int device) {
    std::vector<std::string> out;
    for (const emu::bytes &f : emu::out_frames(log, device)) out.push_back(hex(f));
    return out;
}

std::vector<std::int64_t> submit_times(const std::vector<emu::wire_event> &log, std::uint8_t ep) {
    std::vector<std::int64_t> out;
    for (const emu::wire_event &e : emu::select(log, emu::op::submit, ep)) out.push_back(e.t_ns);
    return out;
}

// A final newline adds no empty entry: "a\n\nb\n" gives "a", "", "b", and empty text gives none.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    std::string line;
    while (std::getline(s, line)) out.push_back(line);
    return out;
}

std::vector<std::string> startup_lines() {
    return {"cmd 6bb6b66b[4] -> acce556b (4)", "cmd 6bb6b66c[4] -> acce556c (4)",
            "cmd 6bb6b66f[4] -> acce556f (4)", "cmd 6bb6b672[8] -> acce5572 (4)",
            "cmd 6bb6b673[4] -> acce5573 (4)"};
}

}  // namespace harness
