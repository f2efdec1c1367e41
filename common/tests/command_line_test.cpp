// The one command-line reader: what it takes, what it refuses and with
// which line, over a small table of options like the programs' own.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line.h"

namespace {

// Everything a reading can set, to compare whole.
struct taken {
    // Zero is outside the 1 to 38428 that --width takes, so a width that was never stored cannot
    // pass for one that was. The same holds for `runs`, which starts at 1.
    int width = 0;
    std::uint16_t product = 0;
    std::string out;
    bool ascii = false;
    long runs = 0;
    std::string log;   // "name=value;" for every --trace, in order
};

// The checks write through pointers into `*t`, so `*t` has to outlive the returned options. The
// entries differ in shape on purpose of coverage: a long name alone, a letter alone, both
// together, a flag without a value, and a check written by hand.
std::vector<common::option> options_of(taken *t) {
    return {
        {"--width", 0, "W", common::decimal_into(&t->width, 1, 38428, "width")},
        {"--product", 0, "HEX", common::hex_into(&t->product, 0, 0xFFFF)},
        {nullptr, 'o', "DIR", common::text_into(&t->out)},
        {"--ascii", 0, nullptr, common::flag_into(&t->ascii)},
        {"--runs", 'n', "RUNS", common::decimal_into(&t->runs, 1, 100000)},
        {"--stream", 0, "frames|junk",
         [t](const char *v) {
             // Logged before the value is judged, so the log holds each call of the check, refused
             // values included.
             t->log += std::string("stream=") + v + ";";
             // An empty string means the value was taken. Any other text ends the error line as
             // its reason: --stream=--x gives "prog: --stream --x: not frames or junk".
             return std::string(v) == "frames" || std::string(v) == "junk" ? "" : "not frames or junk";
         }},
    };
}

// One command line and everything the reader should report about it. `args` leaves out the
// program's name, which the test puts in front.
struct reading_case {
    const char *name;
    std::vector<std::string> args;
    // Copied into the form: whether plain words are accepted, and whether "--" may start a program
    // to run. With both false, "--" itself is an unknown option.
    bool operands, rest;
    // May be set together with `help`: in help_after_a_bad_one the line about --frob is still
    // expected, although --help came later.
    std::string error;                     // the whole line, "" for none
    bool help, version;
    // The words after "--" belong in `want_rest` when `rest` is set and in `want_operands` when
    // only `operands` is. The "--" itself appears in neither.
    std::vector<std::string> want_operands, want_rest;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// its messages instead of the raw bytes of the struct.
void PrintTo(const reading_case &c, std::ostream *os) { *os << c.name; }

class reading : public ::testing::TestWithParam<reading_case> {};

// Compares only what the reader returns. What the options stored in `t` is not looked at here, so
// a case without an error shows that its values were accepted, not what they became;
// takes_each_value_in_turn checks that.
TEST_P(reading, gives_the_line_or_the_words) {
    const reading_case &c = GetParam();
    std::vector<const char *> argv{"prog"};
    // The loop variable must stay a reference: the pointers borrow from the strings of the
    // parameter, which outlives the call, while a copy would die at the end of each round. No null
    // pointer closes the array, so the count passed below is its only bound.
    for (const std::string &a : c.args) argv.push_back(a.c_str());
    taken t;
    // Every case has a version, so --version is a known option throughout this suite. A form
    // without one has its own test below.
    const common::command_form form{"prog", "1.2.3", c.operands, c.rest};
    const common::command_line line =
        common::read_command_line(static_cast<int>(argv.size()), argv.data(), options_of(&t), form);
    EXPECT_EQ(line.error, c.error);
    EXPECT_EQ(line.help, c.help);
    EXPECT_EQ(line.version, c.version);
    EXPECT_EQ(line.operands, c.want_operands);
    EXPECT_EQ(line.rest, c.want_rest);
}

using strings = std::vector<std::string>;

// The function at the end turns each case's name into a part of the test's name, so names must be
// unique and made of letters, digits and underscores. Compare "-n5", taken because -n has a value,
// with "-hx", unknown because letters are not split into separate flags.
INSTANTIATE_TEST_SUITE_P(
    cases, reading,
    ::testing::Values(
        // Taken: both forms of a value, short options, operands among the options.
        reading_case{"value_apart_and_after_equals", {"--width", "160", "--product=833c"}, false, false, "", false,
                     false, {}, {}},
        reading_case{"operands_among_options", {"a", "--ascii", "b", "-o", "d", "c"}, true, false, "", false, false,
                     {"a", "b", "c"}, {}},
        reading_case{"a_lone_dash_is_an_operand", {"-"}, true, false, "", false, false, {"-"}, {}},
        reading_case{"dashes_then_operands", {"a", "--", "--width", "-x"}, true, false, "", false, false,
                     {"a", "--width", "-x"}, {}},
        reading_case{"dashes_then_rest", {"--ascii", "--", "prog", "--help"}, false, true, "", false, false, {},
                     {"prog", "--help"}},
        reading_case{"short_value_attached", {"-n5", "-od"}, false, false, "", false, false, {}, {}},
        reading_case{"value_that_starts_with_one_dash", {"--width", "-5"}, false, false,
                     "prog: --width -5: not a width from 1 to 38428", false, false, {}, {}},
        reading_case{"value_with_dashes_after_equals", {"-o", "x", "--stream=--x"}, false, false,
                     "prog: --stream --x: not frames or junk", false, false, {}, {}},
        // Unknown: names cut short, unknown words, stray words, "--" where
        // nothing may follow.
        reading_case{"name_cut_short", {"--wid", "160"}, false, false, "prog: unknown option --wid", false, false, {},
                     {}},
        reading_case{"name_too_long", {"--widths=3"}, false, false, "prog: unknown option --widths=3", false, false,
                     {}, {}},
        reading_case{"unknown_short", {"-x"}, false, false, "prog: unknown option -x", false, false, {}, {}},
        reading_case{"flag_letters_run_together", {"-hx"}, false, false, "prog: unknown option -hx", false, false, {},
                     {}},
        reading_case{"stray_word", {"extra"}, false, false, "prog: unexpected argument extra", false, false, {}, {}},
        reading_case{"dashes_where_none_may_come", {"--"}, false, false, "prog: unknown option --", false, false, {},
                     {}},
        reading_case{"unknown_printed_escaped", {"--\x1b[2J\n"}, false, false, "prog: unknown option --\\x1b[2J\\n",
                     false, false, {}, {}},
        // Values missing, unwanted, empty, bad.
        reading_case{"value_missing_at_the_end", {"--width"}, false, false, "prog: --width needs a value", false,
                     false, {}, {}},
        reading_case{"value_missing_before_the_next_option", {"--width", "--ascii"}, false, false,
                     "prog: --width needs a value", false, false, {}, {}},
        reading_case{"short_value_missing", {"-o"}, false, false, "prog: -o needs a value", false, false, {}, {}},
        reading_case{"flag_given_a_value", {"--ascii=yes"}, false, false, "prog: --ascii takes no value", false,
                     false, {}, {}},
        reading_case{"flag_given_an_empty_value", {"--ascii="}, false, false, "prog: --ascii takes no value", false,
                     false, {}, {}},
        reading_case{"empty_after_equals", {"--width="}, false, false, "prog: --width: the value is empty", false,
                     false, {}, {}},
        reading_case{"empty_apart", {"-o", ""}, false, false, "prog: -o: the value is empty", false, false, {}, {}},
        reading_case{"bad_value_named_as_written", {"-n", "0"}, false, false, "prog: -n 0: not a number from 1 to 100000",
                     false, false, {}, {}},
        reading_case{"bad_value_long_name", {"--runs=x"}, false, false, "prog: --runs x: not a number from 1 to 100000",
                     false, false, {}, {}},
        reading_case{"bad_hex", {"--product", "12345"}, false, false,
                     "prog: --product 12345: not a hexadecimal number from 0 to ffff", false, false, {}, {}},
        reading_case{"bad_value_printed_escaped", {"--width", "1\n2"}, false, false,
                     "prog: --width 1\\n2: not a width from 1 to 38428", false, false, {}, {}},
        reading_case{"first_bad_word_told", {"--width", "0", "--frob", "-o"}, false, false,
                     "prog: --width 0: not a width from 1 to 38428", false, false, {}, {}},
        // --help and --version win over anything wrong among the options,
        // whichever of them comes first; not as a value, not after "--".
        reading_case{"help_after_a_bad_one", {"--frob", "--width", "x", "--help"}, false, false,
                     "prog: unknown option --frob", true, false, {}, {}},
        reading_case{"short_help", {"-h"}, false, false, "", true, false, {}, {}},
        reading_case{"version_first_wins", {"--version", "--help"}, false, false, "", false, true, {}, {}},
        reading_case{"help_first_wins", {"-h", "--version"}, false, false, "", true, false, {}, {}},
        reading_case{"help_as_a_value_is_a_value", {"-o", "-h"}, false, false, "", false, false, {}, {}},
        reading_case{"help_after_dashes_is_the_rests", {"--", "--help"}, false, true, "", false, false, {},
                     {"--help"}},
        reading_case{"help_given_a_value", {"--help=1"}, false, false, "prog: --help takes no value", false, false, {},
                     {}},
        reading_case{"help_cut_short", {"--hel"}, false, false, "prog: unknown option --hel", false, false, {}, {}}),
    [](const ::testing::TestParamInfo<reading_case> &p) { return std::string(p.param.name); });

// The values reach the options, in order, and a later one wins.
TEST(read_command_line, takes_each_value_in_turn) {
    taken t;
    // Mixes the ways to give a value: after "=", as the next word, by long name and by letter. The
    // hexadecimal one has both the 0x prefix and an upper-case digit.
    const char *argv[] = {"prog", "--width=160", "--product", "0x833C", "-o", "dir", "--ascii", "-n", "7",
                          "--stream", "junk", "--width", "320", "--stream=frames"};
    // The count includes "prog", and the form sets the program's name alone, so operands, rest and
    // version keep their defaults.
    const common::command_line line =
        common::read_command_line(static_cast<int>(std::size(argv)), argv, options_of(&t), {"prog"});
    EXPECT_EQ(line.error, "");
    // --width is given as 160 and then as 320; the second store replaces the first.
    EXPECT_EQ(t.width, 320);
    EXPECT_EQ(t.product, 0x833C);
    EXPECT_EQ(t.out, "dir");
    EXPECT_TRUE(t.ascii);
    EXPECT_EQ(t.runs, 7);
    // Unlike `width`, the log appends, so it proves that both values of --stream reached the check
    // and in which order.
    EXPECT_EQ(t.log, "stream=junk;stream=frames;");
}

// Without a version of its own a program has no --version.
TEST(read_command_line, version_only_where_the_program_has_one) {
    taken t;
    const char *argv[] = {"prog", "--version"};
    // The form's `version` stays null here, which makes --version a name like any other that is
    // not in the table.
    const common::command_line line = common::read_command_line(2, argv, options_of(&t), {"prog"});
    EXPECT_FALSE(line.version);
    EXPECT_EQ(line.error, "prog: unknown option --version");
}

// A bad value leaves what the option holds as it was.
TEST(read_command_line, a_bad_value_is_not_taken) {
    taken t;
    // Neither the default 0 nor the 40000 given below, so a reset and a wrong store would both
    // show.
    t.width = 5;
    // All digits, so only the range can refuse it: 40000 is above 38428.
    const char *argv[] = {"prog", "--width", "40000"};
    common::read_command_line(3, argv, options_of(&t), {"prog"});
    EXPECT_EQ(t.width, 5);
}

// A text, the range it is read against and the outcome; `value` counts only where `ok` is true.
struct number_case {
    const char *text;
    std::int64_t lo, hi;
    bool ok;
    std::int64_t value;
};

// The cases sit on both sides of each limit: 10 and 11 against a top of 10, 4 against a bottom of
// 5, and INT64_MAX against the number one above it, which an unchecked sum would overflow. "007"
// shows that leading zeros do not count.
TEST(parse_decimal, digits_only_within_the_range) {
    const number_case cases[] = {
        {"0", 0, 10, true, 0},          {"10", 0, 10, true, 10},      {"007", 0, 10, true, 7},
        {"11", 0, 10, false, 0},        {"4", 5, 10, false, 0},       {"", 0, 10, false, 0},
        {"-0", 0, 10, false, 0},        {"+3", 0, 10, false, 0},      {" 3", 0, 10, false, 0},
        {"3 ", 0, 10, false, 0},        {"0x3", 0, 10, false, 0},     {"3a", 0, 10, false, 0},
        {"9223372036854775807", 0, INT64_MAX, true, INT64_MAX},
        {"9223372036854775808", 0, INT64_MAX, false, 0},
        {"99999999999999999999999", 0, INT64_MAX, false, 0},
    };
    for (const number_case &c : cases) {
        // No case expects -1, so it reveals both a success that stored nothing and a failure that
        // wrote to the output.
        std::int64_t v = -1;
        EXPECT_EQ(common::parse_decimal(c.text, c.lo, c.hi, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : -1) << c.text;
    }
}

// The prefix is optional but counts once and is no digit: "0x" alone has nothing to read, and
// "0x0x1" stops at its second x. "10000" is 0x10000, one past the top of the range.
TEST(parse_hex, hex_digits_with_or_without_0x_within_the_range) {
    // Holds no limits, since the loop reads each text against the same 0 to 0xFFFF.
    const struct {
        const char *text;
        bool ok;
        std::uint64_t value;
    } cases[] = {
        {"833c", true, 0x833C},   {"0x833C", true, 0x833C}, {"0X0a02", true, 0x0A02}, {"00000001", true, 1},
        {"ffff", true, 0xFFFF},   {"10000", false, 0},      {"0x", false, 0},         {"", false, 0},
        {"zz", false, 0},         {"-1", false, 0},         {"+1", false, 0},         {" 1", false, 0},
        {"1 ", false, 0},         {"0x0x1", false, 0},      {"fffffffffffffffff", false, 0},
    };
    for (const auto &c : cases) {
        // Like the -1 above, 7 is the value of no case that succeeds.
        std::uint64_t v = 7;
        EXPECT_EQ(common::parse_hex(c.text, 0, 0xFFFF, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 7) << c.text;
    }
    std::uint64_t v = 0;
    // With a lower limit of 0 nothing in the table can be too small, so the lower limit gets its
    // own check: 1 is valid hex but below 2.
    EXPECT_FALSE(common::parse_hex("1", 2, 0xFF, &v));
}

}  // namespace
