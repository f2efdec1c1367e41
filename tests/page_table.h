// A table of the project's pages (docs/*.md) as the tests read it, to hold
// a page to what the programs do.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace harness {

struct page_row {
    int line = 0;                     // in the page
    std::vector<std::string> cells;   // each without the spaces around it; "\|" read as "|"
};

// The rows of the first table under the heading `heading` ("## The faults",
// the whole line) of the page at `path`, the table's heading and rule left
// out; none if the page or the table is not there.
inline std::vector<page_row> page_table(const std::string &path, const std::string &heading) {
    auto trim = [](const std::string &s) {
        const std::size_t b = s.find_first_not_of(' ');
        const std::size_t e = s.find_last_not_of(' ');
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    std::ifstream in(path);
    std::vector<page_row> rows;
    std::string line;
    bool in_section = false;
    int number = 0;
    int table_lines = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("## ", 0) == 0) {
            in_section = line == heading;
            continue;
        }
        if (!in_section) continue;
        if (line.rfind('|', 0) != 0) {
            if (table_lines > 0) break;
            continue;
        }
        if (++table_lines <= 2) continue;
        // The cells between the bars that are not escaped.
        page_row row{number, {}};
        std::string cur;
        for (std::size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
                cur += '|';
                ++i;
            } else if (line[i] == '|') {
                row.cells.push_back(trim(cur));
                cur.clear();
            } else {
                cur += line[i];
            }
        }
        if (!trim(cur).empty()) row.cells.push_back(trim(cur));
        rows.push_back(row);
    }
    return rows;
}

}  // namespace harness
