// Reading a raw frame file and the figures of its header and body.
#pragma once

#include <cstddef>

#include "viewer.h"

// A raw frame file as read: at most `view::file_size` bytes of it.
struct frame_file {
    unsigned char bytes[view::file_size];
    int got;              // bytes read into `bytes`
    long long size;       // the file's size
};

// Reads the raw frame file at `path`. A missing or unreadable file, a
// folder or anything but a regular file, and (unless `force`) a file whose
// size is not a raw frame file's are refused with one line on standard
// error. Forced, a shorter file gives a shorter body and a longer one only
// its first 38,456 bytes.
bool read_frame(const char *path, bool force, frame_file *f);

// The body read, and the number of its bytes.
inline const unsigned char *body_of(const frame_file &f) { return f.bytes + view::header_size; }
inline int body_len_of(const frame_file &f) { return f.got > view::header_size ? f.got - view::header_size : 0; }

// Sample `i` of `p`, one byte or two little-endian bytes deep.
inline unsigned sample(const unsigned char *p, int depth, int i) {
    if (depth == 2) {
        const unsigned char *q = p + static_cast<std::ptrdiff_t>(i) * 2;
        return static_cast<unsigned>(q[0]) | static_cast<unsigned>(q[1]) << 8;
    }
    return p[i];
}

// The samples of a body of `len` bytes from byte `offset` (at most `len`)
// on, `depth` bytes each: how many whole ones there are, and how many of
// those the device sent, the zero tail (`zero_tail` bytes at the end of the
// body) left out; a sample that the zero tail only partly covers counts as
// sent (a 16-bit sample whose high byte is zero).
struct sample_span {
    int count;
    int sent;
};
sample_span samples_in(int len, int offset, int depth, int zero_tail);

struct body_figures {
    unsigned min, max;
    double mean, sd;
    int zero_tail;   // bytes at the end of the body that are zero
};

// The figures of `count` samples at `p`, `depth` bytes deep; the zero tail
// is counted over the `len` bytes of the whole body `body`.
body_figures figures(const unsigned char *p, int count, int depth, const unsigned char *body, int len);

// Prints the size, header and body lines of a frame file.
void print_frame(const char *path, const frame_file &f, const body_figures &b, int depth, int offset);
