// Finding the row width of made-up pictures of known width: smooth and
// textured ones, with noise, with a zero tail, 16-bit; and bodies without
// rows, for which no width may be claimed.
#include <cmath>
#include <functional>

#include "row_width.h"
#include "support.h"

namespace {

using viewer_test::bytes;
using viewer_test::hash;

constexpr int body = 38428;

// Uniform noise from -1 to 1.
double noise(std::uint64_t seed, std::uint64_t i) { return hash(seed, i) / 2147483648.0 - 1; }

// Smoothly varying, from a few soft blobs and a slope: rows a little
// apart are nearly alike, neighbouring samples too.
double smooth(int x, int y, int w) {
    const double s = w / 5.0;
    auto blob = [&](double cx, double cy, double a) {
        return a * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * s * s));
    };
    return 60 + 0.1 * y + blob(0.3 * w, 60, 120) + blob(0.7 * w, 150, 90) + blob(0.5 * w, 260, 100);
}

// A surface of small cells (value noise, 3 and 7 samples big) with fine
// grain: rows are alike over a few samples only.
double grain(int x, int y, int cell, std::uint64_t seed) {
    const double gx = static_cast<double>(x) / cell, gy = static_cast<double>(y) / cell;
    const int ix = static_cast<int>(gx), iy = static_cast<int>(gy);
    const double tx = gx - ix, ty = gy - iy;
    auto at = [&](int cx, int cy) { return hash(seed, static_cast<std::uint64_t>(cy) * 100003u + static_cast<std::uint64_t>(cx)) / 4294967296.0; };
    const double top = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * tx;
    const double bottom = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * tx;
    return top + (bottom - top) * ty;
}
double textured(int x, int y, int) { return 40 + 120 * grain(x, y, 7, 1) + 60 * grain(x, y, 3, 2); }

using content = std::function<double(int x, int y, int w)>;

// `len` samples of `f` on rows `w` wide, with noise of `amplitude`, as
// bytes `depth` deep (16-bit: the 8-bit value times 200, little-endian).
bytes picture(const content &f, int w, double amplitude, int depth = 1, int len = body) {
    bytes b(static_cast<std::size_t>(len), 0);
    for (int i = 0; i < len / depth; ++i) {
        double v = f(i % w, i / w, w) + amplitude * noise(9, static_cast<std::uint64_t>(i));
        v = std::clamp(v, 0.0, 255.0);
        if (depth == 1) {
            b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::lround(v));
        } else {
            const auto s = static_cast<unsigned>(std::lround(v * 200));
            b[2 * static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(s);
            b[2 * static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(s >> 8);
        }
    }
    return b;
}

struct width_case {
    std::string name;
    bytes data;
    int depth;
    int width;   // 0: none may stand out
};

void PrintTo(const width_case &c, std::ostream *os) { *os << c.name; }

std::vector<width_case> cases() {
    std::vector<width_case> c;
    for (int w : {96, 160, 196, 240, 320}) {
        const std::string n = std::to_string(w);
        c.push_back({"smooth_" + n, picture(smooth, w, 0), 1, w});
        c.push_back({"smooth_noisy_" + n, picture(smooth, w, 25), 1, w});
        c.push_back({"textured_" + n, picture(textured, w, 0), 1, w});
        c.push_back({"textured_noisy_" + n, picture(textured, w, 30), 1, w});
    }
    // What the device did not send is zero: a third of the body.
    bytes tail = picture(textured, 240, 8);
    std::fill(tail.begin() + 25000, tail.end(), 0);
    c.push_back({"textured_240_zero_tail", tail, 1, 240});
    bytes short_body = picture(smooth, 196, 5);
    std::fill(short_body.begin() + 3000, short_body.end(), 0);
    c.push_back({"smooth_196_mostly_zero_tail", short_body, 1, 196});
    c.push_back({"textured_160_16_bit", picture(textured, 160, 10, 2), 2, 160});
    c.push_back({"smooth_320_16_bit", picture(smooth, 320, 0, 2), 2, 320});

    // No rows at all.
    bytes white(body);
    for (std::size_t i = 0; i < white.size(); ++i) white[i] = static_cast<std::uint8_t>(hash(5, i));
    c.push_back({"white_noise", white, 1, 0});
    c.push_back({"white_noise_16_bit", white, 2, 0});
    c.push_back({"flat", bytes(body, 0x80), 1, 0});
    c.push_back({"all_zero", bytes(body, 0), 1, 0});
    // One long stretch of slowly wandering values: smooth, but nothing
    // repeats at any row width.
    bytes walk(body);
    double v = 128;
    for (std::size_t i = 0; i < walk.size(); ++i) {
        v = std::clamp(v + 3 * noise(6, i), 10.0, 245.0);
        walk[i] = static_cast<std::uint8_t>(std::lround(v));
    }
    c.push_back({"random_walk", walk, 1, 0});
    bytes ramp(body);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i * 256 / body);
    c.push_back({"one_ramp", ramp, 1, 0});
    return c;
}

