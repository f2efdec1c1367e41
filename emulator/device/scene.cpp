#include "scene.h"
#include "device_spec.h"

#include <algorithm>
#include <cmath>

namespace emu {

namespace {

std::uint32_t mix(std::uint64_t v) {
    v ^= v >> 33;
    v *= 0xFF51AFD7ED558CCDull;
    v ^= v >> 33;
    v *= 0xC4CEB9FE1A85EC53ull;
    v ^= v >> 33;
    return static_cast<std::uint32_t>(v);
}

// Value noise on a lattice of `cell` samples, 0..1, smoothly interpolated:
// the grain of the surface, the same in every frame.
double grain(double x, double y, double cell, std::uint64_t seed) {
    const double gx = x / cell, gy = y / cell;
    const double fx = std::floor(gx), fy = std::floor(gy);
    const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
    auto at = [&](std::int64_t dx, std::int64_t dy) {
        const auto key = static_cast<std::uint64_t>((ix + dx) * 73856093 ^ (iy + dy) * 19349663);
        return static_cast<double>(mix(key ^ seed) & 0xFFFF) / 65535.0;
    };
    double tx = gx - fx, ty = gy - fy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const double top = at(0, 0) + (at(1, 0) - at(0, 0)) * tx;
    const double bottom = at(0, 1) + (at(1, 1) - at(0, 1)) * tx;
    return top + (bottom - top) * ty;
}

// Distance from (x, y) to a stroke of radius r from (ax, ay) to (bx, by);
// negative inside.
double stroke(double x, double y, double ax, double ay, double bx, double by, double r) {
    const double vx = bx - ax, vy = by - ay, wx = x - ax, wy = y - ay;
    const double t = std::clamp((wx * vx + wy * vy) / (vx * vx + vy * vy), 0.0, 1.0);
    return std::hypot(wx - t * vx, wy - t * vy) - r;
}

// Signed distance to the hand's outline, in samples; negative inside.
double hand(double x, double y) {
    const double ex = (x - 82) / 40, ey = (y - 160) / 44;
    double d = (std::sqrt(ex * ex + ey * ey) - 1) * 40;           // palm
    d = std::min(d, stroke(x, y, 82, 200, 82, 270, 30));          // wrist
    d = std::min(d, stroke(x, y, 56, 130, 50, 52, 8.5));          // index finger
    d = std::min(d, stroke(x, y, 76, 124, 76, 34, 8.5));          // middle finger
    d = std::min(d, stroke(x, y, 96, 126, 101, 44, 8.5));         // ring finger
    d = std::min(d, stroke(x, y, 114, 138, 126, 76, 7.5));        // little finger
    d = std::min(d, stroke(x, y, 50, 175, 18, 122, 10));          // thumb
    return d;
}

// The lines of the palm, as a darkening of 0..1.
double creases(double x, double y) {
    const double d = std::min({stroke(x, y, 118, 127, 92, 134, 0), stroke(x, y, 92, 134, 64, 133, 0),   // heart
                               stroke(x, y, 46, 149, 72, 147, 0), stroke(x, y, 72, 147, 100, 153, 0),   // head
                               stroke(x, y, 52, 151, 59, 176, 0), stroke(x, y, 59, 176, 63, 200, 0)});  // life
    return std::clamp(1.2 - d, 0.0, 1.0);
}

std::uint8_t raw_sample(std::uint32_t cnt, std::size_t i) {
    const double x = static_cast<double>(i % scene_width);
    const double y = static_cast<double>(i / scene_width);

    // The surface: coarse and fine grain, a light falling off to the bottom.
    double v = 58 + 48 * grain(x, y, 9, 1) + 22 * grain(x, y, 3, 2) - 0.06 * y;

    if (scene_has_palm(cnt)) {
        const double d = hand(x, y);
        const double cover = std::clamp(0.5 - d / 1.6, 0.0, 1.0);
        if (cover > 0) {
            const double thick = std::clamp(-d / 14, 0.0, 1.0);
            const double skin = 178 + 34 * thick + 10 * grain(x, y, 2, 3) - 26 * creases(x, y);
            v += (skin - v) * cover;
        }
    }

    // The sensor: a few hot pixels, fixed; noise that grows with the light.
    const std::uint32_t spot = mix(i * 0x9E3779B97F4A7C15ull + 7);
    if (spot % 6000 == 0) {
        return 250;
    }
    const std::uint32_t n = mix((static_cast<std::uint64_t>(cnt) << 32) ^ i ^ 0xA5A5A5A5ull);
    const int sum = static_cast<int>((n & 255) + (n >> 8 & 255) + (n >> 16 & 255) + (n >> 24));
    const double gauss = (sum - 510) / 148.0;   // about normal, deviation 1
    v += gauss * (2.5 + v / 60);
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

bool scene_has_palm(std::uint32_t cnt) { return cnt % 2 == 1; }

std::uint8_t scene_byte(std::uint32_t cnt, std::size_t i) {
    const std::uint8_t v = raw_sample(cnt, i);
    if (i % smallest_packet == 0 && v == frame_magic[0] && raw_sample(cnt, i + 1) == frame_magic[1] &&
        raw_sample(cnt, i + 2) == frame_magic[2] && raw_sample(cnt, i + 3) == frame_magic[3]) {
        return magic_guard;
    }
    return v;
}

std::vector<std::uint8_t> scene_body(std::uint32_t cnt, int len) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(std::max(len, 0)));
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = scene_byte(cnt, i);
    }
    return b;
}

}  // namespace emu
