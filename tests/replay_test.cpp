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

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "replay.h"
#include "device_description.h"
#include "usbmon_capture.h"

namespace {

// Defined ahead of everything else because `happy`, further down, is built from it while the
// program's globals are being initialised, and globals within one source file are initialised in
// the order they are written. Several tests change directory before they use a path made from it,
// so RECORDINGS_DIR has to be an absolute path.
const std::string recordings_dir = RECORDINGS_DIR;

// stat follows symbolic links, so a link to a regular file counts as a file. A path that does not
// exist, or one that leads through something that is not a folder, gives false and not an error.
bool is_file(const std::string &p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The recordings: folders holding a capture.
std::vector<std::string> recordings() {
    // The result holds bare folder names, not paths, since they also serve as the test parameters
    // from which the case names are made. Each test puts recordings_dir in front again.
    std::vector<std::string> out;
    for (const std::string &n : harness::folder_entries(recordings_dir)) {
        const std::string d = recordings_dir + "/" + n;
        // A plain file lying in the recordings folder needs no check of its own: stat on a path
        // below it fails, so it is passed over like a folder without a capture.
        if (is_file(d + "/session.pcap") || is_file(d + "/session.pcapng")) out.push_back(n);
    }
    return out;
}

// A console as another run printed it, its frame files' folder written as
// the test's copy of the tool writes it.
std::vector<std::string> console_of(const std::string &text) {
    // Two runs save their files in different folders, so the folder is the part of a "saved" line
    // that may differ. "saved /some/where/qx_hand.bin" becomes "saved ", then capture_subdir, then
    // "/qx_hand.bin" with whatever follows it. Other lines stay as they are, and so does a "saved"
    // line without "/qx_", so a difference there still fails the comparison.
    std::vector<std::string> out = harness::lines(text);
    for (std::string &l : out) {
        const std::size_t at = l.find("/qx_");
        if (l.rfind("saved ", 0) == 0 && at != std::string::npos) {
            l = "saved " + std::string(harness::capture_subdir) + l.substr(at);
        }
    }
    return out;
}

// This fixture serves the parameterised replay test and also a plain TEST_F at the end of the
// file. gtest aborts when GetParam is called in a test without a parameter, so nothing shared by
// the two may call it; replay therefore takes its folder as an argument.
class recording : public harness::tool_test, public ::testing::WithParamInterface<std::string> {
protected:
    // Runs the tool against the device the recording in `folder` plays;
    // what the player says of the run in `mismatch` and `unused`.
    harness::run_result replay(const std::string &folder, std::string &mismatch, std::vector<std::string> &unused,
                               std::int64_t &elapsed) {
        // When the recording cannot be loaded this comes back as it is, and the three output
        // arguments keep what the caller put in them.
        harness::run_result r;
        emu::recording_load rec = emu::load_recording(folder);
        if (!rec.model) {
            ADD_FAILURE() << rec.error;
            return r;
        }
        // Taken before rec.model is moved into the testbed. The model is asked for its verdict
        // through this reference after the run, so `bed` has to stay in scope until mismatch() and
        // unused() have been read.
        const emu::replay_model &model = *rec.model;
        mkdir(capture_dir.c_str(), 0700);
        emu::testbed bed;
        bed.add(std::move(rec.model), rec.node);
        // The clock starts before the program does, so the elapsed time handed to
        // expect_promise_kept includes its start-up.
        const std::int64_t t0 = emu::now_ns();
        emu::child c(bed, options());
        // The tool gets one empty line and then the end of its input, so a further read of
        // standard input returns at once and does not hold up the run.
        c.write_stdin("\n");
        c.close_stdin();
        r.status = c.wait(120000);
        elapsed = emu::now_ns() - t0;
        r.out = c.out();
        r.err = c.err();
        r.log = bed.log();
        r.wire = bed.log_text();
        remember(c, bed);
        // The verdict is asked for after the program has ended. Earlier, a recorded transfer that
        // had not come yet could not be told from one that never would.
        mismatch = model.mismatch();
        unused = model.unused();
        return r;
    }
};

// Two checks work together here: the player says whether the tool made the recorded transfers, no
// others and none left over, and expect_promise_kept judges what the tool did with the answers it
// got.
TEST_P(recording, replays_as_recorded_and_the_run_keeps_its_promise) {
    const std::string folder = recordings_dir + "/" + GetParam();
    // A starting value that cannot pass. replay returns early when the recording does not load and
    // leaves it in place, so the comparison with the empty string below fails too.
    std::string mismatch = "not run";
    std::vector<std::string> unused;
    std::int64_t elapsed = 0;
    const harness::run_result r = replay(folder, mismatch, unused, elapsed);
    EXPECT_EQ(mismatch, "");
    EXPECT_EQ(unused, std::vector<std::string>{});
    harness::expect_promise_kept(r, capture_dir, elapsed);
    // The console the recorded run printed, when the recording keeps it.
    bool kept = false;
    // The flag tells a recording without a stdout file from one whose console was empty. The first
    // skips the comparison, the second must match an empty console.
    const std::string recorded = harness::read_file(folder + "/stdout", &kept);
    if (kept) {
        EXPECT_EQ(harness::lines(r.out), console_of(recorded));
    }
    EXPECT_TRUE(is_file(folder + "/README")) << "a recording says where it came from";
}

// gtest calls the generator when it registers the tests at start-up, not when the file is
// compiled, so the folder is read anew at each start.
INSTANTIATE_TEST_SUITE_P(recordings, recording, ::testing::ValuesIn(recordings()),
                         [](const ::testing::TestParamInfo<std::string> &p) {
                             std::string n = p.param;
                             for (char &ch : n) {
                                 // gtest takes letters, digits and underscores in a case name and
                                 // refuses two cases of the same name. Folders "a-b" and "a_b"
                                 // would both become "a_b", so folder names must differ in more
                                 // than punctuation. The cast is needed because isalnum is
                                 // undefined for the negative values a plain char can hold.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n;
                         });
// gtest adds a failing test for a parameterised suite that ends up with no cases. This lets the
// suite be empty when the recordings folder holds no captures.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(recording);

// ------------------------------------------------ umockdev's own replayer

// The frame files a run of the happy path must leave, from the recording:
// each capture's 28-byte header and its body, in the order they came.
std::vector<std::string> recorded_frames(const std::vector<usbmon::record> &recs) {
    std::vector<std::string> files;
    std::string header;
    for (const usbmon::record &r : recs) {
        if (r.type != 'C' || r.xfer != usbmon::bulk || r.ep != 0x81 || r.status != 0) continue;
        const std::string data(r.data.begin(), r.data.end());
        if (header.empty() && data.size() >= 28 && data.compare(0, 4, "\x1b\xb1\xb1\x1b") == 0) {
            header = data.substr(0, 28);
        } else if (!header.empty()) {
            std::string body = data.substr(0, 38428);
            body.resize(38428, '\0');
            files.push_back(header + body);
            header.clear();
        }
    }
    return files;
}

// umockdev-run, which we did not write, replays the happy path to the same
// console and frame files. It stalls instead of failing on a mismatch, so
// the run is bounded and "mismatch" on its standard error fails the case.
TEST_F(recording, the_happy_path_replays_through_umockdevs_own_replayer) {
    const std::string folder = recordings_dir + "/happy_path";
    usbmon::description d;
    std::string error;
    ASSERT_TRUE(usbmon::read_description(folder + "/device.umockdev", d, error)) << error;
    usbmon::capture cap;
    ASSERT_TRUE(usbmon::read(folder + "/session.pcap", cap, error)) << error;
    const std::vector<std::string> frames = recorded_frames(cap.records);
    ASSERT_EQ(frames.size(), 2U) << "two frames in the recording";

    mkdir(capture_dir.c_str(), 0700);
    const int st = std::system(("cd " + dir + " && timeout -s KILL 60 umockdev-run --device " + folder +
                                "/device.umockdev --pcap " + d.sysfs + "=" + folder + "/session.pcap -- " +
                                harness::tool + " </dev/null >out 2>err")
                                   .c_str());
    const std::string out = harness::read_file(dir + "/out"), err = harness::read_file(dir + "/err");
    ASSERT_TRUE(WIFEXITED(st)) << "killed at the time limit\n" << err;
    EXPECT_EQ(WEXITSTATUS(st), 0) << err;
    EXPECT_EQ(err.find("mismatch"), std::string::npos) << err;
    EXPECT_EQ(harness::lines(out), console_of(harness::read_file(folder + "/stdout")));
    EXPECT_EQ(harness::read_file(path("qx_hand.bin")), frames[0]);
    EXPECT_EQ(harness::read_file(path("qx_bg.bin")), frames[1]);
}

// ------------------------------------------------ run_emulated --replay


// A change made to a copy of a recording (the happy path unless said).
struct change {
    const char *name;
    // The cases below use four: 0 for a replay that matched, 80 for a transfer that differs from
    // the recorded one, 81 for recorded transfers nobody asked for, and 65 for a recording that
    // cannot be replayed.
    int status;                 // the runner's exit status
    const char *err;            // what its standard error says ("": no check)
    // Changes the records; returns the record number the message must name
    // (0: none).
    std::size_t (*edit)(std::vector<usbmon::record> &recs);
    // Set where the changed record comes early in the session. A change near its end, such as the
    // missing closing command, is met after the pauses and leaves this false.
    bool at_once = false;       // the mismatch stops the run long before its pauses are over
    bool description = true;    // device.umockdev goes with it
    bool pcapng = false;        // the capture as pcapng
    const char *base = "happy_path";   // the recording changed
};

// gtest finds this by argument type and prints the case's name in a failure; otherwise it would
// dump the bytes of the struct.
void PrintTo(const change &c, std::ostream *os) { *os << c.name; }

// The index of the n-th submission on `ep`.
std::size_t nth_submission(const std::vector<usbmon::record> &recs, std::uint8_t ep, int n) {
    for (std::size_t i = 0; i < recs.size(); ++i) {
        // n counts from 0 and goes down at matching records alone, because the decrement stands
        // last in the && chain. With n = 1 the first match compares 1 and leaves 0, and the second
        // compares 0 and is returned. If there are too few, the result is recs.size(), which
        // callers take as "not found".
        if (recs[i].type == 'S' && recs[i].xfer == usbmon::bulk && recs[i].ep == ep && n-- == 0) return i;
    }
    return recs.size();
}

// Gives recs.size() when the endpoint has no bulk submission, the same "not found" value as
// nth_submission.
std::size_t last_submission(const std::vector<usbmon::record> &recs, std::uint8_t ep) {
    std::size_t last = recs.size();
    for (std::size_t i = 0; i < recs.size(); ++i) {
        if (recs[i].type == 'S' && recs[i].xfer == usbmon::bulk && recs[i].ep == ep) last = i;
    }
    return last;
}

// The search starts after the submission and stops at the first match, because usbmon identifiers
// can be used again by later transfers. An `s` equal to recs.size() is allowed: the loop does not
// run, nothing is indexed, and recs.size() comes back, so a failed search can be passed straight
// in.
std::size_t completion_of(const std::vector<usbmon::record> &recs, std::size_t s) {
    for (std::size_t i = s + 1; i < recs.size(); ++i) {
        if (recs[i].type == 'C' && recs[i].id == recs[s].id) return i;
    }
    return recs.size();
}

class replay_runner : public harness::tool_test, public ::testing::WithParamInterface<change> {};

// Each case writes an edited copy of a recording to a folder of its own, runs run_emulated on it
// with the real tool, and checks the exit status, the message and the record named. The recordings
// themselves are not written to.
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
        // An edit that could not find what it wanted to change may return size + 1 to stop the
        // test here. The size itself is allowed and means that no record number is expected in the
        // message. The size is taken after the edit, which may have added or removed records.
        ASSERT_LE(i, cap.records.size());
        named = i < cap.records.size() ? i + 1 : 0;   // records are numbered from 1
    }
    const std::string copy = dir + "/rec";
    mkdir(copy.c_str(), 0755);
    ASSERT_TRUE(usbmon::write(copy + "/session.pcap", cap.records, error)) << error;
    if (c.pcapng) {
        // The pcap is removed once it is converted, so the runner finds nothing but session.pcapng
        // and has to read that.
        ASSERT_EQ(std::system(("editcap -F pcapng " + copy + "/session.pcap " + copy + "/session.pcapng && rm " +
                               copy + "/session.pcap")
                                  .c_str()),
                  0);
    }
    // Without this file the runner has to take the device from the capture itself, which the
    // without_description case checks by the bus and device number in the message.
    if (c.description) {
        harness::write_file(copy + "/device.umockdev", harness::read_file(original + "/device.umockdev"));
    }
    mkdir(capture_dir.c_str(), 0700);
    const std::int64_t t0 = emu::now_ns();
    const int st = std::system(("cd " + dir + " && " + RUN_EMULATED + " --replay " + copy + " -- " + harness::tool +
                                " </dev/null >out 2>err")
                                   .c_str());
    const double elapsed_ms = static_cast<double>(emu::now_ns() - t0) / 1e6;
    const std::string out = harness::read_file(dir + "/out"), err = harness::read_file(dir + "/err");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.status) << err;
    // An empty c.err is found at position 0 in any text, so cases without an expected message pass
    // this check.
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    if (named != 0) {
        const std::string r = "record " + std::to_string(named);
        // The punctuation after the number is part of the search, so that "record 12:" does not
        // pass for record 1. Both marks occur: a colon when the message goes on about that record,
        // a semicolon when it goes on to what came instead.
        EXPECT_TRUE(err.find(r + ":") != std::string::npos || err.find(r + ";") != std::string::npos)
            << "names record " << named << "\n" << err;
    }
    if (c.status == 0) {
        // The original's console is the right one for an edited copy as well: a change that is
        // accepted must make no difference the tool can see.
        EXPECT_EQ(harness::lines(out), console_of(harness::read_file(original + "/stdout")));
    }
    if (c.at_once) {
        // At once: the run is stopped there, long before its 3.9 s of pauses.
        EXPECT_LT(elapsed_ms, 3000.0);
        // The run was cut short before the tool reported a saved file, which the time limit alone
        // would not show.
        EXPECT_EQ(out.find("saved"), std::string::npos) << out;
    }
}

