// The wire log's line of one event: its bytes shown up to 16, then "...".
#include <string>

#include <gtest/gtest.h>

#include "testbed.h"

namespace {

TEST(wire_log, a_line_shows_at_most_sixteen_bytes_of_a_transfer) {
    const struct {
        std::size_t n;
        std::string data;   // what follows "data=", "" for no data at all
    } cases[] = {
        {0, ""},
        {1, "00"},
        {16, "000102030405060708090a0b0c0d0e0f"},
        {17, "000102030405060708090a0b0c0d0e0f..."},
        {40000, "000102030405060708090a0b0c0d0e0f..."},
    };
    for (const auto &c : cases) {
        emu::wire_event e;
        e.what = emu::op::complete;
        e.ep = 0x81;
        e.length = static_cast<int>(c.n);
        for (std::size_t i = 0; i < c.n; ++i) e.data.push_back(static_cast<std::uint8_t>(i));
        const std::string line = e.text();
        const std::size_t at = line.find(" data=");
        if (c.data.empty()) {
            EXPECT_EQ(at, std::string::npos) << line;
        } else {
            ASSERT_NE(at, std::string::npos) << line;
            EXPECT_EQ(line.substr(at + 6), c.data) << c.n;
        }
    }
}

}  // namespace