class row_width : public ::testing::TestWithParam<width_case> {};

TEST_P(row_width, is_found_or_said_not_to_stand_out) {
    const width_case &k = GetParam();
    int sent = static_cast<int>(k.data.size());
    while (sent > 0 && k.data[static_cast<std::size_t>(sent) - 1] == 0) --sent;   // as qx_view leaves out the zero tail
    const int count = (sent + k.depth - 1) / k.depth;
    const width_guess g = find_row_width(k.data.data(), count, k.depth);
    std::string seen = "chose " + std::to_string(g.width) + " score " + std::to_string(g.score) + " best " +
                       std::to_string(g.best.width) + " (" + std::to_string(g.best.score) + ") typical " +
                       std::to_string(g.typical) + " contrast " + std::to_string(g.contrast) + "; others";
    for (int i = 0; i < g.n_others; ++i) {
        seen += " " + std::to_string(g.others[i].width) + " (" + std::to_string(g.others[i].score) + ")";
    }
    if (k.width == 0) {
        EXPECT_FALSE(g.stands_out) << seen;
        EXPECT_EQ(g.width, near_square_width(count)) << seen;
    } else {
        EXPECT_TRUE(g.stands_out) << seen;
        EXPECT_EQ(g.width, k.width) << seen;
        EXPECT_GT(g.score, g.typical) << seen;
        // The runners-up are other peaks, below the chosen one or its multiples.
        for (int i = 0; i < g.n_others; ++i) {
            EXPECT_NE(g.others[i].width, g.width) << seen;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(pictures, row_width, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<width_case> &p) { return p.param.name; });

// Multiples of the width score about as well as the width itself; the
// width wins even where a multiple scores best: here rows two apart are
// more alike than neighbouring ones (every other row a little brighter).
TEST(row_width_multiples, the_smallest_close_peak_whose_multiple_the_best_is_wins) {
    const int w = 120;
    bytes b = picture([](int x, int y, int ww) { return smooth(x, y, ww) + (y % 2 == 0 ? 12 : 0); }, w, 2);
    const width_guess g = find_row_width(b.data(), body, 1);
    ASSERT_TRUE(g.stands_out);
    EXPECT_EQ(g.best.width, 2 * w) << "the test needs a multiple that scores best";
    EXPECT_EQ(g.width, w);
    bool best_among_others = false;
    for (int i = 0; i < g.n_others; ++i) best_among_others |= g.others[i].width == 2 * w;
    EXPECT_TRUE(best_among_others) << "the best peak is shown among the runners-up";
}

TEST(near_square, is_the_largest_width_that_leaves_as_many_rows) {
    EXPECT_EQ(near_square_width(38428), 196);
    EXPECT_EQ(near_square_width(19214), 138);
    EXPECT_EQ(near_square_width(1), 1);
    EXPECT_EQ(near_square_width(48), 6);
    EXPECT_EQ(near_square_width(49), 7);
}

}  // namespace
