/*
 * Replays the bytes one by one onto a growing list of rows with a cursor, leaving only the text
 * that overwriting and erasing spare.
 */
#include "terminal.h"

namespace harness {

std::vector<std::string> displayed_lines(const std::string &bytes) {
    std::vector<std::string> screen(1);
    std::size_t row = 0, col = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        std::string &line = screen[row];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            ++row;
            if (row == screen.size()) screen.emplace_back();
            // The column survives a bare newline: "ab\n" pads the new row with two spaces,
            // "ab\r\n" with none.
            if (screen[row].size() < col) screen[row].resize(col, ' ');
        } else if (c == '\033' && bytes.compare(i, 3, "\033[K") == 0) {
            if (line.size() > col) line.resize(col);
            // The loop's own increment skips the third byte.
            i += 2;
        } else {
            if (col < line.size()) {
                line[col] = c;
            } else {
                line.resize(col, ' ');
                line.push_back(c);
            }
            ++col;
        }
    }
    if (screen.back().empty()) screen.pop_back();
    return screen;
}

}  // namespace harness
