// The recording the test bed makes of a run (what run_emulated --record
// saves), held against the captures made on a real kernel in the test
// guest (tests/recordings/kernel_*), so that a machine without the guest
// sees a fault of the recorder as well: the usbmon file writer gives a
// kernel's capture back byte for byte, flags included; our model's records
// of the same runs agree with the kernel's URB by URB (and with the
// model's own recordings there); and a saved recording holds the
// description and every record as the run made them.
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include "harness.h"
#include "model_check.h"
#include "usbmon_capture.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::uint32_t le32_at(const std::string &s, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);   // the recordings and this host are little-endian
    return v;
}

// The records of a little-endian pcap file, each its 16-byte record header
// and what follows it; the file's link type in `link`.
std::vector<std::string> pcap_records(const std::string &file, std::uint32_t &link) {
    std::vector<std::string> out;
    if (file.size() < 24 || le32_at(file, 0) != 0xa1b2c3d4) {
        ADD_FAILURE() << "not a little-endian pcap file with microsecond stamps";
        return out;
    }
    link = le32_at(file, 20);
    for (std::size_t at = 24; at + 16 <= file.size();) {
        const std::size_t len = 16 + le32_at(file, at + 8);
        if (at + len > file.size()) {
            ADD_FAILURE() << "record at byte " << at << " runs past the end of the file";
            break;
        }
        out.push_back(file.substr(at, len));
        at += len;
    }
    return out;
}

// The name of the field of a usbmon record (pcap record header, then the
// 64-byte header of link type 220) at byte `at`.
std::string field_at(std::size_t at) {
    struct field { std::size_t end; const char *name; };
    static const field fields[] = {
        {4, "pcap ts_sec"}, {8, "pcap ts_usec"}, {12, "pcap caplen"}, {16, "pcap len"},
        {24, "id"}, {25, "event type"}, {26, "transfer type"}, {27, "endpoint"}, {28, "device"},
        {30, "bus"}, {31, "setup flag"}, {32, "data flag"}, {40, "ts_sec"}, {44, "ts_usec"},
        {48, "status"}, {52, "urb_len"}, {56, "data_len"}, {64, "setup"}, {68, "interval"},
        {72, "start_frame"}, {76, "xfer_flags"}, {80, "ndesc"}};
    for (const field &f : fields) {
        if (at < f.end) return f.name;
    }
    return "data";
}

const char *const kernel_recordings[] = {"kernel_happy_path", "kernel_reply_stall", "kernel_reply_timeout",
                                         "kernel_body_babble"};

class usbmon_writer : public ::testing::TestWithParam<const char *> {};

// Read and written again, a kernel's capture is the same file but for its
// snap length: every record's header (the setup and data flags, the
// transfer flags, the lengths, the status, the times) and data as usbmon
// made them.
TEST_P(usbmon_writer, gives_a_kernels_capture_back_byte_for_byte) {
    const std::string from = std::string(RECORDINGS_DIR) + "/" + GetParam() + "/session.pcap";
    usbmon::capture cap;
    std::string error;
    ASSERT_TRUE(usbmon::read(from, cap, error)) << error;
    char tmpl[] = "/tmp/qxw.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string to = std::string(tmpl) + "/session.pcap";
    ASSERT_TRUE(usbmon::write(to, cap.records, error)) << error;
    std::uint32_t link_from = 0, link_to = 0;
    const std::vector<std::string> want = pcap_records(slurp(from), link_from);
    const std::vector<std::string> got = pcap_records(slurp(to), link_to);
    unlink(to.c_str());
    rmdir(tmpl);
    EXPECT_EQ(link_from, 220U);
    EXPECT_EQ(link_to, 220U);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_GT(want.size(), 20U);
    int shown = 0;
    for (std::size_t i = 0; i < want.size() && shown < 10; ++i) {
        if (got[i] == want[i]) continue;
        std::size_t at = 0;
        while (at < got[i].size() && at < want[i].size() && got[i][at] == want[i][at]) ++at;
        ADD_FAILURE() << "record " << i + 1 << " (" << cap.records[i].text() << ") differs from the kernel's at byte "
                      << at << ", its " << field_at(at) << " (" << got[i].size() << " bytes, the kernel's "
                      << want[i].size() << ")";
        ++shown;
    }
}

