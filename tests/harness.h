// Running the capture tool end to end against emulated devices.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "emulator.h"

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
    std::vector<emu::wire_event> log;
    std::string wire;
};

// A fixture with a private working folder (and its "qx" capture folder).
class tool_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    run_result run(const run_spec &spec);
    // The options that start the tool in this test's folder.
    emu::child_options options() const;
    // Keeps what a hand-driven run gave, for the report of a failed test.
    void remember(const emu::child &c, const emu::testbed &bed);

    std::string dir;          // the working folder
    std::string capture_dir;  // dir + "/qx"
    std::string path(const std::string &file) const { return capture_dir + "/" + file; }

private:
    std::string last_report_;
};

// Names parameterised cases after the `name` member of their parameter.
struct by_name {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T> &p) const {
        return p.param.name;
    }
};

std::string read_file(const std::string &path, bool *ok = nullptr);
void write_file(const std::string &path, const std::string &content);

// The command frames the device took, as hex strings, in order.
std::vector<std::string> frames_hex(const std::vector<emu::wire_event> &log, int device = -1);
std::string hex(const emu::bytes &b);

// Submission times (ns) of the transfers on `ep`.
std::vector<std::int64_t> submit_times(const std::vector<emu::wire_event> &log, std::uint8_t ep);

// The lines of `text`, each without its newline.
std::vector<std::string> lines(const std::string &text);

// The console lines a run with a well-behaved device prints for the five
// start-up exchanges.
std::vector<std::string> startup_lines();

}  // namespace harness
