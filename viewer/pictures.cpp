/*
 * Raw samples become pictures here, and two frames become a difference and a labelled sheet. A
 * raster only borrows its samples and a sheet only points to its difference, so those must stay
 * alive until the last picture is made. make_difference scans the shared area once for the
 * extremes; difference_at then recomputes each value and scales it against them. make_sheet
 * settles the layout, and sheet_picture fills it row by row, computing each sample as it goes.
 */
#include "pictures.h"

#include <algorithm>
#include <cstring>

#include "frame_file.h"
#include "viewer.h"

namespace {

// Lower-case letters, 5 x 7, one byte a row, the leftmost column in bit 4.
constexpr unsigned char letters[26][7] = {
    {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F},  // a
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E},  // b
    {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E},  // c
    {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F},  // d
    {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E},  // e
    {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08},  // f
    {0x00, 0x00, 0x0F, 0x11, 0x0F, 0x01, 0x0E},  // g
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11},  // h
    {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E},  // i
    {0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0C},  // j
    {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12},  // k
    {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // l
    {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11},  // m
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11},  // n
    {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E},  // o
    {0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10},  // p
    {0x00, 0x00, 0x0D, 0x13, 0x0F, 0x01, 0x01},  // q
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10},  // r
    {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E},  // s
    {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06},  // t
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D},  // u
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04},  // v
    {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A},  // w
    {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11},  // x
    {0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E},  // y
    {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F},  // z
};
constexpr int letter_w = 5, letter_h = 7, letter_advance = 6;

// The order matches the picture numbers in sheet_row and sheet_picture_x. make_sheet takes
// labels[1] as the widest when it picks the scale, so a longer label elsewhere needs a change
// there.
constexpr const char *labels[3] = {"palm", "background", "difference"};

int text_width(const char *text, int scale) {
    const int n = static_cast<int>(std::strlen(text));
    // The last letter has no gap after it, hence the minus one: "palm" at scale 2 takes (4 * 6 -
    // 1) * 2 = 46 pixels.
    return n > 0 ? (n * letter_advance - 1) * scale : 0;
}

// Row `ty` (0 to 7 * scale - 1) of `text` drawn at `x0` of `row`; anything
// but a lower-case letter is a space.
void draw_text_row(const char *text, int scale, int ty, unsigned char *row, int x0) {
    // Each letter row is repeated `scale` times: at scale 2, rows 6 and 7 both come from letter
    // row 3.
    const int gy = ty / scale;
    for (int i = 0; text[i] != '\0'; ++i) {
        if (text[i] < 'a' || text[i] > 'z') {
            continue;
        }
        const unsigned bits = letters[text[i] - 'a'][gy];
        for (int gx = 0; gx < letter_w; ++gx) {
            if ((bits >> (letter_w - 1 - gx) & 1u) != 0) {
                std::memset(row + x0 + static_cast<std::ptrdiff_t>(i * letter_advance + gx) * scale, view::sheet_ink,
                            static_cast<std::size_t>(scale));
            }
        }
    }
}

// Row `y` of the sheet into `row` (`s.width` bytes).
void sheet_row(const sheet &s, int y, unsigned char *row) {
    const difference &d = *s.d;
    std::memset(row, view::sheet_ground, static_cast<std::size_t>(s.width));
    const int text_top = view::sheet_margin;
    for (int i = 0; i < 3; ++i) {
        const int col = view::sheet_margin + i * (s.column + view::sheet_margin);
        if (y >= text_top && y < text_top + letter_h * s.scale) {
            // make_sheet keeps the column at least as wide as every label, so this offset is never
            // negative and the letters stay inside the row.
            const int x0 = col + (s.column - text_width(labels[i], s.scale)) / 2;
            draw_text_row(labels[i], s.scale, y - text_top, row, x0);
        }
        if (y >= s.top && y < s.top + d.height) {
            unsigned char *out = row + sheet_picture_x(s, i);
            const int py = y - s.top;
            for (int x = 0; x < d.width; ++x) {
                out[x] = static_cast<unsigned char>(i == 0   ? grey_at(d.palm, x, py)
                                                    : i == 1 ? grey_at(d.background, x, py)
                                                             : difference_at(d, x, py));
            }
        }
    }
}

// A blank 8-bit picture of `width` x `height`.
picture grey_canvas(int width, int height) {
    picture pic;
    pic.width = width;
    pic.height = height;
    pic.bit_depth = 8;
    pic.bytes.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    return pic;
}

