// The pictures made of raw frames: a frame itself, its grey view, the
// difference of the palm and the background frame, and the sheet that shows
// the three side by side under their labels.
#pragma once

#include "png_file.h"

// Samples laid out in rows.
struct raster {
    const unsigned char *p;
    int depth;            // bytes per sample: 1, or 2 (little-endian)
    int width, height;
    unsigned lo, hi;      // the smallest and largest sample
};

// The frame as it is: 8-bit, or 16-bit samples unchanged.
picture frame_picture(const raster &r);

// The frame in 8-bit grey: 8-bit samples unchanged; 16-bit samples
// stretched from their smallest (black) to their largest (white).
picture grey_picture(const raster &r);
unsigned grey_at(const raster &r, int x, int y);

// Palm minus background, sample by sample, stretched from the smallest
// difference (black) to the largest (white); all black when they are equal.
struct difference {
    raster palm, background;
    int width, height;
    long lo, hi;
};
difference make_difference(const raster &palm, const raster &background);
unsigned difference_at(const difference &d, int x, int y);
picture difference_picture(const difference &d);

// The sheet: "palm", "background" and "difference" above their pictures.
struct sheet {
    const difference *d;
    int scale;            // of the 5 x 7 letters
    int column;           // width of each of the three columns
    int top;              // first row of the pictures
    int width, height;
};
sheet make_sheet(const difference *d);
picture sheet_picture(const sheet &s);
// Where picture `i` (0 palm, 1 background, 2 difference) begins on the sheet.
int sheet_picture_x(const sheet &s, int i);
