// What a terminal displays, for the tests that run a program on one
// (emu::child with `child_options::terminal`).
#pragma once

#include <string>
#include <vector>

namespace harness {

// The lines a terminal displays after `bytes`: a carriage return goes back
// to the line's start, where later text overwrites, and ESC [ K erases to
// the line's end; the terminal turns "\n" into "\r\n". Each line without
// its end; a last, empty line (the cursor's) is left out.
std::vector<std::string> displayed_lines(const std::string &bytes);

}  // namespace harness
