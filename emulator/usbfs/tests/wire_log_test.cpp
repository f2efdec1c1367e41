// The wire log's line of one URB record: its bytes shown up to 16, then "...".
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
        usbmon::record r;
        r.number = 1;
        r.type = 'C';
        r.xfer = usbmon::bulk;
        r.ep = 0x81;
        r.bus = 1;
        r.device = 2;
        r.urb_len = static_cast<std::uint32_t>(c.n);
        r.data_len = r.urb_len;
        for (std::size_t i = 0; i < c.n; ++i) r.data.push_back(static_cast<std::uint8_t>(i));
        emu::recording rec;
        rec.records = {r};
        rec.devices = {{1, 2}};
        std::string line = emu::log_text({}, rec);
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        EXPECT_NE(line.find("COMPLETE"), std::string::npos) << line;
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
