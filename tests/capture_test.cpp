// Taking the two raw frames: the search for a frame header, the body read,
// what the frame files hold and how they are put in place, and the operator
// dialogue around the captures (the Enter key, the pause before the
// background frame, the console transcript).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "firmware.h"
#include "harness.h"

using emu::bytes;
using emu::device_spec;
using emu::fault;
using emu::op;
using harness::lines;
using harness::run_result;
using harness::run_spec;

namespace {

using harness::frame_file;
using harness::same_file;
namespace known = harness::known;

const std::string hand = "qx_hand.bin";
const std::string bg = "qx_bg.bin";
const std::string prompt_palm = harness::prompt_palm + "\n";
const std::string prompt_background = harness::prompt_background + "\n";

std::string joined(const std::vector<std::string> &l) {
    std::string s;
    for (const std::string &x : l) s += x + "\n";
    return s;
}

// Everything a run with a well-behaved device prints, in order.
const std::string typical_transcript = joined(harness::typical_lines());

// The requested length of every transfer on the frame endpoint, in order; a
// read that libusb splits into several URBs counts once, with their sum.
std::vector<int> frame_reads(const harness::wire::view &v) {
    std::vector<int> out;
    for (const harness::wire::transfer &t : harness::wire::transfers(v, 0x81)) {
        if (t.refused) continue;
        int len = 0;
        for (int l : t.urb_lengths) len += l;
        out.push_back(len);
    }
    return out;
}

// The frame reads two captures make: `hand` header reads and the body read,
// then `background` header reads and the body read.
std::vector<int> reads_of(int hand_reads, int bg_reads) {
    std::vector<int> r(static_cast<std::size_t>(hand_reads), known::header_read_len);
    r.push_back(known::body_read_len);
    r.insert(r.end(), static_cast<std::size_t>(bg_reads), known::header_read_len);
    r.push_back(known::body_read_len);
    return r;
}

// The file a capture's reads must have given: the header buffer cleared
// at its start, each header read landing on it from byte 0, then the body.
std::string file_from_wire(const harness::wire::capture &c) { return harness::text(c.file); }

double ms_between(std::int64_t from_ns, std::int64_t to_ns) {
    return static_cast<double>(to_ns - from_ns) / 1e6;
}

// The "saved" lines of a run's standard output.
std::vector<std::string> saved_lines(const std::string &out) {
    std::vector<std::string> r;
    for (const std::string &l : lines(out)) {
        if (l.rfind("saved ", 0) == 0) r.push_back(l);
    }
    return r;
}

bool has_line_starting(const std::string &out, const std::string &start) {
    for (const std::string &l : lines(out)) {
        if (l.rfind(start, 0) == 0) return true;
    }
    return false;
}

// ------------------------------------------------------ device variants

bytes junk_packet(int i) { return bytes(64, static_cast<std::uint8_t>(0x40 + i)); }

device_spec junk_first(int k) {
    device_spec d;
    for (int i = 0; i < k; ++i) d.prefix.push_back(junk_packet(i));
    return d;
}

device_spec with_prefix(std::vector<bytes> prefix) {
    device_spec d;
    d.prefix = std::move(prefix);
    return d;
}

device_spec stream_of(emu::stream_kind kind) {
    device_spec d;
    d.stream = kind;
    return d;
}

device_spec header_of(int len) {
    device_spec d;
    d.header_len = len;
    return d;
}

device_spec body_of(int len, bool scatter_gather = true) {
    device_spec d;
    d.body_len = len;
    d.scatter_gather = scatter_gather;
    return d;
}

device_spec with_rule(emu::rule r) {
    device_spec d;
    d.rules = {r};
    return d;
}

// The magic and the start of a header, one byte short of a header.
bytes magic_in_27_bytes() { return emu::frame_header(99, 1, 27); }

// 64 bytes with the magic one byte in.
bytes magic_not_at_the_start() {
    bytes p(64, 0);
    const bytes h = emu::frame_header(99, 1, 63);
    std::copy(h.begin(), h.end(), p.begin() + 1);
    return p;
}

// A 64-byte packet like a header, but its magic breaks off after `good`
// bytes: 1B 00 .., 1B B1 00 .., 1B B1 B1 00 ..
bytes magic_broken_after(std::size_t good) {
    bytes p = emu::frame_header(99, 1, 64);
    p[good] = 0x00;
    return p;
}

// 19 packets of 28 to 64 random bytes (a fixed seed), starting by turns with
// none, one, two and three bytes of the magic and then a byte that breaks it.
std::vector<bytes> junk_with_parts_of_the_magic() {
    const std::uint8_t magic[] = {0x1B, 0xB1, 0xB1, 0x1B};
    std::mt19937 g(12);
    std::vector<bytes> r;
    for (int i = 0; i < known::header_reads_max - 1; ++i) {
        bytes p(std::uniform_int_distribution<std::size_t>(28, 64)(g));
        for (std::uint8_t &b : p) b = static_cast<std::uint8_t>(g());
        const std::size_t good = static_cast<std::size_t>(i % 4);
        std::copy_n(magic, good, p.begin());
        if (p[good] == magic[good]) p[good] = static_cast<std::uint8_t>(~magic[good]);
        r.push_back(p);
    }
    return r;
}

// Reads of 64 and of 10 bytes by turns, twenty of them, none a header.
std::vector<bytes> long_and_short_reads() {
    std::vector<bytes> r;
    for (int i = 0; i < known::header_reads_max; ++i) {
        r.emplace_back(i % 2 == 0 ? 64 : 10, static_cast<std::uint8_t>(0x61 + i));
    }
    return r;
}

// ---------------------------------------------------------------- fixture

class capture : public harness::tool_test {
protected:
    // Starts the tool by hand, for cases that watch it while it runs.
    std::unique_ptr<emu::child> start(const emu::testbed &bed, bool stdin_pipe = true,
                                      bool stdin_closed = false) {
        mkdir(capture_dir.c_str(), 0700);
        emu::child_options o = options();
        o.stdin_pipe = stdin_pipe;
        if (stdin_closed) o.closed = {0};
        return std::make_unique<emu::child>(bed, o);
    }

