// The troubleshooting table of docs/tool.md against the tool itself: for
// each row, a real run that meets the row's cause prints the row's
// messages, as the page states them, on the stream it names (standard
// error unless it says "standard output"), and ends with the exit status it
// names. The page is read as it stands, so a row that drifts from what the
// tool prints fails here, and so does a row that no run produces and no
// reason excuses.
//
// A row's message column holds its messages in backquotes: "A / B" are
// forms of one message, of which the run must show the first (the others
// may be pieces that stand for the end of A: `cannot save FILE: Not a
// directory` / `Permission denied`); "A and B" are two, both shown. In a
// message, "..." stands for any text and FILE, F, G (paths), N, M
// (numbers), WORD (a command word), BUS, ADDR and PPPP (a device's bus,
// address and product ID) for the values of the run;
// the rest is the tool's text as it prints it, found anywhere in one line.
//
// A new row gets one entry in `scenarios()` (a piece of its message column
// that no other row holds, and the run that produces it) or, when no run
// can produce it, one in `unproducible()` with the reason.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "page_table.h"

using emu::fault;
using harness::run_result;
using harness::run_spec;

namespace {

// ------------------------------------------------------------ the page

struct table_row {
    int line = 0;           // in docs/tool.md
    std::string message;    // the message column, as written
};

// The rows of the table under "## Troubleshooting", its heading and rule
// left out.
std::vector<table_row> table_rows() {
    std::vector<table_row> rows;
    for (const harness::page_row &r : harness::page_table(TOOL_PAGE, "## Troubleshooting")) {
        if (!r.cells.empty()) rows.push_back({r.line, r.cells[0]});
    }
    return rows;
}

// What a row says the tool prints: messages that must all be seen, each
// with the other forms the page gives it; on which stream; with which exit status (-1: none
// named).
struct row_messages {
    std::vector<std::vector<std::string>> groups;
    bool on_stdout = false;
    int status = -1;
};

row_messages read_messages(const std::string &cell) {
    row_messages m;
    std::string between;   // the text since the last message
    std::string outside;   // all text outside the backquotes
    std::size_t at = 0;
    while (true) {
        const std::size_t open = cell.find('`', at);
        if (open == std::string::npos) {
            outside += cell.substr(at);
            break;
        }
        const std::size_t close = cell.find('`', open + 1);
        if (close == std::string::npos) break;
        between = cell.substr(at, open - at);
        outside += between;
        const std::string text = cell.substr(open + 1, close - open - 1);
        if (!m.groups.empty() && between.find('/') != std::string::npos) {
            m.groups.back().push_back(text);
        } else {
            m.groups.push_back({text});
        }
        at = close + 1;
    }
    m.on_stdout = outside.find("(standard output)") != std::string::npos;
    std::smatch exit_status;
    if (std::regex_search(outside, exit_status, std::regex("exit ([0-9]+)"))) {
        m.status = std::stoi(exit_status[1]);
    }
    return m;
}

// A message of the page as a regular expression.
std::string expression(const std::string &message) {
    static const std::map<std::string, std::string> values = {
        {"FILE", "\\S+"},         {"F", "\\S+"},   {"G", "\\S+"},          {"N", "[0-9]+"},
        {"M", "[0-7]+"},          {"WORD", "[0-9a-f]{8}"},                 {"BUS", "[0-9]{3}"},
        {"ADDR", "[0-9]{3}"},     {"PPPP", "[0-9a-f]{4}"},                 {"T", "\\S+"},
        {"U", "[0-9]+"},          {"WHY", ".+"}};
    auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    std::string re;
    for (std::size_t i = 0; i < message.size();) {
        if (message.compare(i, 3, "...") == 0) {
            re += ".*";
            i += 3;
        } else if (word_char(message[i])) {
            std::size_t j = i;
            while (j < message.size() && word_char(message[j])) ++j;
            const std::string word = message.substr(i, j - i);
            const auto v = values.find(word);
            re += v != values.end() ? "(?:" + v->second + ")" : word;
            i = j;
        } else {
            if (std::string("\\^$.|?*+()[]{}/-").find(message[i]) != std::string::npos) re += '\\';
            re += message[i];
            ++i;
        }
    }
    return re;
}

bool printed(const std::string &message, const std::string &stream) {
    const std::regex re(expression(message));
    for (const std::string &l : harness::lines(stream)) {
        if (std::regex_search(l, re)) return true;
    }
    return false;
}

// --------------------------------------------------------- the runs

struct seen {
    int status = -1;
    std::string out;
    std::string err;
};

seen of(const run_result &r) { return {r.status, r.out, r.err}; }

class troubleshooting;
using produce = seen (*)(troubleshooting &t);

// A row and the run that produces it: `row` is a piece of the row's
// message column that no other row holds.
struct scenario {
    std::string name;
    const char *row;
    produce run;
};

void PrintTo(const scenario &s, std::ostream *os) { *os << s.name; }

class troubleshooting : public harness::tool_test, public ::testing::WithParamInterface<scenario> {
public:
    using tool_test::capture_dir;
    using tool_test::dir;
    using tool_test::options;
    using tool_test::options_as;
    using tool_test::remember;
    using tool_test::run;

