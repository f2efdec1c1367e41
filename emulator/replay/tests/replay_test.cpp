// Recordings of sessions replayed against the tool.
//
// Every folder under tests/recordings/ is a test case, found when the tests
// run: a recording of the real device dropped in there becomes a test
// without a change to the code. Each is replayed through the emulator's
// recording player and the run checked against what the wire (that is, the
// recording) says it must show. The runner's replay (`run_emulated
// --replay`) is checked on changed copies of the happy-path recording: what
// it accepts, what it refuses and with which status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <climits>
#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "printable.h"
#include "recording_folder.h"
#include "replay.h"
#include "device_description.h"
#include "usbmon_capture.h"

namespace {

const std::string recordings_dir = RECORDINGS_DIR;

bool is_file(const std::string &p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The recordings: folders holding a capture.
std::vector<std::string> recordings() {
    std::vector<std::string> out;
    for (const std::string &n : harness::folder_entries(recordings_dir)) {
        if (!emu::capture_in(recordings_dir + "/" + n).empty()) out.push_back(n);
    }
    return out;
}

// A console as another run printed it, its frame files' folder written as
// the test's copy of the tool writes it.
std::vector<std::string> console_of(const std::string &text) {
    std::vector<std::string> out = harness::lines(text);
    for (std::string &l : out) {
        const std::size_t at = l.find("/qx_");
        if (l.rfind("saved ", 0) == 0 && at != std::string::npos) {
            l = "saved " + std::string(harness::capture_subdir) + l.substr(at);
        }
    }
    return out;
}

// `run_emulated --replay FOLDER -- TOOL` in `working_dir`, standard input
// at its end.
harness::program_result replay_in(const std::string &working_dir, const std::string &folder,
                                  int timeout_ms = 120000) {
    harness::program_options o;
    o.working_dir = working_dir;
    o.timeout_ms = timeout_ms;
    return harness::run_program({RUN_EMULATED, "--replay", folder, "--", harness::tool}, o);
}

class recording : public harness::tool_test, public ::testing::WithParamInterface<std::string> {
protected:
    // Runs the tool against the device the recording in `folder` plays;
    // what the player says of the run in `mismatch` and `unused`.
    harness::run_result replay(const std::string &folder, std::string &mismatch, std::vector<std::string> &unused,
                               std::int64_t &elapsed) {
        harness::run_result r;
        emu::recording_load rec = emu::load_recording(folder);
        if (!rec.model) {
            ADD_FAILURE() << rec.error;
            return r;
        }
        const emu::replay_model &model = *rec.model;
        mkdir(capture_dir.c_str(), 0700);
        emu::testbed bed;
        bed.add(std::move(rec.model), rec.node);
        const std::int64_t t0 = emu::now_ns();
        emu::child c(bed, options());
        c.write_stdin("\n");
        c.close_stdin();
        const int status = c.wait(120000);
        elapsed = emu::now_ns() - t0;
        r = finished(status, c, bed);
        mismatch = model.mismatch();
        unused = model.unused();
        return r;
    }
};

TEST_P(recording, replays_as_recorded_and_the_run_keeps_its_promise) {
    const std::string folder = recordings_dir + "/" + GetParam();
    std::string mismatch = "not run";
    std::vector<std::string> unused;
    std::int64_t elapsed = 0;
    const harness::run_result r = replay(folder, mismatch, unused, elapsed);
    EXPECT_EQ(mismatch, "");
    EXPECT_EQ(unused, std::vector<std::string>{});
    harness::expect_promise_kept(r, capture_dir, elapsed);
    // The console the recorded run printed, when the recording keeps it.
    bool kept = false;
    const std::string recorded = harness::read_file(folder + "/stdout", &kept);
    if (kept) {
        EXPECT_EQ(harness::lines(r.out), console_of(recorded));
    }
    EXPECT_TRUE(is_file(folder + "/README")) << "a recording says where it came from";
}

INSTANTIATE_TEST_SUITE_P(recordings, recording, ::testing::ValuesIn(recordings()),
                         [](const ::testing::TestParamInfo<std::string> &p) {
                             std::string n = p.param;
                             for (char &ch : n) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(recording);

#ifdef QX_VIEW
// The recordings the kernel made at other speeds than high (the gadget
// tier's at full speed, the USB/IP tier's at full speed and SuperSpeed)
// and the gadget tier's at high speed, replayed strictly: the viewer draws
// the pair of frames the replayed run saved, the palm's and the
// background's, as it draws any capture's.
class gadget_recording : public recording {};

TEST_P(gadget_recording, replays_to_frames_the_viewer_draws) {
    const std::string folder = recordings_dir + "/" + GetParam();
    std::string mismatch = "not run";
    std::vector<std::string> unused;
    std::int64_t elapsed = 0;
    const harness::run_result r = replay(folder, mismatch, unused, elapsed);
    EXPECT_EQ(mismatch, "");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string view = dir + "/view";
    mkdir(view.c_str(), 0700);
    harness::program_options o;
    o.working_dir = dir;
    const harness::program_result drawn =
        harness::run_program({QX_VIEW, "--pair", harness::capture_subdir, "-o", "view"}, o);
    ASSERT_EQ(drawn.status, 0) << drawn;
    const std::vector<std::string> pictures = harness::folder_entries(view);
    EXPECT_GE(pictures.size(), 2U) << drawn;
    for (const std::string &f : pictures) {
        EXPECT_GT(harness::read_file(view + "/" + f).size(), 0U) << f;
    }
}

INSTANTIATE_TEST_SUITE_P(recordings, gadget_recording,
                         ::testing::Values("gadget_happy_path_high", "gadget_happy_path_full",
                                           "kernel_happy_path_full", "kernel_happy_path_super"),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });
#endif

// ------------------------------------------------ umockdev's own replayer

// umockdev-run, which we did not write, replays a recording to the same
// console and frame files (those the wire, that is the recording, says the
// run must leave). It stalls instead of failing on a mismatch, so the run
// is bounded and "mismatch" on its standard error fails the case. The
// recordings it can play: not those where libusb's timeout cancels a
// transfer, which umockdev replays as an immediate success.
class umockdev_replay : public harness::tool_test, public ::testing::WithParamInterface<std::string> {};

TEST_P(umockdev_replay, gives_the_recorded_console_and_files) {
    const std::string folder = recordings_dir + "/" + GetParam();
    usbmon::description d;
    std::string error;
    ASSERT_TRUE(usbmon::read_description(folder + "/device.umockdev", d, error)) << error;
    usbmon::capture cap;
    ASSERT_TRUE(usbmon::read(folder + "/session.pcap", cap, error)) << error;
    const auto caps = harness::wire::captures(harness::wire::read_view(cap.records));
    ASSERT_EQ(caps.size(), 2U) << "two frame captures in the recording";

    mkdir(capture_dir.c_str(), 0700);
    harness::program_options o;
    o.working_dir = dir;
    o.timeout_ms = 60000;
    const harness::program_result r =
        harness::run_program({"umockdev-run", "--device", folder + "/device.umockdev", "--pcap",
                              d.sysfs + "=" + folder + "/session.pcap", "--", harness::tool},
                             o);
    ASSERT_FALSE(r.timed_out) << r;
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err.find("mismatch"), std::string::npos) << r.err;
    EXPECT_EQ(harness::lines(r.out), console_of(harness::read_file(folder + "/stdout")));
    EXPECT_TRUE(harness::same_file(harness::read_file(path("qx_hand.bin")), harness::text(caps[0].file)));
    EXPECT_TRUE(harness::same_file(harness::read_file(path("qx_bg.bin")), harness::text(caps[1].file)));
}

// Ours, and the kernel's (scripts/make-kernel-recordings).
INSTANTIATE_TEST_SUITE_P(recordings, umockdev_replay,
                         ::testing::Values("happy_path", "kernel_happy_path", "kernel_reply_stall",
                                           "kernel_body_babble", "gadget_happy_path_high", "gadget_happy_path_full",
                                           "kernel_happy_path_full", "kernel_happy_path_super"),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

// ------------------------------------------------ run_emulated --replay


// A change made to a copy of a recording (the happy path unless said).
struct change {
    const char *name;
    int status;                 // the runner's exit status
    const char *err;            // what its standard error says ("": no check)
    // Changes the records; returns the record number the message must name
    // (0: none).
    std::size_t (*edit)(std::vector<usbmon::record> &recs);
    bool at_once = false;       // the mismatch stops the run long before its pauses are over
    bool description = true;    // device.umockdev goes with it
    bool pcapng = false;        // the capture as pcapng
    const char *base = "happy_path";   // the recording changed
};

void PrintTo(const change &c, std::ostream *os) { *os << c.name; }

// The index of the n-th submission on `ep`.
std::size_t nth_submission(const std::vector<usbmon::record> &recs, std::uint8_t ep, int n) {
    for (std::size_t i = 0; i < recs.size(); ++i) {
        if (recs[i].type == 'S' && recs[i].xfer == usbmon::bulk && recs[i].ep == ep && n-- == 0) return i;
    }
    return recs.size();
}

std::size_t last_submission(const std::vector<usbmon::record> &recs, std::uint8_t ep) {
    std::size_t last = recs.size();
    for (std::size_t i = 0; i < recs.size(); ++i) {
        if (recs[i].type == 'S' && recs[i].xfer == usbmon::bulk && recs[i].ep == ep) last = i;
    }
    return last;
}

// The completion of the submission `s`, as the session pairs them;
// recs.size() if none.
std::size_t completion_of(const std::vector<usbmon::record> &recs, std::size_t s) {
    const std::vector<std::size_t> submission = usbmon::pair_by_id(recs);
    for (std::size_t i = s + 1; i < recs.size(); ++i) {
        if (submission[i] == s && recs[i].type == 'C') return i;
    }
    return recs.size();
}

class replay_runner : public harness::tool_test, public ::testing::WithParamInterface<change> {};

TEST_P(replay_runner, accepts_what_matches_and_refuses_the_rest) {
    const change &c = GetParam();
    const std::string original = recordings_dir + "/" + c.base;
    ASSERT_TRUE(is_file(original + "/session.pcap")) << "scripts/make-recordings makes it";
    usbmon::capture cap;
    std::string error;
    ASSERT_TRUE(usbmon::read(original + "/session.pcap", cap, error)) << error;
    std::size_t named = 0;
    if (c.edit != nullptr) {
        const std::size_t i = c.edit(cap.records);
        ASSERT_LE(i, cap.records.size());
        named = i < cap.records.size() ? i + 1 : 0;   // records are numbered from 1
    }
    const std::string copy = dir + "/rec";
    mkdir(copy.c_str(), 0755);
    ASSERT_TRUE(usbmon::write(copy + "/session.pcap", cap.records, error)) << error;
    if (c.pcapng) {
        const harness::program_result e =
            harness::run_program({"editcap", "-F", "pcapng", copy + "/session.pcap", copy + "/session.pcapng"});
        ASSERT_EQ(e.status, 0) << e;
        ASSERT_EQ(unlink((copy + "/session.pcap").c_str()), 0);
    }
    if (c.description) {
        harness::write_file(copy + "/device.umockdev", harness::read_file(original + "/device.umockdev"));
    }
    mkdir(capture_dir.c_str(), 0700);
    const std::int64_t t0 = emu::now_ns();
    const harness::program_result run = replay_in(dir, copy);
    const double elapsed_ms = static_cast<double>(emu::now_ns() - t0) / 1e6;
    const std::string &out = run.out, &err = run.err;
    ASSERT_FALSE(run.timed_out) << run;
    EXPECT_EQ(run.status, c.status) << run;
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    if (named != 0) {
        const std::string r = "record " + std::to_string(named);
        EXPECT_TRUE(err.find(r + ":") != std::string::npos || err.find(r + ";") != std::string::npos)
            << "names record " << named << "\n" << err;
    }
    if (c.status == 0) {
        EXPECT_EQ(harness::lines(out), console_of(harness::read_file(original + "/stdout")));
    }
    if (c.at_once) {
        // At once: the run is stopped there, long before its 3.9 s of pauses.
        EXPECT_LT(elapsed_ms, 3000.0);
        EXPECT_EQ(out.find("saved"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    replay, replay_runner,
    ::testing::Values(
        change{"unchanged", 0, "", nullptr},
        change{"as_pcapng", 0, "", nullptr, false, true, true},
        change{"without_description", 0, "replay: no device.umockdev: playing bus 1 device 2", nullptr, false, false},
        change{"command_byte_changed", 80, "recorded OUT 0x03 len=4 data=6cb7b66b, came OUT 0x03 len=4 data=6cb6b66b",
               [](std::vector<usbmon::record> &v) {
                   const std::size_t i = nth_submission(v, 0x03, 1);
                   if (i < v.size()) v[i].data[1] ^= 0x01;
                   return i;
               },
               true},
        // The first byte on the wire is the command word's lowest, the one
        // the six commands differ in.
        change{"command_first_byte_changed", 80, "recorded OUT 0x03 len=4 data=6db6b66b, came OUT 0x03 len=4 data=6cb6b66b",
               [](std::vector<usbmon::record> &v) {
                   const std::size_t i = nth_submission(v, 0x03, 1);
                   if (i < v.size()) v[i].data[0] ^= 0x01;
                   return i;
               },
               true},
        change{"reply_buffer_length_changed", 80, "recorded IN 0x82 len=4095, came IN 0x82 len=4096",
               [](std::vector<usbmon::record> &v) {
                   const std::size_t i = nth_submission(v, 0x82, 2);
                   if (i < v.size()) v[i].urb_len = 4095;
                   return i;
               },
               true},
        change{"closing_command_missing", 80, "; came OUT 0x03 len=4 data=74b6b66b",
               [](std::vector<usbmon::record> &v) {
                   const std::size_t i = last_submission(v, 0x03);
                   if (i < v.size()) {
                       const std::size_t ci = completion_of(v, i);
                       if (ci < v.size()) v.erase(v.begin() + static_cast<long>(ci));
                       v.erase(v.begin() + static_cast<long>(i));
                   }
                   // The message names the last command recorded before it.
                   return last_submission(v, 0x03);
               }},
        change{"a_reply_left_over", 81, "recorded transfers left unused",
               [](std::vector<usbmon::record> &v) {
                   const std::size_t i = last_submission(v, 0x82);
                   const std::size_t ci = completion_of(v, i);
                   if (i >= v.size() || ci >= v.size()) return v.size() + 1;
                   usbmon::record s = v[i], cr = v[ci];
                   s.id = cr.id = 0xABCDEF;
                   v.push_back(s);
                   v.push_back(cr);
                   return v.size() - 2;
               }},
        change{"other_traffic_mixed_in", 0, "a class or vendor request of another program, skipped",
               [](std::vector<usbmon::record> &v) {
                   // Another device's bulk traffic, and a vendor request to
                   // this one from another program, before the first command.
                   const std::size_t i = nth_submission(v, 0x03, 0);
                   usbmon::record other = v[i], vendor = v[i];
                   other.device = 9;
                   other.id = 0x1234;
                   vendor.xfer = usbmon::control;
                   vendor.ep = 0x80;
                   vendor.has_setup = true;
                   vendor.setup = {0xC0, 0x01, 0, 0, 0, 0, 4, 0};
                   vendor.urb_len = 4;
                   vendor.data.clear();
                   vendor.id = 0x5678;
                   usbmon::record vendor_c = vendor;
                   vendor_c.type = 'C';
                   vendor_c.has_setup = false;
                   vendor_c.status = 0;
                   vendor_c.data = {1, 2, 3, 4};
                   v.insert(v.begin() + static_cast<long>(i), {other, vendor, vendor_c});
                   return i + 1;   // the vendor request's submission
               }},
        change{"configuration_changed", 80, "recorded SET_CONFIGURATION 1, came SET_CONFIGURATION 2",
               [](std::vector<usbmon::record> &v) {
                   std::size_t i = 0;
                   while (i < v.size() && !(v[i].type == 'S' && v[i].has_setup && v[i].setup[1] == 9)) ++i;
                   if (i < v.size()) v[i].setup[2] = 1;
                   return i;
               },
               true},
        change{"halt_clearing_changed", 80,
               "recorded CLEAR_FEATURE(ENDPOINT_HALT) 0x81, came CLEAR_FEATURE(ENDPOINT_HALT) 0x82",
               [](std::vector<usbmon::record> &v) {
                   std::size_t i = 0;
                   while (i < v.size() && !(v[i].type == 'S' && v[i].has_setup && v[i].setup[1] == 1 &&
                                            v[i].setup[4] == 0x82)) {
                       ++i;
                   }
                   if (i < v.size()) v[i].setup[4] = 0x81;
                   return i;
               }},
        // A capture that stopped before the cancel's completion: the reply
        // still times out.
        change{"timeout_without_completion", 0, "",
               [](std::vector<usbmon::record> &v) {
                   const std::size_t i = nth_submission(v, 0x82, 0);
                   const std::size_t ci = completion_of(v, i);
                   if (ci < v.size()) v.erase(v.begin() + static_cast<long>(ci));
                   return v.size();
               },
               false, true, false, "reply_timeout"},
        change{"missing", 65, "cannot replay", [](std::vector<usbmon::record> &v) {
                   v.clear();
                   return v.size();
               }}),
    [](const ::testing::TestParamInfo<change> &p) { return std::string(p.param.name); });

// ------------------------------------------------ recordings without the pictures

// A recording holds images of a palm; `usbmon_filter --blank-frames` zeros
// the frames' bytes and keeps everything else. The replay plays such a
// copy as it played the recording: the same exit status and console, and
// frame files that hold zeros but where the header's magic, counter and
// type are.
class blanked_recording : public harness::tool_test, public ::testing::WithParamInterface<std::string> {};

TEST_P(blanked_recording, replays_as_the_recording_did_without_the_pictures) {
    const std::string original = recordings_dir + "/" + GetParam();
    ASSERT_TRUE(is_file(original + "/session.pcap"));
    const std::string copy = dir + "/blanked";
    ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
    harness::write_file(copy + "/device.umockdev", harness::read_file(original + "/device.umockdev"));
    const harness::program_result filter =
        harness::run_program({USBMON_FILTER, original + "/session.pcap", copy + "/session.pcap", "--description",
                              original + "/device.umockdev", "--blank-frames"});
    ASSERT_EQ(filter.status, 0) << filter;
    mkdir(capture_dir.c_str(), 0700);
    const harness::program_result blanked = replay_in(dir, copy);
    const std::string &out = blanked.out, &err = blanked.err;
    ASSERT_FALSE(blanked.timed_out) << blanked;
    // The recording itself, replayed in a folder of its own, for the status
    // the blanked copy must end with too.
    const std::string as_recorded = dir + "/as_recorded";
    ASSERT_EQ(mkdir(as_recorded.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((as_recorded + "/" + harness::capture_subdir).c_str(), 0700), 0);
    const harness::program_result as_it_was = replay_in(as_recorded, original);
    ASSERT_FALSE(as_it_was.timed_out) << as_it_was;
    EXPECT_EQ(blanked.status, as_it_was.status) << err;
    EXPECT_EQ(harness::lines(out), console_of(harness::read_file(original + "/stdout")));
    for (const char *f : {"qx_hand.bin", "qx_bg.bin"}) {
        SCOPED_TRACE(f);
        bool read = false;
        const std::string file = harness::read_file(path(f), &read);
        ASSERT_TRUE(read);
        ASSERT_GT(file.size(), static_cast<std::size_t>(emu::frame_header_len));
        std::string rest = file;
        const std::size_t kept = static_cast<std::size_t>(emu::header_cnt_at) + 4;   // the magic and the counter
        rest.replace(0, kept, kept, '\0');
        rest[static_cast<std::size_t>(emu::header_type_at)] = '\0';
        EXPECT_EQ(rest.find_first_not_of('\0'), std::string::npos) << "bytes left in " << f;
    }
}

// A header found or not, a body in one read or in three, a body cut short,
// the kernel's recording.
INSTANTIATE_TEST_SUITE_P(recordings, blanked_recording,
                         ::testing::Values("happy_path", "no_frame_header", "no_scatter_gather", "short_body",
                                           "kernel_happy_path"),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

// ------------------------------------------------ recordings that cannot be read

const std::string happy = recordings_dir + "/happy_path";

// The happy path laid out in `copy`, its records changed by `edit` (which
// returns the index of the record the message must name) and its
// description's text by `desc`; the record number named, from 1.
std::size_t lay_happy(const std::string &copy, std::size_t (*edit)(std::vector<usbmon::record> &) = nullptr,
                      std::string (*desc)(std::string) = nullptr) {
    usbmon::capture cap;
    std::string error;
    if (!usbmon::read(happy + "/session.pcap", cap, error)) ADD_FAILURE() << error;
    const std::size_t i = edit != nullptr ? edit(cap.records) : cap.records.size();
    if (!usbmon::write(copy + "/session.pcap", cap.records, error)) ADD_FAILURE() << error;
    std::string text = harness::read_file(happy + "/device.umockdev");
    if (desc != nullptr) text = desc(text);
    harness::write_file(copy + "/device.umockdev", text);
    return i + 1;
}

// `text` with its first `from` replaced by `to`.
std::string swap(std::string text, const std::string &from, const std::string &to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << from;
        return text;
    }
    return text.replace(at, from.size(), to);
}

// The completion of the first reply read (IN 0x82).
std::size_t first_reply(std::vector<usbmon::record> &v) { return completion_of(v, nth_submission(v, 0x82, 0)); }

struct unreadable_case {
    const char *name;
    // What standard error says after "cannot replay: ", with "@" for the
    // recording's folder and "#" for the record number `lay` returns.
    const char *err;
    // Lays the recording out in the (empty) folder given; the record
    // number the message names, if any.
    std::size_t (*lay)(const std::string &copy);
    const char *folder = "";   // replayed: this below the copy, if not the copy itself
    bool prefix = false;       // `err` is how the line begins
};

void PrintTo(const unreadable_case &c, std::ostream *os) { *os << c.name; }

class unreadable_recording : public harness::tool_test, public ::testing::WithParamInterface<unreadable_case> {};

// Status 65 at once, the program never started, and standard error naming
// the file and the record or line, in printable text.
TEST_P(unreadable_recording, is_refused_with_65_naming_the_file_and_the_cause) {
    const unreadable_case &c = GetParam();
    const std::string copy = dir + "/rec";
    mkdir(copy.c_str(), 0755);
    const std::size_t record = c.lay(copy);
    const std::string folder = copy + c.folder;
    std::string want = std::string("run_emulated: cannot replay: ") + c.err;
    want = swap(want, "@", common::printable(copy));
    if (want.find('#') != std::string::npos) want = swap(want, "#", std::to_string(record));
    mkdir(capture_dir.c_str(), 0777);
    const harness::program_result run = replay_in(dir, folder, 30000);
    const std::string &out = run.out, &err = run.err;
    ASSERT_FALSE(run.timed_out) << run;
    EXPECT_EQ(run.status, 65) << run;
    if (c.prefix) {
        EXPECT_EQ(err.rfind(want, 0), 0U) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    } else {
        EXPECT_EQ(err, want + "\n");
    }
    EXPECT_EQ(out, "") << "the program was started";
}

INSTANTIATE_TEST_SUITE_P(
    replay, unreadable_recording,
    ::testing::Values(
        unreadable_case{"missing_folder", "@/gone: No such file or directory",
                        [](const std::string &) { return std::size_t{0}; }, "/gone"},
        unreadable_case{"plain_file_as_the_folder",
                        "@/file: not a folder (a recording is a folder holding session.pcap or session.pcapng)",
                        [](const std::string &c) {
                            harness::write_file(c + "/file", "x");
                            return std::size_t{0};
                        },
                        "/file"},
        unreadable_case{"empty_folder", "@: holds no session.pcap or session.pcapng",
                        [](const std::string &) { return std::size_t{0}; }},
        unreadable_case{"folder_name_with_control_characters", "@/\\x1b[2J\\n: No such file or directory",
                        [](const std::string &) { return std::size_t{0}; }, "/\x1b[2J\n"},
        unreadable_case{"capture_a_fifo", "@/session.pcap: a FIFO, not a regular file",
                        [](const std::string &c) {
                            lay_happy(c);
                            unlink((c + "/session.pcap").c_str());
                            mkfifo((c + "/session.pcap").c_str(), 0644);
                            return std::size_t{0};
                        }},
        unreadable_case{"description_a_fifo", "@/device.umockdev: a FIFO, not a regular file",
                        [](const std::string &c) {
                            lay_happy(c);
                            unlink((c + "/device.umockdev").c_str());
                            mkfifo((c + "/device.umockdev").c_str(), 0644);
                            return std::size_t{0};
                        }},
        unreadable_case{"description_linked_to_dev_zero", "@/device.umockdev: a character device, not a regular file",
                        [](const std::string &c) {
                            lay_happy(c);
                            unlink((c + "/device.umockdev").c_str());
                            if (symlink("/dev/zero", (c + "/device.umockdev").c_str()) != 0) ADD_FAILURE();
                            return std::size_t{0};
                        }},
        unreadable_case{"capture_linked_to_dev_zero", "@/session.pcap: a character device, not a regular file",
                        [](const std::string &c) {
                            lay_happy(c);
                            unlink((c + "/session.pcap").c_str());
                            if (symlink("/dev/zero", (c + "/session.pcap").c_str()) != 0) ADD_FAILURE();
                            return std::size_t{0};
                        }},
        unreadable_case{"capture_a_folder", "@/session.pcap: a folder, not a regular file",
                        [](const std::string &c) {
                            lay_happy(c);
                            unlink((c + "/session.pcap").c_str());
                            mkdir((c + "/session.pcap").c_str(), 0755);
                            return std::size_t{0};
                        }},
        unreadable_case{"capture_a_link_to_nothing", "@/session.pcap: No such file or directory",
                        [](const std::string &c) {
                            lay_happy(c);
                            unlink((c + "/session.pcap").c_str());
                            if (symlink((c + "/nowhere").c_str(), (c + "/session.pcap").c_str()) != 0) ADD_FAILURE();
                            return std::size_t{0};
                        }},
        unreadable_case{"description_larger_than_any_real_one",
                        "@/device.umockdev: 1048577 bytes, larger than any real one (at most 1048576)",
                        [](const std::string &c) {
                            return lay_happy(c, nullptr, [](std::string text) {
                                return text + std::string((1U << 20) + 1 - text.size(), '\n');
                            });
                        }},
        unreadable_case{"not_a_capture", "@/session.pcap: unknown file format",
                        [](const std::string &c) {
                            lay_happy(c);
                            harness::write_file(c + "/session.pcap", std::string(64, 'x'));
                            return std::size_t{0};
                        }},
        unreadable_case{"status_most_negative", "@/session.pcap: record #: status -2147483648 is neither 0 nor a negative errno",
                        [](const std::string &c) {
                            return lay_happy(c, [](std::vector<usbmon::record> &v) {
                                const std::size_t i = first_reply(v);
                                v[i].status = INT32_MIN;
                                return i;
                            });
                        }},
        unreadable_case{"status_positive", "@/session.pcap: record #: status 32 is neither 0 nor a negative errno",
                        [](const std::string &c) {
                            return lay_happy(c, [](std::vector<usbmon::record> &v) {
                                const std::size_t i = first_reply(v);
                                v[i].status = 32;
                                return i;
                            });
                        }},
        unreadable_case{"urb_type_damaged", "@/session.pcap: record #: URB type 0xe9 is not S, C or E",
                        [](const std::string &c) {
                            return lay_happy(c, [](std::vector<usbmon::record> &v) {
                                const std::size_t i = nth_submission(v, 0x03, 2);
                                v[i].type = static_cast<char>(0xE9);
                                return i;
                            });
                        }},
        unreadable_case{"transfer_type_out_of_range", "@/session.pcap: record #: transfer type 7 is not 0 to 3",
                        [](const std::string &c) {
                            return lay_happy(c, [](std::vector<usbmon::record> &v) {
                                const std::size_t i = nth_submission(v, 0x81, 0);
                                v[i].xfer = 7;
                                return i;
                            });
                        }},
        unreadable_case{"endpoint_out_of_range", "@/session.pcap: record #: endpoint 0xf1 is not an endpoint address",
                        [](const std::string &c) {
                            return lay_happy(c, [](std::vector<usbmon::record> &v) {
                                const std::size_t i = nth_submission(v, 0x81, 0);
                                v[i].ep = 0xF1;
                                return i;
                            });
                        }},
        unreadable_case{"length_past_what_usbfs_takes",
                        "@/session.pcap: record #: length 4294967295 is more than the 16777216 bytes usbfs takes",
                        [](const std::string &c) {
                            return lay_happy(c, [](std::vector<usbmon::record> &v) {
                                const std::size_t i = nth_submission(v, 0x81, 0);
                                v[i].urb_len = 0xFFFFFFFFU;
                                return i;
                            });
                        }},
        unreadable_case{"more_data_than_its_length", "@/session.pcap: record #: 4 bytes captured of 4, for a length of 3",
                        [](const std::string &c) {
                            return lay_happy(c, [](std::vector<usbmon::record> &v) {
                                const std::size_t i = first_reply(v);
                                v[i].urb_len = 3;
                                return i;
                            });
                        }},
        unreadable_case{"completion_longer_than_its_buffer",
                        "@/session.pcap: record #: 8192 bytes done of the 4096 record ",
                        [](const std::string &c) {
                            // The message goes on with the submission's number.
                            return lay_happy(c, [](std::vector<usbmon::record> &v) {
                                const std::size_t i = first_reply(v);
                                v[i].urb_len = 8192;
                                v[i].data.clear();
                                return i;
                            });
                        },
                        "", true},
        unreadable_case{"descriptors_not_hexadecimal",
                        "@/device.umockdev: line 19: descriptors: \"Z\" at character 1 is not a hexadecimal digit",
                        [](const std::string &c) {
                            return lay_happy(c, nullptr,
                                             [](std::string text) { return swap(text, "descriptors=12", "descriptors=ZZ"); });
                        }},
        unreadable_case{"descriptors_an_odd_number_of_digits",
                        "@/device.umockdev: line 19: descriptors: an odd number of hexadecimal digits (3)",
                        [](const std::string &c) {
                            return lay_happy(c, nullptr, [](std::string text) {
                                const std::size_t at = text.find("descriptors=") + 12;
                                return text.replace(at, text.find('\n', at) - at, "120");
                            });
                        }},
        unreadable_case{"descriptor_cut_off",
                        "@/device.umockdev: line 19: descriptors: a descriptor of 18 bytes cut off after 2 at byte 0",
                        [](const std::string &c) {
                            return lay_happy(c, nullptr, [](std::string text) {
                                const std::size_t at = text.find("descriptors=") + 12;
                                return text.replace(at, text.find('\n', at) - at, "1201");
                            });
                        }},
        unreadable_case{"configuration_cut_off",
                        "@/device.umockdev: line 19: descriptors: a configuration of 39 bytes cut off after 20 at byte 18",
                        [](const std::string &c) {
                            return lay_happy(c, nullptr, [](std::string text) {
                                const std::size_t at = text.find("descriptors=") + 12;
                                return text.erase(at + 76, text.find('\n', at) - at - 76);
                            });
                        }},
        unreadable_case{"bus_number_out_of_range",
                        "@/device.umockdev: line 13: busnum \"1000\\\\n\" is not a number from 1 to 999",
                        [](const std::string &c) {
                            return lay_happy(c, nullptr, [](std::string text) { return swap(text, "busnum=1\\n", "busnum=1000\\n"); });
                        }},
        unreadable_case{"device_number_not_a_number",
                        "@/device.umockdev: line 5: devnum \"two\" is not a number from 1 to 127",
                        [](const std::string &c) {
                            return lay_happy(c, nullptr, [](std::string text) { return swap(text, "DEVNUM=002", "DEVNUM=two"); });
                        }}),
    harness::by_name{});

// ------------------------------------------------ how a replayed program ends

// Runs the runner with `args` in `dir`, without core files from the
// crashes these cases make; its wait status (-1: killed at the timeout),
// standard error in `err`.
int run_runner(const std::vector<std::string> &args, const std::string &dir, std::string &err) {
    emu::child_options o;
    o.argv = {RUN_EMULATED};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.working_dir = dir;
    o.stdin_pipe = false;
    o.core_size_limit = 0;
    emu::child runner(o);
    const bool ended = runner.wait(60000) != -1;
    err = runner.err();
    return ended ? runner.wait_status() : -1;
}

// A replayed program that crashes ends the runner by the same signal, and
// its end is not told as transfers left unused; one that cannot be started
// ends it with 127 or 126. A program that ends on its own before the
// recording does still gives 81.
TEST_F(recording, a_replayed_programs_crash_or_failed_start_is_its_end) {
    harness::write_file(dir + "/not-runnable", "#!/bin/sh\n");
    chmod((dir + "/not-runnable").c_str(), 0644);
    struct ending {
        std::vector<std::string> program;
        int signal;   // it ends by this signal, or (0) with `status`
        int status;
        const char *err;
    };
    const ending endings[] = {
        {{"/bin/sh", "-c", "kill -SEGV $$"}, SIGSEGV, 0, "the program was killed by SIGSEGV with 20 recorded transfers to go"},
        {{"/bin/sh", "-c", "kill -ABRT $$"}, SIGABRT, 0, "killed by SIGABRT"},
        {{"/bin/sh", "-c", "kill -TERM $$"}, SIGTERM, 0, "killed by SIGTERM"},
        {{"/nonexistent/program"}, 0, 127, "cannot run /nonexistent/program: No such file or directory"},
        {{dir + "/not-runnable"}, 0, 126, "not-runnable: Permission denied"},
        {{"/bin/sh", "-c", "exit 0"}, 0, 81, "20 recorded transfers left unused"},
    };
    for (const ending &e : endings) {
        SCOPED_TRACE(e.program.back());
        std::vector<std::string> args = {"--replay", happy, "--"};
        args.insert(args.end(), e.program.begin(), e.program.end());
        std::string err;
        const int status = run_runner(args, dir, err);
        if (e.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == e.signal) << status << "\n" << err;
            EXPECT_EQ(err.find("left unused"), std::string::npos) << err;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == e.status) << status << "\n" << err;
        }
        EXPECT_NE(err.find(e.err), std::string::npos) << err;
    }
}

}  // namespace
