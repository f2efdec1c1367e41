// Running the capture tool end to end against emulated devices, and every
// other program a test starts: the fixture, its runs and their results, the
// one runner. What a run must have shown is the checker's (checker.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "child.h"
#include "device_spec.h"
#include "testbed.h"

namespace harness {

// The tool under test saves its frames in "qx" below its working folder;
// each test gives it a fresh working folder.
constexpr const char *capture_subdir = TOOL_CAPTURE_DIR;
constexpr const char *tool = TOOL_UNDER_TEST;

struct run_spec {
    std::vector<emu::device_spec> devices = {emu::device_spec{}};   // added in this order
    std::string input = "\n";      // written to standard input, which is then closed
    bool stdin_null = false;       // standard input from /dev/null instead
    bool stdin_closed = false;     // no standard input at all
    bool make_capture_dir = true;
    long long file_size_limit = -1;
    int uid = -1;
    int gid = -1;
    int timeout_ms = 120000;
};

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<emu::wire_event> log;   // the test bed's trace: what usbmon cannot show
    std::string wire;                   // the trace and the URBs as text (emu::log_text)
    std::string capture_dir;   // where this run's frame files are
    std::vector<emu::output_chunk> out_chunks;   // standard output as it arrived
    emu::recording recording;  // the session as a usbmon capture and the device description
    // The tool's run in the capture's clock (CLOCK_REALTIME): a kernel's
    // capture holds the device's enumeration and other runs too.
    std::int64_t from_ns = std::numeric_limits<std::int64_t>::min();
    std::int64_t to_ns = std::numeric_limits<std::int64_t>::max();
};

// When `needle` first appeared on a run's standard output; -1 if never.
std::int64_t out_time(const run_result &r, const std::string &needle);

// The result of a run of `c` against `bed`, once it has ended (`status`:
// what its wait gave): its console, and the test bed's trace and recording.
// Every run a test makes by hand becomes its result here, as tool_test::run's
// do.
run_result result_of(int status, const emu::child &c, const emu::testbed &bed, const std::string &capture_dir);

// A fixture with a private working folder (and its "qx" capture folder).
class tool_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    run_result run(const run_spec &spec);
    // Runs the tool once per spec, all at the same time, each against a test
    // bed and in a working folder of its own (below this test's folder);
    // each result names its run's capture folder.
    std::vector<run_result> run_side_by_side(const std::vector<run_spec> &specs);
    // The options that start the tool in this test's folder.
    emu::child_options options() const;
    // The same, for `program` run as `user` (and the group of that number).
    // It runs from a copy in this test's folder: the build folder may be out
    // of that user's reach (a clone in root's home or in a mktemp -d folder,
    // mode 0700). A failure to copy fails the test.
    emu::child_options options_as(int user, const std::string &program = tool) const;
    // The options a run_spec asks for: as root, or as its user and group.
    emu::child_options options_for(const run_spec &spec) const;
    // Keeps what a hand-driven run gave, for the report of a failed test.
    void remember(const emu::child &c, const emu::testbed &bed);
    // A hand-driven run's result (result_of, in this test's capture
    // folder), kept for the report as `remember` does.
    run_result finished(int status, const emu::child &c, const emu::testbed &bed);

    std::string dir;          // the working folder
    std::string capture_dir;  // dir + "/qx"
    std::string path(const std::string &file) const { return capture_dir + "/" + file; }

private:
    std::string last_report_;
    // Saved in the test's folder, which is then kept, when the test fails.
    std::vector<emu::recording> last_recordings_;
};

// Names parameterised cases after the `name` member of their parameter.
struct by_name {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T> &p) const {
        return p.param.name;
    }
};

// The bytes as a string.
std::string text(const emu::bytes &b);

// The user and group an unprivileged run of the tool gets (root tests only).
constexpr int nobody = 65534;

// Lets a program run as another user reach the test bed's devices: the test
// bed's folder is root's and private, and the program must reach the device
// sockets in it and create there the socket its udev monitor listens on
// (else libusb_init fails with LIBUSB_ERROR_OTHER).
bool open_to_all_users(const emu::testbed &bed);

// The names in a folder, "." and ".." left out, sorted.
std::vector<std::string> folder_entries(const std::string &path);

std::string read_file(const std::string &path, bool *ok = nullptr);
void write_file(const std::string &path, const std::string &content);

std::string hex(const emu::bytes &b);


// ------------------------------------------ other programs a test starts
//
// Every program a test starts, other than the tool through tool_test::run,
// goes through the one runner (emu::child): an exact argv and no shell, so
// a folder name with a space or a quote is one argument as it stands; its
// console on pipes, never redirected to files; and a time limit.
struct program_options {
    std::string working_dir;              // "": this process's
    std::optional<std::string> input;     // written to standard input, which is then closed; none: /dev/null
    std::vector<std::string> env;         // NAME=value, each in place of this process's entry of that name
    std::vector<std::string> unset_env;   // names left out of the program's environment
    int umask = -1;                       // the program's umask; -1: this process's
    int timeout_ms = 60000;               // then it (its process group) is killed
};

struct program_result {
    int status = -1;        // the exit status, 128 + the signal that ended it; -1: killed at the limit
    bool timed_out = false;
    int exec_error = 0;     // the errno of a program that could not be started
    std::string out;
    std::string err;
};

program_result run_program(const std::vector<std::string> &argv, const program_options &opt = {});

// How a run of a program ended, and its standard error, for a failed
// expectation's message.
std::ostream &operator<<(std::ostream &os, const program_result &r);

// A sh script that mounts the folder it is given ($1) on itself, read-only,
// for a program run in a mount namespace of its own (unshare -m), so that
// the mount ends with the namespace.
constexpr char read_only_mount[] = R"(mount --bind "$1" "$1" && mount -o remount,bind,ro "$1")";

// Whether a test may make a mount namespace of its own here and mount
// `folder` read-only in it (root in a container may not): the read-only
// cases are skipped, and say so, where it may not.
bool read_only_mount_works(const std::string &folder);

// The lines of `text`, each without its newline.
std::vector<std::string> lines(const std::string &text);

}  // namespace harness
