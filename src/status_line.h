// The operator's view of a wait: one line of standard error that rewrites
// itself (a countdown to the background frame, the header read under way),
// cleared before the next console line. It is shown only where it can be
// drawn and cleared: standard output and standard error on the same
// terminal (so the console lines land on that line's terminal, after it is
// cleared), whose type (TERM) is known and can erase a line, and it is cut
// to that terminal's width, so that it never wraps onto a second line.
// Standard output never carries it.
#pragma once

// Whether a status line is to be shown at all.
bool status_wanted();

// Shows `text` as the status line, in place of the one before.
void show_status(const char *text);

// Clears the status line, leaving the cursor at the start of the empty line.
void clear_status();
