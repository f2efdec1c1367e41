// The names of the faults, as the emulator's programs take them.
#include "device_spec.h"

namespace emu {

const char *fault_name(fault f) {
    const fault_kind *k = fault_kind_of(f);
    return k != nullptr ? k->name : "none";
}

}  // namespace emu
