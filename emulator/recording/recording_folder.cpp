// A recording saved as a folder (recording::save, testbed.h).
#include "testbed.h"

#include "private_files.h"

namespace emu {

bool recording::save(const std::string &dir, std::string &error) const {
    bool made = false;
    if (const std::string wrong = usbmon::make_private_folder(dir, made); !wrong.empty()) {
        error = dir + ": " + wrong;
        return false;
    }
    return usbmon::write_private(dir + "/device.umockdev", description, error) &&
           usbmon::write(dir + "/session.pcap", records, error);
}

}  // namespace emu
