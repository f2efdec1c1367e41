// Finding the row width of a raw picture from its samples alone.
//
// For each candidate width L (32 to 1024 samples) the score is the
// correlation of the samples with the samples L further on: the normalised
// autocorrelation at lag L, which is how alike each row is to the one above
// it when the rows are L wide. A picture has a peak at its width, and also
// at two, three... times its width (rows two or three apart are still
// alike), so among the peaks close to the best the smallest whose multiple
// the best is wins. When no peak stands out from the typical score, there
// is no width to find (noise, a flat or structureless body) and a
// near-square width is used instead.
#pragma once

#include "viewer.h"

struct width_score {
    int width;
    double score;
};

struct width_guess {
    bool stands_out;      // false: no width stands out; `width` is near-square
    int width;            // the width to use
    double score;         // its score (0 for a near-square width without a peak)
    double typical;       // the median score over all widths tried
    double contrast;      // the chosen peak's score less the best half a row off
    width_score best;     // the best peak (width 0 when there is none)
    width_score others[view::runners_up];   // the next peaks, best first
    int n_others;
};

// Scores the widths that leave at least two rows in `count` samples at `p`,
// `depth` bytes deep (1, or 2 for 16-bit little-endian samples).
width_guess find_row_width(const unsigned char *p, int count, int depth);

// The width closest to a square picture of `count` samples.
int near_square_width(int count);
