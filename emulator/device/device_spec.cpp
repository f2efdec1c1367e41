// The names of the faults, as the emulator's programs take them.
#include "device_spec.h"

namespace emu {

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
