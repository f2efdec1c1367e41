// usbmon captures: reading them back through libpcap (pcap, pcapng, both
// usbmon link types) and keeping one device's traffic with usbmon_filter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pcap/pcap.h>
#include <pcap/usb.h>

#include "device_description.h"
#include "harness.h"
#include "usbmon_capture.h"

namespace {

using usbmon::record;

record make(char type, std::uint64_t id, std::uint8_t xfer, std::uint8_t ep, int bus, int dev, std::uint32_t len,
            std::vector<std::uint8_t> data = {}, std::int32_t status = 0) {
    record r;
    r.type = type;
    r.id = id;
    r.xfer = xfer;
    r.ep = ep;
    r.bus = static_cast<std::uint16_t>(bus);
    r.device = static_cast<std::uint8_t>(dev);
    r.urb_len = len;
    r.data = std::move(data);
    r.data_len = static_cast<std::uint32_t>(r.data.size());
    r.status = type == 'S' ? -115 : status;   // -EINPROGRESS in a submission
    r.ts_sec = 1700000000;
    r.ts_usec = static_cast<std::int32_t>(id % 1000000);
    return r;
}

record get_device_descriptor(std::uint64_t id, int bus, int dev) {
    record r = make('S', id, usbmon::control, 0x80, bus, dev, 18);
    r.has_setup = true;
    r.setup = {0x80, 6, 0, 1, 0, 0, 18, 0};
    return r;
}

std::vector<std::uint8_t> device_descriptor(std::uint16_t vendor) {
    return {18, 1, 0, 2, 0, 0, 0, 64, static_cast<std::uint8_t>(vendor), static_cast<std::uint8_t>(vendor >> 8),
            1, 0x0A, 0, 1, 0, 0, 0, 2};
}

// A capture of usbmon0: the imaging device (833c) on bus 1 as device 7, a
// keyboard on bus 1 as device 3 and a disk on bus 2 as device 7, with
// their traffic interleaved, each device's enumeration included.
std::vector<record> two_buses() {
    std::vector<record> v;
    v.push_back(get_device_descriptor(1, 1, 3));
    v.push_back(make('C', 1, usbmon::control, 0x80, 1, 3, 18, device_descriptor(0x046D)));
    v.push_back(get_device_descriptor(2, 1, 7));
    v.push_back(get_device_descriptor(3, 2, 7));
    v.push_back(make('C', 3, usbmon::control, 0x80, 2, 7, 18, device_descriptor(0x0781)));
    v.push_back(make('C', 2, usbmon::control, 0x80, 1, 7, 18, device_descriptor(0x833C)));
    v.push_back(make('S', 4, usbmon::bulk, 0x03, 1, 7, 4, {0x6B, 0xB6, 0xB6, 0x6B}));
    v.push_back(make('S', 5, usbmon::interrupt, 0x81, 1, 3, 8));
    v.push_back(make('C', 4, usbmon::bulk, 0x03, 1, 7, 4));
    v.push_back(make('S', 6, usbmon::bulk, 0x82, 2, 7, 512));
    v.push_back(make('S', 7, usbmon::bulk, 0x82, 1, 7, 4096));
    v.push_back(make('C', 5, usbmon::interrupt, 0x81, 1, 3, 8, {0, 0, 4, 0, 0, 0, 0, 0}));
    v.push_back(make('C', 7, usbmon::bulk, 0x82, 1, 7, 4, {0x6B, 0x55, 0xCE, 0xAC}));
    v.push_back(make('C', 6, usbmon::bulk, 0x82, 2, 7, 0, {}, -32));   // a stall of the disk
    v.push_back(make('S', 8, usbmon::bulk, 0x81, 1, 7, 64));
    v.push_back(make('C', 8, usbmon::bulk, 0x81, 1, 7, 0, {}, -2));    // cancelled
    return v;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void put(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// The names in a folder.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
        }
        closedir(d);
    }
    return out;
}

// `s` as one word of a shell script: in single quotes.
std::string sh_quoted(const std::string &s) {
    std::string q = "'";
    for (const char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

class usbmon_files : public ::testing::Test {
protected:
    void SetUp() override {
        // In the test framework's temporary folder: TMPDIR when it is set.
        std::string tmpl = ::testing::TempDir() + "qxm.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl;
        dir = tmpl;
    }
    void TearDown() override {
        nftw(
            dir.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 8,
            FTW_DEPTH | FTW_PHYS);
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }

    // Runs a program, standard input at its end; its exit status (128 +
    // the signal that ended it, -1 when killed at the time limit), its
    // standard error in `err` and output in `out`.
    static int run(const std::vector<std::string> &argv, std::string *err = nullptr, std::string *out = nullptr,
                   const harness::program_options &opt = {}) {
        const harness::program_result r = harness::run_program(argv, opt);
        if (err != nullptr) *err = r.err;
        if (out != nullptr) *out = r.out;
        return r.status;
    }

    std::string dir;
};

void expect_same(const record &got, const record &want) {
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.xfer, want.xfer);
    EXPECT_EQ(got.ep, want.ep);
    EXPECT_EQ(got.bus, want.bus);
    EXPECT_EQ(got.device, want.device);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.urb_len, want.urb_len);
    EXPECT_EQ(got.data_len, want.data_len);
    EXPECT_EQ(got.data, want.data);
    EXPECT_EQ(got.has_setup, want.has_setup);
    if (want.has_setup) {
        EXPECT_EQ(got.setup, want.setup);
    }
    EXPECT_EQ(got.ts_sec, want.ts_sec);
    EXPECT_EQ(got.ts_usec, want.ts_usec);
}

