// Names and values as every program prints them: what passes as it is,
// what is escaped, and where a text too long for the room is cut.
#include <string>

#include <gtest/gtest.h>

#include "printable.h"

namespace {

struct escape_case {
    std::string name;
    std::string in, out;
};

void PrintTo(const escape_case &c, std::ostream *os) { *os << c.name; }

class escaped : public ::testing::TestWithParam<escape_case> {};

// Whole, and into a room that holds it whole: the same text.
TEST_P(escaped, as_printed) {
    const escape_case &k = GetParam();
    EXPECT_EQ(common::printable(k.in), k.out);
    char room[256];
    common::escape_text(k.in, room, sizeof room);
    EXPECT_EQ(std::string(room), k.out);
}

INSTANTIATE_TEST_SUITE_P(
    names, escaped,
    ::testing::Values(
        escape_case{"plain", "/tmp/qx/qx_hand.bin", "/tmp/qx/qx_hand.bin"},
        escape_case{"empty", "", ""},
        escape_case{"newline_tab_return", "a\nb\tc\rd", "a\\nb\\tc\\rd"},
        escape_case{"escape_sequence", "\x1b[2J\x1b]0;x\x07", "\\x1b[2J\\x1b]0;x\\x07"},
        escape_case{"delete_and_low_controls", "\x7f\x01\x1f", "\\x7f\\x01\\x1f"},
        escape_case{"backslash_doubled", "a\\x41", "a\\\\x41"},
        escape_case{"nul_inside", std::string("nul\0byte", 8), "nul\\x00byte"},
        escape_case{"utf8_kept", "h\xc3\xa4nd \xe6\x89\x8b \xf0\x9f\x96\x90", "h\xc3\xa4nd \xe6\x89\x8b \xf0\x9f\x96\x90"},
        escape_case{"c1_control", "a\xc2\x85" "b\xc2\x9b" "c", "a\\xc2\\x85b\\xc2\\x9bc"},
        escape_case{"c1_ends", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        escape_case{"first_printable_above_c1", "\xc2\xa0", "\xc2\xa0"},
        escape_case{"stray_bytes", "\xff\x80" "a", "\\xff\\x80a"},
        escape_case{"lead_byte_at_the_end", "\xc3", "\\xc3"},
        escape_case{"sequence_cut_by_the_end", "a\xe6\x89", "a\\xe6\\x89"},
        escape_case{"sequence_cut_by_ascii", "\xc3" "a", "\\xc3a"},
        escape_case{"sequence_cut_by_nul", std::string("\xe6\x89\0", 3), "\\xe6\\x89\\x00"},
        escape_case{"overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        escape_case{"overlong_four_bytes", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        escape_case{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        escape_case{"past_u10ffff", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        escape_case{"last_code_point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}),
    [](const ::testing::TestParamInfo<escape_case> &p) { return p.param.name; });

// Room for 6 bytes of text, "..." and the end: an escape is never split.
TEST(escape_text, cuts_what_does_not_fit_at_a_whole_piece_and_says_so) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"abcdef", "abcdef"},
        {"abcdefg", "abcdef..."},
        {"abcd\n", "abcd\\n"},
        {"abcde\n", "abcde..."},
        {"abc\x01", "abc..."},
        {"\xe6\x89\x8b\xe6\x89\x8b\xe6\x89\x8b", "\xe6\x89\x8b\xe6\x89\x8b..."},
    };
    for (const auto &c : cases) {
        char out[10];
        common::escape_text(c.in, out, sizeof out);
        EXPECT_EQ(std::string(out), c.out) << c.in;
    }
}

// Whole text is never cut: the longest path a program builds (4095 bytes),
// every byte escaped, comes out whole.
TEST(printable, a_path_of_the_longest_kind_comes_out_whole_however_escaped) {
    const std::string in(4095, '\x01');
    const std::string out = common::printable(in);
    EXPECT_EQ(out.size(), 4 * in.size());
    EXPECT_EQ(out.substr(out.size() - 4), "\\x01");
}

}  // namespace
