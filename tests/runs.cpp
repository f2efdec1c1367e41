/*
 * Sets up a temporary folder for each test case, starts the tool against emulated devices inside
 * it, and gathers what came of the run into one result. A run goes from its spec to child options,
 * then to a started pair of test bed and child process, and after the wait to a `run_result`. The
 * fixture keeps the report and recording of the latest run, and `TearDown` prints and saves them
 * only when the case failed. The rest are helpers that use no fixture state: running other
 * programs, reading and writing files, and turning output into comparable text.
 */
#include "runs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness {


namespace {

int remove_entry(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }

// The mode bits are only added, never taken away. A failed chmod returns -1, which ends the walk
// and becomes nftw's own result, so `open_to_all_users` reports false.
int open_entry(const char *p, const struct stat *st, int, struct FTW *) {
    // Folders searchable, the device's sockets connectable, by anyone.
    if (S_ISDIR(st->st_mode)) return chmod(p, st->st_mode | 0755);
    // Connecting to a Unix socket needs write permission on it, which 0755 would not give to other
    // users.
    if (S_ISSOCK(st->st_mode)) return chmod(p, st->st_mode | 0777);
    return 0;
}

}  // namespace

void tool_test::SetUp() {
    // In the test framework's temporary folder: TMPDIR when it is set.
    std::string tmpl = ::testing::TempDir() + "qxt.XXXXXX";
    // mkdtemp replaces the X's in the string's own buffer, so `dir` can be taken from `tmpl` only
    // after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl << ": " << std::strerror(errno);
    dir = tmpl;
    // mkdtemp makes the folder with mode 0700; a tool started under another uid must be able to
    // pass through it.
    chmod(dir.c_str(), 0755);
    capture_dir = dir + "/" + capture_subdir;
}

