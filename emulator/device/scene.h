// The pictures the emulated device sends as frame bodies: 8-bit grey
// samples on a raster of `scene_width` samples a row, 240 rows in a body of
// 38,428 bytes (the last 28 bytes start a 241st row).
//
// Odd frame counters show a palm: a bright hand (palm, four finger strips
// and a thumb, the wrist running off the bottom edge) over a textured
// surface. Even counters show the surface alone. The first frame of a run
// (cnt 1) is therefore the palm frame and the second (cnt 2) the
// background. Every frame has sensor-like noise of its own, drawn from its
// counter and each sample's place, so the same counter always gives the
// same bytes: tests compare the saved files with what the device sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

constexpr int scene_width = 160;

// Whether frame `cnt` shows the palm (odd counters) or the background.
bool scene_has_palm(std::uint32_t cnt);

// Byte `i` of frame `cnt`'s body. A packet of the body (at any speed) never
// begins with the frame magic 1B B1 B1 1B, whose first byte is then 1C: a
// program searching the stream for a header must not take a body packet
// for one.
std::uint8_t scene_byte(std::uint32_t cnt, std::size_t i);

// The first `len` bytes of frame `cnt`'s body (none for len <= 0). A longer
// body begins with the bytes of a shorter one.
std::vector<std::uint8_t> scene_body(std::uint32_t cnt, int len);

}  // namespace emu
