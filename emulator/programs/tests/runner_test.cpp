// The runner of the emulated device (run_emulated): its command line, the
// signals it passes on to the program it runs, and how it ends.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

const std::string prompt_palm = ">>> 手掌放镜头前,回车抓帧";
const std::string close_line = "cmd 6bb6b674[4] -> acce5574 (4)";

std::int64_t ms_since(std::int64_t t0) { return (emu::now_ns() - t0) / 1000000; }

// How the runner is started, beyond its arguments.
struct launch {
    std::vector<std::string> env;   // NAME=VALUE set (or changed) for it
    std::vector<int> closed;        // standard descriptors it starts without
};

emu::child_options runner_options(const std::vector<std::string> &args, const std::string &dir,
                                  const launch &how) {
    emu::child_options o;
    o.argv = {RUNNER};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.working_dir = dir;
    o.env = how.env;
    o.closed = how.closed;
    o.own_process_group = true;
    return o;
}

// The runner started in a process group of its own (a job, as a shell
// starts it), in `dir`, with pipes for its standard streams; the whole job
// is killed at a timeout and at the end.
class runner_process {
public:
    runner_process(const std::vector<std::string> &args, const std::string &dir, const launch &how = {})
        : c_(runner_options(args, dir, how)) {}

    pid_t pid() const { return c_.pid(); }

    // Waits until standard output holds `needle`; false at the timeout or
    // at its end.
    bool wait_output(const std::string &needle, int timeout_ms) { return c_.wait_output(needle, timeout_ms); }

    // Waits for the end; the wait status, or -1 (after killing the job) at
    // the timeout.
    int wait(int timeout_ms) { return c_.wait(timeout_ms) == -1 ? -1 : c_.wait_status(); }

    // True once the runner has stopped (SIGTSTP, SIGSTOP).
    bool wait_stopped(int timeout_ms) { return c_.wait_stopped(timeout_ms); }

    // True while the runner has not ended.
    bool alive() { return c_.running(); }

    std::string out() const { return c_.out(); }
    std::string err() const { return c_.err(); }

private:
    emu::child c_;
};

std::string describe(int status) {
    if (status == -1) return "still running at the timeout";
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + sigabbrev_np(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The pid of a process whose parent is `parent`; -1 if none.
pid_t child_of(pid_t parent) {
    DIR *d = opendir("/proc");
    if (d == nullptr) return -1;
    pid_t found = -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(f, line);
        const std::size_t paren = line.rfind(')');
        if (paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            found = std::atoi(e->d_name);
        }
    }
    closedir(d);
    return found;
}

// The state letter /proc gives a process ('T' once stopped); 0 if gone.
char process_state(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const std::size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) return 0;
    return line[paren + 2];
}

class runner : public harness::tool_test {
protected:
    std::string marker() const { return dir + "/started"; }
    // A program that leaves a mark when it starts, then exits with 7.
    std::vector<std::string> marking_program() const {
        return {"--", "/bin/sh", "-c", "touch " + marker() + "; exit 7"};
    }
};

// ------------------------------------------------------------ command line

struct command_line_case {
    const char *name;
    std::vector<std::string> args;   // before "-- PROGRAM"
    const char *complaint;           // on standard error, before the usage
};

void PrintTo(const command_line_case &c, std::ostream *os) { *os << c.name; }

class bad_command_line : public runner, public ::testing::WithParamInterface<command_line_case> {};

// A bad option or value: the usage, status 64, and the program not started.
TEST_P(bad_command_line, gives_the_usage_and_64_without_starting_the_program) {
    std::vector<std::string> args = GetParam().args;
    for (const std::string &a : marking_program()) args.push_back(a);
    runner_process r(args, dir);
    const int status = r.wait(30000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 64) << describe(status) << "\n" << r.err();
    // One line that says what is wrong, then the usage.
    const std::string err = r.err();
    const std::size_t end = err.find('\n');
    ASSERT_NE(end, std::string::npos) << err;
    const std::string first = err.substr(0, end + 1);
    EXPECT_EQ(first.rfind("run_emulated: ", 0), 0U) << err;
    EXPECT_NE(first.find(GetParam().complaint), std::string::npos) << err;
    for (char c : err) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "raw control byte in\n" << err;
    EXPECT_EQ(err.find("usage: run_emulated", end), end + 1) << err;
    EXPECT_EQ(r.out(), "");
    EXPECT_NE(access(marker().c_str(), F_OK), 0) << "the program was started";
}