void tool_test::TearDown() {
    if (HasFailure() && !last_report_.empty()) {
        std::fprintf(stderr, "---- last run ----\n%s\n", last_report_.c_str());
    }
    if (HasFailure() && !last_recordings_.empty()) {
        // The session of a failed case stays, for Wireshark or a replay.
        for (std::size_t i = 0; i < last_recordings_.size(); ++i) {
            const std::string where =
                dir + "/recording" + (last_recordings_.size() > 1 ? std::to_string(i) : std::string());
            std::string error;
            if (last_recordings_[i].save(where, error)) {
                std::fprintf(stderr, "---- recording of the last run: %s (session.pcap, device.umockdev)\n",
                             where.c_str());
            } else {
                std::fprintf(stderr, "---- the recording of the last run could not be saved: %s\n",
                             error.c_str());
            }
        }
        // Leaving here skips the removal below, so the saved recording and the whole folder
        // survive. A case that failed without any recording still has its folder removed.
        return;
    }
    // FTW_DEPTH visits a folder after its contents, since remove() takes only empty folders.
    // FTW_PHYS keeps the walk from following symbolic links out of the test's folder.
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

emu::child_options tool_test::options() const {
    emu::child_options o;
    o.argv = {tool};
    o.working_dir = dir;
    return o;
}

// Runs a copy of the program from the test's own folder, because the other user may be unable to
// reach the original. The folder may already exist, as several runs of one case share it. The
// user's number serves as the group's too, until `options_for` sets another.
emu::child_options tool_test::options_as(int user, const std::string &program) const {
    emu::child_options o = options();
    const std::string bin = dir + "/bin";
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    const std::string copy = bin + "/" + program.substr(program.rfind('/') + 1);
    bool ok = false;
    const std::string image = read_file(program, &ok);
    EXPECT_TRUE(ok) << "cannot read " << program;
    EXPECT_TRUE(mkdir(bin.c_str(), 0755) == 0 || errno == EEXIST) << bin << ": " << std::strerror(errno);
    write_file(copy, image);
    EXPECT_EQ(chmod(copy.c_str(), 0755), 0) << copy << ": " << std::strerror(errno);
    o.argv[0] = copy;
    o.uid = user;
    o.gid = user;
    return o;
}

// Replaces what the previous run left, so a case with several runs in a row reports only its last
// one.
void tool_test::remember(const emu::child &c, const emu::testbed &bed) {
    last_report_ = "stdout:\n" + c.out() + "\nstderr:\n" + c.err() + "\nwire:\n" + bed.log_text();
    last_recordings_ = {bed.recorded()};
}

run_result result_of(int status, const emu::child &c, const emu::testbed &bed, const std::string &capture_dir) {
    run_result r;
    r.status = status;
    r.out = c.out();
    r.err = c.err();
    r.log = bed.log();
    r.wire = bed.log_text();
    r.capture_dir = capture_dir;
    r.out_chunks = c.out_chunks();
    r.recording = bed.recorded();
    return r;
}

run_result tool_test::finished(int status, const emu::child &c, const emu::testbed &bed) {
    run_result r = result_of(status, c, bed, capture_dir);
    remember(c, bed);
    return r;
}

namespace {

// A run under way: its device, the tool and where the tool saves.
struct started_run {
    // Declared before `tool` so that it is destroyed after it: the child was started against this
    // bed.
    std::unique_ptr<emu::testbed> bed;
    std::unique_ptr<emu::child> tool;
    std::string capture_dir;
    int timeout_ms = 0;
};

started_run start_run(const run_spec &spec, emu::child_options o, const std::string &capture_dir) {
    if (spec.make_capture_dir) {
        mkdir(capture_dir.c_str(), 0700);
    }
    started_run s;
    s.bed = std::make_unique<emu::testbed>();
    for (const emu::device_spec &d : spec.devices) {
        s.bed->add(d);
    }
    o.stdin_pipe = !spec.stdin_null;
    if (spec.stdin_closed) o.closed = {0};
    o.file_size_limit = spec.file_size_limit;
    s.tool = std::make_unique<emu::child>(*s.bed, o);
    // All input is written up front and the pipe then closed, so the tool reads end of file after
    // `input`.
    s.tool->write_stdin(spec.input);
    s.tool->close_stdin();
    s.capture_dir = capture_dir;
    s.timeout_ms = spec.timeout_ms;
    return s;
}

run_result finish_run(started_run &s) {
    const int status = s.tool->wait(s.timeout_ms);
    return result_of(status, *s.tool, *s.bed, s.capture_dir);
}

}  // namespace

emu::child_options tool_test::options_for(const run_spec &spec) const {
    emu::child_options o = spec.uid >= 0 ? options_as(spec.uid) : options();
    // Comes after `options_as`, which has set the gid to the uid, so that an explicit group wins.
    if (spec.gid >= 0) o.gid = spec.gid;
    return o;
}

run_result tool_test::run(const run_spec &spec) {
    started_run s = start_run(spec, options_for(spec), capture_dir);
    run_result r = finish_run(s);
    remember(*s.tool, *s.bed);
    return r;
}

// Every run is started before the first is waited for, each in its own folder run0, run1 and so
// on. The results keep the order of `specs`.
std::vector<run_result> tool_test::run_side_by_side(const std::vector<run_spec> &specs) {
    std::vector<started_run> runs;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const std::string work = dir + "/run" + std::to_string(i);
        mkdir(work.c_str(), 0755);
        emu::child_options o = options_for(specs[i]);
        o.working_dir = work;
        runs.push_back(start_run(specs[i], o, work + "/" + capture_subdir));
    }
    std::vector<run_result> out;
    std::string report;
    std::vector<emu::recording> recordings;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        out.push_back(finish_run(runs[i]));
        // Overwrites the fixture's report each time round, so the joined report and recordings are
        // collected in locals and stored after the loop.
        remember(*runs[i].tool, *runs[i].bed);
        report += "==== run " + std::to_string(i) + "\n" + last_report_ + "\n";
        recordings.push_back(out.back().recording);
    }
    last_report_ = report;
    last_recordings_ = recordings;
    return out;
}

