// The one reader of this project's command lines (the viewer, the emulated
// device's programs, the usbmon filter, the benchmark, the test guest's
// launcher), so that all of them read options and numbers alike and say
// the same about a bad one.
//
// The rules:
// - A long option is given by its whole name only, "--name" (a flag) or
//   "--name VALUE" / "--name=VALUE"; an abbreviation is unknown. A short
//   one is "-x" or "-x VALUE" / "-xVALUE".
// - A value given apart may not begin with "--": that is the next option,
//   and this one's value is missing ("--name=--x" gives such a value).
//   No value may be empty.
// - "--help" and "-h" (and "--version", where the program has one) among
//   the options win over anything wrong around them, whichever comes
//   first; not as an option's value, nor after "--".
// - Otherwise the first bad word is told, in one of these lines:
//     PROG: unknown option ARG
//     PROG: unexpected argument ARG
//     PROG: NAME needs a value
//     PROG: NAME takes no value
//     PROG: NAME: the value is empty
//     PROG: NAME VALUE: REASON     (REASON from the option's check)
//   with ARG and VALUE printable (see printable.h).
// - Words that are not options are the program's operands where it takes
//   any (in the order given, among the options), "unexpected" otherwise.
//   "--" ends the options: what follows is the program's rest (a program
//   to run) where it takes one, more operands where it takes those, and
//   where it takes neither "--" is an unknown option.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace common {

// Checks and takes an option's value: "" when taken, or why it is bad
// ("not a number from 0 to 255"). A flag's is called with "".
using take_value = std::function<std::string(const char *value)>;

struct option {
    const char *name;    // "--width", or nullptr for a short option only
    char letter;         // 'o' for "-o", or 0
    const char *value;   // the value's name in a usage ("N"), nullptr for a flag
    take_value take;
};

// What a program's command line holds besides its options.
struct command_form {
    const char *program;              // "qx_view", the start of every message
    const char *version = nullptr;    // answers --version ("1.0.0"), or none
    bool operands = false;            // words that are not options
    bool rest = false;                // "--" and what follows it
};

// What the reader found.
struct command_line {
    bool help = false;                   // --help or -h came first of the two
    bool version = false;                // --version did
    std::vector<std::string> operands;   // in the order given
    std::vector<std::string> rest;       // after "--"
    bool dashes = false;                 // "--" was given
    std::string error;                   // the line about the first bad word ("" if none), no newline
};

// Reads argv[1..argc) once, calling each option's `take` in the order given.
command_line read_command_line(int argc, const char *const *argv, const std::vector<option> &options,
                               const command_form &form);

// What a program does with what the reader found, given its usage (lines
// ending in a newline): -1 to go on; otherwise the status to end with,
// after the usage on standard output (--help, 0), the version line
// "PROG VERSION" (0), or the error line and the usage on standard error
// (`usage_status`).
int settle(const command_line &line, const command_form &form, const std::string &usage, int usage_status);

// The same error line for a program's own check after reading
// ("PROG: WHAT"), and the usage after it on standard error; returns
// `usage_status`.
int refuse(const command_form &form, const std::string &what, const std::string &usage, int usage_status);

// Numbers. A decimal is digits only (no sign, no space, nothing after
// them, no "0x"); a hexadecimal is hex digits with or without "0x" or
// "0X". Both at least one digit and from `lo` to `hi`, however many
// leading zeros; false for anything else (the output then untouched).
bool parse_decimal(const char *text, std::int64_t lo, std::int64_t hi, std::int64_t *out);
bool parse_hex(const char *text, std::uint64_t lo, std::uint64_t hi, std::uint64_t *out);

// Checks that take a number into `*out`, their reason "not a number from
// LO to HI" or "not a hexadecimal number from 0xLO to 0xHI" ("not a
// REASON_NOUN from LO to HI" when given one: "not a width from 1 to 38428").
take_value decimal_into(long *out, long lo, long hi, const char *noun = "number");
take_value decimal_into(int *out, int lo, int hi, const char *noun = "number");
take_value decimal_into(long long *out, long long lo, long long hi, const char *noun = "number");
take_value hex_into(std::uint16_t *out, std::uint16_t lo, std::uint16_t hi);
take_value hex_into(int *out, int lo, int hi);

// A check that takes the value as it is into `*out`; a flag that sets `*on`.
take_value text_into(std::string *out);
take_value flag_into(bool *on);

}  // namespace common