    // A run against one device with these rules.
    seen with_rules(std::vector<emu::rule> rules, bool stream_always = false) {
        run_spec s;
        s.devices[0].rules = std::move(rules);
        s.devices[0].stream_always = stream_always;
        return of(run(s));
    }
    seen with_device(const emu::device_spec &d) {
        run_spec s;
        s.devices = {d};
        return of(run(s));
    }
    // A run whose capture folder is made by `make` (nothing: none).
    seen with_folder(void (*make)(const std::string &folder)) {
        run_spec s;
        s.make_capture_dir = false;
        make(capture_dir);
        return of(run(s));
    }
    // A run of the tool through the shell line `line`, "$0" standing for it.
    seen through_shell(const std::string &line, const emu::device_spec &d = {}) {
        mkdir(capture_dir.c_str(), 0700);
        emu::testbed bed;
        bed.add(d);
        emu::child_options o = options();
        o.argv = {"/bin/bash", "-c", line, harness::tool};
        emu::child c(bed, o);
        c.write_stdin("\n");
        c.close_stdin();
        const int status = c.wait(60000);
        remember(c, bed);
        return {status, c.out(), c.err()};
    }
    // A run in which `between` is done once the palm frame is saved.
    seen between_frames(void (*between)(troubleshooting &t)) {
        mkdir(capture_dir.c_str(), 0700);
        emu::testbed bed;
        bed.add(emu::device_spec{});
        emu::child c(bed, options());
        c.write_stdin("\n");
        c.close_stdin();
        EXPECT_TRUE(c.wait_output(harness::saved_palm, 30000)) << c.out();
        between(*this);
        const int status = c.wait(60000);
        remember(c, bed);
        return {status, c.out(), c.err()};
    }
};

// Mounts the folder "$1" read-only over itself, in the mount namespace of
// the shell it runs in.
const std::string read_only_mount = harness::read_only_mount;

emu::device_spec unopenable() {
    emu::device_spec d;
    d.unopenable = true;
    return d;
}

emu::device_spec streaming(emu::stream_kind k) {
    emu::device_spec d;
    d.stream = k;
    return d;
}

const std::vector<scenario> &scenarios() {
    static const std::vector<scenario> list = {
        {"no_device", "`no device` (standard output)",
         [](troubleshooting &t) {
             run_spec s;
             s.devices.clear();
             return of(t.run(s));
         }},
        {"nothing_of_the_vendor_attached", "`no USB device with vendor ID 833c is attached`",
         [](troubleshooting &t) {
             emu::device_spec other;
             other.vendor = 0x1234;
             return t.with_device(other);
         }},
        {"no_permission", "did not open: LIBUSB_ERROR_ACCESS",
         [](troubleshooting &t) {
             if (geteuid() != 0) return seen{};
             emu::device_spec denied;
             denied.deny_access = true;
             emu::testbed bed;
             bed.add(denied);
             EXPECT_TRUE(harness::open_to_all_users(bed));
             emu::child c(bed, t.options_as(harness::nobody));
             c.close_stdin();
             const int status = c.wait(60000);
             t.remember(c, bed);
             return seen{status, c.out(), c.err()};
         }},
        {"another_open_error", "did not open: LIBUSB_ERROR_...`",
         [](troubleshooting &t) { return t.with_device(unopenable()); }},
        {"in_use_by_another_program", "is in use by another program",
         [](troubleshooting &t) {
             // A first instance holds the device at its palm prompt.
             mkdir(t.capture_dir.c_str(), 0700);
             emu::testbed bed;
             bed.add(emu::device_spec{});
             emu::child first(bed, t.options());
             EXPECT_TRUE(first.wait_output(harness::prompt_palm, 20000)) << first.err();
             emu::child second(bed, t.options());
             second.close_stdin();
             const int status = second.wait(60000);
             first.signal(SIGTERM);
             first.wait(60000);
             t.remember(second, bed);
             return seen{status, second.out(), second.err()};
         }},
        {"more_than_eight_passed_over", "more such devices were passed over",
         [](troubleshooting &t) {
             run_spec s;
             s.devices.assign(9, unopenable());
             return of(t.run(s));
         }},
        {"libusb_cannot_start", "cannot initialise libusb",
         [](troubleshooting &) {
             // No descriptor left for libusb's device watch: the tool gets
             // standard input, output and error, and room for one more,
             // which the loader needs.
             const harness::program_result r = harness::run_program(
                 {"/bin/bash", "-c",
                  "for fd in /proc/self/fd/*; do n=${fd##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\"; done; "
                  "ulimit -n 4 && exec \"$0\"",
                  harness::tool});
             return seen{r.status, r.out, r.err};
         }},
        {"command_stalled", "LIBUSB_ERROR_PIPE` (standard output)",
         [](troubleshooting &t) { return t.with_rules({{0x03, 0, 1, fault::stall}}, true); }},
        {"command_timed_out", "LIBUSB_ERROR_TIMEOUT` (standard output)",
         [](troubleshooting &t) { return t.with_rules({{0x03, 0, 1, fault::hang}}, true); }},
        {"device_gone_during_the_run", "it was unplugged or lost its power`",
         [](troubleshooting &t) { return t.with_rules({{0x03, 2, -1, fault::unplug}}, true); }},
        {"device_gone_after_both_frames", "after both frames were saved",
         [](troubleshooting &t) { return t.with_rules({{0x03, 5, -1, fault::unplug}}); }},
        {"device_gone_after_a_frame_without_a_header", "after the captures",
         [](troubleshooting &t) {
             emu::device_spec d = streaming(emu::stream_kind::junk);
             d.rules = {{0x03, 5, -1, fault::unplug}};
             return t.with_device(d);
         }},
        {"babble_on_a_reply", "LIBUSB_ERROR_OVERFLOW",
         [](troubleshooting &t) { return t.with_rules({{0x82, 0, 1, fault::overflow}}); }},
        {"junk_on_the_frame_endpoint", "`no frame header in 20 reads; FILE keeps what was read`",
         [](troubleshooting &t) { return t.with_device(streaming(emu::stream_kind::junk)); }},
        {"nothing_but_zero_length_packets", "and nothing was read at all",
         [](troubleshooting &t) { return t.with_rules({{0x81, 0, -1, fault::zero_length}}); }},
        {"frame_endpoint_stalled", "the last ended in",
         [](troubleshooting &t) { return t.with_rules({{0x81, 0, 1, fault::stall}}); }},
        {"device_gone_before_a_capture", "the device was gone",
         [](troubleshooting &t) { return t.with_rules({{0x81, 0, -1, fault::unplug}}); }},
        {"body_read_without_a_byte", "no frame body for",
         [](troubleshooting &t) { return t.with_rules({{0x81, 3, 1, fault::stall}}); }},
        {"short_body", "body bytes for FILE",
         [](troubleshooting &t) {
             emu::device_spec d;
             d.body_len = 1000;
             return t.with_device(d);
         }},
        {"folder_missing", "the folder F must exist",
         [](troubleshooting &t) { return t.with_folder([](const std::string &) {}); }},
        {"folder_of_another_user", "mode M) belongs to another user",
         [](troubleshooting &t) {
             if (geteuid() != 0) return seen{};
             return t.with_folder([](const std::string &f) {
                 mkdir(f.c_str(), 0700);
                 EXPECT_EQ(chown(f.c_str(), harness::nobody, harness::nobody), 0);
             });
         }},
        {"folder_open_to_others", "may be written by others than its owner",
         [](troubleshooting &t) {
             return t.with_folder([](const std::string &f) {
                 mkdir(f.c_str(), 0700);
                 chmod(f.c_str(), 0777);
             });
         }},
        {"folder_a_file", "cannot save FILE: Not a directory",
         [](troubleshooting &t) {
             return t.with_folder([](const std::string &f) { harness::write_file(f, "not a folder"); });
         }},
        {"link_of_another_user", "and the link belongs to another user",
         [](troubleshooting &t) {
             if (geteuid() != 0) return seen{};
             return t.with_folder([](const std::string &f) {
                 const std::string to = f + ".target";
                 mkdir(to.c_str(), 0700);
                 EXPECT_EQ(symlink(to.c_str(), f.c_str()), 0);
                 EXPECT_EQ(lchown(f.c_str(), harness::nobody, harness::nobody), 0);
             });
         }},
        {"link_leading_nowhere_fit", "is a symbolic link to T, which WHY",
         [](troubleshooting &t) {
             return t.with_folder([](const std::string &f) {
                 EXPECT_EQ(symlink((f + ".nowhere").c_str(), f.c_str()), 0);
             });
         }},
        {"read_only_file_system", "`cannot save FILE: Read-only file system`",
         [](troubleshooting &t) {
             if (geteuid() != 0) return seen{};
             return t.through_shell("exec unshare -m sh -c '" + read_only_mount + " && exec \"$0\"' \"$0\" '" +
                                    t.capture_dir + "'");
         }},
        {"console_closed_at_the_start", "standard output is closed",
         [](troubleshooting &t) { return t.through_shell("exec \"$0\" >&-"); }},
        {"folder_unfit_before_the_prompt", "unless the folder is mended before Enter is pressed",
         [](troubleshooting &t) { return t.with_folder([](const std::string &) {}); }},
        {"folder_moved", "was moved to G during the run",
         [](troubleshooting &t) {
             return t.between_frames([](troubleshooting &tt) {
                 EXPECT_EQ(rename(tt.capture_dir.c_str(), (tt.dir + "/moved").c_str()), 0);
             });
         }},
        {"folder_removed", "was removed during the run",
         [](troubleshooting &t) {
             return t.between_frames([](troubleshooting &tt) {
                 EXPECT_EQ(unlink((tt.capture_dir + "/qx_hand.bin").c_str()), 0);
                 EXPECT_EQ(rmdir(tt.capture_dir.c_str()), 0);
             });
         }},
        {"console_on_a_full_disk", "the console log is incomplete from here on",
         [](troubleshooting &t) { return t.through_shell("exec \"$0\" >/dev/full"); }},
        {"standard_input_in_error", "`standard input: ...`",
         [](troubleshooting &t) { return t.through_shell("exec \"$0\" </"); }},
        {"stop_during_the_header_search", "`capture of FILE abandoned`",
         [](troubleshooting &t) {
             mkdir(t.capture_dir.c_str(), 0700);
             emu::testbed bed;
             bed.add(streaming(emu::stream_kind::silent));
             emu::child c(bed, t.options());
             EXPECT_TRUE(c.wait_output(harness::prompt_palm, 20000)) << c.err();
             c.write_stdin("\n");
             // Well inside the 20 s a silent device's search takes.
             std::this_thread::sleep_for(std::chrono::milliseconds(1500));
             c.signal(SIGINT);
             const int status = c.wait(60000);
             t.remember(c, bed);
             return seen{status, c.out(), c.err()};
         }},
    };
    return list;
}

// Rows that no run of the tool can be made to produce, and why.
struct excused {
    const char *row;
    const char *why;
};

const std::vector<excused> &unproducible() {
    static const std::vector<excused> list = {
        {"its folder could not be synced",
         "fsync of the output folder fails only on a failing disk or file system (EIO); file_replace_test "
         "makes it fail inside the process, a run of the tool cannot be made to meet it"},
    };
    return list;
}

// The rows of the page whose message column holds `piece`.
std::vector<table_row> rows_holding(const std::string &piece) {
    std::vector<table_row> out;
    for (const table_row &r : table_rows()) {
        if (r.message.find(piece) != std::string::npos) out.push_back(r);
    }
    return out;
}

TEST_P(troubleshooting, the_row_is_what_a_run_meeting_its_cause_prints) {
    const scenario &s = GetParam();
    const std::vector<table_row> rows = rows_holding(s.row);
    ASSERT_EQ(rows.size(), 1U) << "rows of " << TOOL_PAGE << "'s troubleshooting table that hold " << s.row;
    const table_row &row = rows[0];
    if ((s.name == "no_permission" || s.name == "folder_of_another_user" || s.name == "link_of_another_user" ||
         s.name == "read_only_file_system") &&
        geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the tool as another user, give a file to one, or mount";
    }
    if (s.name == "read_only_file_system") {
        if (!harness::read_only_mount_works(dir)) GTEST_SKIP() << "no mount namespace of its own here";
    }
    const row_messages m = read_messages(row.message);
    ASSERT_FALSE(m.groups.empty()) << "line " << row.line << ": no message in backquotes";

    const seen r = s.run(*this);
    const std::string &stream = m.on_stdout ? r.out : r.err;
    for (const std::vector<std::string> &group : m.groups) {
        const std::string &message = group.front();
        EXPECT_TRUE(printed(message, stream))
            << "line " << row.line << ": the tool did not print\n  " << message << "\nas " << expression(message)
            << "\non " << (m.on_stdout ? "standard output" : "standard error") << ":\n" << stream;
    }
    if (m.status >= 0) {
        EXPECT_EQ(r.status, m.status) << "line " << row.line << ": the exit status the row names\n" << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(rows, troubleshooting, ::testing::ValuesIn(scenarios()), harness::by_name{});

// Each row has a run that produces it, or a reason why none can; and each
// of those names one row.
TEST(troubleshooting_table, every_row_has_its_run_or_the_reason_why_none_can_produce_it) {
    const std::vector<table_row> rows = table_rows();
    ASSERT_GT(rows.size(), 10U) << "the troubleshooting table of " << TOOL_PAGE << " was not found";
    std::vector<int> claims(rows.size(), 0);
    auto claim = [&](const std::string &piece, const std::string &by) {
        int n = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].message.find(piece) != std::string::npos) {
                ++claims[i];
                ++n;
            }
        }
        EXPECT_EQ(n, 1) << by << ": rows that hold " << piece;
    };
    for (const scenario &s : scenarios()) claim(s.row, s.name);
    for (const excused &e : unproducible()) claim(e.row, std::string("unproducible: ") + e.why);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(claims[i], 1) << "line " << rows[i].line << " (" << rows[i].message
                                << "): give it a run in scenarios(), or a reason in unproducible()";
    }
}

}  // namespace
