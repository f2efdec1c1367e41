// Starting a program against the test bed: a program that cannot be started
// says why, and a run as another user works wherever the build folder is.
#include <csignal>
#include <cstring>
#include <functional>
#include <map>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

class child_start : public harness::tool_test {};

// What the new process says when it cannot become the program: the step,
// the path and the reason, with the status a shell gives (127: not found,
// 126: found but not runnable).
TEST_F(child_start, a_program_that_cannot_be_run_is_named_with_the_reason) {
    const std::string plain = dir + "/not_a_program";
    harness::write_file(plain, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
    const std::string locked = dir + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    const std::string hidden = locked + "/program";
    harness::write_file(hidden, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(hidden.c_str(), 0755), 0);

    struct start_case {
        const char *name;
        std::string program;
        std::string working_dir;
        int uid;
        int status;
        std::string said;
    };
    std::vector<start_case> cases = {
        {"missing", dir + "/nowhere", dir, -1, 127,
         "child: cannot run " + dir + "/nowhere: " + std::strerror(ENOENT)},
        {"not executable", plain, dir, -1, 126, "child: cannot run " + plain + ": " + std::strerror(EACCES)},
        {"missing working folder", "/bin/true", dir + "/gone", -1, 126,
         "child: cannot enter " + dir + "/gone: " + std::strerror(ENOENT)},
    };
    if (geteuid() == 0) {
        cases.push_back({"out of the user's reach", hidden, dir, harness::nobody, 126,
                         "child: cannot run " + hidden + ": " + std::strerror(EACCES)});
    }
    emu::testbed bed;
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.name);
        emu::child_options o;
        o.argv = {c.program};
        o.working_dir = c.working_dir;
        o.uid = c.uid;
        o.gid = c.uid;
        emu::child ch(bed, o);
        ch.close_stdin();
        EXPECT_EQ(ch.wait(30000), c.status);
        EXPECT_EQ(ch.err(), c.said + "\n");
        EXPECT_EQ(ch.out(), "");
    }
}