INSTANTIATE_TEST_SUITE_P(
    cases, bad_command_line,
    ::testing::Values(
        command_line_case{"body_len_negative", {"--body-len", "-5"}, "--body-len -5: not a number from 0 to 16777216"},
        command_line_case{"body_len_not_a_number", {"--body-len", "abc"}, "--body-len abc: not a number"},
        command_line_case{"body_len_trailing_characters", {"--body-len", "12x"}, "--body-len 12x: not a number"},
        command_line_case{"body_len_with_sign", {"--body-len", "+12"}, "--body-len +12: not a number"},
        command_line_case{"body_len_hexadecimal", {"--body-len", "0x10"}, "--body-len 0x10: not a number"},
        command_line_case{"body_len_too_large", {"--body-len", "99999999999999999999"}, "--body-len 99999999999999999999: not a number"},
        command_line_case{"body_len_empty", {"--body-len="}, "--body-len: the value is empty"},
        command_line_case{"product_not_hexadecimal", {"--product", "zz"}, "--product zz: not a hexadecimal number from 0 to ffff"},
        command_line_case{"product_five_digits", {"--product", "12345"}, "--product 12345: not a hexadecimal number"},
        command_line_case{"product_bare_0x", {"--product", "0x"}, "--product 0x: not a hexadecimal number"},
        command_line_case{"stream_unknown_kind", {"--stream", "noise"}, "--stream noise: not frames, junk or silent"},
        command_line_case{"log_missing_value", {"--log"}, "--log needs a value"},
        command_line_case{"body_len_missing_value", {"--body-len"}, "--body-len needs a value"},
        command_line_case{"unknown_option", {"--frob"}, "run_emulated: unknown option --frob\n"},
        command_line_case{"stray_argument", {"extra"}, "run_emulated: unexpected argument extra\n"},
        command_line_case{"flag_given_a_value", {"--only-config-1=yes"}, "--only-config-1 takes no value"},
        command_line_case{"fault_unknown_kind", {"--fault", "03:1:jam"}, "--fault 03:1:jam: not EP:N:KIND"},
        command_line_case{"fault_short_without_length", {"--fault", "81:0:short"}, "--fault 81:0:short: not EP:N:KIND"},
        command_line_case{"fault_length_without_short", {"--fault", "81:0:stall:5"}, "--fault 81:0:stall:5: not EP:N:KIND"},
        command_line_case{"fault_endpoint_too_large", {"--fault", "181:0:stall"}, "--fault 181:0:stall: not EP:N:KIND"},
        command_line_case{"fault_transfer_missing", {"--fault", "03::stall"}, "--fault 03::stall: not EP:N:KIND"},
        // The same with the value after "=", and names cut short.
        command_line_case{"body_len_negative_after_equals", {"--body-len=-5"}, "--body-len -5: not a number from 0 to 16777216"},
        command_line_case{"product_after_equals", {"--product=zz"}, "--product zz: not a hexadecimal number"},
        command_line_case{"fault_after_equals", {"--fault=03:1:jam"}, "--fault 03:1:jam: not EP:N:KIND"},
        command_line_case{"log_empty_after_equals", {"--log="}, "--log: the value is empty"},
        command_line_case{"flag_given_an_empty_value", {"--no-scatter-gather="}, "--no-scatter-gather takes no value"},
        command_line_case{"value_that_is_the_next_option", {"--log", "--stream", "junk"}, "--log needs a value"},
        command_line_case{"name_cut_short", {"--stre", "junk"}, "run_emulated: unknown option --stre\n"},
        command_line_case{"unknown_short_option", {"-x"}, "run_emulated: unknown option -x\n"},
        command_line_case{"replay_with_a_device_option", {"--replay", "/nonexistent", "--stream", "junk"},
                          "not with --replay: --stream"},
        command_line_case{"replay_with_the_host_controller_option", {"--replay=/nonexistent", "--no-scatter-gather"},
                          "not with --replay: --no-scatter-gather"},
        command_line_case{"fault_on_an_endpoint_the_device_lacks", {"--fault", "99:0:stall"},
                          "--fault on an endpoint the device does not have: 0x99"},
        command_line_case{"fault_on_the_other_direction", {"--fault", "83:0:stall"},
                          "--fault on an endpoint the device does not have: 0x83"},
        command_line_case{"log_in_a_missing_folder", {"--log", "/nonexistent/x"},
                          "cannot write: --log /nonexistent/x: No such file or directory"},
        command_line_case{"log_a_folder", {"--log", "/"}, "cannot write: --log /: Is a directory"},
        command_line_case{"log_under_proc", {"--log", "/proc/x"}, "cannot write: --log /proc/x"},
        command_line_case{"record_under_proc", {"--record", "/proc/x"}, "cannot write: --record /proc/x"},
        command_line_case{"record_a_plain_file", {"--record", "/etc/passwd"}, "--record /etc/passwd: not a folder"},
        command_line_case{"record_below_a_plain_file", {"--record", "/etc/passwd/x"},
                          "--record /etc/passwd/x: cannot make /etc/passwd/x: Not a directory"},
        command_line_case{"log_name_with_control_characters", {"--log", "/nonexistent/\x1b[2J\n"},
                          "--log /nonexistent/\\x1b[2J\\n: No such file"}),
    harness::by_name{});

