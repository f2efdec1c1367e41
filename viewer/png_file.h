// Writing a grey picture as a PNG file, through libpng.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A grey picture, its rows top to bottom, each `row_bytes(pic)` long.
struct picture {
    int width = 0, height = 0;
    int bit_depth = 8;    // 8, or 16 with each sample little-endian in its row
    std::vector<unsigned char> bytes;
};

inline int row_bytes(const picture &pic) { return pic.width * (pic.bit_depth / 8); }
inline const unsigned char *row_of(const picture &pic, int y) {
    return pic.bytes.data() + static_cast<std::ptrdiff_t>(y) * row_bytes(pic);
}

// Encodes `pic` as a grey PNG into `png`. On failure, false and libpng's
// complaint (or why the picture is not one) in `reason`.
bool encode_png(const picture &pic, std::vector<unsigned char> *png, std::string *reason);

// Writes `pic` as a grey PNG at `path`: under a fresh temporary name of
// its own in the same folder (short, so any `path` whose name is legal can
// be written), created with mode 0600, synced, then renamed over `path`, so
// `path` is either the whole picture or untouched; the temporary file is
// removed on failure, and stop signals wait until the file is in place. On
// failure, one line on standard error names `path` and the reason.
bool write_png(const std::string &path, const picture &pic);
