// The viewer's readers and writers of what the device sent: a raw frame
// file read from a file (forced or not), its figures, the samples laid out
// by depth and offset, the row width search, and every picture it makes
// (the frame as it is and in grey, the difference of a pair, the sheet,
// the terminal preview) encoded as PNG into memory, then decoded again
// with libpng and compared with the samples.
//
// Input: 4 bytes of options, then the bytes of a raw frame file:
//   byte 0: bit 0 --depth 16, bit 1 --force; byte 1: --offset (0 to 255);
//   bytes 2, 3: --width, little-endian (0: found from the samples).
// The pair is the frame and the same body back to front.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <png.h>

#include "frame_file.h"
#include "fuzz_input.h"
#include "pictures.h"
#include "png_file.h"
#include "preview.h"
#include "row_width.h"
#include "viewer.h"

namespace {

std::FILE *null_output() {
    static std::FILE *f = std::fopen("/dev/null", "w");
    return f;
}

// The PNG of `pic`, decoded again: its size and depth as given, and (8-bit)
// each row as `pic` gives it.
void encode_and_check(const picture &pic, const char *what) {
    std::vector<unsigned char> png;
    std::string reason;
    const bool ok = encode_png(pic, &png, &reason);
    fuzz::require(ok, what, "not encoded: " + reason);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    fuzz::require(png_image_begin_read_from_memory(&image, png.data(), png.size()) != 0, what, image.message);
    fuzz::require(image.width == static_cast<png_uint_32>(pic.width) &&
                      image.height == static_cast<png_uint_32>(pic.height),
                  what, "decoded in another size");
    fuzz::require((image.format & PNG_FORMAT_FLAG_LINEAR) == (pic.bit_depth == 16 ? PNG_FORMAT_FLAG_LINEAR : 0U), what,
                  "decoded in another depth");
    if (pic.bit_depth != 8) {
        png_image_free(&image);
        return;
    }
    image.format = PNG_FORMAT_GRAY;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    fuzz::require(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0, what, image.message);
    for (int y = 0; y < pic.height; ++y) {
        const unsigned char *row = row_of(pic, y);
        fuzz::require(std::memcmp(row, pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(pic.width),
                                  static_cast<std::size_t>(pic.width)) == 0,
                      what, "row " + std::to_string(y) + " decoded otherwise");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The frame's lines go nowhere; what is wrong goes to standard error.
    fuzz::require(std::freopen("/dev/null", "w", stdout) != nullptr, "standard output on /dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 4) return 0;
    const int depth = (data[0] & 1) != 0 ? 2 : 1;
    const bool force = (data[0] & 2) != 0;
    const int offset = data[1];
    const int given_width = data[2] | data[3] << 8;

    const fuzz::memory_file file(data + 4, size - 4);
    const auto f = std::make_unique<frame_file>();
    if (!read_frame(file.path().c_str(), force, f.get())) return 0;
    fuzz::require(f->got >= 0 && f->got <= view::file_size, "more read than a frame file holds");
    fuzz::require(force || f->got == view::file_size, "a frame file of another size taken unforced");

    // The body alone, in memory of exactly its size: a reader that goes past
    // its end is caught by the address sanitizer.
    const int len = body_len_of(*f);
    const std::vector<unsigned char> body(body_of(*f), body_of(*f) + len);
    if (offset > len) return 0;
    const unsigned char *p = body.data() + offset;
    const body_figures b = figures(p, (len - offset) / depth, depth, body.data(), len);
    const sample_span span = samples_in(len, offset, depth, b.zero_tail);
    fuzz::require(span.sent >= 0 && span.sent <= span.count && span.count * depth <= len - offset,
                  "samples past the body");
    print_frame("frame", *f, b, depth, offset);
    if (span.count == 0) return 0;

    int width = given_width;
    if (width > span.count) return 0;
    if (width == 0) {
        const width_guess g = find_row_width(p, span.sent, depth);
        width = g.stands_out ? g.width : near_square_width(span.count);
        if (g.stands_out) {
            fuzz::require(g.width >= view::width_min && g.width <= view::width_max && 2 * g.width <= span.sent,
                          "a row width found that leaves no two rows");
        }
        fuzz::require(g.n_others >= 0 && g.n_others <= view::runners_up, "runners-up past their room");
    }
    fuzz::require(width >= 1 && width <= span.count, "a width that does not fit the samples");

    const raster r{p, depth, width, span.count / width, b.min, b.max};
    encode_and_check(frame_picture(r), "the frame's picture");
    encode_and_check(grey_picture(r), "the frame in grey");
    print_preview(null_output(), grey_picture(r), view::preview_columns, (data[0] & 4) != 0);

    // The pair: the body back to front as the background.
    const std::vector<unsigned char> back(body.rbegin(), body.rend());
    const body_figures bb = figures(back.data() + offset, span.count, depth, back.data(), len);
    const raster br{back.data() + offset, depth, width, span.count / width, bb.min, bb.max};
    const difference d = make_difference(r, br);
    encode_and_check(difference_picture(d), "the difference");
    const sheet s = make_sheet(&d);
    encode_and_check(sheet_picture(s), "the sheet");
    return 0;
}
