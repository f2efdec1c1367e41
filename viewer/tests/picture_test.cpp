// The pictures written, decoded again with libpng: a frame at its width,
// 8 and 16 bits deep; the grey view of 16-bit samples; the difference; the
// sheet.
#include <cerrno>
#include <cstring>

#include "pictures.h"
#include "support.h"

namespace {

using viewer_test::bytes;

// Byte i is the low eight bits of hash(seed, i), so neighbouring bytes differ and a sample taken
// from the wrong place is likely to show up as a mismatch.
bytes some_body(int len, std::uint64_t seed) {
    bytes b(static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(viewer_test::hash(seed, i));
    return b;
}

// Width counts samples, depth is bytes per sample, and offset is the byte of the body where the
// first sample starts. The name becomes the end of the test's name, so it must be unique and hold
// just letters, digits and underscores.
struct frame_case {
    std::string name;
    int width, depth, offset;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// frame_case; without it a failure would print the struct's raw bytes.
void PrintTo(const frame_case &c, std::ostream *os) { *os << c.name; }

class frame_png : public viewer_test::folder_test, public ::testing::WithParamInterface<frame_case> {};

TEST_P(frame_png, holds_every_sample_of_the_body_at_the_width_used) {
    const frame_case &k = GetParam();
    const bytes b = some_body(38428, 3);
    // Both divisions round down. For width 99, depth 2 and offset 3, 38425 bytes give 19212
    // samples and 194 rows; the odd last byte and the 6 samples after the last whole row are left
    // out.
    const int count = (38428 - k.offset) / k.depth;
    const raster r{b.data() + k.offset, k.depth, k.width, count / k.width, 0, 0};
    const std::string out = path("frame.png");
    ASSERT_TRUE(write_png(out.c_str(), frame_picture(r)));

    const viewer_test::png_picture p = viewer_test::read_png(out);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.width, k.width);
    EXPECT_EQ(p.height, count / k.width);
    EXPECT_EQ(p.bit_depth, 8 * k.depth);
    int wrong = 0;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            // A byte index, not a sample index: at width 99, depth 2 and offset 3, pixel (1, 1)
            // starts at byte 3 + (99 + 1) * 2 = 203.
            const std::size_t i = static_cast<std::size_t>(k.offset + (y * k.width + x) * k.depth);
            // 16-bit samples are put together low byte first from single bytes, which works on a
            // host of either byte order and at odd offsets.
            const unsigned want = k.depth == 2 ? static_cast<unsigned>(b[i]) | static_cast<unsigned>(b[i + 1]) << 8 : b[i];
            // The && makes the count go up on mismatches alone; the first five are reported in
            // detail, and the total is checked after the loops.
            if (p.at(x, y) != want && ++wrong <= 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << p.at(x, y) << ", the body has " << want;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(viewer_test::entries(dir), std::vector<std::string>{"frame.png"}) << "no temporary file is left";
}

// Width 196 leaves 12 samples over after 196 rows, and one_row takes the whole body as a single
// row.
INSTANTIATE_TEST_SUITE_P(widths, frame_png,
                         ::testing::Values(frame_case{"w160", 160, 1, 0}, frame_case{"w196_rest_left_out", 196, 1, 0},
                                           frame_case{"w32", 32, 1, 0}, frame_case{"w1024", 1024, 1, 0},
                                           frame_case{"w37_offset_5", 37, 1, 5},
                                           frame_case{"w160_16_bit", 160, 2, 0},
                                           frame_case{"w99_16_bit_odd_offset", 99, 2, 3},
                                           frame_case{"one_row", 38428, 1, 0}),
                         [](const ::testing::TestParamInfo<frame_case> &p) { return p.param.name; });

TEST(grey_view, stretches_16_bit_samples_from_the_smallest_to_the_largest) {
    // 1000 (black), 3000 (white) and 2000 (half way).
    const std::uint8_t s[6] = {0xE8, 0x03, 0xB8, 0x0B, 0xD0, 0x07};
    const raster r{s, 2, 3, 1, 1000, 3000};
    EXPECT_EQ(grey_at(r, 0, 0), 0u);
    EXPECT_EQ(grey_at(r, 1, 0), 255u);
    // (2000 - 1000) * 255 / 2000 is 127.5, which has to round up.
    EXPECT_EQ(grey_at(r, 2, 0), 128u);
    // With lowest and highest equal there is no range to divide by; the expected grey is black.
    const raster flat{s, 2, 1, 1, 1000, 1000};
    EXPECT_EQ(grey_at(flat, 0, 0), 0u);
    // The same six bytes read as six samples; the range of 0 to 0 must have no effect at depth 1.
    const raster bytes8{s, 1, 6, 1, 0, 0};
    EXPECT_EQ(grey_at(bytes8, 2, 0), 0xB8u) << "8-bit samples are shown as they are";
}

class pair_pictures : public viewer_test::folder_test {
protected:
    // 20 x 10 samples: the palm 100 but 250 at (3, 2); the background 100
    // but 180 at (5, 5) and 120 at (7, 1).
    void SetUp() override {
        // This override replaces the base's SetUp, so the base's has to be called by name.
        folder_test::SetUp();
        palm.assign(200, 100);
        bg.assign(200, 100);
        palm[2 * 20 + 3] = 250;
        bg[5 * 20 + 5] = 180;
        bg[1 * 20 + 7] = 120;
    }
    bytes palm, bg;
    // The raster is given the vector's own data pointer, so palm must not be resized while the
    // raster is in use. The last two numbers are the smallest and largest sample.
    raster pr() const { return raster{palm.data(), 1, 20, 10, 100, 250}; }
    raster br() const { return raster{bg.data(), 1, 20, 10, 100, 180}; }
};

TEST_F(pair_pictures, the_difference_runs_from_black_at_the_lowest_to_white_at_the_highest) {
    const raster p = pr(), b = br();
    const difference d = make_difference(p, b);
    // Palm less background: 100 - 180 at (5, 5) is the lowest, 250 - 100 at (3, 2) the highest.
    EXPECT_EQ(d.lo, -80);
    EXPECT_EQ(d.hi, 150);
    ASSERT_TRUE(write_png(path("diff.png").c_str(), difference_picture(d)));
    const viewer_test::png_picture png = viewer_test::read_png(path("diff.png"));
    ASSERT_TRUE(png.ok) << png.error;
    ASSERT_EQ(png.width, 20);
    ASSERT_EQ(png.height, 10);
    EXPECT_EQ(png.at(3, 2), 255u);
    EXPECT_EQ(png.at(5, 5), 0u);
    EXPECT_EQ(png.at(0, 0), 89u);   // 0: (0 + 80) * 255 / 230, rounded
    EXPECT_EQ(png.at(7, 1), 67u);   // -20: 60 * 255 / 230, rounded
}

TEST_F(pair_pictures, equal_frames_give_a_black_difference) {
    const raster p = pr();
    const difference d = make_difference(p, p);
    // The brightest palm sample is checked too, since a difference of 0 must come out black
    // whatever the samples were.
    EXPECT_EQ(difference_at(d, 3, 2), 0u);
    EXPECT_EQ(difference_at(d, 0, 0), 0u);
}

TEST_F(pair_pictures, the_sheet_shows_the_three_under_their_labels) {
    const raster p = pr(), b = br();
    const difference d = make_difference(p, b);
    const sheet s = make_sheet(&d);
    ASSERT_TRUE(write_png(path("sheet.png").c_str(), sheet_picture(s)));
    const viewer_test::png_picture png = viewer_test::read_png(path("sheet.png"));
    ASSERT_TRUE(png.ok) << png.error;
    ASSERT_EQ(png.width, s.width);
    ASSERT_EQ(png.height, s.height);
    // Narrow pictures: the columns are as wide as the longest label, at
    // the letters' smallest size, "background" being 10 letters of 6.
    EXPECT_EQ(s.scale, 1);
    // 10 * 6 less the blank column after the last letter, which is not counted.
    EXPECT_EQ(s.column, 59);

    const int top = s.top;
    const int x_palm = sheet_picture_x(s, 0), x_bg = sheet_picture_x(s, 1), x_diff = sheet_picture_x(s, 2);
    EXPECT_LT(x_palm + 20, x_bg);
    EXPECT_LT(x_bg + 20, x_diff);
    // The palm and background keep their own sample values, 100 staying 100, while the difference
    // is stretched to 0 to 255.
    EXPECT_EQ(png.at(x_palm + 3, top + 2), 250u);
    EXPECT_EQ(png.at(x_palm + 0, top + 0), 100u);
    EXPECT_EQ(png.at(x_bg + 5, top + 5), 180u);
    EXPECT_EQ(png.at(x_diff + 3, top + 2), 255u);
    EXPECT_EQ(png.at(x_diff + 5, top + 5), 0u);
    EXPECT_EQ(png.at(x_diff + 19, top + 9), 89u);
    // The ground around and between them.
    EXPECT_EQ(png.at(0, 0), 40u);
    EXPECT_EQ(png.at(x_palm - 1, top + 5), 40u);
    EXPECT_EQ(png.at(x_palm + 20, top + 5), 40u);
    EXPECT_EQ(png.at(x_bg, top + 10), 40u);

    // Each label's letters above its column, nothing else in ink: "palm"
    // is 23 samples wide, its "p" a stem from the third row of the letters.
    int ink[3] = {};
    for (int y = 0; y < top; ++y) {
        for (int x = 0; x < png.width; ++x) {
            const unsigned v = png.at(x, y);
            ASSERT_TRUE(v == 40u || v == 235u) << x << "," << y;
            // Columns start 59 + 8 = 67 samples apart after the margin of 8, so x = 74 still
            // counts for the first label and x = 75 for the second. The min keeps the index inside
            // the array at the right edge.
            if (v == 235u) ++ink[std::min(2, (x - 8) / (s.column + 8))];
        }
    }
    EXPECT_GT(ink[0], 20);
    EXPECT_GT(ink[1], 40);
    EXPECT_GT(ink[2], 40);
    // The label is centred in its column: 8 + (59 - 23) / 2 = 26.
    const int p_x = 8 + (s.column - 23) / 2, text_top = 8;
    EXPECT_EQ(png.at(p_x, text_top + 2), 235u);
    EXPECT_EQ(png.at(p_x, text_top + 6), 235u);
    EXPECT_EQ(png.at(p_x, text_top + 1), 40u);
    EXPECT_EQ(png.at(p_x + 4, text_top + 4), 40u) << "the p's bowl ends in its fourth column";
}

TEST_F(pair_pictures, wide_pictures_get_letters_twice_the_size) {
    bytes wide(160 * 4, 50);
    const raster r{wide.data(), 1, 160, 4, 50, 50};
    const difference d = make_difference(r, r);
    const sheet s = make_sheet(&d);
    // Ten letters at twice the size take under 120 samples and fit the 160 of the picture; at
    // three times the size they would not.
    EXPECT_EQ(s.scale, 2);
    EXPECT_EQ(s.column, 160);
    EXPECT_EQ(s.width, 8 + 3 * (160 + 8));
    EXPECT_EQ(s.height, s.top + 4 + 8);
    // The margin of 8, then seven rows of letters at two samples each.
    EXPECT_GE(s.top, 8 + 14);
}

TEST_F(pair_pictures, a_picture_that_cannot_be_written_leaves_nothing_and_says_why) {
    const raster p = pr();
    // The folder "missing" is never made, so opening a file in it fails.
    const std::string out = path("missing/frame.png");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(write_png(out.c_str(), frame_picture(p)));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "qx_view: cannot write " + out + ": No such file or directory\n");
    EXPECT_TRUE(viewer_test::entries(dir).empty());
}

// ---------------------------------------------------- encoding to memory

picture grey_of(int width, int height, int bit_depth, bytes samples) {
    picture pic;
    pic.width = width;
    pic.height = height;
    pic.bit_depth = bit_depth;
    // The samples are taken as they come, without a check against width, height and depth, which
    // lets the refusal cases below build pictures whose bytes do not fit.
    pic.bytes.assign(samples.begin(), samples.end());
    return pic;
}

TEST_F(pair_pictures, a_png_encoded_to_memory_holds_the_picture) {
    std::vector<unsigned char> png;
    std::string reason;
    ASSERT_TRUE(encode_png(grey_of(20, 10, 8, bytes(palm.begin(), palm.begin() + 200)), &png, &reason)) << reason;
    // The reader takes a path, so the encoded bytes go through a file first.
    viewer_test::write_file(path("memory.png"), bytes(png.begin(), png.end()));
    const viewer_test::png_picture got = viewer_test::read_png(path("memory.png"));
    ASSERT_TRUE(got.ok) << got.error;
    ASSERT_EQ(got.width, 20);
    ASSERT_EQ(got.height, 10);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(got.samples[static_cast<std::size_t>(i)], palm[static_cast<std::size_t>(i)]) << i;
    }
}

// What encoding refuses: a picture libpng cannot describe, or whose bytes
// are not its rows; nothing is left in the buffer.
TEST(encode_png, refuses_pictures_it_cannot_describe) {
    // A row short is 30 bytes where 4 rows of 10 need 40; a byte over is 81 where 4 rows of 10
    // two-byte samples need 80.
    const struct {
        const char *name;
        int width, height, bit_depth;
        std::size_t n_bytes;
        const char *reason;   // nullptr: libpng's own, any
    } cases[] = {
        {"no columns", 0, 10, 8, 0, nullptr},
        {"no rows", 10, 0, 8, 0, nullptr},
        {"a row short", 10, 4, 8, 30, "the picture's bytes are not its rows"},
        {"a byte over", 10, 4, 16, 81, "the picture's bytes are not its rows"},
    };
    for (const auto &c : cases) {
        // Starts with five bytes in it, so that finding it empty afterwards shows the failed call
        // cleared it.
        std::vector<unsigned char> png(5, 1);
        std::string reason;
        // The round brackets matter: bytes{n, 9} would be a list of two bytes instead of n bytes
        // of 9.
        EXPECT_FALSE(encode_png(grey_of(c.width, c.height, c.bit_depth, bytes(c.n_bytes, 9)), &png, &reason))
            << c.name;
        if (c.reason != nullptr) {
            EXPECT_EQ(reason, c.reason) << c.name;
        } else {
            EXPECT_NE(reason, "") << c.name;
        }
        EXPECT_TRUE(png.empty()) << c.name;
    }
}

}  // namespace