// Good values: the program starts, and its exit status is the runner's.
TEST_F(runner, good_values_start_the_program) {
    const std::vector<std::vector<std::string>> good = {
        {"--product", "0a02"},       {"--product=0x0A02"},       {"--product", "0"},
        {"--body-len", "0"},         {"--body-len=40000"},       {"--stream", "junk", "--only-config-1"},
        {"--log", dir + "/w.log"},   {"--fault", "03:5:stall"},  {"--fault=81:0:short:10", "--fault=82:1:hang"},
        {"--no-scatter-gather"},     {"--fault", "0:3:stall"},   {"--record", dir + "/made/below"},
    };
    for (const auto &args : good) {
        std::string line;
        for (const std::string &a : args) line += a + " ";
        SCOPED_TRACE(line);
        unlink(marker().c_str());
        std::vector<std::string> all = args;
        for (const std::string &a : marking_program()) all.push_back(a);
        runner_process r(all, dir);
        const int status = r.wait(30000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << describe(status) << "\n" << r.err();
        EXPECT_EQ(access(marker().c_str(), F_OK), 0) << "the program did not start";
    }
}

// ------------------------------------------------------------ private outputs

// The mode bits of `path` (links not followed); -1 if it is not there.
int mode_of(const std::string &path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A recording and a wire log hold the frames (images of a palm): whatever
// the umask, the files are 0600 and the folders made 0700; a recording's
// folder that was there and that others can enter is left as it is, with a
// warning; a link planted in it, or at the log's name, is replaced, not
// written through.
struct private_case {
    const char *name;
    mode_t mask;
    int folder_before;      // the recording's folder's mode before the run; -1: not there
    int log_before;         // the log's mode before the run; -1: not there
    bool warned;
    bool planted_link = false;   // session.pcap a link to a file beside the folder
    bool log_link = false;       // the log a link to another file (0644)
};

void PrintTo(const private_case &c, std::ostream *os) { *os << c.name; }

class private_outputs : public runner, public ::testing::WithParamInterface<private_case> {};

TEST_P(private_outputs, are_their_owners_only_whatever_the_umask) {
    const private_case &c = GetParam();
    const std::string rec = dir + "/recs/one", log = dir + "/w.log", target = dir + "/target";
    const std::string log_target = dir + "/not_the_log";
    if (c.folder_before >= 0) {
        ASSERT_EQ(mkdir((dir + "/recs").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(rec.c_str(), 0700), 0);
        ASSERT_EQ(chmod(rec.c_str(), static_cast<mode_t>(c.folder_before)), 0);
    }
    if (c.log_before >= 0) {
        harness::write_file(log, "an older log\n");
        ASSERT_EQ(chmod(log.c_str(), static_cast<mode_t>(c.log_before)), 0);
    }
    if (c.planted_link) {
        harness::write_file(target, "not the recording's\n");
        ASSERT_EQ(symlink(target.c_str(), (rec + "/session.pcap").c_str()), 0);
    }
    if (c.log_link) {
        harness::write_file(log_target, "another file\n");
        ASSERT_EQ(chmod(log_target.c_str(), 0644), 0);
        ASSERT_EQ(symlink(log_target.c_str(), log.c_str()), 0);
    }
    std::vector<std::string> args = {"--record", rec, "--log", log};
    for (const std::string &a : marking_program()) args.push_back(a);
    const mode_t before = umask(c.mask);
    runner_process r(args, dir);
    umask(before);
    const int status = r.wait(30000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << describe(status) << "\n" << r.err();

    EXPECT_EQ(mode_of(rec + "/session.pcap"), 0600) << r.err();
    EXPECT_EQ(mode_of(rec + "/device.umockdev"), 0600);
    EXPECT_EQ(mode_of(log), 0600) << "not a file of its own, 0600";   // a link's own mode is 0777
    EXPECT_GT(harness::read_file(rec + "/device.umockdev").size(), 0U);
    EXPECT_GT(harness::read_file(rec + "/session.pcap").size(), 0U);
    if (c.folder_before < 0) {
        EXPECT_EQ(mode_of(dir + "/recs"), 0700);
        EXPECT_EQ(mode_of(rec), 0700);
    } else {
        EXPECT_EQ(mode_of(rec), c.folder_before) << "a folder given is left as it was";
    }
    if (c.planted_link) {
        EXPECT_EQ(harness::read_file(target), "not the recording's\n");
    }
    if (c.log_link) {
        EXPECT_EQ(harness::read_file(log_target), "another file\n") << "the log was written through the link";
        EXPECT_EQ(mode_of(log_target), 0644);
    }
    const std::string warning = "run_emulated: warning: --record " + rec + " (mode 0755) can be read or entered by other users";
    EXPECT_EQ(r.err().find(warning) != std::string::npos, c.warned) << r.err();
    EXPECT_EQ(r.err().find("warning") != std::string::npos, c.warned) << r.err();
}

INSTANTIATE_TEST_SUITE_P(
    modes, private_outputs,
    ::testing::Values(private_case{"made_under_umask_000", 000, -1, -1, false},
                      private_case{"made_under_umask_022", 022, -1, -1, false},
                      private_case{"given_open_folder_and_log_under_umask_022", 022, 0755, 0644, true},
                      private_case{"given_open_folder_and_log_under_umask_000", 000, 0755, 0666, true},
                      private_case{"given_private_folder_under_umask_000", 000, 0700, 0666, false},
                      private_case{"a_link_planted_in_the_folder", 000, 0700, -1, false, true},
                      private_case{"a_link_planted_at_the_log", 022, -1, -1, false, false, true}),
    harness::by_name{});

// The runner ends as its program did: with its exit status, or killed by
// the same signal, so that the shell that started it sees the same.
TEST_F(runner, ends_the_way_its_program_ended) {
    struct ending {
        const char *script;
        bool signaled;
        int value;   // exit status or signal
    };
    const ending endings[] = {
        {"exit 0", false, 0},
        {"exit 3", false, 3},
        {"exit 130", false, 130},
        {"kill -TERM $$", true, SIGTERM},
        {"kill -INT $$", true, SIGINT},
        {"kill -HUP $$", true, SIGHUP},
        {"kill -KILL $$", true, SIGKILL},
    };
    for (const ending &e : endings) {
        SCOPED_TRACE(e.script);
        runner_process r({"--", "/bin/sh", "-c", e.script}, dir);
        const int status = r.wait(30000);
        ASSERT_NE(status, -1);
        EXPECT_EQ(WIFSIGNALED(status), e.signaled) << describe(status);
        EXPECT_EQ(e.signaled ? WTERMSIG(status) : WEXITSTATUS(status), e.value) << describe(status);
    }
    // Gone before the runner ended: the emulated device's folder.
    runner_process r({"--", "/bin/sh", "-c", "echo \"$UMOCKDEV_DIR\"; kill -TERM $$"}, dir);
    r.wait(30000);
    const std::string bed_dir = r.out().substr(0, r.out().find('\n'));
    ASSERT_FALSE(bed_dir.empty());
    EXPECT_NE(access(bed_dir.c_str(), F_OK), 0) << bed_dir << " left behind";
}

// --help: the usage on standard output and status 0, the program not
// started.
TEST_F(runner, help_prints_the_usage_and_ends_with_0) {
    for (const char *ask : {"--help", "-h"}) {
        SCOPED_TRACE(ask);
        std::vector<std::string> args = {"--log", dir + "/w.log", ask};
        for (const std::string &a : marking_program()) args.push_back(a);
        runner_process r(args, dir);
        const int status = r.wait(30000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << "\n" << r.err();
        EXPECT_EQ(r.out().rfind("usage: run_emulated", 0), 0U) << r.out();
        EXPECT_NE(r.out().find("--replay DIR"), std::string::npos) << r.out();
        EXPECT_EQ(r.err(), "");
        EXPECT_NE(access(marker().c_str(), F_OK), 0) << "the program was started";
    }
}

// --version: the version the project is built as, status 0, the program
// not started and no file written, wherever it stands among the options.
TEST_F(runner, version_prints_the_projects_version_and_ends_with_0) {
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first" : "after --log");
        std::vector<std::string> args = {"--log", dir + "/w.log"};
        args.insert(first ? args.begin() : args.end(), "--version");
        for (const std::string &a : marking_program()) args.push_back(a);
        runner_process r(args, dir);
        const int status = r.wait(30000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << "\n" << r.err();
        EXPECT_EQ(r.out(), std::string("run_emulated ") + USB_OFFICIAL_VERSION + "\n");
        EXPECT_EQ(r.err(), "");
        EXPECT_NE(access(marker().c_str(), F_OK), 0) << "the program was started";
        EXPECT_NE(access((dir + "/w.log").c_str(), F_OK), 0) << "the wire log was written";
    }
}

// Standard descriptors the runner starts without are on /dev/null for it
// and for the program: none of the emulator's sockets lands there, and the
// tool captures as usual with its console gone.
TEST_F(runner, closed_standard_descriptors_are_opened_on_dev_null) {
    const std::vector<std::vector<int>> closings = {{0}, {1}, {0, 1}, {0, 1, 2}};
    // $(...) runs in a child: the shell's own descriptors are untouched.
    const std::string probe = "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2); "
                              "printf '%s\\n' \"$a\" \"$b\" \"$c\" > " + dir + "/fds";
    for (const std::vector<int> &closed : closings) {
        std::string name;
        for (int fd : closed) name += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + name);
        launch how;
        how.closed = closed;
        unlink((dir + "/fds").c_str());
        runner_process r({"--", "/bin/sh", "-c", probe}, dir, how);
        EXPECT_EQ(r.wait(30000), 0) << r.err();
        const std::vector<std::string> fds = harness::lines(harness::read_file(dir + "/fds"));
        ASSERT_EQ(fds.size(), 3U);
        for (int fd : closed) EXPECT_EQ(fds[static_cast<std::size_t>(fd)], "/dev/null") << "descriptor " << fd;
        // The tool reads its Enter from standard input: only where that is
        // /dev/null does it go on by itself.
        if (closed[0] != 0) continue;
        mkdir(capture_dir.c_str(), 0700);
        unlink(path("qx_hand.bin").c_str());
        unlink(path("qx_bg.bin").c_str());
        runner_process tool(std::vector<std::string>{"--", harness::tool}, dir, how);
        const int status = tool.wait(60000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << "\n" << tool.err();
        EXPECT_EQ(access(path("qx_hand.bin").c_str(), F_OK), 0) << "no palm frame saved";
        EXPECT_EQ(access(path("qx_bg.bin").c_str(), F_OK), 0) << "no background frame saved";
    }
}

// A TMPDIR that cannot hold the emulated device's folder: a note, /tmp
// instead, and the folder gone when the runner ends.
TEST_F(runner, an_unusable_tmpdir_falls_back_to_tmp) {
    const std::string plain = dir + "/plain";
    harness::write_file(plain, "not a folder\n");
    for (const std::string &tmp : {std::string("/nonexistent"), std::string("/proc"), plain}) {
        SCOPED_TRACE(tmp);
        launch how;
        how.env = {"TMPDIR=" + tmp};
        runner_process r({"--", "/bin/sh", "-c", "echo \"$UMOCKDEV_DIR\"; echo \"$TMPDIR\"; exit 4"}, dir, how);
        const int status = r.wait(30000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << describe(status) << "\n" << r.err();
        EXPECT_NE(r.err().find("TMPDIR=" + tmp + " cannot hold the emulated device's folder"), std::string::npos) << r.err();
        const std::vector<std::string> out = harness::lines(r.out());
        ASSERT_EQ(out.size(), 2U) << r.out();
        EXPECT_EQ(out[0].rfind("/tmp/umockdev.", 0), 0U) << out[0];
        EXPECT_EQ(out[1], "/tmp");
        EXPECT_NE(access(out[0].c_str(), F_OK), 0) << out[0] << " left behind";
    }
}

// A program that cannot be started: 127 when it is not there, 126 when it
// cannot be run, and why on standard error; not the program's own 127.
TEST_F(runner, a_program_that_cannot_start_ends_with_126_or_127) {
    harness::write_file(dir + "/not-runnable", "#!/bin/sh\nexit 0\n");
    chmod((dir + "/not-runnable").c_str(), 0644);
    struct start_case {
        std::vector<std::string> program;
        int status;
        const char *err;   // on standard error ("": nothing from the runner)
    };
    const start_case cases[] = {
        {{"/nonexistent/program"}, 127, "run_emulated: cannot run /nonexistent/program: No such file or directory"},
        {{"no-such-program-anywhere"}, 127, "cannot run no-such-program-anywhere: No such file or directory"},
        {{dir + "/not-runnable"}, 126, "not-runnable: Permission denied"},
        {{dir}, 126, "Permission denied"},
        {{"/bin/sh", "-c", "exit 127"}, 127, ""},
    };
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.program[0]);
        std::vector<std::string> args = {"--"};
        args.insert(args.end(), c.program.begin(), c.program.end());
        runner_process r(args, dir);
        const int status = r.wait(30000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << describe(status) << "\n" << r.err();
        if (*c.err != '\0') {
            EXPECT_NE(r.err().find(c.err), std::string::npos) << r.err();
        } else {
            EXPECT_EQ(r.err().find("cannot run"), std::string::npos) << r.err();
        }
    }
}

// ------------------------------------------------------------------ signals

const int passed_signals[] = {SIGINT, SIGTERM, SIGHUP};

class passed_signal : public runner, public ::testing::WithParamInterface<int> {};

std::string signal_case_name(const ::testing::TestParamInfo<int> &p) { return sigabbrev_np(p.param); }

// A signal sent to the runner alone reaches the program, exactly that one.
TEST_P(passed_signal, reaches_the_program) {
    const int sig = GetParam();
    const std::string name = sigabbrev_np(sig);
    runner_process r({"--", "/bin/sh", "-c",
                      "trap 'echo got " + name + "; exit 5' " + name + "; echo ready; while :; do sleep 0.05; done"},
                     dir);
    ASSERT_TRUE(r.wait_output("ready\n", 30000)) << r.err();
    kill(r.pid(), sig);
    const int status = r.wait(30000);
    EXPECT_EQ(r.out(), "ready\ngot " + name + "\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << describe(status) << "\n" << r.err();
}

// The tool's own stop: on a signal to the runner the tool clears the halts
// and sends the closing command (the wire log shows it), and the runner
// ends as the tool did, by an exit status 128+N or by the signal.
void expect_clean_stop(runner_process &r, int sig, const std::string &log_path) {
    const int status = r.wait(60000);
    const bool by_status = WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig;
    const bool by_signal = WIFSIGNALED(status) && WTERMSIG(status) == sig;
    EXPECT_TRUE(by_status || by_signal) << describe(status) << "\n" << r.err();
    EXPECT_NE(r.out().find(close_line), std::string::npos) << r.out();
    bool ok = false;
    const std::string wire = harness::read_file(log_path, &ok);
    ASSERT_TRUE(ok) << "no wire log at " << log_path;
    bool closing = false;
    for (const std::string &l : harness::lines(wire)) {
        if (l.find("SUBMIT") != std::string::npos && l.find("ep=03") != std::string::npos &&
            l.find("data=74b6b66b") != std::string::npos) {
            closing = true;
        }
    }
    EXPECT_TRUE(closing) << wire;
}

struct stop_case {
    const char *name;
    int sig;
    bool to_job;   // to the whole job, as the terminal sends it, or to the runner alone
};

void PrintTo(const stop_case &c, std::ostream *os) { *os << c.name; }

class tool_stop : public runner, public ::testing::WithParamInterface<stop_case> {};

TEST_P(tool_stop, by_a_signal_to_the_runner_is_the_tools_clean_stop) {
    const int sig = GetParam().sig;
    mkdir(capture_dir.c_str(), 0700);
    const std::string log_path = dir + "/wire.log";
    runner_process r({"--log", log_path, "--", harness::tool}, dir);
    ASSERT_TRUE(r.wait_output(prompt_palm, 30000)) << r.out() << r.err();
    if (GetParam().to_job) {
        killpg(r.pid(), sig);
    } else {
        kill(r.pid(), sig);
    }
    expect_clean_stop(r, sig, log_path);
}

INSTANTIATE_TEST_SUITE_P(signals, tool_stop,
                         ::testing::Values(stop_case{"SIGINT_to_the_runner", SIGINT, false},
                                           stop_case{"SIGTERM_to_the_runner", SIGTERM, false},
                                           stop_case{"SIGHUP_to_the_runner", SIGHUP, false},
                                           stop_case{"ctrl_c_to_the_job", SIGINT, true},
                                           stop_case{"SIGTERM_to_the_job", SIGTERM, true},
                                           stop_case{"hangup_to_the_job", SIGHUP, true}),
                         harness::by_name{});

// Ctrl-Z stops the whole job; a SIGTERM then sent to the runner waits with
// it, and once the job goes on the tool stops cleanly, the runner last.
TEST_F(runner, sigterm_to_a_stopped_runner_stops_the_tool_first) {
    mkdir(capture_dir.c_str(), 0700);
    const std::string log_path = dir + "/wire.log";
    runner_process r({"--log", log_path, "--", harness::tool}, dir);
    ASSERT_TRUE(r.wait_output(prompt_palm, 30000)) << r.out() << r.err();
    const pid_t tool = child_of(r.pid());
    ASSERT_GT(tool, 0);
    killpg(r.pid(), SIGTSTP);
    ASSERT_TRUE(r.wait_stopped(10000)) << "the runner did not stop on SIGTSTP";
    const std::int64_t t0 = emu::now_ns();
    while (process_state(tool) != 'T' && ms_since(t0) < 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(process_state(tool), 'T') << "the tool did not stop on SIGTSTP";

    kill(r.pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(r.alive()) << "the stopped runner was killed by SIGTERM";
    EXPECT_EQ(process_state(tool), 'T');

    killpg(r.pid(), SIGCONT);
    expect_clean_stop(r, SIGTERM, log_path);
}

// On a terminal, with the runner leading the session as an operator's
// shell would start it: Ctrl-C, and the terminal closing, reach the whole
// job from the kernel, and the runner passes its own copy on as well.
struct terminal_case {
    const char *name;
    int sig;
    bool hang_up;   // close the terminal; else type Ctrl-C
};

void PrintTo(const terminal_case &c, std::ostream *os) { *os << c.name; }

class terminal_stop : public runner, public ::testing::WithParamInterface<terminal_case> {};

TEST_P(terminal_stop, is_the_tools_clean_stop) {
    mkdir(capture_dir.c_str(), 0700);
    const std::string log_path = dir + "/wire.log";
    emu::child_options o;
    o.argv = {RUNNER, "--log", log_path, "--", harness::tool};
    o.working_dir = dir;
    o.terminal = emu::terminal_options{};
    emu::child t(o);
    ASSERT_TRUE(t.wait_shown(prompt_palm, 30000)) << t.shown();
    if (GetParam().hang_up) {
        t.hang_up();
    } else {
        t.type("\x03");
    }
    const int end = t.wait(60000);
    const std::string shown = t.shown();

    const int sig = GetParam().sig;
    const bool by_status = t.term_signal() == 0 && end == 128 + sig;
    const bool by_signal = t.term_signal() == sig;
    const std::string how = end == -1 ? "still running at the timeout" : "end status " + std::to_string(end);
    EXPECT_TRUE(by_status || by_signal) << how << "\n" << shown;
    if (!GetParam().hang_up) {
        EXPECT_NE(shown.find(close_line), std::string::npos) << shown;
    }
    const std::string wire = harness::read_file(log_path);
    bool closing = false;
    for (const std::string &l : harness::lines(wire)) {
        if (l.find("SUBMIT") != std::string::npos && l.find("ep=03") != std::string::npos &&
            l.find("data=74b6b66b") != std::string::npos) {
            closing = true;
        }
    }
    EXPECT_TRUE(closing) << "no closing command in the wire log\n" << wire;
}

INSTANTIATE_TEST_SUITE_P(signals, terminal_stop,
                         ::testing::Values(terminal_case{"ctrl_c", SIGINT, false},
                                           terminal_case{"terminal_closed", SIGHUP, true}),
                         harness::by_name{});

INSTANTIATE_TEST_SUITE_P(signals, passed_signal, ::testing::ValuesIn(passed_signals), signal_case_name);

}  // namespace
