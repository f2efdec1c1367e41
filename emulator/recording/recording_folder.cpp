// A recording's folder, written and read (recording_folder.h), and a test
// bed's recording saved as one (recording::save, testbed.h).
#include "printable.h"
#include "recording_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "private_files.h"
#include "testbed.h"

namespace emu {

namespace {

// "session.pcap or session.pcapng", as the messages name the capture.
std::string capture_choice() { return std::string(capture_names[0]) + " or " + capture_names[1]; }

// Anything at `p`, a link that leads nowhere included.
bool exists(const std::string &p) {
    struct stat st{};
    return lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string ready_recording_folder(const std::string &dir, std::string &warning) {
    warning.clear();
    bool made = false;
    if (std::string wrong = usbmon::make_private_folder(dir, made); !wrong.empty()) return wrong;
    // Written to once, as the recording will be.
    std::string probe = dir + "/.recording.XXXXXX";
    const int fd = mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) return std::string("cannot write in it: ") + std::strerror(errno);
    close(fd);
    unlink(probe.c_str());
    mode_t mode = 0;
    if (!made && usbmon::open_to_others(dir, mode)) {
        warning = usbmon::open_folder_warning(dir, mode,
                                              "the recording's files are 0600, but their names show "
                                              "and the capture holds the frames (images of a palm)");
    }
    return "";
}

bool write_recording(const std::string &dir, const std::string &description,
                     const std::vector<usbmon::record> &records, std::string &error) {
    std::string warning;
    if (const std::string wrong = ready_recording_folder(dir, warning); !wrong.empty()) {
        error = dir + ": " + wrong;
        return false;
    }
    return usbmon::write_private(dir + "/" + description_name, description, error) &&
           usbmon::write(dir + "/" + capture_names[0], records, error);
}

std::string capture_in(const std::string &dir) {
    for (const char *name : capture_names) {
        if (exists(dir + "/" + name)) return dir + "/" + name;
    }
    return "";
}

bool read_recording(const std::string &dir, recording_files &out, std::string &error) {
    out = recording_files{};
    const std::string shown = common::printable(dir);
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0) {
        error = shown + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = shown + ": not a folder (a recording is a folder holding " + capture_choice() + ")";
        return false;
    }
    out.capture_path = capture_in(dir);
    if (out.capture_path.empty()) {
        error = shown + ": holds no " + capture_choice();
        return false;
    }
    if (!usbmon::read(out.capture_path, out.capture, error)) return false;
    const std::string desc_path = dir + "/" + description_name;
    out.described = exists(desc_path);
    return !out.described || usbmon::read_description(desc_path, out.description, error);
}

bool recording::save(const std::string &dir, std::string &error) const {
    return write_recording(dir, description, records, error);
}

}  // namespace emu