    std::string file(const std::string &name) const { return harness::read_file(path(name)); }

    // What is in the capture folder, sorted.
    std::vector<std::string> folder() const { return harness::folder_entries(capture_dir); }

    void pre_create(const std::string &name, const std::string &content, mode_t mode) {
        mkdir(capture_dir.c_str(), 0700);
        harness::write_file(path(name), content);
        chmod(path(name).c_str(), mode);
    }

    // Whether `name` is a regular file of mode 0600 (not a link, not shared).
    ::testing::AssertionResult private_regular_file(const std::string &name) const {
        struct stat st {};
        if (lstat(path(name).c_str(), &st) != 0) {
            return ::testing::AssertionFailure() << name << " is missing";
        }
        if (!S_ISREG(st.st_mode)) {
            return ::testing::AssertionFailure() << name << " is not a regular file";
        }
        if ((st.st_mode & 07777) != 0600) {
            char m[8];
            std::snprintf(m, sizeof m, "%04o", st.st_mode & 07777);
            return ::testing::AssertionFailure() << name << " has mode " << m << ", not 0600";
        }
        if (st.st_nlink != 1) {
            return ::testing::AssertionFailure() << name << " has " << st.st_nlink << " links";
        }
        return ::testing::AssertionSuccess();
    }
};

// ----------------------------------------------------- the header search

struct search_case {
    const char *name;
    device_spec device;
    int hand_reads;   // header reads of the palm capture
    int bg_reads;     // and of the background capture
    bool hand_found;
    bool bg_found;
    bool zeros = false;   // a capture got nothing at all: its file holds zeros only
};

void PrintTo(const search_case &c, std::ostream *os) { *os << c.name; }

class header_search : public capture, public ::testing::WithParamInterface<search_case> {};

TEST_P(header_search, reads_64_bytes_at_a_time_until_a_header_or_20_reads_then_the_body) {
    const search_case &c = GetParam();
    run_spec s;
    s.devices = {c.device};
    const run_result r = run(s);
    // A frame file saved without a frame header holds no frame: the run
    // says so by its exit status.
    EXPECT_EQ(r.status, c.hand_found && c.bg_found ? 0 : 3) << r.err;

    EXPECT_EQ(frame_reads(harness::wire::of(r)), reads_of(c.hand_reads, c.bg_reads))
        << "the frame endpoint's reads (64: header, 40000: body)";

    // A warning for each capture that found no header, and only for those:
    // the file keeps what was read, or holds zeros when nothing was.
    const std::vector<harness::wire::capture> caps = harness::wire::captures(harness::wire::of(r));
    ASSERT_EQ(caps.size(), 2U);
    std::string want_err;
    if (!c.hand_found) want_err += harness::no_header_warning(caps[0], "qx/" + hand) + "\n";
    if (!c.bg_found) want_err += harness::no_header_warning(caps[1], "qx/" + bg) + "\n";
    EXPECT_EQ(r.err, want_err);
    for (const std::string &name : {hand, bg}) {
        EXPECT_TRUE(has_line_starting(r.out, "saved qx/" + name)) << "found or not, the frame is saved";
    }
    if (c.zeros) {
        EXPECT_NE(r.err.find("holds zeros only"), std::string::npos) << "a device that sent nothing";
    }

    // A frame whose header was found is saved whole; without a header the
    // file keeps what the reads gave, at full length.
    EXPECT_TRUE(same_file(file(hand), c.hand_found ? frame_file(1) : file_from_wire(caps[0])))
        << hand;
    EXPECT_TRUE(same_file(file(bg), c.bg_found ? frame_file(2) : file_from_wire(caps[1])))
        << bg;
}

INSTANTIATE_TEST_SUITE_P(
    capture, header_search,
    ::testing::Values(
        search_case{"header_in_the_first_read", device_spec{}, 1, 1, true, true},
        // Its bytes 28-63 are not part of the header and never reach the file.
        search_case{"header_packet_of_64_bytes", header_of(64), 1, 1, true, true},
        search_case{"magic_in_a_27_byte_read_is_no_header", with_prefix({magic_in_27_bytes()}), 2, 1, true, true},
        search_case{"magic_not_at_the_start_is_no_header", with_prefix({magic_not_at_the_start()}), 2, 1, true, true},
        search_case{"magic_broken_after_1_byte_is_no_header", with_prefix({magic_broken_after(1)}), 2, 1, true, true},
        search_case{"magic_broken_after_2_bytes_is_no_header", with_prefix({magic_broken_after(2)}), 2, 1, true, true},
        search_case{"magic_broken_after_3_bytes_is_no_header", with_prefix({magic_broken_after(3)}), 2, 1, true, true},
        search_case{"junk_starting_with_parts_of_the_magic", with_prefix(junk_with_parts_of_the_magic()), 20, 1, true,
                    true},
        // Every read of the background capture comes back empty: its file
        // keeps nothing of the palm frame's header (all zeros).
        search_case{"nothing_for_the_background", with_rule({0x81, 2, -1, fault::zero_length}), 1, 20, true, false,
                    true},
        // Nothing in the 20 header reads, the header packet in the body
        // read: the palm file keeps what was read, not zeros only (and the
        // background search then meets the rest of that frame's body).
        search_case{"nothing_until_the_body_read", with_rule({0x81, 0, 20, fault::zero_length}), 20, 20, false, false},
        search_case{"read_that_times_out_does_not_end_the_search",
                    with_rule({0x81, 0, 1, fault::hang}), 2, 1, true, true},
        search_case{"header_after_1_other_packet", junk_first(1), 2, 1, true, true},
        search_case{"header_after_5_other_packets", junk_first(5), 6, 1, true, true},
        search_case{"header_in_the_20th_read", junk_first(19), 20, 1, true, true},
        // The 21st packet, the header, is taken by the body read; the
        // background capture then reads the rest of that frame's body.
        search_case{"header_after_20_other_packets_is_missed", junk_first(20), 20, 20, false, false},
        search_case{"junk_stream", stream_of(emu::stream_kind::junk), 20, 20, false, false},
        search_case{"silent_stream", stream_of(emu::stream_kind::silent), 20, 20, false, false, true}),
    harness::by_name{});

// ----------------------------------------------------------- the body

struct body_case {
    const char *name;
    device_spec device;
    int hand_body;                // body bytes the palm file holds, zeros after them
    int bg_body;                  // the same for the background file
    std::vector<int> body_urbs;   // how each body read reaches the device
};

void PrintTo(const body_case &c, std::ostream *os) { *os << c.name; }

class body_length : public capture, public ::testing::WithParamInterface<body_case> {};

TEST_P(body_length, file_is_38456_bytes_with_the_body_cut_or_zero_filled) {
    const body_case &c = GetParam();
    run_spec s;
    s.devices = {c.device};
    const run_result r = run(s);
    // A short body is still a frame: the run goes through, and standard
    // error says how much of each file the device filled. A body of no byte
    // (a zero-length packet) leaves a header and zeros, no frame: status 3.
    auto warning = [](int body, const std::string &file) {
        if (body == 0) return harness::bodiless_warning("", file) + "\n";
        if (body < known::body_len) return harness::short_body_warning(body, file) + "\n";
        return std::string();
    };
    EXPECT_EQ(r.status, c.hand_body == 0 || c.bg_body == 0 ? 3 : 0) << r.err;
    EXPECT_EQ(r.err, warning(c.hand_body, "qx/" + hand) + warning(c.bg_body, "qx/" + bg));

    const std::vector<harness::wire::capture> caps = harness::wire::captures(harness::wire::of(r));
    ASSERT_EQ(caps.size(), 2U);
    EXPECT_EQ(caps[0].body_read.urb_lengths, c.body_urbs) << "URBs of the palm frame's body read";
    EXPECT_EQ(caps[1].body_read.urb_lengths, c.body_urbs) << "URBs of the background frame's body read";

    EXPECT_TRUE(same_file(file(hand), frame_file(1, 1, c.hand_body))) << hand;
    EXPECT_TRUE(same_file(file(bg), frame_file(2, 1, c.bg_body))) << bg;
}

const std::vector<int> one_urb = {known::body_read_len};
const std::vector<int> three_urbs = {16384, 16384, 7232};

INSTANTIATE_TEST_SUITE_P(
    capture, body_length,
    ::testing::Values(
        body_case{"body_of_38428_bytes", device_spec{}, 38428, 38428, one_urb},
        body_case{"body_of_40000_bytes_loses_its_tail", body_of(40000), 40000, 40000, one_urb},
        body_case{"body_of_38427_bytes_ends_in_a_zero", body_of(38427), 38427, 38427, one_urb},
        body_case{"body_of_1000_bytes_is_zero_filled", body_of(1000), 1000, 1000, one_urb},
        body_case{"empty_body", body_of(0), 0, 0, one_urb},
        // Bytes of the earlier, full frame never show in the later one.
        body_case{"short_body_after_a_full_one",
                  with_rule({0x81, 3, 1, fault::short_data, 1000}), 38428, 1000, one_urb},
        body_case{"split_read_body_of_38428_bytes", body_of(38428, false), 38428, 38428, three_urbs},
        body_case{"split_read_body_of_40000_bytes", body_of(40000, false), 40000, 40000, three_urbs},
        body_case{"split_read_body_of_20000_bytes", body_of(20000, false), 20000, 20000, three_urbs},
        body_case{"split_read_body_of_1000_bytes", body_of(1000, false), 1000, 1000, three_urbs}),
    harness::by_name{});

// ------------------------------------------- the file against the wire

struct wire_case {
    const char *name;
    device_spec device;
};

void PrintTo(const wire_case &c, std::ostream *os) { *os << c.name; }

class file_content : public capture, public ::testing::WithParamInterface<wire_case> {};

// Independent of the emulator's frame content: the file is the bytes the
// device delivered to the tool's reads, as the wire log recorded them.
TEST_P(file_content, holds_the_bytes_the_device_sent) {
    run_spec s;
    s.devices = {GetParam().device};
    const run_result r = run(s);
    const std::vector<harness::wire::capture> caps = harness::wire::captures(harness::wire::of(r));
    ASSERT_EQ(caps.size(), 2U);
    EXPECT_EQ(r.status, caps[0].found && caps[1].found ? 0 : 3) << r.err;
    EXPECT_TRUE(same_file(file(hand), file_from_wire(caps[0]))) << hand;
    EXPECT_TRUE(same_file(file(bg), file_from_wire(caps[1]))) << bg;
}

INSTANTIATE_TEST_SUITE_P(
    capture, file_content,
    ::testing::Values(wire_case{"typical_frames", device_spec{}},
                      wire_case{"split_reads", body_of(38428, false)},
                      wire_case{"header_packet_of_64_bytes", header_of(64)},
                      wire_case{"header_after_3_other_packets", junk_first(3)},
                      wire_case{"body_of_40000_bytes", body_of(40000)},
                      wire_case{"body_of_1000_bytes", body_of(1000)},
                      // The last of the reads lands on what the earlier ones left.
                      wire_case{"no_header_in_long_and_short_reads", with_prefix(long_and_short_reads())}),
    harness::by_name{});

// ------------------------------------------------------ the saved lines

struct count_case {
    const char *name;
    std::uint32_t first_cnt;
    std::uint8_t type;
    const char *hand_line;
    const char *bg_line;
};

void PrintTo(const count_case &c, std::ostream *os) { *os << c.name; }

class saved_line : public capture, public ::testing::WithParamInterface<count_case> {};

TEST_P(saved_line, reports_cnt_and_type_from_each_frame_header) {
    const count_case &c = GetParam();
    run_spec s;
    s.devices[0].first_cnt = c.first_cnt;
    s.devices[0].frame_type = c.type;
    const run_result r = run(s);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> want = {c.hand_line, c.bg_line};
    EXPECT_EQ(saved_lines(r.out), want);
    // The two frames are consecutive ones of the stream.
    EXPECT_TRUE(same_file(file(hand), frame_file(c.first_cnt, c.type, known::body_read_len))) << hand;
    EXPECT_TRUE(same_file(file(bg), frame_file(c.first_cnt + 1, c.type, known::body_read_len))) << bg;
}

INSTANTIATE_TEST_SUITE_P(
    capture, saved_line,
    ::testing::Values(count_case{"first_frames_of_the_stream", 1, 1, "saved qx/qx_hand.bin (cnt=1 type=1)",
                                 "saved qx/qx_bg.bin (cnt=2 type=1)"},
                      count_case{"cnt_little_endian", 0x01020304, 0xFF, "saved qx/qx_hand.bin (cnt=16909060 type=255)",
                                 "saved qx/qx_bg.bin (cnt=16909061 type=255)"},
                      count_case{"cnt_and_type_past_the_signed_range", 0xFFFFFFFF, 0x80,
                                 "saved qx/qx_hand.bin (cnt=4294967295 type=128)",
                                 "saved qx/qx_bg.bin (cnt=0 type=128)"},
                      count_case{"zeros", 0, 0, "saved qx/qx_hand.bin (cnt=0 type=0)",
                                 "saved qx/qx_bg.bin (cnt=1 type=0)"}),
    harness::by_name{});

// ------------------------------------------------- replacing earlier files

struct earlier_case {
    const char *name;
    std::string content;
    mode_t mode;
};

void PrintTo(const earlier_case &c, std::ostream *os) { *os << c.name; }

class earlier_file : public capture, public ::testing::WithParamInterface<earlier_case> {};

TEST_P(earlier_file, is_replaced_by_the_new_frame_readable_by_its_owner_only) {
    pre_create(hand, GetParam().content, GetParam().mode);
    pre_create(bg, GetParam().content, GetParam().mode);
    const run_result r = run(run_spec{});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_file(file(hand), frame_file(1))) << hand;
    EXPECT_TRUE(same_file(file(bg), frame_file(2))) << bg;
    EXPECT_TRUE(private_regular_file(hand));
    EXPECT_TRUE(private_regular_file(bg));
    EXPECT_EQ(folder(), (std::vector<std::string>{bg, hand})) << "nothing else left in the folder";
}

