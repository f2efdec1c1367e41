// Writing to the console: the defined lines on standard output, warnings
// and the status line on standard error. A write waits for its descriptor
// to take the text together with the stop signals, like every other wait of
// the tool: a console that takes nothing (a pipe nobody reads, a terminal
// stopped with Ctrl-S) never keeps the tool from stopping.
#pragma once

#include <cstddef>

// Writes `len` bytes of `text` to `fd`, each piece once `fd` can take it.
// Once a stop signal is pending, only what `fd` takes without waiting is
// written and the rest is dropped; so is everything after a failed write
// (a terminal that has gone, a pipe whose reader has gone, a full disk).
// False when a write failed with no stop signal pending: the text is lost.
bool put_text(int fd, const char *text, std::size_t len);

// One console line on standard output, printf-style; `format` ends with
// the newline. The first line that is lost (put_text) is told once on
// standard error.
void console_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Whether a console line has been lost so far in this run. The console's
// one record of its own, kept as the C library keeps a stream's error
// indicator: the lines are written from every part of the run, and the
// run's end decides its exit status on it.
bool console_line_lost();

// Standard output was closed when the tool started, and now leads to
// /dev/null: every console line is lost, as after a failed write. Marks the
// console log lost (console_line_lost) and says so once on standard error.
void note_console_closed();

// A warning or other diagnostic on standard error, printf-style.
void diagnostic(const char *format, ...) __attribute__((format(printf, 1, 2)));
