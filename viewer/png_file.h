// Writing a grey picture as a PNG file, through libpng.
#pragma once

#include "viewer.h"

// Row `y` of a picture: a pointer to its bytes, either into the picture's
// own data or into `scratch` after filling it (room for one row).
using row_source = const unsigned char *(*)(const void *ctx, int y, unsigned char *scratch);

struct picture {
    int width, height;
    int bit_depth;        // 8, or 16 with each sample little-endian in its row
    row_source row;
    const void *ctx;
};

// The most bytes one row of a picture may have.
constexpr int row_bytes_max = 3 * view::body_size + 256;

// Writes `pic` as a grey PNG at `path`: under a fresh temporary name in the
// same folder, created with mode 0600, then renamed over `path`, so `path`
// is either the whole picture or untouched; the temporary file is removed
// on failure, and stop signals wait until the file is in place. On failure,
// one line on standard error names `path` and the reason.
bool write_png(const char *path, const picture &pic);
