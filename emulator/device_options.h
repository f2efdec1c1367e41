// The command line of the emulator's programs: the options that set an
// emulated device, as all of them take them (--product HEX, --only-config-1,
// --stream frames|junk|silent, --body-len N, --fault EP:N:KIND[:LEN]), and
// the one reading of a command line that holds them beside a program's own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "device_spec.h"

namespace emu {

struct device_option {
    const char *name;    // "--product"
    const char *value;   // the value's name in a usage ("HEX"), nullptr for a flag
    // Sets `spec` from the value; false for a bad one.
    bool (*apply)(device_spec &spec, const char *value);
};

const std::vector<device_option> &device_options();

// A whole decimal number in [lo, hi]; nothing else (no sign, no spaces, no
// trailing characters).
bool parse_decimal(const char *s, long lo, long hi, long *out);

// An option of the program's own.
struct program_option {
    const char *name;    // "--log"
    const char *value;   // the value's name in a usage ("FILE"), nullptr for a flag
    std::function<bool(const char *value)> apply;   // false for a bad value
    bool sets_device = false;   // refused with --replay, like the device options
};

// What a command line says besides the options' own effects.
struct command_line {
    device_spec spec;               // as the device options set it
    std::string device_option;      // the last option given that sets the device
    std::vector<std::string> rest;  // after "--"
    bool help = false;              // --help or -h came before anything wrong
    bool version = false;           // so did --version
};

// What a program's command line holds besides options.
struct command_line_form {
    bool takes_program = false;   // "--" and a program to run after it
    bool takes_version = false;   // --version
};

// A bad command line: what is wrong ("unknown option", "missing value",
// "takes no value", "empty value", "bad value", "not with --replay") and
// the argument it is about, as given.
struct command_line_error {
    std::string complaint, what;
};

// Reads argv once (getopt_long): the device options and `own`, each
// "--name value" or "--name=value" and only by its whole name; a value
// given apart may not begin with "--" (that is the next option, and this
// one's value is missing) and no value may be empty. --help and -h (and
// --version, when the form takes it) end the reading at once. When the
// form takes a program, "--" ends the options and what follows is `rest`;
// otherwise "--" is unknown like any other word. False at the first bad
// argument, and `error` says why.
bool read_command_line(int argc, char **argv, const std::vector<program_option> &own, command_line_form form,
                       command_line *line, command_line_error *error);

}  // namespace emu
