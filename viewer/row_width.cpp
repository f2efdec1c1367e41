#include "row_width.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "frame_file.h"


namespace {

// A width stands out when its score lies this far above the typical score
// and this far above the scores half a row off.
constexpr double stand_out_score = 0.1;
constexpr double stand_out_contrast = 0.1;
// A smaller width whose multiple is the best peak is preferred when its
// score is within this share of the best peak's lead over the typical score.
constexpr double close_share = 0.2;

// Sum of a[i] * b[i] over 8-bit samples held as 16-bit numbers. Kept in
// eight running sums, one for each of eight samples in a row, the loop is
// one the compiler turns into vector multiply-adds of 16-bit pairs at the
// build's usual optimisation (a single running sum needs -O3 for that: the
// search then takes ten times as long). Products are below 2^16 and a sum
// takes one product in eight of a body, so 32 signed bits hold each.
std::uint64_t dot_8(const std::int16_t *a, const std::int16_t *b, int n) {
    constexpr int lanes = 8;
    std::int32_t part[lanes] = {};
    int i = 0;
    for (; i + lanes <= n; i += lanes) {
        for (int j = 0; j < lanes; ++j) {
            part[j] += a[i + j] * b[i + j];
        }
    }
    std::uint64_t sum = 0;
    for (const std::int32_t p : part) {
        sum += static_cast<std::uint64_t>(p);
    }
    for (; i < n; ++i) {
        sum += static_cast<std::uint64_t>(a[i] * b[i]);
    }
    return sum;
}

// 16-bit samples: products up to 2^32, summed in 64 bits.
std::uint64_t dot_16(const std::uint16_t *a, const std::uint16_t *b, int n) {
    std::uint64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += static_cast<std::uint64_t>(static_cast<std::uint32_t>(a[i]) * b[i]);
    }
    return sum;
}

// Samples at a time for which every lag's products are summed before the
// next ones: the stretch a lag reaches stays in the processor's first
// cache instead of the whole body passing through it once a lag.
constexpr int block = 4096;

// The correlation of s[0..m) with s[lag..lag+m), m = count - lag, for
// every lag in [first, last], into score[lag - first]. The sums over both
// stretches come from the total less what each leaves out at its end, kept
// up lag by lag. dot(at, lag, n) sums s[at + i] * s[at + lag + i] over n.
template <class T, class Dot>
void score_lags(const T *s, int count, int first, int last, const Dot &dot, double *score) {
    std::vector<std::uint64_t> products(static_cast<std::size_t>(last - first + 1));   // by lag - first
    for (int at = 0; at < count; at += block) {
        for (int lag = first; lag <= last; ++lag) {
            const int n = std::min(block, count - lag - at);
            if (n > 0) {
                products[static_cast<std::size_t>(lag - first)] += dot(at, lag, n);
            }
        }
    }
    double total = 0, total2 = 0;
    for (int i = 0; i < count; ++i) {
        total += s[i];
        total2 += static_cast<double>(s[i]) * s[i];
    }
    double head = 0, head2 = 0, tail = 0, tail2 = 0;   // the first and the last `lag` samples
    for (int lag = 1; lag <= last; ++lag) {
        const double h = s[lag - 1], t = s[count - lag];
        head += h;
        head2 += h * h;
        tail += t;
        tail2 += t * t;
        if (lag < first) {
            continue;
        }
        const int m = count - lag;
        const double mx = (total - tail) / m, my = (total - head) / m;
        const double vx = (total2 - tail2) / m - mx * mx, vy = (total2 - head2) / m - my * my;
        const double cov = static_cast<double>(products[static_cast<std::size_t>(lag - first)]) / m - mx * my;
        score[lag - first] = vx > 1e-9 && vy > 1e-9 ? cov / std::sqrt(vx * vy) : 0;
    }
}

double median(std::vector<double> v) {
    const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    return *middle;
}

