// The emulated device's pictures: a palm over a surface, the surface alone,
// with noise, at the emulator's row width, never mistaken for a header.
#include <cmath>

#include "row_width.h"
#include "scene.h"
#include "support.h"

namespace {

constexpr int body = 38428;

double block_mean(const std::vector<std::uint8_t> &b, int x0, int y0, int size) {
    double sum = 0;
    for (int y = y0; y < y0 + size; ++y) {
        for (int x = x0; x < x0 + size; ++x) sum += b[static_cast<std::size_t>(y * emu::scene_width + x)];
    }
    return sum / (size * size);
}

TEST(scene, the_viewer_finds_the_emulators_row_width_in_palm_and_background) {
    for (std::uint32_t cnt : {1u, 2u, 3u, 4u, 101u}) {
        const auto b = emu::scene_body(cnt, body);
        const width_guess g = find_row_width(b.data(), body, 1);
        EXPECT_TRUE(g.stands_out) << "cnt " << cnt;
        EXPECT_EQ(g.width, emu::scene_width) << "cnt " << cnt;
    }
}

TEST(scene, the_palm_is_bright_with_dark_gaps_between_the_fingers_and_gone_in_the_background) {
    const auto palm = emu::scene_body(1, body), bg = emu::scene_body(2, body);
    // The middle of the palm, the middle finger, the gap beside it, a corner.
    EXPECT_GT(block_mean(palm, 78, 160, 8), 170);
    EXPECT_LT(block_mean(bg, 78, 160, 8), 120);
    EXPECT_GT(block_mean(palm, 74, 60, 4), 170);
    EXPECT_LT(block_mean(palm, 62, 66, 2), 130) << "index and middle finger are apart";
    EXPECT_LT(block_mean(bg, 74, 60, 4), 120);
    EXPECT_NEAR(block_mean(palm, 140, 10, 12), block_mean(bg, 140, 10, 12), 6) << "the surface is the same";
    EXPECT_GT(block_mean(palm, 140, 10, 12), 40) << "the surface is not black";
}

TEST(scene, each_frame_has_noise_of_its_own_over_the_same_surface) {
    const auto a = emu::scene_body(2, body), b = emu::scene_body(4, body);
    double sum = 0, sum2 = 0;
    int differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d;
        sum2 += d * d;
        differ += a[i] != b[i];
    }
    const double mean = sum / body, sd = std::sqrt(sum2 / body - mean * mean);
    EXPECT_GT(differ, body / 2);
    EXPECT_NEAR(mean, 0, 0.5);
    EXPECT_GT(sd, 2);
    EXPECT_LT(sd, 12);
}

TEST(scene, the_same_counter_gives_the_same_bytes_and_a_longer_body_begins_with_a_shorter_one) {
    const auto full = emu::scene_body(7, 45000);
    EXPECT_EQ(emu::scene_body(7, 45000), full);
    const auto cut = emu::scene_body(7, body);
    ASSERT_EQ(cut.size(), static_cast<std::size_t>(body));
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), full.begin()));
    EXPECT_TRUE(emu::scene_body(7, 0).empty());
    EXPECT_TRUE(emu::scene_body(7, -5).empty());
    for (std::size_t i = 0; i < full.size(); i += 997) EXPECT_EQ(emu::scene_byte(7, i), full[i]) << i;
}

// The header search takes a packet beginning with the magic for a header.
// A packet begins at a multiple of 64 bytes at every speed.
TEST(scene, no_packet_of_a_body_at_any_speed_begins_with_the_frame_magic) {
    for (std::uint32_t cnt = 1; cnt <= 400; ++cnt) {
        for (std::size_t at = 0; at + 4 <= 45000; at += 64) {
            const bool magic = emu::scene_byte(cnt, at) == 0x1B && emu::scene_byte(cnt, at + 1) == 0xB1 &&
                               emu::scene_byte(cnt, at + 2) == 0xB1 && emu::scene_byte(cnt, at + 3) == 0x1B;
            ASSERT_FALSE(magic) << "cnt " << cnt << " packet at " << at;
        }
    }
}

}  // namespace
