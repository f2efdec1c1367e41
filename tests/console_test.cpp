// The console: every line reaches a pipe when its event happens, and a
// console that goes away does not cut the run short.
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

    const auto log = bed.log();
    const auto outs = harness::submit_times(log, 0x03);
    const auto frames = harness::submit_times(log, 0x81);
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

// An operator may pipe the console into a reader that exits early; the
// tool must still finish the run and close the device properly.
TEST_F(console, a_reader_that_goes_away_does_not_stop_the_run) {
    emu::testbed bed;
    bed.add(emu::device_spec{});
    mkdir(capture_dir.c_str(), 0700);
    emu::child_options o = options();
    o.argv = {"/bin/bash", "-c", std::string("set -o pipefail; '") + harness::tool + "' | head -n 1"};
    emu::child c(bed, o);
    c.write_stdin("\n");
    c.close_stdin();
    EXPECT_EQ(c.wait(60000), 0) << "the tool's own exit status, through the pipe";
    remember(c, bed);
    EXPECT_EQ(c.out(), "cmd 6bb6b66b[4] -> acce556b (4)\n");
    const auto log = bed.log();
    const auto frames = harness::frames_hex(log);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), "74b6b66b");
    EXPECT_EQ(emu::select(log, op::submit, 0x81).size(), 4U);
}

}  // namespace