// Every edit returns the index of the record it touched, taken in the list as it is after the
// edit, and the test turns that into the number the message must carry.
INSTANTIATE_TEST_SUITE_P(
    replay, replay_runner,
    ::testing::Values(
        change{"unchanged", 0, "", nullptr},
        change{"as_pcapng", 0, "", nullptr, false, true, true},
        change{"without_description", 0, "replay: no device.umockdev: playing bus 1 device 2", nullptr, false, false},
        change{"command_byte_changed", 80, "recorded OUT 0x03 len=4 data=6cb7b66b, came OUT 0x03 len=4 data=6cb6b66b",
               [](std::vector<usbmon::record> &v) {
                   // Index 1 is the second command sent on 0x03.
                   const std::size_t i = nth_submission(v, 0x03, 1);
                   // The recording is changed, not the tool, so the altered byte shows up on the
                   // "recorded" side: 0xb6 with its lowest bit flipped is 0xb7, hence 6cb7b66b
                   // recorded against 6cb6b66b sent.
                   if (i < v.size()) v[i].data[1] ^= 0x01;
                   return i;
               },
               true},
        change{"reply_buffer_length_changed", 80, "recorded IN 0x82 len=4095, came IN 0x82 len=4096",
               [](std::vector<usbmon::record> &v) {
                   const std::size_t i = nth_submission(v, 0x82, 2);
                   // The tool asks for 4096 bytes, so a recorded 4095 is the smallest difference
                   // in length there can be, and it must still be refused.
                   if (i < v.size()) v[i].urb_len = 4095;
                   return i;
               },
               true},
        change{"closing_command_missing", 80, "; came OUT 0x03 len=4 data=74b6b66b",
               [](std::vector<usbmon::record> &v) {
                   const std::size_t i = last_submission(v, 0x03);
                   if (i < v.size()) {
                       // The completion is looked up and erased before its submission. It stands
                       // later in the list, so erasing it leaves i valid; the other way round, ci
                       // would point one record too far.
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
                   // One past the size, which the test's ASSERT_LE rejects. It keeps the case from
                   // going on without the extra transfer it is about.
                   if (i >= v.size() || ci >= v.size()) return v.size() + 1;
                   usbmon::record s = v[i], cr = v[ci];
                   // Both copies get the same new identifier, so that they pair with each other
                   // and not with the transfer they were copied from.
                   s.id = cr.id = 0xABCDEF;
                   v.push_back(s);
                   v.push_back(cr);
                   // The index of the added submission. With 100 records before, the copies take
                   // indices 100 and 101, the size is 102, and 100 is returned, named in the
                   // message as record 101.
                   return v.size() - 2;
               }},
        change{"other_traffic_mixed_in", 0, "a class or vendor request of another program, skipped",
               [](std::vector<usbmon::record> &v) {
                   // Another device's bulk traffic, and a vendor request to
                   // this one from another program, before the first command.
                   const std::size_t i = nth_submission(v, 0x03, 0);
                   usbmon::record other = v[i], vendor = v[i];
                   // Everything but the device number and the identifier stays as in the first
                   // command, so the device number is what the player must use to leave this
                   // record out.
                   other.device = 9;
                   other.id = 0x1234;
                   vendor.xfer = usbmon::control;
                   vendor.ep = 0x80;
                   vendor.has_setup = true;
                   // 0xC0 is a vendor request to the device that reads data. The last two bytes
                   // are the length, low byte first: 4, which agrees with urb_len and with the
                   // four bytes in the completion.
                   vendor.setup = {0xC0, 0x01, 0, 0, 0, 0, 4, 0};
                   vendor.urb_len = 4;
                   vendor.data.clear();
                   vendor.id = 0x5678;
                   usbmon::record vendor_c = vendor;
                   vendor_c.type = 'C';
                   // usbmon gives the setup bytes with the submission, not with the completion.
                   vendor_c.has_setup = false;
                   vendor_c.status = 0;
                   vendor_c.data = {1, 2, 3, 4};
                   // `other` lands at i and `vendor` at i + 1, ahead of the first command, which
                   // moves to i + 3.
                   v.insert(v.begin() + static_cast<long>(i), {other, vendor, vendor_c});
                   return i + 1;   // the vendor request's submission
               }},
        change{"configuration_changed", 80, "recorded SET_CONFIGURATION 1, came SET_CONFIGURATION 2",
               [](std::vector<usbmon::record> &v) {
                   std::size_t i = 0;
                   while (i < v.size() && !(v[i].type == 'S' && v[i].has_setup && v[i].setup[1] == 9)) ++i;
                   // Byte 1 of the setup is the request, 9 for SET_CONFIGURATION, and byte 2 is
                   // the low byte of its value, the configuration number. The tool still asks for
                   // 2, so the message shows 1 recorded and 2 come.
                   if (i < v.size()) v[i].setup[2] = 1;
                   return i;
               },
               true},
        change{"halt_clearing_changed", 80,
               "recorded CLEAR_FEATURE(ENDPOINT_HALT) 0x81, came CLEAR_FEATURE(ENDPOINT_HALT) 0x82",
               [](std::vector<usbmon::record> &v) {
                   std::size_t i = 0;
                   // Request 1 is CLEAR_FEATURE, and byte 4, the low byte of the index, holds the
                   // endpoint whose halt is cleared. The search needs 0x82 there, so it ends
                   // before the byte is changed to 0x81.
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
                   // The submission stays, now without an outcome in the capture. The size
                   // returned afterwards is the new one, so no record number is expected.
                   if (ci < v.size()) v.erase(v.begin() + static_cast<long>(ci));
                   return v.size();
               },
               false, true, false, "reply_timeout"},
        change{"missing", 65, "cannot replay", [](std::vector<usbmon::record> &v) {
                   // This leaves a valid capture file without a single record, and that is refused
                   // with 65. The size returned is 0, which again means no record to name.
                   v.clear();
                   return v.size();
               }}),
    [](const ::testing::TestParamInfo<change> &p) { return std::string(p.param.name); });

}  // namespace
