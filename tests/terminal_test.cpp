// The tool on a terminal, as an operator runs it from a shell: keys typed
// before the palm prompt and the rest of the typed line are discarded
// (input from a pipe is left as it is), the waits show a status line on
// standard error that is cleared before the next console line, and a
// terminal that goes away stops the run as SIGHUP does.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <sys/stat.h>

#include "harness.h"
#include "terminal.h"

using emu::device_spec;
using emu::op;

namespace {

using harness::prompt_background;
using harness::prompt_palm;
const std::string &saved_hand = harness::saved_palm;
const std::string &saved_bg = harness::saved_background;
const std::string &close_line = harness::closing_line;

double ms_between(std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1e6; }

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The console lines of a whole run with a well-behaved device.
std::vector<std::string> typical_lines() {
    return concat(harness::startup_lines(), {prompt_palm, saved_hand, prompt_background, saved_bg, close_line});
}

using harness::frame_file;

class on_terminal : public harness::tool_test {
protected:
    void SetUp() override {
        harness::tool_test::SetUp();
        mkdir(capture_dir.c_str(), 0700);
    }
    void TearDown() override {
        if (term_ && bed_ && HasFailure()) {
            std::fprintf(stderr, "---- terminal ----\n%s\n---- wire ----\n%s\n", term_->shown().c_str(),
                         bed_->log_text().c_str());
        }
        term_.reset();
        bed_.reset();
        harness::tool_test::TearDown();
    }

    emu::child &start(const device_spec &spec, const emu::terminal_options &t = {},
                      const emu::child_options *opt = nullptr) {
        bed_ = std::make_unique<emu::testbed>();
        bed_->add(spec);
        emu::child_options o = opt != nullptr ? *opt : options();
        o.terminal = t;
        term_ = std::make_unique<emu::child>(*bed_, o);
        return *term_;
    }

    std::unique_ptr<emu::testbed> bed_;
    std::unique_ptr<emu::child> term_;
};

// --------------------------------------------- keys typed before prompt 1

struct typed_ahead_case {
    std::string name;
    bool at_start;        // typed as the tool starts; else in the pause after exchange 5
    std::string keys;
};

void PrintTo(const typed_ahead_case &c, std::ostream *os) { *os << c.name; }

class typed_ahead : public on_terminal, public ::testing::WithParamInterface<typed_ahead_case> {};

// The palm frame is taken on the key pressed after prompt 1, never on one
// that was waiting in the terminal's input when the prompt appeared.
TEST_P(typed_ahead, keys_before_prompt_1_do_not_take_the_palm_frame) {
    const typed_ahead_case &c = GetParam();
    emu::child &t = start(device_spec{});
    if (c.at_start) {
        t.type(c.keys);
    } else {
        ASSERT_TRUE(t.wait_shown("cmd 6bb6b673[4]", 20000)) << t.shown();
        t.type(c.keys);
    }
    ASSERT_TRUE(t.wait_shown(prompt_palm, 20000)) << t.shown();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(harness::wire::submitted(harness::wire::of(*bed_), 0x81).empty()) << "palm frame taken on a key typed ahead";

    const std::int64_t enter = emu::now_ns();
    t.type("\n");
    EXPECT_EQ(t.wait(60000), 0);
    const auto reads = harness::wire::submit_times(harness::wire::of(*bed_), 0x81);
    ASSERT_FALSE(reads.empty()) << "no capture";
    EXPECT_GT(reads.front(), enter) << "palm frame taken before the Enter after the prompt";
    EXPECT_EQ(harness::displayed_lines(t.shown()), typical_lines());
}

INSTANTIATE_TEST_SUITE_P(terminal, typed_ahead,
                         ::testing::Values(typed_ahead_case{"double_enter_when_starting", true, "\n"},
                                           typed_ahead_case{"enter_in_the_start_up_pause", false, "\n"},
                                           typed_ahead_case{"a_line_in_the_start_up_pause", false, "x echo hello\n"}),
                         harness::by_name{});

// ------------------------------------------ the rest of the line typed at it

struct rest_case {
    std::string name;
    bool terminal;        // standard input a terminal; else a pipe
    std::string left;     // what the next reader of standard input gets
};

void PrintTo(const rest_case &c, std::ostream *os) { *os << c.name; }

class rest_of_line : public on_terminal, public ::testing::WithParamInterface<rest_case> {};

// A shell runs the tool and then reads a line, as an interactive shell would
// read its next command: from a terminal it must get nothing of what was
// typed with the key; from a pipe, the tool takes one byte and leaves the rest.
TEST_P(rest_of_line, after_the_key_is_discarded_on_a_terminal_only) {
    const rest_case &c = GetParam();
    emu::child_options o = options();
    o.argv = {"/bin/bash", "-c",
              std::string("'") + harness::tool + "'; IFS= read -t 2 -r rest; printf 'left:[%s]\\n' \"$rest\""};
    const std::string typed = "x echo hello\n";
    std::vector<std::string> got;
    if (c.terminal) {
        emu::child &t = start(device_spec{}, {}, &o);
        ASSERT_TRUE(t.wait_shown(prompt_palm, 20000)) << t.shown();
        t.type(typed);
        EXPECT_EQ(t.wait(60000), 0);
        got = harness::displayed_lines(t.shown());
    } else {
        bed_ = std::make_unique<emu::testbed>();
        bed_->add(device_spec{});
        emu::child p(*bed_, o);
        ASSERT_TRUE(p.wait_output(prompt_palm, 20000)) << p.out();
        p.write_stdin(typed);
        p.close_stdin();
        EXPECT_EQ(p.wait(60000), 0);
        remember(p, *bed_);
        got = harness::lines(p.out());
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "left:[" + c.left + "]");
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end() - 1), typical_lines());
}

