// The recording's formats, each read and written in emulator/recording/:
// the description a test bed writes is the one its recordings in
// tests/recordings/ hold, byte for byte, and reads back as the node it was
// written from; a recording folder read and written again is the same
// recording, its folders 0700 and files 0600 whatever the umask; and the
// one rule of what a folder written may be holds for the runner's check
// and for the save alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "device_description.h"
#include "firmware.h"
#include "harness.h"
#include "recording_folder.h"
#include "testbed.h"

namespace {

const std::string recordings_dir = RECORDINGS_DIR;

// The recordings of tests/recordings/ (folders holding a capture).
std::vector<std::string> recordings() {
    std::vector<std::string> out;
    for (const std::string &n : harness::folder_entries(recordings_dir)) {
        if (!emu::capture_in(recordings_dir + "/" + n).empty()) out.push_back(recordings_dir + "/" + n);
    }
    return out;
}

int mode_of(const std::string &p) {
    struct stat st{};
    return lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The umask set for a scope, the old one back at its end.
struct umask_as {
    mode_t old;
    explicit umask_as(mode_t m) : old(umask(m)) {}
    ~umask_as() { umask(old); }
    umask_as(const umask_as &) = delete;
    umask_as &operator=(const umask_as &) = delete;
};

class description : public harness::tool_test {};

// The test bed's device, described as umockdev-record describes a node: the
// very text of every recording the emulator made (tests/recordings/, their
// README says so), and read back it is the device's bus, number, node, sysfs
// path and descriptors.
TEST_F(description, the_test_beds_is_the_one_its_recordings_hold) {
    emu::testbed bed;
    bed.add(emu::device_spec{});
    const std::string text = bed.recorded().description;
    std::size_t compared = 0;
    for (const std::string &rec : recordings()) {
        if (harness::read_file(rec + "/README").rfind("Made by the emulator", 0) != 0) continue;
        SCOPED_TRACE(rec);
        EXPECT_EQ(text, harness::read_file(rec + "/" + emu::description_name));
        ++compared;
    }
    EXPECT_GT(compared, 0U) << "no recording of the emulator's in " << recordings_dir;

    usbmon::description d;
    std::string error;
    ASSERT_TRUE(usbmon::parse_description(text, "device.umockdev", d, error)) << error;
    EXPECT_EQ(d.sysfs, bed.sysfs_path(0));
    EXPECT_EQ(d.devname, bed.node_path(0));
    EXPECT_EQ(d.busnum, 1);
    EXPECT_EQ(d.devnum, 2);
    EXPECT_EQ(d.descriptors, emu::firmware_descriptors(emu::device_spec{}));
    EXPECT_EQ(d.vendor, emu::default_vendor);
    EXPECT_EQ(d.product, emu::default_product);
}

// A test bed of two devices is described as umockdev-record describes a
// device and its parents: a block each, in the order added, a blank line
// between; the first block is the one read.
TEST_F(description, of_two_devices_is_read_as_the_first) {
    emu::testbed one, two;
    one.add(emu::device_spec{});
    two.add(emu::device_spec{});
    emu::device_spec other;
    other.product = 0x1234;
    two.add(other);
    const std::string first = one.recorded().description, both = two.recorded().description;
    ASSERT_EQ(both.compare(0, first.size() + 1, first + "\n"), 0) << both;
    usbmon::description d;
    std::string error;
    ASSERT_TRUE(usbmon::parse_description(both, "device.umockdev", d, error)) << error;
    EXPECT_EQ(d.devnum, 2);
    EXPECT_EQ(d.product, emu::default_product);
    ASSERT_TRUE(usbmon::parse_description(both.substr(first.size() + 1), "device.umockdev", d, error)) << error;
    EXPECT_EQ(d.devnum, 3);
    EXPECT_EQ(d.product, 0x1234);
    EXPECT_EQ(d.devname, two.node_path(1));
}

// Nodes written as a description and read back: what was written is what
// is read, whichever attribute or property gives a number and whether a
// value ends with the newline sysfs gives it or not.
TEST(description_written, reads_back_as_the_node_it_describes) {
    struct node_case {
        const char *name;
        std::vector<const char *> props, attrs;   // name, value, ..., nullptr
        emu::device_spec spec;
        int busnum, devnum;
    };
    emu::device_spec other;
    other.product = 0x1234;
    other.has_config_2 = false;
    const node_case cases[] = {
        {"as_the_test_bed_adds_it",
         {"BUSNUM", "001", "DEVNUM", "002", "DEVNAME", "/dev/bus/usb/001/002", nullptr},
         {"busnum", "1\n", "devnum", "2\n", "speed", "480\n", nullptr},
         {}, 1, 2},
        {"highest_numbers_in_the_attributes_alone",
         {"DEVNAME", "/dev/bus/usb/999/127", nullptr},
         {"busnum", "999\n", "devnum", "127\n", nullptr},
         other, 999, 127},
        {"numbers_in_the_properties_alone_values_without_a_newline",
         {"BUSNUM", "003", "DEVNUM", "012", "DEVNAME", "/dev/bus/usb/003/012", nullptr},
         {"bConfigurationValue", "1", nullptr},
         other, 3, 12},
    };
    for (const node_case &c : cases) {
        SCOPED_TRACE(c.name);
        const emu::bytes desc = emu::firmware_descriptors(c.spec);
        const std::string text = usbmon::description_text("/sys/devices/usb7/7-1", c.props.data(), c.attrs.data(), desc);
        usbmon::description d;
        std::string error;
        ASSERT_TRUE(usbmon::parse_description(text, c.name, d, error)) << error << "\n" << text;
        EXPECT_EQ(d.sysfs, "/sys/devices/usb7/7-1");
        EXPECT_EQ(d.devname, c.props[c.props.size() - 2]);
        EXPECT_EQ(d.busnum, c.busnum);
        EXPECT_EQ(d.devnum, c.devnum);
        EXPECT_EQ(d.descriptors, desc);
        EXPECT_EQ(d.vendor, c.spec.vendor);
        EXPECT_EQ(d.product, c.spec.product);
    }
}

class recording_folder : public harness::tool_test {};

// Every recording of tests/recordings/ read from its folder and written
// into a new one is the same recording: the capture byte for byte (the
// kernel's and the emulator's, written as session.pcap), but for the snap
// length, and the same description; the folders made 0700 and the files
// 0600 under any umask.
TEST_F(recording_folder, read_and_written_again_is_the_same_recording) {
    const umask_as open_umask(0);
    std::size_t n = 0;
    for (const std::string &rec : recordings()) {
        SCOPED_TRACE(rec);
        emu::recording_files files;
        std::string error;
        ASSERT_TRUE(emu::read_recording(rec, files, error)) << error;
        ASSERT_TRUE(files.described);
        const std::string copy = dir + "/made/" + std::to_string(n++);
        const std::string text = harness::read_file(rec + "/" + emu::description_name);
        ASSERT_TRUE(emu::write_recording(copy, text, files.capture.records, error)) << error;
        EXPECT_EQ(files.capture_path, rec + "/session.pcap");
        // The same file but for the snap length in its header (bytes 16 to
        // 19), which tcpdump sets larger than ours.
        std::string got = harness::read_file(copy + "/session.pcap"), want = harness::read_file(rec + "/session.pcap");
        ASSERT_GT(got.size(), 24U);
        ASSERT_GT(want.size(), 24U);
        got.replace(16, 4, 4, '\0');
        want.replace(16, 4, 4, '\0');
        EXPECT_TRUE(harness::same_file(got, want));
        EXPECT_EQ(harness::read_file(copy + "/" + emu::description_name), text);
        EXPECT_EQ(mode_of(dir + "/made"), 0700);
        EXPECT_EQ(mode_of(copy), 0700);
        EXPECT_EQ(mode_of(copy + "/session.pcap"), 0600);
        EXPECT_EQ(mode_of(copy + "/" + emu::description_name), 0600);
        EXPECT_EQ(harness::folder_entries(copy).size(), 2U) << "a file left behind";

        emu::recording_files back;
        ASSERT_TRUE(emu::read_recording(copy, back, error)) << error;
        EXPECT_EQ(back.capture.records.size(), files.capture.records.size());
        EXPECT_EQ(back.description.sysfs, files.description.sysfs);
        EXPECT_EQ(back.description.busnum, files.description.busnum);
        EXPECT_EQ(back.description.devnum, files.description.devnum);
        EXPECT_EQ(back.description.descriptors, files.description.descriptors);
    }
    EXPECT_GT(n, 0U) << "no recording in " << recordings_dir;
}

// What a folder written may be, checked once for the runner's --record
// before anything starts and again when a recording is saved: made with
// every folder missing above it, a folder or a link to one, and one that
// was there and that others can read or enter said (not refused).
TEST_F(recording_folder, the_folder_written_is_checked_by_one_rule) {
    harness::write_file(dir + "/plain", "not a folder\n");
    mkdir((dir + "/open").c_str(), 0755);
    chmod((dir + "/open").c_str(), 0755);
    mkdir((dir + "/private").c_str(), 0700);
    mkdir((dir + "/target").c_str(), 0700);
    ASSERT_EQ(symlink("target", (dir + "/link").c_str()), 0);
    struct folder_case {
        const char *name;
        std::string wrong;     // what the rule says is wrong ("": none)
        std::string warning;   // what it says of the folder ("": nothing)
    };
    const std::string open_warning = dir + "/open (mode 0755) can be read or entered by other users; the "
                                           "recording's files are 0600, but their names show and the capture "
                                           "holds the frames (images of a palm)";
    const folder_case cases[] = {
        {"new/below/new", "", ""},
        {"private", "", ""},
        {"open", "", open_warning},
        {"link", "", ""},
        {"plain", "not a folder", ""},
        {"plain/below", "cannot make " + dir + "/plain/below: Not a directory", ""},
    };
    for (const folder_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir + "/" + c.name;
        std::string warning = "not said";
        EXPECT_EQ(emu::ready_recording_folder(folder, warning), c.wrong);
        EXPECT_EQ(warning, c.warning);
        // The save applies the same rule.
        std::string error;
        EXPECT_EQ(emu::write_recording(folder, "", {}, error), c.wrong.empty());
        EXPECT_EQ(error, c.wrong.empty() ? "" : folder + ": " + c.wrong);
    }
    EXPECT_EQ(mode_of(dir + "/new"), 0700);
    EXPECT_EQ(mode_of(dir + "/open"), 0755) << "a folder that was there is left as it was";
    EXPECT_EQ(harness::folder_entries(dir + "/target").size(), 2U) << "written through the link";
}

// The capture a folder holds: session.pcap before session.pcapng, a link
// to nothing counted (reading it says why), neither: none.
TEST_F(recording_folder, holds_the_capture_of_either_name) {
    struct capture_case {
        const char *name;
        std::vector<std::string> files;
        std::string found;
    };
    const capture_case cases[] = {
        {"pcap", {"session.pcap"}, "session.pcap"},
        {"pcapng", {"session.pcapng", "device.umockdev"}, "session.pcapng"},
        {"both", {"session.pcapng", "session.pcap"}, "session.pcap"},
        {"link_to_nothing", {"@session.pcapng"}, "session.pcapng"},
        {"neither", {"device.umockdev", "session.cap"}, ""},
    };
    for (const capture_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir + "/" + c.name;
        mkdir(folder.c_str(), 0700);
        for (const std::string &f : c.files) {
            if (f[0] == '@') {
                EXPECT_EQ(symlink("nowhere", (folder + "/" + f.substr(1)).c_str()), 0);
            } else {
                harness::write_file(folder + "/" + f, "");
            }
        }
        EXPECT_EQ(emu::capture_in(folder), c.found.empty() ? "" : folder + "/" + c.found);
    }
}

}  // namespace
