/*
 * A picture is shrunk to a grid of character cells, each holding the mean of the samples under it,
 * and printed line by line. print_preview fixes the grid, cell_means averages one row of cells at
 * a time, and the mean then picks a palette grey or a shade character. Samples are read as single
 * bytes, so a 16-bit picture must be turned into grey first.
 */
#include "preview.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>

#include "viewer.h"

namespace {

constexpr char shades[] = " .:-=+*#%@";
constexpr int n_shades = sizeof shades - 1;

// The 24 greys of the 256-colour palette (232 dark to 255 light).
int grey_colour(unsigned v) { return 232 + static_cast<int>(v * 24 / 256); }

// The mean of the samples under each of `cols` cells of the picture's rows
// [y0, y1), into `means`.
void cell_means(const picture &pic, int y0, int y1, int cols, unsigned *means) {
    unsigned long sums[view::preview_columns] = {};
    for (int y = y0; y < y1; ++y) {
        const unsigned char *row = row_of(pic, y);
        for (int c = 0; c < cols; ++c) {
            // Neighbouring cells share a boundary, so every sample column counts once: width 10 in
            // 4 cells splits at 0, 2, 5, 7 and 10.
            const int x0 = c * pic.width / cols, x1 = (c + 1) * pic.width / cols;
            for (int x = x0; x < x1; ++x) {
                sums[c] += row[x];
            }
        }
    }
    for (int c = 0; c < cols; ++c) {
        const long n = static_cast<long>(y1 - y0) * ((c + 1) * pic.width / cols - c * pic.width / cols);
        means[c] = n > 0 ? static_cast<unsigned>(sums[c] / static_cast<unsigned long>(n)) : 0;
    }
}

}  // namespace

bool colour_terminal() {
    if (isatty(STDOUT_FILENO) == 0) {
        return false;
    }
    const char *term = std::getenv("TERM");
    const char *colorterm = std::getenv("COLORTERM");
    return (term != nullptr && std::strstr(term, "256color") != nullptr) ||
           (colorterm != nullptr && colorterm[0] != '\0');
}

int preview_columns() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && ws.ws_col - 1 < view::preview_columns) {
        return ws.ws_col - 1;
    }
    return view::preview_columns;
}

void print_preview(std::FILE *out, const picture &pic, int columns, bool colour) {
    // The clamp keeps cols within the fixed arrays here and in cell_means. A 200 x 100 picture at
    // 80 columns gives 40 rows in colour, paired into 20 lines, or 20 rows of shades.
    const int cols = std::clamp(std::min(columns, pic.width), 1, view::preview_columns);
    // Sample rows per line: two half blocks, or one cell twice as tall as wide.
    const int rows = std::max(1, (pic.height * cols + pic.width / 2) / pic.width / (colour ? 1 : 2));
    unsigned top[view::preview_columns], bottom[view::preview_columns];
    const int lines = colour ? (rows + 1) / 2 : rows;
    for (int l = 0; l < lines; ++l) {
        const int r0 = colour ? 2 * l : l;
        cell_means(pic, r0 * pic.height / rows, (r0 + 1) * pic.height / rows, cols, top);
        // An odd number of rows leaves the last line without a lower half, which is filled with
        // the darkest grey.
        if (colour && r0 + 1 < rows) {
            cell_means(pic, (r0 + 1) * pic.height / rows, (r0 + 2) * pic.height / rows, cols, bottom);
        } else {
            std::fill(bottom, bottom + cols, 0u);
        }
        for (int c = 0; c < cols; ++c) {
            if (colour) {
                std::fprintf(out, "\033[38;5;%dm\033[48;5;%dm\u2580", grey_colour(top[c]), grey_colour(bottom[c]));
            } else {
                // Dividing by 256 keeps the index in range: 255 * 10 / 256 = 9, the last shade.
                std::fputc(shades[top[c] * n_shades / 256], out);
            }
        }
        // The colours are reset before the newline so that they do not run on into later output.
        std::fputs(colour ? "\033[0m\n" : "\n", out);
    }
}