INSTANTIATE_TEST_SUITE_P(
    capture, earlier_file,
    ::testing::Values(earlier_case{"larger_file", std::string(100000, 'x'), 0644},
                      earlier_case{"smaller_file", "old frame", 0644},
                      earlier_case{"empty_file", "", 0666},
                      earlier_case{"read_only_file_of_the_same_size", std::string(known::file_len, '\xFF'), 0444}),
    harness::by_name{});

TEST_F(capture, second_run_replaces_both_files_of_the_first) {
    run_spec first;
    first.devices[0].first_cnt = 500;
    ASSERT_EQ(run(first).status, 0);
    ASSERT_TRUE(same_file(file(hand), frame_file(500, 1, known::body_read_len))) << "after the first run";

    run_spec second;
    second.devices[0].first_cnt = 7;
    second.devices[0].frame_type = 3;
    const run_result r = run(second);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_file(file(hand), frame_file(7, 3, known::body_read_len))) << hand;
    EXPECT_TRUE(same_file(file(bg), frame_file(8, 3, known::body_read_len))) << bg;
    EXPECT_TRUE(private_regular_file(hand));
    EXPECT_TRUE(private_regular_file(bg));
    EXPECT_EQ(folder(), (std::vector<std::string>{bg, hand})) << "nothing else left in the folder";
}

