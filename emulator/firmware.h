// The synthetic firmware of the emulated imaging device: a reply on 0x82 to
// every command frame on 0x03, frames streamed on 0x81 after the start-up
// sequence, and the faults a test scripts (rules) or a seed draws (random
// mode), as a device model for the usbfs transport.
#pragma once

#include <memory>

#include "device_model.h"

namespace emu {

std::unique_ptr<device_model> make_firmware(const device_spec &spec);

// The descriptors the firmware reports for `spec`.
bytes firmware_descriptors(const device_spec &spec);

}  // namespace emu
