// A small preview of a picture on the terminal.
#pragma once

#include <cstdio>

#include "png_file.h"

// Whether standard output is a terminal that says it shows 256 colours:
// TERM names a 256color terminal, or COLORTERM is set.
bool colour_terminal();

// The columns a preview may take: at most `view::preview_columns`, fewer
// on a narrower terminal.
int preview_columns();

// Prints an 8-bit picture scaled down to `columns` characters a line, each
// character the mean of the samples it covers (a terminal's cell is about
// twice as tall as it is wide). In `colour`, each cell is an upper half
// block in two of the 256 colours' greys, two rows of samples a line;
// otherwise a shade character from " .:-=+*#%@", dark to light.
void print_preview(std::FILE *out, const picture &pic, int columns, bool colour);