// ------------------------------------------------------ standard input

struct key_case {
    const char *name;
    const char *input;   // nullptr: standard input is closed instead
};

void PrintTo(const key_case &c, std::ostream *os) { *os << c.name; }

class palm_key : public capture, public ::testing::WithParamInterface<key_case> {};

TEST_P(palm_key, palm_capture_waits_for_it_and_follows_it_at_once) {
    emu::testbed bed;
    bed.add(device_spec{});
    const std::unique_ptr<emu::child> tool = start(bed);
    ASSERT_TRUE(tool->wait_output(prompt_palm, 30000)) << tool->out();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(harness::wire::submitted(harness::wire::of(bed), 0x81).empty()) << "a frame read before the key";

    const std::int64_t sent = emu::now_ns();
    if (GetParam().input != nullptr) {
        tool->write_stdin(GetParam().input);
    } else {
        tool->close_stdin();
    }
    const int status = tool->wait(60000);
    remember(*tool, bed);
    EXPECT_EQ(status, 0) << tool->err();

    const auto reads = harness::wire::submit_times(harness::wire::of(bed), 0x81);
    ASSERT_FALSE(reads.empty()) << "no capture";
    EXPECT_GE(reads.front(), sent) << "a frame read before the key";
    EXPECT_LT(ms_between(sent, reads.front()), 1000.0) << "from the key to the first frame read";
    // One byte is taken; the rest changes nothing.
    EXPECT_EQ(tool->out(), typical_transcript);
}