TEST_F(usbmon_files, written_records_read_back_from_pcap_and_pcapng) {
    const std::vector<record> v = two_buses();
    std::string error;
    ASSERT_TRUE(usbmon::write(at("all.pcap"), v, error)) << error;
    // Wireshark's own tools turn it into pcapng; libpcap reads both.
    ASSERT_EQ(run({"editcap", "-F", "pcapng", at("all.pcap"), at("all.pcapng")}), 0);
    for (const char *name : {"all.pcap", "all.pcapng"}) {
        SCOPED_TRACE(name);
        usbmon::capture cap;
        ASSERT_TRUE(usbmon::read(at(name), cap, error)) << error;
        EXPECT_EQ(cap.link_type, usbmon::link_mmapped);
        ASSERT_EQ(cap.records.size(), v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(cap.records[i].number, i + 1);
            expect_same(cap.records[i], v[i]);
        }
    }
}

// Reverses the bytes of the n-byte field at p.
void swap_field(std::string &s, std::size_t p, std::size_t n) {
    for (std::size_t i = 0; i < n / 2; ++i) std::swap(s[p + i], s[p + n - 1 - i]);
}

// The usbmon header is written in the byte order of the machine whose
// tcpdump wrote the file (an arm64 guest's is little-endian, as amd64's;
// a big-endian board's is not): libpcap gives the records in the reader's
// order either way, the setup bytes and the data as they were.
TEST_F(usbmon_files, a_capture_written_in_the_other_byte_order_reads_the_same) {
    const std::vector<record> v = two_buses();
    std::string error;
    ASSERT_TRUE(usbmon::write(at("little.pcap"), v, error)) << error;
    std::string s = slurp(at("little.pcap"));
    ASSERT_GE(s.size(), 24U);
    // The file header: magic, version (2 x 2), zone, figures, snap length, link type.
    for (const auto &[at_byte, n] : {std::pair{0, 4}, {4, 2}, {6, 2}, {8, 4}, {12, 4}, {16, 4}, {20, 4}}) {
        swap_field(s, static_cast<std::size_t>(at_byte), static_cast<std::size_t>(n));
    }
    std::size_t records = 0;
    for (std::size_t p = 24; p < s.size(); ++records) {
        std::uint32_t caplen = 0;
        std::memcpy(&caplen, s.data() + p + 8, 4);
        for (std::size_t f = 0; f < 16; f += 4) swap_field(s, p + f, 4);   // times and lengths
        const std::size_t h = p + 16;
        ASSERT_GE(caplen, sizeof(pcap_usb_header_mmapped));
        // id, bus, ts_sec, ts_usec, status, urb_len, data_len; the setup
        // bytes stay; interval, start_frame, xfer_flags, ndesc.
        for (const auto &[at_byte, n] : {std::pair{0, 8}, {12, 2}, {16, 8}, {24, 4}, {28, 4}, {32, 4}, {36, 4},
                                         {48, 4}, {52, 4}, {56, 4}, {60, 4}}) {
            swap_field(s, h + static_cast<std::size_t>(at_byte), static_cast<std::size_t>(n));
        }
        p = h + caplen;
    }
    ASSERT_EQ(records, v.size());
    put(at("big.pcap"), s);

    usbmon::capture cap;
    ASSERT_TRUE(usbmon::read(at("big.pcap"), cap, error)) << error;
    EXPECT_EQ(cap.link_type, usbmon::link_mmapped);
    ASSERT_EQ(cap.records.size(), v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same(cap.records[i], v[i]);
    }
}