INSTANTIATE_TEST_SUITE_P(terminal, rest_of_line,
                         ::testing::Values(rest_case{"terminal", true, ""}, rest_case{"pipe", false, " echo hello"}),
                         harness::by_name{});

// ------------------------------------------ told before the palm prompt

// What the operator must know before holding a palm up is on the terminal
// above the palm prompt: a device that went during the start-up, or an
// output folder that cannot take the frames. The folder is checked again at
// the save, so one made while the prompt waits takes the frames.
struct before_prompt_case {
    std::string name;
    bool unplug_at_third_command;
    bool folder_missing;
    std::string warning;   // how the line above the prompt begins
    int status;
};

void PrintTo(const before_prompt_case &c, std::ostream *os) { *os << c.name; }

class before_prompt : public on_terminal, public ::testing::WithParamInterface<before_prompt_case> {};

TEST_P(before_prompt, the_operator_is_told_above_the_palm_prompt) {
    const before_prompt_case &c = GetParam();
    device_spec d;
    if (c.unplug_at_third_command) d.rules = {{0x03, 2, -1, emu::fault::unplug}};
    if (c.folder_missing) {
        ASSERT_EQ(rmdir(capture_dir.c_str()), 0);
    }
    emu::terminal_options t;
    t.term = "";   // no status line: the terminal shows the lines alone
    emu::child &tool = start(d, t);
    ASSERT_TRUE(tool.wait_shown(prompt_palm, 20000)) << tool.shown();
    if (c.folder_missing) {
        ASSERT_EQ(mkdir(capture_dir.c_str(), 0700), 0) << "mended before Enter";
    }
    tool.type("\n");
    EXPECT_EQ(tool.wait(60000), c.status);
    const std::vector<std::string> shown = harness::displayed_lines(tool.shown());
    const auto prompt = std::find(shown.begin(), shown.end(), prompt_palm);
    ASSERT_NE(prompt, shown.end()) << tool.shown();
    int above = 0;
    for (auto l = shown.begin(); l != prompt; ++l) above += l->rfind(c.warning, 0) == 0;
    EXPECT_EQ(above, 1) << tool.shown();
    int told = 0;
    for (const std::string &l : shown) told += l.rfind(c.warning, 0) == 0;
    EXPECT_EQ(told, 1) << "told once\n" << tool.shown();
    if (c.folder_missing) {
        EXPECT_TRUE(harness::same_file(harness::read_file(capture_dir + "/qx_hand.bin"), frame_file(1)));
        EXPECT_TRUE(harness::same_file(harness::read_file(capture_dir + "/qx_bg.bin"), frame_file(2)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    terminal, before_prompt,
    ::testing::Values(before_prompt_case{"device_gone_in_the_start_up", true, false,
                                         harness::device_gone_warning_start + std::string("command 6bb6b66f)"), 3},
                      before_prompt_case{"folder_missing_then_made", false, true,
                                         std::string("usb_official: cannot save ") + harness::capture_subdir +
                                             "/qx_hand.bin: ",
                                         0}),
    harness::by_name{});

// ----------------------------------------------------- the waits' status line

struct status_case {
    std::string name;
    emu::terminal_options streams;
    bool shown;   // the status line is drawn: both streams on the terminal, a type that can erase
};

void PrintTo(const status_case &c, std::ostream *os) { *os << c.name; }

class status_line : public on_terminal, public ::testing::WithParamInterface<status_case> {};

// The status line texts as drawn ("\r", the text, ESC [ K), in order.
std::vector<std::string> status_texts(const std::string &shown) {
    std::vector<std::string> out;
    for (std::size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
        const std::size_t end = shown.find("\033[K", at);
        const std::size_t next = shown.find('\r', at + 1);
        if (end != std::string::npos && (next == std::string::npos || end < next)) {
            out.push_back(shown.substr(at + 1, end - at - 1));
        }
    }
    return out;
}

// Columns a text fills: one for each character (the texts are Latin and the ellipsis).
std::size_t columns_of(const std::string &text) {
    std::size_t n = 0;
    for (const char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    return n;
}

// Two junk packets come before the palm frame's header, so its search makes
// three reads: the status line shows reads 2 and 3, then the countdown of
// the pause before the background. It is drawn only where it can be drawn
// and cleared, and cleared before each console line: what the terminal
// displays in the end, and what a pipe gets, are the console lines alone.
TEST_P(status_line, shows_the_waits_where_it_can_and_leaves_the_console_lines_as_they_are) {
    const status_case &c = GetParam();
    device_spec d;
    d.prefix = {emu::bytes(64, 0x55), emu::bytes(64, 0x55)};
    emu::child &t = start(d, c.streams);
    if (c.streams.stdout_pipe) {
        ASSERT_TRUE(t.wait_output(prompt_palm, 20000)) << t.out();
    } else {
        ASSERT_TRUE(t.wait_shown(prompt_palm, 20000)) << t.shown();
    }
    t.type("\n");
    EXPECT_EQ(t.wait(60000), 0);

    const std::string shown = t.shown();
    if (c.streams.stdout_pipe) {
        EXPECT_EQ(harness::lines(t.out()), typical_lines());
        EXPECT_EQ(t.out().find('\r'), std::string::npos);
        EXPECT_TRUE(harness::displayed_lines(shown).empty()) << "something left on the terminal";
    } else {
        EXPECT_EQ(harness::displayed_lines(shown), typical_lines());
    }
    if (c.streams.stderr_pipe) {
        EXPECT_EQ(t.err(), "") << "a status line on standard error that is not a terminal";
    }
    if (!c.shown) {
        EXPECT_EQ(shown.find('\033'), std::string::npos) << "an escape sequence on this terminal";
        EXPECT_EQ(shown.find("background in"), std::string::npos);
        EXPECT_EQ(shown.find("looking for"), std::string::npos);
        return;
    }

    // Each text is cut to the terminal's width, its last column left free,
    // and is the start of what the wait has to say.
    const std::vector<std::string> texts = status_texts(shown);
    ASSERT_FALSE(texts.empty()) << shown;
    const std::string full[] = {"looking for a frame header: read 2 of 20", "looking for a frame header: read 3 of 20",
                                "background in 3…", "background in 3… 2…", "background in 3… 2… 1…"};
    std::vector<std::string> want = {""};   // the clearing after the search
    for (const std::string &f : full) {
        std::string cut;
        for (std::size_t i = 0; i < f.size(); ++i) {
            const bool starts = (static_cast<unsigned char>(f[i]) & 0xC0) != 0x80;
            if (starts && columns_of(cut) == c.streams.columns - 1U) break;
            cut += f[i];
        }
        want.push_back(cut);
    }
    for (const std::string &text : texts) {
        EXPECT_LT(columns_of(text), c.streams.columns) << "wider than the terminal: " << text;
        EXPECT_NE(std::find(want.begin(), want.end(), text), want.end()) << "unexpected status text: " << text;
    }
    for (std::size_t i = 1; i < want.size(); ++i) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), want[i]), texts.end()) << want[i] << " not shown: " << shown;
    }
    EXPECT_EQ(shown.find("read 1 of 20"), std::string::npos) << "a status line for the first read";
    EXPECT_EQ(shown.find("read 4 of 20"), std::string::npos) << "a read after the header was found";
    if (c.streams.columns < 40) return;

    // The countdown steps a second apart, the background taken after the last.
    std::int64_t step_ns[3];
    for (int i = 0; i < 3; ++i) {
        step_ns[i] = t.shown_time(full[2 + i]);
        ASSERT_NE(step_ns[i], -1) << full[2 + i] << " not shown: " << shown;
    }
    EXPECT_GE(ms_between(step_ns[0], step_ns[1]), 900.0);
    EXPECT_GE(ms_between(step_ns[1], step_ns[2]), 900.0);
    const auto reads = harness::wire::submit_times(harness::wire::of(*bed_), 0x81);
    ASSERT_EQ(reads.size(), 6U) << "three reads for the palm frame, two for the background";
    EXPECT_GT(reads[4], step_ns[2]) << "background taken before the countdown ended";
}

