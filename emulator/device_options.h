// The command-line options that set an emulated device, as the emulator's
// programs take them: --product HEX, --only-config-1,
// --stream frames|junk|silent, --body-len N, --fault EP:N:KIND[:LEN].
#pragma once

#include <vector>

#include "device_spec.h"

namespace emu {

struct device_option {
    const char *name;    // "--product"
    const char *value;   // the value's name in a usage ("HEX"), nullptr for a flag
    // Sets `spec` from the value; false for a bad one.
    bool (*apply)(device_spec &spec, const char *value);
};

const std::vector<device_option> &device_options();

// A whole decimal number in [lo, hi]; nothing else (no sign, no spaces, no
// trailing characters).
bool parse_decimal(const char *s, long lo, long hi, long *out);

}  // namespace emu
