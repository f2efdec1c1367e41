// Bytes as messages and logs show them.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex_text.h"

namespace {

TEST(hex_text, whole_up_to_the_limit_then_the_head_and_dots) {
    std::vector<std::uint8_t> b(40);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 0x0A);
    const std::string all = "0a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b";
    const struct {
        std::size_t n, whole, head;
        std::string want;
    } cases[] = {
        {0, 32, 16, ""},
        {1, 32, 16, "0a"},
        {32, 32, 16, all.substr(0, 64)},
        {33, 32, 16, all.substr(0, 32) + "..."},
        {16, 16, 16, all.substr(0, 32)},
        {17, 16, 16, all.substr(0, 32) + "..."},
        {40, 40, 16, all},
        {3, 2, 8, "0a1118"},   // a head longer than the bytes: all of them
    };
    for (const auto &c : cases) {
        EXPECT_EQ(common::hex_text(b.data(), c.n, c.whole, c.head), c.want) << c.n << " " << c.whole;
    }
    const std::uint8_t high[] = {0xFF, 0x00, 0xA5, 0x5A};
    EXPECT_EQ(common::hex_text(high, 4), "ff00a55a");
}

}  // namespace