emu::terminal_options streams(bool stdout_pipe, bool stderr_pipe, const std::string &term = "xterm",
                              unsigned short columns = 80) {
    emu::terminal_options t;
    t.stdout_pipe = stdout_pipe;
    t.stderr_pipe = stderr_pipe;
    t.term = term;
    t.columns = columns;
    return t;
}

INSTANTIATE_TEST_SUITE_P(terminal, status_line,
                         ::testing::Values(status_case{"all_on_the_terminal", streams(false, false), true},
                                           status_case{"narrow_terminal", streams(false, false, "xterm", 20), true},
                                           status_case{"terminal_of_12_columns", streams(false, false, "vt100", 12),
                                                       true},
                                           status_case{"dumb_terminal", streams(false, false, "dumb"), false},
                                           status_case{"terminal_type_unset", streams(false, false, ""), false},
                                           // The console lines would land on the status line.
                                           status_case{"standard_output_on_a_pipe", streams(true, false), false},
                                           status_case{"standard_error_on_a_pipe", streams(false, true), false}),
                         harness::by_name{});

// ------------------------------------------------ a terminal that goes away

enum class moment { palm_prompt, header_search, background_pause };

struct hang_up_case {
    std::string name;
    moment at;
    // The tool runs in a shell that leads the terminal's session, as a
    // login shell does: the kernel sends SIGHUP to the shell only, so the
    // tool sees the terminal hang up before any SIGHUP (this shell never
    // passes one on; an interactive one does, later).
    bool in_shell = false;
};