template <class T, class Dot>
width_guess guess(const T *s, int count, const Dot &dot) {
    width_guess g{};
    // Every width tried leaves two rows at least; one lag either side of
    // the range is scored too, to tell a peak at its ends.
    const int lo = view::width_min, hi = std::min(view::width_max, count / 2);
    if (hi < lo) {
        return g;
    }
    const int first = lo - 1, last = std::min(hi + 1, count - 2);
    std::vector<double> scores(static_cast<std::size_t>(last + 1));
    double *score = scores.data();   // score[w] for w in [first, last]
    score_lags(s, count, first, last, dot, score + first);
    g.typical = median(std::vector<double>(score + lo, score + hi + 1));

    // The peaks, best first: a width scoring above the one before it and
    // no lower than the one after it.
    std::vector<width_score> peaks;
    for (int w = lo; w <= hi; ++w) {
        const double after = w + 1 <= last ? score[w + 1] : -2;
        if (score[w] > score[w - 1] && score[w] >= after) {
            peaks.push_back(width_score{w, score[w]});
        }
    }
    const int n_peaks = static_cast<int>(peaks.size());
    if (n_peaks == 0) {
        return g;
    }
    std::sort(peaks.begin(), peaks.end(), [](const width_score &a, const width_score &b) {
        return a.score > b.score || (a.score == b.score && a.width < b.width);
    });
    const width_score *peak = peaks.data();
    g.best = peak[0];

    // Rows two or more apart are alike too: the smallest peak close to the
    // best of which the best is a multiple (one sample either way).
    const double lead = g.best.score - g.typical;
    int chosen = 0;
    for (int i = 1; i < n_peaks; ++i) {
        const int w = peak[i].width, b = g.best.width;
        const bool multiple = b >= 2 * w - 1 && (b % w <= 1 || b % w == w - 1);
        if (multiple && peak[i].score >= g.best.score - close_share * lead && w < peak[chosen].width) {
            chosen = i;
        }
    }

    // A row width stands out from the typical score and from the scores
    // half a row off it either way, where the samples compared lie half a
    // row apart: there a picture's rows do not line up, while a body without
    // rows (noise, one long slope, a slow wander) scores about the same.
    const int w = peak[chosen].width;
    double off = -2;
    for (const int lag : {w - w / 2, w + w / 2}) {
        if (lag <= count - 2) {
            double v = 0;
            score_lags(s, count, lag, lag, dot, &v);
            off = std::max(off, v);
        }
    }
    g.contrast = peak[chosen].score - off;
    g.stands_out = lead >= stand_out_score && g.contrast >= stand_out_contrast;
    if (g.stands_out) {
        g.width = w;
        g.score = peak[chosen].score;
    } else {
        chosen = 0;
    }
    for (int i = 0; i < n_peaks && g.n_others < view::runners_up; ++i) {
        if (i != chosen) {
            g.others[g.n_others++] = peak[i];
        }
    }
    return g;
}

}  // namespace

int near_square_width(int count) {
    int w = static_cast<int>(std::sqrt(static_cast<double>(count)));
    while (static_cast<long long>(w + 1) * (w + 1) <= count) ++w;
    while (w > 1 && static_cast<long long>(w) * w > count) --w;
    return std::max(w, 1);
}

width_guess find_row_width(const unsigned char *p, int count, int depth) {
    count = std::min(count, view::body_size / depth);
    width_guess g{};
    if (depth == 2) {
        std::vector<std::uint16_t> s(static_cast<std::size_t>(std::max(count, 0)));
        for (int i = 0; i < count; ++i) {
            s[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(sample(p, 2, i));
        }
        const std::uint16_t *d = s.data();
        g = guess(d, count, [d](int at, int lag, int n) { return dot_16(d + at, d + at + lag, n); });
    } else {
        std::vector<std::int16_t> s(static_cast<std::size_t>(std::max(count, 0)));
        for (int i = 0; i < count; ++i) {
            s[static_cast<std::size_t>(i)] = p[i];
        }
        const std::int16_t *d = s.data();
        g = guess(d, count, [d](int at, int lag, int n) { return dot_8(d + at, d + at + lag, n); });
    }
    if (!g.stands_out) {
        g.width = near_square_width(count);
    }
    return g;
}
