// What the viewer's tests share: made-up pictures, raw frame files, a
// PNG reader and runs of qx_view.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace viewer_test {

using bytes = std::vector<std::uint8_t>;

// A number from 0 to 2^32 - 1, the same for the same `seed` and `i`.
std::uint32_t hash(std::uint64_t seed, std::uint64_t i);

// A 38,456-byte raw frame file: a header with the magic, `cnt` and `type`,
// then `body` (cut or zero-filled to 38,428 bytes).
bytes frame_file(const bytes &body, std::uint32_t cnt = 1, std::uint8_t type = 1);

// A decoded grey PNG; `samples` holds one value per pixel, row by row.
struct png_picture {
    bool ok = false;
    std::string error;
    int width = 0, height = 0, bit_depth = 0, color_type = -1;
    std::vector<unsigned> samples;
    unsigned at(int x, int y) const { return samples[static_cast<std::size_t>(y * width + x)]; }
};
png_picture read_png(const std::string &path);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const bytes &content);
bool exists(const std::string &path);
// The names in a folder, "." and ".." left out, sorted.
std::vector<std::string> entries(const std::string &folder);

// A run of qx_view.
struct run_options {
    int uid = -1;                    // run as this user and group (root only)
    long long file_size_limit = -1;  // RLIMIT_FSIZE, with SIGXFSZ ignored
    std::vector<std::string> env;    // NAME=VALUE added to a clean environment
    bool pty = false;                // standard output on a terminal (80 x 24)
};
struct run_result {
    int status = -1;
    std::string out, err;   // on a terminal, both are in `out`
};
run_result run_view(const std::vector<std::string> &args, const run_options &o = {});

// The user an unprivileged run gets.
constexpr int nobody = 65534;

// A fresh folder of its own per test, readable by everyone (so that a run
// as another user can reach the files in it), removed afterwards.
class folder_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};

}  // namespace viewer_test