void PrintTo(const hang_up_case &c, std::ostream *os) { *os << c.name; }

class terminal_gone : public on_terminal, public ::testing::WithParamInterface<hang_up_case> {};

// Closing the terminal sends SIGHUP; every later write of the tool to it
// fails (EIO), and the run still stops as on any stop signal, ending by
// SIGHUP, with each frame file whole or as it was. A terminal that hangs
// up at the palm prompt reads as end of input: it takes no frame either.
TEST_P(terminal_gone, stops_the_run_as_sighup_does_though_its_writes_fail) {
    const hang_up_case &c = GetParam();
    const std::string earlier(static_cast<std::size_t>(28 + 38428), 'E');
    device_spec d;
    if (c.at == moment::header_search) {
        d.stream = emu::stream_kind::junk;   // 64 bytes without the magic, every 300 ms
        d.rules = {{0x81, 0, -1, emu::fault::none, 0, 300}};
    }
    harness::write_file(path("qx_hand.bin"), earlier);
    const std::string status_file = dir + "/status", shell_hup_file = dir + "/shell_hup";
    emu::child_options o = options();
    if (c.in_shell) {
        o.argv = {"/bin/bash", "-c",
                  "trap 'echo hup > " + shell_hup_file + "' HUP; '" + harness::tool + "'; echo $? > " + status_file};
    }
    emu::child &t = start(d, {}, &o);
    ASSERT_TRUE(t.wait_shown(prompt_palm, 20000)) << t.shown();
    if (c.at != moment::palm_prompt) t.type("\n");
    if (c.at == moment::header_search) {
        ASSERT_TRUE(t.wait_shown("read 3 of 20", 20000)) << t.shown();
    }
    if (c.at == moment::background_pause) {
        ASSERT_TRUE(t.wait_shown("background in 3…", 20000)) << t.shown();
    }
    const std::int64_t gone = emu::now_ns();
    t.hang_up();
    if (c.in_shell) {
        EXPECT_EQ(t.wait(30000), 0) << "the shell";
        EXPECT_EQ(harness::read_file(shell_hup_file), "hup\n") << "the shell got no SIGHUP";
        EXPECT_EQ(harness::read_file(status_file), "129\n") << "the tool did not end by SIGHUP";
    } else {
        EXPECT_EQ(t.wait(30000), 128 + SIGHUP);
        EXPECT_EQ(t.term_signal(), SIGHUP) << "ended by an exit status, not by SIGHUP";
    }
    const harness::wire::view v = harness::wire::of(*bed_);
    harness::expect_device_stopped(v, harness::wire::session_ns(v, gone));

    const std::vector<std::string> startup = {"6bb6b66b", "6cb6b66b", "6fb6b66b", "72b6b66b00000000", "73b6b66b"};
    EXPECT_EQ(harness::wire::frames_hex(v), concat(startup, {"74b6b66b"}));
    const auto reads = harness::wire::submitted(v, 0x81);
    bool exists = false;
    const std::string hand = harness::read_file(path("qx_hand.bin"), &exists);
    EXPECT_TRUE(exists);
    switch (c.at) {
    case moment::palm_prompt:
        EXPECT_TRUE(reads.empty()) << "a frame read after the terminal went away";
        EXPECT_TRUE(hand == earlier) << "qx_hand.bin changed";
        break;
    case moment::header_search:
        EXPECT_TRUE(hand == earlier) << "qx_hand.bin changed";
        EXPECT_LT(reads.size(), 20U);
        break;
    case moment::background_pause:
        EXPECT_TRUE(hand == frame_file(1)) << "qx_hand.bin is not the palm frame";
        EXPECT_EQ(reads.size(), 2U) << "background capture started";
        break;
    }
    EXPECT_EQ(harness::folder_entries(capture_dir), std::vector<std::string>{"qx_hand.bin"})
        << "a temporary file or a background frame left";
}

INSTANTIATE_TEST_SUITE_P(terminal, terminal_gone,
                         ::testing::Values(hang_up_case{"at_the_palm_prompt", moment::palm_prompt},
                                           hang_up_case{"at_the_palm_prompt_of_a_login_shell", moment::palm_prompt, true},
                                           hang_up_case{"in_a_header_search", moment::header_search},
                                           hang_up_case{"in_the_background_countdown", moment::background_pause}),
                         harness::by_name{});

}  // namespace
