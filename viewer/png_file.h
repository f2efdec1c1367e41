// Writing a grey picture as a PNG file, through libpng.
#pragma once

#include <cstddef>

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

// Where the bytes of a PNG go as they are made: `put` takes each piece in
// turn and returns 0, or an errno value that ends the encoding.
struct png_output {
    int (*put)(void *ctx, const unsigned char *data, std::size_t n);
    void *ctx;
};

// Encodes `pic` (rows of at most `row_bytes_max` bytes) as a grey PNG into
// `out`. On failure, false and the reason in `reason` (`room` bytes): the
// text of the errno value `put` returned, or libpng's complaint.
bool encode_png(const picture &pic, const png_output &out, char *reason, std::size_t room);

// Writes `pic` as a grey PNG at `path`: under a fresh temporary name of
// its own in the same folder (short, so any `path` whose name is legal can
// be written), created with mode 0600, synced, then renamed over `path`, so
// `path` is either the whole picture or untouched; the temporary file is
// removed on failure, and stop signals wait until the file is in place. On
// failure, one line on standard error names `path` and the reason.
bool write_png(const char *path, const picture &pic);
