// A device node of the test bed as umockdev-record describes it (the
// recording's device.umockdev): its sysfs path below /sys (P:), its node
// below /dev (N:), the udev properties (E:) and sysfs attributes (A:) it
// was added with, sorted by name, and its binary descriptors (H:).
#pragma once

#include <string>

#include "device_model.h"

namespace emu {

// `props` and `attrs`: name, value, ..., nullptr, as umockdev takes them.
std::string description_text(const std::string &sysfs, const char *const *props, const char *const *attrs,
                             const bytes &desc);

}  // namespace emu