// Searches the text gathered so far, so a needle split over chunks is found: with "sav" at 5 and
// "ed" at 9, "saved" gives 9. It gives -1 if the needle never appears.
std::int64_t out_time(const run_result &r, const std::string &needle) {
    std::string s;
    for (const emu::output_chunk &c : r.out_chunks) {
        s += c.text;
        if (s.find(needle) != std::string::npos) return c.t_ns;
    }
    return -1;
}

std::vector<std::string> folder_entries(const std::string &path) {
    std::vector<std::string> out;
    if (DIR *d = opendir(path.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    // readdir promises no order; sorting keeps lists built from a folder, such as test cases, the
    // same from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

bool open_to_all_users(const emu::testbed &bed) {
    // The folders above the test bed's are not ours to open (TMPDIR may be
    // one in root's home): say which one keeps other users out.
    const std::string root = bed.root_dir();
    // For /tmp/a/b this checks /tmp and /tmp/a; the last component is left to the walk below.
    for (std::size_t at = root.find('/', 1); at != std::string::npos; at = root.find('/', at + 1)) {
        const std::string above = root.substr(0, at);
        struct stat st{};
        if (stat(above.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            std::fprintf(stderr, "%s: other users cannot reach the emulated device below it (TMPDIR)\n",
                         above.c_str());
            return false;
        }
    }
    return nftw(bed.root_dir().c_str(), open_entry, 16, FTW_PHYS) == 0 &&
           chmod(bed.root_dir().c_str(), 01777) == 0;
}

std::string read_file(const std::string &path, bool *ok) {
    std::ifstream f(path, std::ios::binary);
    // Taken before reading, so an empty file gives "" with `ok` true and one that cannot be opened
    // gives "" with `ok` false.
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
    char h[4];
    for (std::uint8_t x : b) {
        std::snprintf(h, sizeof h, "%02x", x);
        s += h;
    }
    return s;
}

bool read_only_mount_works(const std::string &folder) {
    // The second "sh" becomes the script's $0 and `folder` its $1. The mount namespace is the
    // command's own, so a mount made there does not outlast it.
    return run_program({"unshare", "-m", "sh", "-c", read_only_mount, "sh", folder}).status == 0;
}

program_result run_program(const std::vector<std::string> &argv, const program_options &opt) {
    emu::child_options o;
    o.argv = argv;
    o.working_dir = opt.working_dir;
    // An empty input still gets a pipe, closed at once; only an absent one goes without.
    o.stdin_pipe = opt.input.has_value();
    o.umask = opt.umask;
    // A job of its own, so that the kill at the limit ends what it started too.
    o.own_process_group = true;
    if (opt.unset_env.empty()) {
        o.env = opt.env;
    } else {
        o.clean_environment = true;
        o.env = emu::child_environment("", {}, opt.env);
        // Compares whole names up to the '=', so unsetting A drops "A=1" but keeps "AB=1". A name
        // both set and unset in the options ends up unset.
        std::erase_if(o.env, [&opt](const std::string &e) {
            const std::string name = e.substr(0, e.find('='));
            return std::find(opt.unset_env.begin(), opt.unset_env.end(), name) != opt.unset_env.end();
        });
    }
    emu::child c(o);
    if (opt.input.has_value()) {
        c.write_stdin(*opt.input);
        c.close_stdin();
    }
    program_result r;
    r.status = c.wait(opt.timeout_ms);
    r.timed_out = r.status == -1;
    r.exec_error = c.exec_error();
    r.out = c.out();
    r.err = c.err();
    return r;
}

// The time limit and the failed start are tested first, as `status` is no exit status of the
// program in those cases.
std::ostream &operator<<(std::ostream &os, const program_result &r) {
    if (r.timed_out) {
        os << "killed at its time limit";
    } else if (r.exec_error != 0) {
        os << "not started: " << std::strerror(r.exec_error);
    } else {
        os << "status " << r.status;
    }
    return os << "; standard error:\n" << r.err;
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines, while "a\n\n" gives
// "a" and "". Empty text gives none.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    std::string line;
    while (std::getline(s, line)) out.push_back(line);
    return out;
}

std::string text(const emu::bytes &b) { return std::string(b.begin(), b.end()); }

}  // namespace harness
