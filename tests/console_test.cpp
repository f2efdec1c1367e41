// The console: every line reaches a pipe when its event happens, and a
// console that goes away does not cut the run short.
#include <cstdio>

#include <unistd.h>

#include "harness.h"

using emu::op;

namespace {

class console : public harness::tool_test {};

// Each line must be on the pipe before the tool goes on to the next pause-
// separated step: a console buffered until exit would show nothing of it.
TEST_F(console, each_line_reaches_a_pipe_before_the_step_that_follows_it) {
    mkdir(capture_dir.c_str(), 0700);
    emu::testbed bed;
    bed.add(emu::device_spec{});
    emu::child c(bed, options());
    ASSERT_TRUE(c.wait_output(">>> 手掌放镜头前,回车抓帧\n", 20000)) << c.out();
    c.write_stdin("\n");
    c.close_stdin();
    ASSERT_EQ(c.wait(60000), 0);
    remember(c, bed);

    const harness::wire::view v = harness::wire::of(bed);
    const auto outs = harness::wire::submit_times(v, 0x03);
    const auto frames = harness::wire::submit_times(v, 0x81);
    ASSERT_EQ(outs.size(), 6U);
    ASSERT_EQ(frames.size(), 4U);
    struct before {
        const char *line;
        std::int64_t next_step;   // 300 ms or more after the line's event
    };
    const before checks[] = {
        {"cmd 6bb6b672[8]", outs[4]},
        {"cmd 6bb6b673[4]", frames[0]},
        {"saved qx/qx_hand.bin", frames[2]},
        {">>> 移开,3 秒后抓背景\n", frames[2]},
    };
    for (const before &b : checks) {
        const std::int64_t t = c.out_time(b.line);
        ASSERT_GE(t, 0) << b.line;
        EXPECT_LT(t, b.next_step) << b.line << " arrived after the step that follows it";
    }
}

// An operator may pipe the console into a reader that exits early, or send
// it to a file on a full disk: the tool still finishes the run and closes
// the device properly, and then tells by its exit status (4) that the
// console log is incomplete, said once on standard error when the first
// line is lost. The frames themselves are fine.
// Standard output closed before the tool started is the same: the whole
// console is lost, and said so at the start.
struct lost_case {
    const char *name;
    const char *shell;   // how the shell runs the tool, "%s" standing for it
    const char *out;     // what reached the reader
    std::string err;     // standard error
};

std::string lost_line(const char *error) {
    return std::string("usb_official: standard output: ") + error + ": the console log is incomplete from here on\n";
}

constexpr const char *closed_output = "usb_official: standard output is closed: the console log of this run is lost\n";

void PrintTo(const lost_case &c, std::ostream *os) { *os << c.name; }

class lost_console : public harness::tool_test, public ::testing::WithParamInterface<lost_case> {};

TEST_P(lost_console, the_run_goes_to_its_end_and_its_exit_status_says_so) {
    const lost_case &p = GetParam();
    emu::testbed bed;
    bed.add(emu::device_spec{});
    mkdir(capture_dir.c_str(), 0700);
    emu::child_options o = options();
    char script[512];
    std::snprintf(script, sizeof script, p.shell, (std::string("'") + harness::tool + "'").c_str());
    o.argv = {"/bin/bash", "-c", std::string("set -o pipefail; ") + script};
    emu::child c(bed, o);
    c.write_stdin("\n");
    c.close_stdin();
    EXPECT_EQ(c.wait(60000), 4) << "the tool's own exit status, through the pipe\n" << c.err();
    remember(c, bed);
    EXPECT_EQ(c.out(), p.out);
    EXPECT_EQ(c.err(), p.err);
    const harness::wire::view v = harness::wire::of(bed);
    const auto frames = harness::wire::frames_hex(v);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), "74b6b66b");
    EXPECT_EQ(harness::wire::submitted(v, 0x81).size(), 4U);
    EXPECT_TRUE(harness::same_file(harness::read_file(capture_dir + "/qx_hand.bin"), harness::frame_file(1)));
    EXPECT_TRUE(harness::same_file(harness::read_file(capture_dir + "/qx_bg.bin"), harness::frame_file(2)));
}

INSTANTIATE_TEST_SUITE_P(
    console, lost_console,
    ::testing::Values(lost_case{"reader_that_goes_away", "%s | head -n 1", "cmd 6bb6b66b[4] -> acce556b (4)\n",
                                lost_line("Broken pipe")},
                      lost_case{"full_disk", "%s >/dev/full", "", lost_line("No space left on device")},
                      lost_case{"closed_at_the_start", "exec %s >&-", "", closed_output}),
    harness::by_name{});

// With standard output closed and no device, the run ends as any run
// without a device, with 1: the first status that applies. Standard error
// tells both.
TEST_F(console, closed_at_the_start_without_a_device_ends_with_1) {
    emu::testbed bed;
    emu::child_options o = options();
    o.closed = {1};
    emu::child c(bed, o);
    c.close_stdin();
    EXPECT_EQ(c.wait(60000), 1);
    remember(c, bed);
    EXPECT_EQ(c.out(), "");
    EXPECT_EQ(c.err(), std::string(closed_output) + "usb_official: no USB device with vendor ID 833c is attached "
                                                    "(lsusb -d 833c: lists those that are)\n");
}

}  // namespace
