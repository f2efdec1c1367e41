// The synthetic firmware of the emulated imaging device: a reply on 0x82 to
// every command frame on 0x03, frames streamed on 0x81 after the start-up
// sequence, and the faults a test scripts (rules) or a seed draws (random
// mode), as a device model for the transports, and the content it gives:
// replies and frames, deterministic so that tests can compare.
#pragma once

#include <cstdint>
#include <memory>

#include "device_model.h"
#include "device_spec.h"

namespace emu {

std::unique_ptr<device_model> make_firmware(const device_spec &spec);

// The descriptors the firmware reports for `spec`: the device descriptor
// and each configuration, at the device's speed (spec.speed).
bytes firmware_descriptors(const device_spec &spec);
// Its BOS descriptor with its device capabilities at `speed`: a USB 3
// device has one (SuperSpeed); empty at full and high speed (bcdUSB 2.00).
bytes bos_descriptor(bus_speed speed);

// The first four bytes of the reply to `command` (little-endian); the rest
// of a longer reply counts up from byte 4.
std::uint32_t reply_word(std::uint32_t command);

// What a frame holds.
bytes frame_header(std::uint32_t cnt, std::uint8_t type, int len);
bytes frame_body(std::uint32_t cnt, int len);

}  // namespace emu
