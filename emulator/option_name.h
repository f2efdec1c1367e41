// Long options by their whole names only: getopt_long also takes any
// unambiguous abbreviation ("--stre" for "--stream"), which the emulator's
// programs and the benchmark refuse like any other unknown word.
#pragma once

#include <cstring>

namespace emu {

// Whether `arg` names the long option `name` whole ("--name" or
// "--name=..."), not an abbreviation of it.
inline bool names_whole(const char *arg, const char *name) {
    const std::size_t n = std::strlen(name);
    return std::strncmp(arg, "--", 2) == 0 && std::strncmp(arg + 2, name, n) == 0 &&
           (arg[2 + n] == '\0' || arg[2 + n] == '=');
}

}  // namespace emu