INSTANTIATE_TEST_SUITE_P(capture, palm_key,
                         ::testing::Values(key_case{"enter", "\n"}, key_case{"several_characters", "abc\n"},
                                           // One byte is enough: no whole line is waited for.
                                           key_case{"one_character_without_newline", "x"},
                                           key_case{"end_of_input", nullptr}),
                         harness::by_name{});

// ------------------------------------------ the pause before the background

struct pause_case {
    const char *name;
    const char *input;
    bool close_after;   // standard input ends after `input`
};

void PrintTo(const pause_case &c, std::ostream *os) { *os << c.name; }

class background_pause : public capture, public ::testing::WithParamInterface<pause_case> {};

// Neither the end of input nor characters left after the Enter key cut the
// pause short.
TEST_P(background_pause, lasts_3000_ms_after_the_prompt_with_no_device_traffic) {
    emu::testbed bed;
    bed.add(device_spec{});
    const std::unique_ptr<emu::child> tool = start(bed);
    tool->write_stdin(GetParam().input);
    if (GetParam().close_after) {
        tool->close_stdin();
    }
    const int status = tool->wait(60000);
    remember(*tool, bed);
    EXPECT_EQ(status, 0) << tool->err();

    const std::vector<emu::wire_event> log = bed.log();
    const harness::wire::view v = harness::wire::of(bed);
    const std::vector<harness::wire::capture> caps = harness::wire::captures(v);
    ASSERT_EQ(caps.size(), 2U);
    const std::int64_t prompt = tool->out_time(prompt_background);
    ASSERT_NE(prompt, -1) << "no background prompt";
    // The times on the console's clock: the palm body read's last
    // completion and the first background read's submission (transfers on
    // 0x81 are numbered from 0: the palm's header reads, then its body
    // read), and their records.
    const int body = static_cast<int>(caps[0].header_reads.size());
    std::int64_t body_end_ns = 0, bg_first_ns = 0;
    std::size_t body_end_record = 0, bg_first_record = 0;
    for (const usbmon::urb &u : harness::wire::submitted(v, 0x81)) {
        if (u.transfer == body && u.ended) {
            body_end_ns = harness::wire::monotonic_ns(v, u.end_ns());
            body_end_record = u.e.number;
        }
        if (u.transfer == body + 1 && bg_first_ns == 0) {
            bg_first_ns = harness::wire::monotonic_ns(v, u.submit_ns());
            bg_first_record = u.s.number;
        }
    }
    ASSERT_NE(body_end_ns, 0);
    ASSERT_NE(bg_first_ns, 0);

    const double after_palm = ms_between(body_end_ns, bg_first_ns);
    EXPECT_GE(after_palm, 3000.0) << "from the palm body read to the first background read";
    EXPECT_LT(after_palm, 5000.0) << "from the palm body read to the first background read (file saved meanwhile)";
    // The prompt comes with the palm frame, before the pause; the harness
    // sees it a moment after it is written.
    EXPECT_LT(ms_between(body_end_ns, prompt), 1000.0) << "from the palm body read to the prompt";
    // The pause runs from the prompt, which the harness sees a moment late.
    EXPECT_GE(ms_between(prompt, bg_first_ns), 2900.0) << "from the prompt to the first background read";
    EXPECT_LT(ms_between(prompt, bg_first_ns), 3000.0 + harness::late_ms)
        << "from the prompt to the first background read";

    // Nothing but the palm body read's own reap happens on the wire
    // meanwhile: no URB, no other ioctl.
    EXPECT_EQ(bg_first_record, body_end_record + 1) << "URBs between the captures\n" << bed.log_text();
    for (const emu::wire_event &e : log) {
        if (e.t_ns > body_end_ns && e.t_ns < bg_first_ns) {
            EXPECT_EQ(e.ep, 0x81) << "between the captures: " << e.text();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(capture, background_pause,
                         ::testing::Values(pause_case{"after_enter_and_end_of_input", "\n", true},
                                           pause_case{"with_characters_left_over", "abc\n", false}),
                         harness::by_name{});

// ------------------------------------------------- files that cannot be saved

enum class planted { symlink_to_victim, dangling_symlink, hard_link_to_victim };

struct planted_case {
    const char *name;
    const std::string *file;
    planted what;
};

void PrintTo(const planted_case &c, std::ostream *os) { *os << c.name; }

class planted_link : public capture, public ::testing::WithParamInterface<planted_case> {};

TEST_P(planted_link, is_replaced_and_what_it_points_to_is_left_alone) {
    const planted_case &c = GetParam();
    const std::string victim = dir + "/victim";
    const std::string victim_content = "not a frame\n";
    mkdir(capture_dir.c_str(), 0700);
    if (c.what != planted::dangling_symlink) {
        harness::write_file(victim, victim_content);
        chmod(victim.c_str(), 0644);
    }
    if (c.what == planted::hard_link_to_victim) {
        ASSERT_EQ(link(victim.c_str(), path(*c.file).c_str()), 0);
    } else {
        ASSERT_EQ(symlink(victim.c_str(), path(*c.file).c_str()), 0);
    }

    const run_result r = run(run_spec{});
    EXPECT_EQ(r.status, 0) << r.err;
    bool exists = false;
    const std::string after = harness::read_file(victim, &exists);
    if (c.what == planted::dangling_symlink) {
        EXPECT_FALSE(exists) << "the link's target was created";
    } else {
        EXPECT_EQ(after, victim_content) << "the link's target was written";
    }
    EXPECT_TRUE(private_regular_file(*c.file));
    EXPECT_TRUE(same_file(file(*c.file), frame_file(*c.file == hand ? 1 : 2, 1, known::body_read_len))) << *c.file;
}

INSTANTIATE_TEST_SUITE_P(
    capture, planted_link,
    ::testing::Values(planted_case{"symlink_at_the_palm_file", &hand, planted::symlink_to_victim},
                      planted_case{"symlink_at_the_background_file", &bg, planted::symlink_to_victim},
                      planted_case{"dangling_symlink_at_the_palm_file", &hand, planted::dangling_symlink},
                      planted_case{"hard_link_at_the_palm_file", &hand, planted::hard_link_to_victim}),
    harness::by_name{});

// --------------------------------------------------------- the transcript

TEST_F(capture, typical_run_prints_exactly_the_transcript) {
    const run_result r = run(run_spec{});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, typical_transcript);
    EXPECT_EQ(r.err, "");
}

}  // namespace
