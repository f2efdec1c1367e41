// The names of the faults, as the emulator's programs take them, and what
// each speed makes of the device.
#include "device_spec.h"

namespace emu {

bool speed_named(const std::string &name, bus_speed *out) {
    for (const speed_facts &f : speed_table) {
        if (name == f.name) {
            *out = f.speed;
            return true;
        }
    }
    return false;
}

bool speed_of_sysfs(const std::string &text, bus_speed *out) {
    const std::string t = !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
    for (const speed_facts &f : speed_table) {
        if (t == f.sysfs_speed) {
            *out = f.speed;
            return true;
        }
    }
    return false;
}

const char *fault_name(fault f) {
    switch (f) {
    case fault::none: return "none";
    case fault::stall: return "stall";
    case fault::hang: return "hang";
    case fault::unplug: return "unplug";
    case fault::overflow: return "overflow";
    case fault::short_data: return "short";
    case fault::zero_length: return "zero-length";
    }
    return "?";
}

}  // namespace emu