// The tool in a folder that the unprivileged user cannot enter, as the build
// folder of a clone in root's home is: the run as that user still reaches
// the device and saves both frames.
TEST_F(child_start, a_run_as_another_user_does_not_need_the_build_folder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    const std::string locked = dir + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    const std::string program = locked + "/usb_official_t";
    harness::write_file(program, harness::read_file(harness::tool));
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    // The user's own output folder, as the tool wants it.
    ASSERT_EQ(mkdir(capture_dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(capture_dir.c_str(), harness::nobody, harness::nobody), 0);

    emu::testbed bed;
    bed.add(emu::device_spec{});
    ASSERT_TRUE(harness::open_to_all_users(bed));
    emu::child c(bed, options_as(harness::nobody, program));
    c.write_stdin("\n");
    c.close_stdin();
    EXPECT_EQ(c.wait(60000), 0);
    remember(c, bed);
    EXPECT_EQ(c.err(), "");
    EXPECT_NE(c.out().find("saved qx/qx_bg.bin"), std::string::npos) << c.out();
    for (const char *f : {"qx_hand.bin", "qx_bg.bin"}) {
        struct stat st{};
        ASSERT_EQ(stat(path(f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(harness::nobody)) << f;
        EXPECT_EQ(st.st_size, 28 + 38428) << f;
    }
}

// What the runners ask of child beyond a run against the test bed: a
// program looked for in PATH, the environment given in place of this
// process's, a process group of its own, the descriptors left closed, a
// umask, and the raw end. Each case is a shell line whose output shows the effect.
TEST_F(child_start, starts_the_program_as_the_runners_ask) {
    struct start_case {
        const char *name;
        std::string script;
        std::function<void(emu::child_options &)> set;
        std::string out;
        int status;
    };
    const std::vector<start_case> cases = {
        {"a name looked for in PATH", "echo found", [](emu::child_options &) {}, "found\n", 0},
        {"an entry in place of this process's", "echo \"$HOME\"",
         [](emu::child_options &o) { o.env = {"HOME=/elsewhere"}; }, "/elsewhere\n", 0},
        {"a clean environment", "echo \"${HOME-none}\"",
         [](emu::child_options &o) {
             o.clean_environment = true;
             o.env = {"PATH=/usr/bin:/bin"};
         },
         "none\n", 0},
        {"a process group of its own", "set -- $(cat /proc/$$/stat); [ \"$5\" -eq $$ ] && echo leader",
         [](emu::child_options &o) { o.own_process_group = true; }, "leader\n", 0},
        {"standard error closed", "echo gone >&2 || echo closed",
         [](emu::child_options &o) { o.closed = {2}; }, "closed\n", 0},
        {"the status as it ended", "exit 7", [](emu::child_options &) {}, "", 7},
        {"a umask of its own", "umask", [](emu::child_options &o) { o.umask = 027; }, "0027\n", 0},
    };
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.name);
        emu::child_options o;
        o.argv = {"sh", "-c", c.script};
        c.set(o);
        emu::child ch(o);
        ch.close_stdin();
        EXPECT_EQ(ch.wait(30000), c.status) << ch.err();
        EXPECT_EQ(ch.exec_error(), 0);
        EXPECT_EQ(ch.out(), c.out) << ch.err();
        EXPECT_TRUE(WIFEXITED(ch.wait_status()));
    }

    // Not in PATH: the reason comes back to the caller, the status is a shell's.
    emu::child_options o;
    o.argv = {"no-such-program-anywhere"};
    o.inherit_streams = true;
    emu::child missing(o);
    EXPECT_EQ(missing.exec_error(), ENOENT);
    EXPECT_EQ(missing.wait(30000), 127);
}

// A write to a program that has closed its standard input fails quietly:
// no SIGPIPE ends this process, none is left pending, and its disposition
// (which other threads share) is not touched.
TEST_F(child_start, writing_to_a_program_that_stopped_reading_raises_no_sigpipe) {
    emu::child_options o;
    o.argv = {"/bin/true"};
    emu::child ch(o);
    ASSERT_EQ(ch.wait(30000), 0);
    // The default action, which ends a process (GLib may have it ignored).
    struct sigaction dfl{}, before{};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &before), 0);
    ch.write_stdin(std::string(1 << 20, 'x'));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    struct sigaction after{};
    sigaction(SIGPIPE, &before, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// What the tests start besides the tool (harness::run_program): the argv
// exactly as given, whatever its words hold; standard input the text given,
// or at its end; the environment, folder and umask asked for; and a program
// that outlives its time limit killed, with what it started.
TEST_F(child_start, run_program_starts_exactly_what_it_is_given) {
    const std::string odd = dir + "/a b'c";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    struct program_case {
        const char *name;
        std::vector<std::string> argv;
        std::function<void(harness::program_options &)> set;
        std::string out;
        int status;
    };
    const std::vector<program_case> cases = {
        {"words kept whole", {"sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "it's", "", "$HOME", "*", "x;y"},
         [](harness::program_options &) {}, "a b|it's||$HOME|*|x;y|", 0},
        {"the input given, then its end", {"cat"}, [](harness::program_options &o) { o.input = "one\ntwo"; },
         "one\ntwo", 0},
        {"no input: at its end", {"cat"}, [](harness::program_options &) {}, "", 0},
        {"an entry set", {"sh", "-c", "echo \"$QX_SET\""},
         [](harness::program_options &o) { o.env = {"QX_SET=given"}; }, "given\n", 0},
        {"an entry set and one left out", {"sh", "-c", "echo \"$QX_SET ${HOME-unset}\""},
         [](harness::program_options &o) {
             o.env = {"QX_SET=given"};
             o.unset_env = {"HOME"};
         },
         "given unset\n", 0},
        {"the folder given", {"pwd"}, [&odd](harness::program_options &o) { o.working_dir = odd; }, odd + "\n", 0},
        {"its umask", {"sh", "-c", "umask"}, [](harness::program_options &o) { o.umask = 077; }, "0077\n", 0},
        {"its status", {"sh", "-c", "echo out; echo err >&2; exit 3"}, [](harness::program_options &) {}, "out\n", 3},
    };
    for (const program_case &c : cases) {
        SCOPED_TRACE(c.name);
        harness::program_options o;
        o.timeout_ms = 30000;
        c.set(o);
        const harness::program_result r = harness::run_program(c.argv, o);
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, c.out) << r;
    }

    // Killed at the limit, the shell and the sleep it started alike: nothing
    // of the group is left to write the file.
    const std::string late = dir + "/late";
    harness::program_options o;
    o.timeout_ms = 300;
    const harness::program_result r =
        harness::run_program({"sh", "-c", "(sleep 1; echo late >\"$0\") & sleep 30", late}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, -1);
    usleep(1500000);
    bool written = true;
    harness::read_file(late, &written);
    EXPECT_FALSE(written) << "a program of the group outlived the kill";

    const harness::program_result missing = harness::run_program({"no-such-program-anywhere"});
    EXPECT_EQ(missing.exec_error, ENOENT);
    EXPECT_EQ(missing.status, 127);
}

// The test guest's launcher (tests/guest/launch.cpp), on the host: the
// program gets the input asked for, its console goes to DIR/stdout and
// DIR/stderr, the signal goes out when due (once the text shows, after the
// pause), the limit kills it, and DIR/result tells how it ended and when.
TEST_F(child_start, the_guest_launcher_runs_its_program_as_asked) {
    struct launch_case {
        const char *name;
        std::vector<std::string> options;   // before "--"
        std::vector<std::string> program;
        std::string out, err;
        int status;
        int signal;
        bool signal_sent;
        long long min_ms;   // from start to the signal (if sent), else to the end
        bool root_only = false;
    };
    const std::string late = dir + "/late";
    const std::vector<launch_case> cases = {
        {"input then its end", {"--input", "one\\ntwo"}, {"/bin/sh", "-c", "cat; echo e >&2; exit 3"}, "one\ntwo",
         "e\n", 3, 0, false, 0},
        {"a newline by default", {}, {"/bin/sh", "-c", "read -r l; echo \"[$l]\"; cat"}, "[]\n", "", 0, 0, false, 0},
        {"standard input at its end", {"--stdin-null"}, {"/bin/sh", "-c", "cat; echo done"}, "done\n", "", 0, 0, false, 0},
        {"signal after the text and the pause", {"--signal", "15", "--when", "ready", "--after", "300"},
         {"/bin/sh", "-c", "echo ready; exec sleep 20"}, "ready\n", "", 143, SIGTERM, true, 300},
        {"signal at once", {"--signal", "2"}, {"/bin/sh", "-c", "exec sleep 20"}, "", "", 130, SIGINT, true, 0},
        {"signal whose text never shows", {"--signal", "15", "--when", "never"}, {"/bin/sh", "-c", "echo x"}, "x\n",
         "", 0, 0, false, 0},
        {"killed at the limit", {"--limit", "1"}, {"/bin/sh", "-c", "echo before; exec sleep 20"}, "before\n", "", -1,
         0, false, 1000},
        // What it started in the background holds its output; the kill ends it too.
        {"killed at the limit with what it started", {"--limit", "1"},
         {"/bin/sh", "-c", "(sleep 2; echo late >\"$0\") & exec sleep 20", late}, "", "", -1, 0, false, 1000},
        {"as another user", {"--user", "65534"}, {"/bin/sh", "-c", "id -u; id -g"}, "65534\n65534\n", "", 0, 0, false,
         0, true},
        {"a program that cannot run", {}, {"/nonexistent/program"}, "",
         "child: cannot run /nonexistent/program: No such file or directory\n", 127, 0, false, 0},
    };
    int n = 0;
    for (const launch_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && geteuid() != 0) continue;
        const std::string out = dir + "/launch" + std::to_string(n++);
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        std::vector<std::string> argv = {GUEST_LAUNCH, "--out", out};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("--");
        argv.insert(argv.end(), c.program.begin(), c.program.end());
        harness::program_options o;
        o.timeout_ms = 15000;
        const harness::program_result r = harness::run_program(argv, o);
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(harness::read_file(out + "/stdout"), c.out);
        EXPECT_EQ(harness::read_file(out + "/stderr"), c.err);
        std::map<std::string, long long> result;
        for (const std::string &line : harness::lines(harness::read_file(out + "/result"))) {
            const std::size_t eq = line.find('=');
            if (eq != std::string::npos) result[line.substr(0, eq)] = std::stoll(line.substr(eq + 1));
        }
        ASSERT_EQ(result.size(), 5U) << harness::read_file(out + "/result");
        EXPECT_EQ(result["status"], c.status);
        EXPECT_EQ(result["signal"], c.signal);
        const long long start = result["start_ns"], sent = result["signal_ns"], end = result["end_ns"];
        EXPECT_LE(start, end);
        if (c.signal_sent) {
            EXPECT_GE(sent, start + c.min_ms * 1000000LL);
            EXPECT_LE(sent, end);
        } else {
            EXPECT_EQ(sent, 0);
            EXPECT_GE(end, start + c.min_ms * 1000000LL);
        }
        // Not the 20 s of the sleeps: the signal or the kill ended them.
        EXPECT_LT(end - start, 10000LL * 1000000LL);
    }
    usleep(2500000);
    bool written = true;
    harness::read_file(late, &written);
    EXPECT_FALSE(written) << "what the program started outlived the kill at the limit";
}

}  // namespace