// An 8-bit picture whose sample at x, y is value(x, y).
template <class Value>
picture grey_made_of(int width, int height, const Value &value) {
    picture pic = grey_canvas(width, height);
    for (int y = 0; y < height; ++y) {
        unsigned char *row = pic.bytes.data() + static_cast<std::ptrdiff_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            row[x] = static_cast<unsigned char>(value(x, y));
        }
    }
    return pic;
}

}  // namespace

picture frame_picture(const raster &r) {
    picture pic;
    pic.width = r.width;
    pic.height = r.height;
    pic.bit_depth = 8 * r.depth;
    pic.bytes.assign(r.p, r.p + static_cast<std::ptrdiff_t>(r.width) * r.height * r.depth);
    return pic;
}

picture grey_picture(const raster &r) {
    if (r.depth == 1) {
        return frame_picture(r);
    }
    return grey_made_of(r.width, r.height, [&r](int x, int y) { return grey_at(r, x, y); });
}

unsigned grey_at(const raster &r, int x, int y) {
    const unsigned v = sample(r.p, r.depth, y * r.width + x);
    if (r.depth == 1) {
        return v;
    }
    // A flat frame has no range to divide by and comes out black.
    if (r.hi <= r.lo) {
        return 0;
    }
    const unsigned long range = r.hi - r.lo;
    // Half the range is added to round to the nearest: with lo 100 and hi 300, sample 200 gives
    // (100 * 255 + 100) / 200 = 128. A sample below lo would wrap around in the unsigned
    // subtraction, so lo and hi must cover the whole raster.
    return static_cast<unsigned>((static_cast<unsigned long>(v - r.lo) * 255 + range / 2) / range);
}

difference make_difference(const raster &palm, const raster &background) {
    // Only the top-left area that both frames share is compared. The zeros for lo and hi stay when
    // that area is empty.
    difference d{palm, background, std::min(palm.width, background.width), std::min(palm.height, background.height),
                 0, 0};
    bool first = true;
    for (int y = 0; y < d.height; ++y) {
        for (int x = 0; x < d.width; ++x) {
            // Each frame is indexed with its own width, since their rows may differ in length, and
            // the subtraction is signed because the palm may be the darker one.
            const long v = static_cast<long>(sample(palm.p, palm.depth, y * palm.width + x)) -
                           static_cast<long>(sample(background.p, background.depth, y * background.width + x));
            d.lo = first || v < d.lo ? v : d.lo;
            d.hi = first || v > d.hi ? v : d.hi;
            first = false;
        }
    }
    return d;
}

unsigned difference_at(const difference &d, int x, int y) {
    // Equal extremes mean one constant difference, not necessarily zero; it is drawn black, which
    // also avoids dividing by zero.
    if (d.hi <= d.lo) {
        return 0;
    }
    const long v = static_cast<long>(sample(d.palm.p, d.palm.depth, y * d.palm.width + x)) -
                   static_cast<long>(sample(d.background.p, d.background.depth, y * d.background.width + x));
    const long range = d.hi - d.lo;
    // Subtracting lo makes the value non-negative before scaling: with lo -20 and hi 30, a
    // difference of 0 gives (20 * 255 + 25) / 50 = 102.
    return static_cast<unsigned>(((v - d.lo) * 255 + range / 2) / range);
}

picture difference_picture(const difference &d) {
    return grey_made_of(d.width, d.height, [&d](int x, int y) { return difference_at(d, x, y); });
}

sheet make_sheet(const difference *d) {
    sheet s{d, 2, 0, 0, 0, 0};
    // At scale 2 "background" needs (10 * 6 - 1) * 2 = 118 pixels; narrower pictures get scale 1,
    // where it needs 59.
    if (d->width < text_width(labels[1], 2)) {
        s.scale = 1;
    }
    s.column = d->width;
    for (const char *label : labels) {
        s.column = std::max(s.column, text_width(label, s.scale));
    }
    s.top = view::sheet_margin + letter_h * s.scale + view::sheet_margin / 2 + 2;
    s.width = view::sheet_margin + 3 * (s.column + view::sheet_margin);
    s.height = s.top + d->height + view::sheet_margin;
    return s;
}

picture sheet_picture(const sheet &s) {
    picture pic = grey_canvas(s.width, s.height);
    for (int y = 0; y < s.height; ++y) {
        sheet_row(s, y, pic.bytes.data() + static_cast<std::ptrdiff_t>(y) * s.width);
    }
    return pic;
}

int sheet_picture_x(const sheet &s, int i) {
    // A picture narrower than its column is centred, with an odd spare pixel falling on the right.
    // sheet_row draws at this same position, so callers and drawing agree.
    return view::sheet_margin + i * (s.column + view::sheet_margin) + (s.column - s.d->width) / 2;
}
