// The emulator's clock: wire log events, a program's console and its exit
// are all stamped with it.
#pragma once

#include <cstdint>

namespace emu {

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t now_ns();

}  // namespace emu
