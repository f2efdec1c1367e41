// The operator's view of a wait: one line of standard error that rewrites
// itself (a countdown to the background frame, the header read under way),
// shown only when standard error is a terminal and cleared before the next
// console line. Standard output never carries it.
#pragma once

// Whether a status line is to be shown at all: standard error is a terminal.
bool status_wanted();

// Shows `text` as the status line, in place of the one before.
void show_status(const char *text);

// Clears the status line, leaving the cursor at the start of the empty line.
void clear_status();
