// The options that set an emulated device, as the emulator's programs take
// them (--product HEX, --only-config-1, --stream frames|junk|silent,
// --body-len N, --header-len N, --header-with-body, --speed full|high|super, --fault EP:N:KIND[:LEN]), for the one command-line reader
// (command_line.h) beside each program's own.
#pragma once

#include <string>
#include <vector>

#include "command_line.h"
#include "device_spec.h"

namespace emu {

struct device_option {
    const char *name;    // "--product"
    const char *value;   // the value's name in a usage ("HEX"), nullptr for a flag
    // Sets `spec` from the value: "" or why the value is bad.
    std::string (*apply)(device_spec &spec, const char *value);
};

const std::vector<device_option> &device_options();

// `own` and then the device options, these setting `*spec`; every option
// that sets the device (the device options, and those of `own` listed in
// `own_setting_device` by name) puts its name in `*last` when given, so
// that a program can refuse them together (with --replay).
std::vector<common::option> with_device_options(std::vector<common::option> own, device_spec *spec,
                                                std::string *last,
                                                const std::vector<std::string> &own_setting_device = {});

}  // namespace emu
