/*
 * Loads a raw frame file into a fixed buffer, computes statistics over its body and prints a
 * summary. `read_frame` has to succeed first, since the byte count and size it stores decide what
 * `print_frame` shows. `figures` counts the zero bytes that end the body, and `samples_in` takes
 * such a count to tell sent samples from the empty rest. Failures go to standard error, the
 * summary to standard output.
 */
#include "frame_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "printable.h"

// On false a message has been printed and the descriptor, if one was opened, is closed. With
// `force` a file of another size passes too, so `got` tells how many bytes are valid.
bool read_frame(const char *path, bool force, frame_file *f) {
    f->got = 0;
    f->size = 0;
    // Not blocking: a FIFO given by mistake must not hang the open.
    const std::string name = common::printable(path);
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "qx_view: %s: %s\n", name.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the checks apply to the very file that is read
    // below.
    if (fstat(fd, &st) != 0) {
        std::fprintf(stderr, "qx_view: %s: %s\n", name.c_str(), std::strerror(errno));
        close(fd);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "qx_view: %s: is a folder, not a raw frame file\n", name.c_str());
        close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "qx_view: %s: not a regular file\n", name.c_str());
        close(fd);
        return false;
    }
    f->size = st.st_size;
    if (st.st_size != view::file_size && !force) {
        std::fprintf(stderr, "qx_view: %s: %lld bytes, but a raw frame file has %d (--force renders it anyway)\n",
                     name.c_str(), static_cast<long long>(st.st_size), view::file_size);
        close(fd);
        return false;
    }
    // One read may return less than asked, so it repeats until the buffer is full or the file
    // ends. A longer file, let in by `force`, is cut at `file_size`.
    while (f->got < view::file_size) {
        const ssize_t n = read(fd, f->bytes + f->got, static_cast<std::size_t>(view::file_size - f->got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            std::fprintf(stderr, "qx_view: %s: %s\n", name.c_str(), std::strerror(errno));
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        f->got += static_cast<int>(n);
    }
    close(fd);
    // The size matched earlier, but the file may have shrunk before it was read.
    if (f->got != view::file_size && !force) {
        std::fprintf(stderr, "qx_view: %s: %d bytes read, but a raw frame file has %d\n", name.c_str(), f->got,
                     view::file_size);
        return false;
    }
    return true;
}

// `depth` is a divisor and must not be 0. Example: 4 bytes 12 00 00 00 at depth 2 have a zero tail
// of 3, so 1 byte was sent; rounding up gives 1 sent sample of 2, which keeps 0x0012.
sample_span samples_in(int len, int offset, int depth, int zero_tail) {
    const int bytes = len - offset;
    const int sent_bytes = bytes - (zero_tail < bytes ? zero_tail : bytes);
    const int count = bytes / depth;
    // Rounded up for a sample cut by the zero tail, but never past the
    // last whole sample: with an odd number of bytes the last one is half
    // a sample, and the byte after it is not the body's.
    const int sent = (sent_bytes + depth - 1) / depth;
    return sample_span{count, sent < count ? sent : count};
}

body_figures figures(const unsigned char *p, int count, int depth, const unsigned char *body, int len) {
    body_figures b{};
    // Starts at the largest unsigned value so that the first sample replaces it; without samples
    // it is 0.
    b.min = count > 0 ? ~0u : 0;
    double sum = 0, sum2 = 0;
    for (int i = 0; i < count; ++i) {
        const unsigned v = sample(p, depth, i);
        b.min = v < b.min ? v : b.min;
        b.max = v > b.max ? v : b.max;
        sum += v;
        sum2 += static_cast<double>(v) * v;
    }
    if (count > 0) {
        b.mean = sum / count;
        // Mean of the squares less the square of the mean: samples 2 and 4 give 10 - 9 = 1.
        // Rounding can push it just below 0 for equal samples, hence the test before the root.
        const double var = sum2 / count - b.mean * b.mean;
        b.sd = var > 0 ? std::sqrt(var) : 0;
    }
    // Counts bytes over the whole body, whatever range `p` covers; an all-zero body stops at
    // `len`.
    while (b.zero_tail < len && body[len - 1 - b.zero_tail] == 0) {
        ++b.zero_tail;
    }
    return b;
}

void print_frame(const char *path, const frame_file &f, const body_figures &b, int depth, int offset) {
    if (f.size == view::file_size) {
        std::printf("%s: %lld bytes, the size of a raw frame file\n", common::printable(path).c_str(), f.size);
    } else {
        std::printf("%s: %lld bytes, not the %d of a raw frame file (rendered as forced)\n", common::printable(path).c_str(), f.size,
                    view::file_size);
    }

    const int head = f.got < view::header_size ? f.got : view::header_size;
    // The length test comes first so that bytes never read are not compared.
    const bool magic = head >= 4 && std::memcmp(f.bytes, dev::frame_magic, sizeof dev::frame_magic) == 0;
    // Count and type are shown only for a whole header, as a short one may end before them.
    if (head == view::header_size) {
        std::printf("  header: %s, cnt %u, type %u\n", magic ? "magic 1b b1 b1 1b" : "no frame magic",
                    dev::get_le32(f.bytes + dev::header_cnt_offset),
                    static_cast<unsigned>(f.bytes[dev::header_type_offset]));
    } else {
        std::printf("  header: only %d of %d bytes, %s\n", head, view::header_size,
                    magic ? "magic 1b b1 b1 1b" : "no frame magic");
    }
    std::printf("  header bytes:");
    for (int i = 0; i < head; ++i) {
        std::printf(" %02x", f.bytes[i]);
    }
    std::printf("\n");

    const int len = body_len_of(f);
    std::printf("  body: %d bytes", len);
    if (offset > 0) {
        std::printf(", from byte %d", offset);
    }
    if (depth == 2) {
        std::printf(", 16-bit little-endian samples");
    }
    std::printf("; min %u, max %u, mean %.2f, sd %.2f; %d zero bytes at the end\n", b.min, b.max, b.mean, b.sd,
                b.zero_tail);
}