TEST_F(usbmon_files, the_older_48_byte_link_type_is_read_too) {
    // LINKTYPE_USB_LINUX: the header without the fields after the setup.
    pcap_t *p = pcap_open_dead(usbmon::link_linux, 65535);
    pcap_dumper_t *d = pcap_dump_open(p, at("old.pcap").c_str());
    ASSERT_NE(d, nullptr);
    pcap_usb_header h{};
    h.id = 0xFFFF88810000AB00ULL;
    h.event_type = 'C';
    h.transfer_type = URB_BULK;
    h.endpoint_number = 0x82;
    h.device_address = 4;
    h.bus_id = 3;
    h.setup_flag = '-';
    h.status = -75;
    h.urb_len = 6;
    h.data_len = 6;
    std::vector<std::uint8_t> pkt(sizeof h + 6);
    std::memcpy(pkt.data(), &h, sizeof h);
    for (int i = 0; i < 6; ++i) pkt[sizeof h + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xA0 + i);
    pcap_pkthdr ph{};
    ph.caplen = ph.len = static_cast<bpf_u_int32>(pkt.size());
    pcap_dump(reinterpret_cast<u_char *>(d), &ph, pkt.data());
    pcap_dump_close(d);
    pcap_close(p);

    usbmon::capture cap;
    std::string error;
    ASSERT_TRUE(usbmon::read(at("old.pcap"), cap, error)) << error;
    EXPECT_EQ(cap.link_type, usbmon::link_linux);
    ASSERT_EQ(cap.records.size(), 1U);
    const record &r = cap.records[0];
    EXPECT_EQ(r.id, h.id);
    EXPECT_EQ(r.ep, 0x82);
    EXPECT_EQ(r.bus, 3);
    EXPECT_EQ(r.device, 4);
    EXPECT_EQ(r.status, -75);
    EXPECT_EQ(r.data, (std::vector<std::uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
    EXPECT_EQ(r.text(), "C bulk 0x82 len=6 status=-EOVERFLOW bus=3 dev=4");
}

TEST_F(usbmon_files, what_is_not_a_usbmon_capture_is_refused) {
    std::string error;
    usbmon::capture cap;
    EXPECT_FALSE(usbmon::read(at("missing.pcap"), cap, error));
    EXPECT_FALSE(error.empty());

    pcap_t *p = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *d = pcap_dump_open(p, at("ether.pcap").c_str());
    pcap_dump_close(d);
    pcap_close(p);
    EXPECT_FALSE(usbmon::read(at("ether.pcap"), cap, error));
    EXPECT_NE(error.find("link type 1 "), std::string::npos) << error;

    // A record cut shorter than its header names that record.
    std::vector<record> v = two_buses();
    v.resize(3);
    ASSERT_TRUE(usbmon::write(at("cut.pcap"), v, error));
    ASSERT_EQ(run({"editcap", "-s", "40", at("cut.pcap"), at("cut2.pcap")}), 0);
    EXPECT_FALSE(usbmon::read(at("cut2.pcap"), cap, error));
    EXPECT_NE(error.find("record 1 "), std::string::npos) << error;
}

// The filter, run as the recording script runs it.
struct filter_case {
    const char *name;
    std::string args;           // after IN OUT, split at spaces; DESC: the description's path
    int status;
    std::vector<std::size_t> kept;   // indexes into two_buses()
};

void PrintTo(const filter_case &c, std::ostream *os) { *os << c.name; }

class usbmon_filter_cases : public usbmon_files, public ::testing::WithParamInterface<filter_case> {};

TEST_P(usbmon_filter_cases, keeps_one_device_and_nothing_else) {
    const filter_case &c = GetParam();
    std::string error;
    ASSERT_TRUE(usbmon::write(at("all.pcap"), two_buses(), error)) << error;
    ASSERT_EQ(run({"editcap", "-F", "pcapng", at("all.pcap"), at("all.pcapng")}), 0);
    std::ofstream(at("device.umockdev")) << "P: /devices/pci0000:00/0000:00:14.0/usb1/1-4\n"
                                            "N: bus/usb/001/007\n"
                                            "E: DEVNAME=/dev/bus/usb/001/007\n"
                                            "E: SUBSYSTEM=usb\n"
                                            "A: busnum=1\\n\n"
                                            "A: devnum=7\\n\n"
                                            "H: descriptors=12010002000000403C83010A000100000001090209000001008032\n"
                                            "\n"
                                            "P: /devices/pci0000:00/0000:00:14.0/usb1\n"
                                            "A: busnum=1\\n\n"
                                            "A: devnum=1\\n\n";
    for (const char *in : {"all.pcap", "all.pcapng"}) {
        SCOPED_TRACE(in);
        std::vector<std::string> argv = {USBMON_FILTER, at(in), at("one.pcap")};
        std::istringstream words(c.args);
        for (std::string w; words >> w;) {
            const std::string key = "DESC";
            if (const std::size_t k = w.find(key); k != std::string::npos) w.replace(k, key.size(), at("device.umockdev"));
            argv.push_back(w);
        }
        std::string err;
        unlink(at("one.pcap").c_str());
        EXPECT_EQ(run(argv, &err), c.status) << err;
        if (c.status != 0) continue;
        EXPECT_NE(err.find("kept " + std::to_string(c.kept.size()) + " of 16 records"), std::string::npos) << err;
        usbmon::capture cap;
        ASSERT_TRUE(usbmon::read(at("one.pcap"), cap, error)) << error;
        EXPECT_EQ(cap.link_type, usbmon::link_mmapped);
        const std::vector<record> all = two_buses();
        ASSERT_EQ(cap.records.size(), c.kept.size());
        for (std::size_t i = 0; i < c.kept.size(); ++i) {
            SCOPED_TRACE(i);
            expect_same(cap.records[i], all[c.kept[i]]);
        }
    }
}

const std::vector<std::size_t> imaging = {2, 5, 6, 8, 10, 12, 14, 15};

INSTANTIATE_TEST_SUITE_P(
    usbmon, usbmon_filter_cases,
    ::testing::Values(filter_case{"by_bus_and_device", "--bus 1 --device 7", 0, imaging},
                      filter_case{"same_device_number_other_bus", "--bus 2 --device 7", 0, {3, 4, 9, 13}},
                      filter_case{"by_vendor", "--vendor 833c", 0, imaging},
                      filter_case{"by_description", "--description DESC", 0, imaging},
                      filter_case{"device_absent", "--bus 1 --device 9", 1, {}},
                      filter_case{"vendor_absent", "--vendor 1d6b", 1, {}},
                      filter_case{"bus_without_device", "--bus 1", 64, {}},
                      filter_case{"two_ways_at_once", "--bus 1 --device 7 --vendor 833c", 64, {}},
                      filter_case{"description_missing", "--description /nonexistent.umockdev", 2, {}},
                      // Values after "=", and bad command lines.
                      filter_case{"by_bus_and_device_after_equals", "--bus=1 --device=7", 0, imaging},
                      filter_case{"by_description_after_equals", "--description=DESC", 0, imaging},
                      filter_case{"device_not_a_number", "--bus 1 --device 7x", 64, {}},
                      filter_case{"vendor_not_hexadecimal_after_equals", "--vendor=83zc", 64, {}},
                      filter_case{"device_missing_its_value", "--bus 1 --device", 64, {}},
                      filter_case{"unknown_option", "--bus 1 --device 7 --frob", 64, {}},
                      filter_case{"a_third_file", "--bus 1 --device 7 extra", 64, {}},
                      filter_case{"name_cut_short", "--bu 1 --device 7", 64, {}}),
    [](const ::testing::TestParamInfo<filter_case> &p) { return std::string(p.param.name); });

// The mode bits of `path`; -1 if it is not there.
int mode_of(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A capture holds the frames (images of a palm): the filter's output, and
// a capture written, are 0600 whatever the umask, and whatever mode the
// file they replace had.
TEST_F(usbmon_files, outputs_are_their_owners_only_whatever_the_umask) {
    struct mode_case {
        mode_t mask;
        int before;   // the output's mode before; -1: not there
    };
    const mode_case cases[] = {{000, -1}, {022, -1}, {000, 0644}, {022, 0666}};
    std::string error;
    for (const mode_case &c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.mask) + ", before " + std::to_string(c.before));
        for (const char *f : {"all.pcap", "one.pcap"}) {
            unlink(at(f).c_str());
            if (c.before >= 0) {
                put(at(f), "earlier");
                ASSERT_EQ(chmod(at(f).c_str(), static_cast<mode_t>(c.before)), 0);
            }
        }
        const mode_t before = umask(c.mask);
        const bool written = usbmon::write(at("all.pcap"), two_buses(), error);
        std::string err;
        const int status = run({USBMON_FILTER, at("all.pcap"), at("one.pcap"), "--bus", "1", "--device", "7"}, &err);
        umask(before);
        ASSERT_TRUE(written) << error;
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(mode_of(at("all.pcap")), 0600);
        EXPECT_EQ(mode_of(at("one.pcap")), 0600);
    }
}

// --blank-frames: the frames' bytes on 0x81 are zeros in the output (a
// header found by a search keeps its magic, counter and type; of a search
// that found none, the bytes the tool prints where they would be, each in
// the last read that reached it, a shorter last read leaving the rest to
// an earlier one), every length is kept, and the other endpoints' bytes
// are untouched; from pcap and pcapng.
TEST_F(usbmon_files, blank_frames_zeros_the_pictures_and_keeps_the_rest) {
    std::vector<std::uint8_t> header(64), body(40000), junk(64, 0x5A);
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(i + 1);
    header[0] = 0x1B, header[1] = 0xB1, header[2] = 0xB1, header[3] = 0x1B;
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::vector<std::uint8_t> magic_short = {0x1B, 0xB1, 0xB1, 0x1B, 9, 9};   // too short for a header
    std::vector<std::uint8_t> before_short(64);
    for (std::size_t i = 0; i < before_short.size(); ++i) before_short[i] = static_cast<std::uint8_t>(0x40 + i);
    // A body read that begins with the magic: no header the tool looks at.
    std::vector<std::uint8_t> body_magic = body;
    std::copy(header.begin(), header.begin() + 28, body_magic.begin());
    const std::vector<record> v = {
        make('S', 1, usbmon::bulk, 0x03, 1, 7, 4, {0x6B, 0xB6, 0xB6, 0x6B}),
        make('C', 1, usbmon::bulk, 0x03, 1, 7, 4),
        make('S', 2, usbmon::bulk, 0x82, 1, 7, 4096),
        make('C', 2, usbmon::bulk, 0x82, 1, 7, 4, {0x6B, 0x55, 0xCE, 0xAC}),
        make('S', 3, usbmon::bulk, 0x81, 1, 7, 64),
        make('C', 3, usbmon::bulk, 0x81, 1, 7, 64, junk),
        make('S', 4, usbmon::bulk, 0x81, 1, 7, 64),
        make('C', 4, usbmon::bulk, 0x81, 1, 7, 64, header),
        make('S', 5, usbmon::bulk, 0x81, 1, 7, 40000),
        make('C', 5, usbmon::bulk, 0x81, 1, 7, 40000, body),
        make('S', 6, usbmon::bulk, 0x81, 1, 7, 64),
        make('C', 6, usbmon::bulk, 0x81, 1, 7, 64, before_short),
        make('S', 7, usbmon::bulk, 0x81, 1, 7, 64),
        make('C', 7, usbmon::bulk, 0x81, 1, 7, 6, magic_short),
        make('S', 8, usbmon::bulk, 0x81, 1, 7, 40000),
        make('C', 8, usbmon::bulk, 0x81, 1, 7, 40000, body_magic),
    };
    std::vector<std::vector<std::uint8_t>> want;
    for (const record &r : v) want.push_back(r.data);
    // The first search's read before its header: nothing of it reaches the console.
    std::fill(want[5].begin(), want[5].end(), 0);
    std::fill(want[7].begin() + 8, want[7].end(), 0);
    want[7][12] = header[12];
    std::fill(want[9].begin(), want[9].end(), 0);
    // The second search finds no header: the tool prints its buffer's
    // bytes 4 to 7 and 12, of which the last, short read brought 4 and 5.
    std::fill(want[11].begin(), want[11].end(), 0);
    for (const std::size_t at : std::vector<std::size_t>{6, 7, 12}) want[11][at] = static_cast<std::uint8_t>(0x40 + at);
    want[13] = {0, 0, 0, 0, 9, 9};
    std::fill(want[15].begin(), want[15].end(), 0);
    std::string error;
    ASSERT_TRUE(usbmon::write(at("all.pcap"), v, error)) << error;
    ASSERT_EQ(run({"editcap", "-F", "pcapng", at("all.pcap"), at("all.pcapng")}), 0);
    for (const char *in : {"all.pcap", "all.pcapng"}) {
        SCOPED_TRACE(in);
        std::string err;
        ASSERT_EQ(run({USBMON_FILTER, at(in), at("blank.pcap"), "--bus", "1", "--device", "7", "--blank-frames"}, &err), 0)
            << err;
        EXPECT_NE(err.find("kept 16 of 16 records (bus 1, device 7), the frames' bytes zeroed"), std::string::npos) << err;
        usbmon::capture cap;
        ASSERT_TRUE(usbmon::read(at("blank.pcap"), cap, error)) << error;
        ASSERT_EQ(cap.records.size(), v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(cap.records[i].urb_len, v[i].urb_len);
            EXPECT_EQ(cap.records[i].data_len, v[i].data_len);
            EXPECT_EQ(cap.records[i].status, v[i].status);
            EXPECT_EQ(cap.records[i].data, want[i]);
        }
    }
}

// The output is never the input: the same path, a symbolic link to it or a
// hard link to it is refused with 64 before anything is written, and the
// input stays as it was.
TEST_F(usbmon_files, an_output_that_is_the_input_is_refused_and_the_input_kept) {
    std::string error;
    ASSERT_TRUE(usbmon::write(at("all.pcap"), two_buses(), error)) << error;
    const std::string before = slurp(at("all.pcap"));
    ASSERT_EQ(symlink(at("all.pcap").c_str(), at("soft.pcap").c_str()), 0);
    ASSERT_EQ(link(at("all.pcap").c_str(), at("hard.pcap").c_str()), 0);
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    for (const std::string &out : {at("all.pcap"), at("soft.pcap"), at("hard.pcap"), at("sub/../all.pcap")}) {
        SCOPED_TRACE(out);
        std::string err;
        EXPECT_EQ(run({USBMON_FILTER, at("all.pcap"), out, "--bus", "1", "--device", "7"}, &err), 64);
        EXPECT_NE(err.find(out + " is the input " + at("all.pcap")), std::string::npos) << err;
        EXPECT_EQ(slurp(at("all.pcap")), before) << "the input was changed";
        EXPECT_EQ(slurp(out), before);
    }
    // The library function refuses it too.
    std::size_t kept = 0, total = 0;
    EXPECT_FALSE(usbmon::filter(at("all.pcap"), at("hard.pcap"), 1, 7, kept, total, error));
    EXPECT_EQ(slurp(at("all.pcap")), before);
}

// A filter that fails (a record cut short in the input, an output folder
// that is not there) leaves an earlier output as it was and no temporary
// file behind, and names each file once, with the cause.
TEST_F(usbmon_files, a_failed_filter_leaves_the_earlier_output_alone) {
    std::string error;
    std::vector<record> v = two_buses();
    ASSERT_TRUE(usbmon::write(at("all.pcap"), v, error)) << error;
    ASSERT_EQ(run({"editcap", "-s", "40", at("all.pcap"), at("cut.pcap")}), 0);
    put(at("earlier.pcap"), "an earlier output");
    struct failing {
        std::string in, out;
        std::string err;   // standard error, whole
    };
    const failing cases[] = {
        {at("cut.pcap"), at("earlier.pcap"), "usbmon_filter: " + at("cut.pcap") + ": record 1 is shorter than a usbmon header\n"},
        {at("missing.pcap"), at("earlier.pcap"), "usbmon_filter: " + at("missing.pcap") + ": No such file or directory\n"},
        {at("all.pcap"), at("nowhere/one.pcap"),
         "usbmon_filter: " + at("nowhere/one.pcap") + ": No such file or directory\n"},
    };
    for (const failing &c : cases) {
        SCOPED_TRACE(c.in + " -> " + c.out);
        std::string err;
        EXPECT_EQ(run({USBMON_FILTER, c.in, c.out, "--bus", "1", "--device", "7"}, &err), 2);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(slurp(at("earlier.pcap")), "an earlier output");
        std::vector<std::string> left;
        for (const std::string &n : entries(dir)) {
            if (n[0] == '.' && n != "." && n != "..") left.push_back(n);
        }
        EXPECT_EQ(left, std::vector<std::string>{}) << "temporary files left behind";
    }
    // A whole run replaces it, with the mode a new file gets.
    std::string err;
    EXPECT_EQ(run({USBMON_FILTER, at("all.pcap"), at("earlier.pcap"), "--bus", "1", "--device", "7"}, &err), 0)
        << err;
    usbmon::capture cap;
    ASSERT_TRUE(usbmon::read(at("earlier.pcap"), cap, error)) << error;
    EXPECT_EQ(cap.records.size(), imaging.size());
}

// The options may come before IN and OUT, or between them.
TEST_F(usbmon_files, options_come_anywhere_among_the_files) {
    std::string error;
    ASSERT_TRUE(usbmon::write(at("all.pcap"), two_buses(), error)) << error;
    const std::vector<std::string> lines[] = {{"--bus=1", "--device", "7", at("all.pcap"), at("one.pcap")},
                                              {at("all.pcap"), "--bus", "1", at("one.pcap"), "--device=7"}};
    for (const std::vector<std::string> &line : lines) {
        SCOPED_TRACE(line[0]);
        unlink(at("one.pcap").c_str());
        std::vector<std::string> argv = {USBMON_FILTER};
        argv.insert(argv.end(), line.begin(), line.end());
        std::string err;
        EXPECT_EQ(run(argv, &err), 0) << err;
        usbmon::capture cap;
        ASSERT_TRUE(usbmon::read(at("one.pcap"), cap, error)) << error;
        EXPECT_EQ(cap.records.size(), imaging.size());
    }
}

TEST_F(usbmon_files, help_prints_the_filters_usage_and_ends_with_0) {
    std::string out, err;
    EXPECT_EQ(run({USBMON_FILTER, "--help"}, &err, &out), 0);
    EXPECT_EQ(out.rfind("usage: usbmon_filter IN OUT", 0), 0U) << out;
    EXPECT_EQ(err, "");
    EXPECT_EQ(run({USBMON_FILTER}, &err, &out), 64);
    EXPECT_EQ(err, std::string("usbmon_filter: IN and OUT, two files, and not 0\n") +
                       "usage: usbmon_filter IN OUT (--bus B --device D | --description FILE | --vendor HEX) "
                       "[--blank-frames]\n");
    EXPECT_EQ(out, "");
    // Among the options, --help wins over a bad one.
    EXPECT_EQ(run({USBMON_FILTER, "--frob", "--bus", "x", "--help"}, &err, &out), 0);
    EXPECT_EQ(out.rfind("usage: usbmon_filter IN OUT", 0), 0U) << out;
}

TEST_F(usbmon_files, a_description_gives_the_device_and_its_descriptors) {
    std::ofstream(at("d.umockdev")) << "P: /devices/usb3/3-2\n"
                                       "N: bus/usb/003/012=1201\n"
                                       "E: BUSNUM=003\n"
                                       "E: DEVNUM=012\n"
                                       "A: busnum=3\\n\n"
                                       "A: devnum=12\\n\n"
                                       "A: speed=5000\\n\n"
                                       "H: descriptors=12010002000000403C83010A000100000001090209000001008032\n";
    usbmon::description d;
    std::string error;
    ASSERT_TRUE(usbmon::read_description(at("d.umockdev"), d, error)) << error;
    EXPECT_EQ(d.sysfs, "/sys/devices/usb3/3-2");
    EXPECT_EQ(d.devname, "/dev/bus/usb/003/012");
    EXPECT_EQ(d.busnum, 3);
    EXPECT_EQ(d.devnum, 12);
    EXPECT_EQ(d.vendor, 0x833C);
    EXPECT_EQ(d.product, 0x0A01);
    EXPECT_EQ(d.descriptors.size(), 27U);   // the device descriptor and one configuration
    EXPECT_EQ(d.speed, "5000");   // without its newline

    std::ofstream(at("none.umockdev")) << "P: /devices/virtual/tty/tty0\nE: SUBSYSTEM=tty\n";
    EXPECT_FALSE(usbmon::read_description(at("none.umockdev"), d, error));
}

// The recording script, where no imaging device is attached: it looks
// through the USB devices there are, says that none is the device, records
// nothing and ends with 1.
TEST_F(usbmon_files, record_without_the_device_says_so_and_ends_with_1) {
    const std::string devices = at("devices");
    mkdir(devices.c_str(), 0755);
    for (const char *d : {"usb1", "1-1", "1-2"}) mkdir((devices + "/" + d).c_str(), 0755);
    std::ofstream(devices + "/usb1/idVendor") << "1d6b\n";
    std::ofstream(devices + "/1-1/idVendor") << "046d\n";   // a keyboard; 1-2 has no descriptors yet
    const std::string name = "no_device_probe_" + std::to_string(getpid());
    for (const std::string &folder : {devices, at("nothing-here")}) {
        SCOPED_TRACE(folder);
        std::string err;
        harness::program_options o;
        o.env = {"HOME=" + at("home"), "QX_USB_DEVICES=" + folder};
        o.unset_env = {"XDG_DATA_HOME"};
        EXPECT_EQ(run({RECORD_SCRIPT, name}, &err, nullptr, o), 1);
        EXPECT_EQ(err, "record: no imaging device (USB vendor 833c) attached; nothing recorded\n");
        struct stat st{};
        EXPECT_NE(stat((std::string(RECORDINGS_DIR) + "/" + name).c_str(), &st), 0) << "a recording was made";
        EXPECT_NE(stat(at("home").c_str(), &st), 0) << "a recording's folder was made";
    }
    std::string err;
    EXPECT_EQ(run({RECORD_SCRIPT}, &err), 64);
    EXPECT_NE(err.find("usage: scripts/record"), std::string::npos) << err;
}

// The recording script on a device that a fake sysfs folder shows, with
// stand-ins for sudo, modprobe, umockdev-record, udevadm and tcpdump (which
// "captures" the happy path's session) and for the tool. The recording
// holds images of a palm: whatever the umask, its folder and each folder
// made above it are 0700, its files 0600; by default it is in the user's
// data folder, outside the work tree; the script ends by saying what it
// holds, how to blank it and how to send it in; --blank writes the copy
// without the pictures, as private.
class record_script : public usbmon_files {
protected:
    void SetUp() override {
        usbmon_files::SetUp();
        const std::string rec = std::string(RECORDINGS_DIR) + "/happy_path";
        usbmon::description d;
        std::string error;
        ASSERT_TRUE(usbmon::read_description(rec + "/device.umockdev", d, error)) << error;
        const std::string dev = at("devices/1-4");
        for (const std::string &folder : {dev, at("bin"), at("build/emulator"), at("home")}) {
            ASSERT_TRUE(std::filesystem::create_directories(folder)) << folder;
        }
        put(dev + "/idVendor", "833c\n");
        put(dev + "/idProduct", "0a01\n");
        put(dev + "/busnum", std::to_string(d.busnum) + "\n");
        put(dev + "/devnum", std::to_string(d.devnum) + "\n");
        ASSERT_EQ(symlink(USBMON_FILTER, at("build/emulator/usbmon_filter").c_str()), 0);
        const std::pair<const char *, std::string> stubs[] = {
            {"sudo", "exec \"$@\""},
            {"modprobe", "exit 0"},
            {"udevadm", "exit 0"},
            {"umockdev-record", "cat " + sh_quoted(rec + "/device.umockdev")},
            {"tcpdump", "case \" $* \" in *' -w - '*) cat " + sh_quoted(rec + "/session.pcap") + " ;; *) exit 3 ;; esac"},
            {"tool", "echo 'saved qx/qx_hand.bin (cnt=1 type=1)'"},
        };
        for (const auto &[name, body] : stubs) {
            put(at("bin/") + name, "#!/bin/sh\n" + body + "\n");
            ASSERT_EQ(chmod((at("bin/") + name).c_str(), 0755), 0);
        }
    }
    // scripts/record with `args` under umask `mask`, in the test's folder,
    // the stand-ins first in PATH; its status, standard output in `out`
    // and error in `err`.
    int run_record(mode_t mask, const std::vector<std::string> &args, std::string *out, std::string *err) {
        harness::program_options o;
        o.working_dir = dir;
        o.umask = static_cast<int>(mask);
        const char *path = std::getenv("PATH");
        o.env = {"HOME=" + at("home"), "PATH=" + at("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                 "BUILD_DIR=" + at("build"), "QX_USB_DEVICES=" + at("devices")};
        o.unset_env = {"XDG_DATA_HOME"};
        std::vector<std::string> argv = {RECORD_SCRIPT};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, err, out, o);
    }
};

TEST_F(record_script, the_recording_is_the_users_only_and_says_what_it_holds) {
    struct record_case {
        mode_t mask;
        int into_mode;   // -1: the default folder, not there yet
        bool warned;
    };
    const record_case cases[] = {{000, -1, false}, {022, -1, false}, {000, 0755, true}, {022, 0700, false}};
    int n = 0;
    for (const record_case &c : cases) {
        const std::string name = "rec" + std::to_string(n++);
        SCOPED_TRACE(name + ", umask " + std::to_string(c.mask));
        std::vector<std::string> args = {"--tool", at("bin/tool"), name};
        const std::string data = at("home/.local"), into = at("given");
        std::vector<std::string> made = {data, data + "/share", data + "/share/usb_official",
                                         data + "/share/usb_official/recordings"};
        if (c.into_mode >= 0) {
            ASSERT_EQ(mkdir(into.c_str(), 0700), 0);
            ASSERT_EQ(chmod(into.c_str(), static_cast<mode_t>(c.into_mode)), 0);
            args.insert(args.begin(), {"--into", into});
            made = {};
        }
        const std::string dest = (c.into_mode >= 0 ? into : made.back()) + "/" + name;
        std::string out, err;
        ASSERT_EQ(run_record(c.mask, args, &out, &err), 0) << err;
        made.push_back(dest);
        for (const std::string &f : made) EXPECT_EQ(mode_of(f), 0700) << f;
        for (const char *f : {"device.umockdev", "session.pcap", "stdout", "README"}) {
            EXPECT_EQ(mode_of(dest + "/" + f), 0600) << f;
        }
        if (c.into_mode >= 0) {
            EXPECT_EQ(mode_of(into), c.into_mode) << "the folder given is left as it was";
        }
        usbmon::capture cap;
        std::string error;
        ASSERT_TRUE(usbmon::read(dest + "/session.pcap", cap, error)) << error;
        EXPECT_GT(cap.records.size(), 20U);
        EXPECT_EQ(err.find("warning: " + into + " (mode 0755) can be read or entered by other users") != std::string::npos,
                  c.warned)
            << err;
        EXPECT_EQ(err.find("warning") != std::string::npos, c.warned) << err;
        EXPECT_NE(out.find("It holds images of your palm"), std::string::npos) << out;
        // A recording inside the work tree (a TMPDIR in the build folder) is
        // shown by its path from the tree's top.
        const std::string top = std::string(RECORD_SCRIPT).substr(0, std::string(RECORD_SCRIPT).rfind("/scripts/"));
        const std::string shown = dest.rfind(top + "/", 0) == 0 ? dest.substr(top.size() + 1) : dest;
        EXPECT_NE(out.find("scripts/record --blank " + shown + " "), std::string::npos) << out;
        EXPECT_NE(out.find("attach the folder, as a .tar.gz, to an issue in the project's issue tracker"),
                  std::string::npos)
            << out;

        // The copy without the pictures: private too, and blank on 0x81.
        ASSERT_EQ(run_record(c.mask, {"--blank", dest}, &out, &err), 0) << err;
        EXPECT_EQ(mode_of(dest + "-blanked"), 0700);
        for (const char *f : {"device.umockdev", "session.pcap", "stdout", "README"}) {
            EXPECT_EQ(mode_of(dest + "-blanked/" + f), 0600) << f;
        }
        usbmon::capture blanked;
        ASSERT_TRUE(usbmon::read(dest + "-blanked/session.pcap", blanked, error)) << error;
        ASSERT_EQ(blanked.records.size(), cap.records.size());
        std::size_t frame_bytes = 0;
        for (const record &r : blanked.records) {
            if (!usbmon::holds_frame_data(r)) continue;
            const std::size_t from = r.data.size() > 4 && r.data[0] == 0x1B ? usbmon::frame_header_len : 0;
            for (std::size_t i = from; i < r.data.size(); ++i) frame_bytes += r.data[i] != 0 ? 1U : 0U;
        }
        EXPECT_EQ(frame_bytes, 0U) << "picture bytes left in the blanked copy";
        EXPECT_NE(err.find(dest + "-blanked holds the recording without the pictures"), std::string::npos) << err;
        if (c.into_mode >= 0) {
            std::filesystem::remove_all(into);
        }
    }
}

// A NAME that cannot be a recording's folder is refused (64) before the
// device is looked for, saying what is wrong with that name.
TEST_F(usbmon_files, record_says_what_is_wrong_with_a_name) {
    struct name_case {
        std::string name;   // the NAME argument
        std::string says;
    };
    const name_case cases[] = {
        {"", "it is empty"},
        {".", "'.' and '..' are not names"},
        {"..", "'.' and '..' are not names"},
        {"../x", "it has a '/'"},
        {"a/b", "it has a '/'"},
        {".hidden", "it begins with '.'"},
        {"two words", "only letters, digits, '.', '_' and '-' may be in it"},
        {"caf\xc3\xa9", "only letters, digits, '.', '_' and '-' may be in it"},
        {std::string(101, 'x'), "it is 101 characters long, at most 100"},
    };
    harness::program_options nothing_here;
    nothing_here.env = {"QX_USB_DEVICES=" + at("nothing-here")};
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        // No device folder at all: a name that were taken would end with 1.
        EXPECT_EQ(run({RECORD_SCRIPT, c.name}, &err, nullptr, nothing_here), 64);
        EXPECT_EQ(err.rfind("record: ", 0), 0U) << err;
        EXPECT_NE(err.find("cannot be the NAME of a recording: " + c.says), std::string::npos) << err;
    }
    // The longest name taken, and names with every kind of character allowed.
    for (const std::string &name : {std::string(100, 'x'), std::string("a.b_c-9")}) {
        std::string err;
        EXPECT_EQ(run({RECORD_SCRIPT, name}, &err, nullptr, nothing_here), 1)
            << err;
    }
}

}  // namespace
