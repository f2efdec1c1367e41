// A recording is a folder: a usbmon capture of one session (session.pcap,
// or session.pcapng as Wireshark saves it) and, usually, the umockdev
// description of the device (device.umockdev). The capture holds the
// frames, images of a palm: a folder written is made 0700 (and each folder
// made above it), its files 0600, whatever the umask. A folder read may be
// a link to one; its files must be regular files (a link to one too) of a
// bounded size, never a FIFO or a device. What a recording folder is, read
// and written, is told here only.
#pragma once

#include <string>
#include <vector>

#include "device_description.h"
#include "usbmon_capture.h"

namespace emu {

// The files of a recording, by name in its folder; the capture is looked
// for in this order.
constexpr const char *capture_names[] = {"session.pcap", "session.pcapng"};
constexpr char description_name[] = "device.umockdev";

// Readies `dir` for a recording to be written in it: made if need be (each
// folder missing above it too) with mode 0700, whatever the umask, and
// checked to be a folder this user can write in. "" or what is wrong (not
// yet made printable). When `dir` was there already and others can read or
// enter it, `warning` says so (printable), else it is emptied.
std::string ready_recording_folder(const std::string &dir, std::string &warning);

// Writes a recording into `dir` (readied as above): the description and
// the capture (session.pcap, link type 220), each whole and with mode 0600.
// False with `error` set.
bool write_recording(const std::string &dir, const std::string &description,
                     const std::vector<usbmon::record> &records, std::string &error);

// A recording as read from its folder.
struct recording_files {
    std::string capture_path;          // DIR/session.pcap or DIR/session.pcapng
    usbmon::capture capture;
    bool described = false;            // DIR holds a device.umockdev
    usbmon::description description;   // what it says, if it is there
};

// The capture that `dir` holds ("" if none): the first of capture_names
// there, a link to nothing included (reading it then says why).
std::string capture_in(const std::string &dir);

// Reads the recording in `dir`; false with `error` set, naming the folder or
// the file and the cause (printable): no folder, no capture, a file that is
// not a regular file or larger than any real one, a capture or description
// that cannot be read.
bool read_recording(const std::string &dir, recording_files &out, std::string &error);

}  // namespace emu