INSTANTIATE_TEST_SUITE_P(kernel, usbmon_writer, ::testing::ValuesIn(kernel_recordings),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

// ------------------------------------------- our model beside the recordings

struct run_case {
    const char *name;   // the recording of the same run: the kernel's (kernel_*) or our model's
    std::function<void(emu::device_spec &)> device;
};

void PrintTo(const run_case &c, std::ostream *os) { *os << c.name; }

class recorder_beside : public harness::tool_test, public ::testing::WithParamInterface<run_case> {};

// The same device and the same faults as the recorded runs: the records
// our model makes, saved and read back, are the recording's URB by URB
// (the same endpoints, directions, lengths, statuses, data, setup packets
// and transfer flags); and the saved recording holds the run's records and
// description as the run made them. The kernel's recordings show what the
// kernel's usbmon makes; our model's own show what it made when they were
// recorded (the split reads' flags among them, which no kernel recording
// has).
TEST_P(recorder_beside, records_the_run_as_it_was_recorded) {
    const run_case &c = GetParam();
    harness::run_spec s;
    if (c.device) c.device(s.devices[0]);
    const harness::run_result r = run(s);
    ASSERT_FALSE(r.recording.records.empty());

    const std::string saved = dir + "/recording";
    std::string error;
    ASSERT_TRUE(r.recording.save(saved, error)) << error;
    EXPECT_EQ(slurp(saved + "/device.umockdev"), r.recording.description);
    usbmon::capture model;
    ASSERT_TRUE(usbmon::read(saved + "/session.pcap", model, error)) << error;
    ASSERT_EQ(model.records.size(), r.recording.records.size());
    for (std::size_t i = 0; i < model.records.size(); ++i) {
        const usbmon::record &a = model.records[i], &b = r.recording.records[i];
        EXPECT_EQ(a.number, i + 1);
        EXPECT_EQ(b.number, i + 1) << "the number the recorder gave record " << i + 1;
        EXPECT_EQ(a.text(), b.text()) << "record " << i + 1;
        EXPECT_EQ(a.id, b.id) << "record " << i + 1;
        EXPECT_EQ(a.data, b.data) << "record " << i + 1;
        EXPECT_EQ(a.xfer_flags, b.xfer_flags) << "record " << i + 1;
        EXPECT_EQ(a.ts_sec * 1000000 + a.ts_usec, b.ts_sec * 1000000 + b.ts_usec) << "record " << i + 1;
        EXPECT_EQ(a.data_len, a.data.size()) << "record " << i + 1;
        if (i > 0) {
            const usbmon::record &p = model.records[i - 1];
            EXPECT_LE(p.ts_sec * 1000000 + p.ts_usec, a.ts_sec * 1000000 + a.ts_usec)
                << "record " << i + 1 << " stamped before the one before it";
        }
    }

    // Stamped to the microsecond, on the clock of the run: the pause after
    // start-up 4 (300 ms) lies between the completion of its reply read
    // and the submission of start-up 5.
    std::vector<std::int64_t> replies, commands;
    for (const usbmon::record &a : model.records) {
        const std::int64_t us = a.ts_sec * 1000000 + a.ts_usec;
        if (a.ep == 0x82 && a.type == 'C') replies.push_back(us);
        if (a.ep == 0x03 && a.type == 'S') commands.push_back(us);
    }
    ASSERT_GE(replies.size(), 4U);
    ASSERT_GE(commands.size(), 5U);
    EXPECT_GE(commands[4] - replies[3], 300000) << "from the reply to start-up 4 to start-up 5, in microseconds";
    EXPECT_LE(commands[4] - replies[3], (300 + harness::late_ms) * 1000LL)
        << "from the reply to start-up 4 to start-up 5, in microseconds";

    usbmon::capture recorded;
    ASSERT_TRUE(usbmon::read(std::string(RECORDINGS_DIR) + "/" + c.name + "/session.pcap", recorded, error))
        << error;
    // The run starts where the tool's traffic does: the descriptor reads
    // before it in a kernel's recording are the guest's enumeration, which
    // the model has not. The device is the one with bulk traffic on the
    // recording's bus (1 for USB/IP, dummy_hcd's for a gadget; its address
    // differs from attach to attach).
    model_check::selection device;
    device.bus = recorded.records.empty() ? 1 : recorded.records.front().bus;
    for (const usbmon::record &k : recorded.records) {
        if (k.ep != 0x80) {
            device.from_ns = k.ts_sec * 1000000000LL + k.ts_usec * 1000LL;
            break;
        }
    }
    EXPECT_EQ(model_check::compare(model_check::steps(recorded.records, device), model_check::steps(model.records, {})),
              "")
        << "recorded: " << c.name << ", model: " << saved << "/session.pcap";
}

// A device whose transfer `first` of endpoint `ep` ends with `what`.
std::function<void(emu::device_spec &)> fault(std::uint8_t ep, int first, emu::fault what, int length = 0) {
    return [=](emu::device_spec &d) {
        emu::rule r;
        r.ep = ep;
        r.first = first;
        r.what = what;
        r.length = length;
        d.rules.push_back(r);
    };
}

INSTANTIATE_TEST_SUITE_P(
    cases, recorder_beside,
    ::testing::Values(run_case{"kernel_happy_path", {}},
                      run_case{"kernel_reply_stall", fault(0x82, 1, emu::fault::stall)},
                      run_case{"kernel_reply_timeout", fault(0x82, 0, emu::fault::hang)},
                      run_case{"kernel_body_babble", fault(0x81, 1, emu::fault::overflow)},
                      // Over USB/IP at full speed and at SuperSpeed.
                      run_case{"kernel_happy_path_full", [](emu::device_spec &d) { d.speed = emu::bus_speed::full; }},
                      run_case{"kernel_happy_path_super", [](emu::device_spec &d) { d.speed = emu::bus_speed::super; }},
                      // The device as a gadget of the kernel (gadgetfs describes one
                      // configuration), at high speed and at full speed.
                      run_case{"gadget_happy_path_high", [](emu::device_spec &d) { d.has_config_2 = false; }},
                      run_case{"gadget_happy_path_full",
                               [](emu::device_spec &d) {
                                   d.has_config_2 = false;
                                   d.speed = emu::bus_speed::full;
                               }},
                      run_case{"happy_path", {}},
                      run_case{"no_scatter_gather", [](emu::device_spec &d) { d.scatter_gather = false; }},
                      run_case{"command_stall", fault(0x03, 5, emu::fault::stall)},
                      run_case{"reply_babble", fault(0x82, 1, emu::fault::overflow)},
                      run_case{"short_body", fault(0x81, 1, emu::fault::short_data, 1000)},
                      run_case{"no_frame_header", [](emu::device_spec &d) { d.stream = emu::stream_kind::junk; }}),
    harness::by_name{});

}  // namespace
