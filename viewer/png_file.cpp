#include "png_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <png.h>
#include <zlib.h>
#include <unistd.h>

#include "viewer.h"

namespace {

struct png_sink {
    int fd;
    int err;              // errno of a failed write, else 0
    char message[200];    // libpng's reason otherwise
};

void on_write(png_structp png, png_bytep data, png_size_t n) {
    auto *sink = static_cast<png_sink *>(png_get_io_ptr(png));
    while (n > 0) {
        const ssize_t w = write(sink->fd, data, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            sink->err = w < 0 ? errno : EIO;
            png_error(png, "write failed");
        }
        data += w;
        n -= static_cast<png_size_t>(w);
    }
}

void on_flush(png_structp /*png*/) {}

void on_error(png_structp png, png_const_charp message) {
    auto *sink = static_cast<png_sink *>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", message);
    png_longjmp(png, 1);
}

void on_warning(png_structp /*png*/, png_const_charp /*message*/) {}

// libpng leaves through longjmp on an error, so nothing here may need a
// destructor.
bool encode(png_sink *sink, const picture &pic, unsigned char *scratch) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_error, on_warning);
    if (png == nullptr) {
        std::snprintf(sink->message, sizeof sink->message, "libpng could not start");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(sink->message, sizeof sink->message, "libpng could not start");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, on_write, on_flush);
    // Rows are alike, so each is stored as its difference from the one
    // above; those differences are mostly noise, which repeats little:
    // Huffman coding alone packs them tighter than zlib's matching, and in
    // half the time.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_compression_strategy(png, Z_HUFFMAN_ONLY);
    png_set_IHDR(png, info, static_cast<png_uint_32>(pic.width), static_cast<png_uint_32>(pic.height),
                 pic.bit_depth, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (pic.bit_depth == 16) {
        png_set_swap(png);   // the rows hold little-endian samples; PNG's are big-endian
    }
    for (int y = 0; y < pic.height; ++y) {
        png_write_row(png, pic.row(pic.ctx, y, scratch));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool write_png(const char *path, const picture &pic) {
    char tmp[view::path_max];
    const char *slash = std::strrchr(path, '/');
    const int dir_len = slash != nullptr ? static_cast<int>(slash - path + 1) : 0;
    const int n = std::snprintf(tmp, sizeof tmp, "%.*s.%s.XXXXXX", dir_len, path, path + dir_len);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof tmp) {
        std::fprintf(stderr, "qx_view: cannot write %s: %s\n", path, std::strerror(ENAMETOOLONG));
        return false;
    }

    // A stop signal now would leave the temporary file behind: it waits.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigaddset(&stops, SIGQUIT);
    sigprocmask(SIG_BLOCK, &stops, &before);

    static_assert(row_bytes_max >= 2 * view::body_size, "a frame's row fits the scratch row");
    unsigned char scratch[row_bytes_max];
    png_sink sink{-1, 0, ""};
    sink.fd = mkostemp(tmp, O_CLOEXEC);
    bool ok = sink.fd >= 0;
    if (!ok) {
        sink.err = errno;
    } else {
        ok = encode(&sink, pic, scratch);
        if (ok && fsync(sink.fd) != 0) {
            ok = false;
            sink.err = errno;
        }
        if (close(sink.fd) != 0 && ok) {
            ok = false;
            sink.err = errno;
        }
        if (ok && std::rename(tmp, path) != 0) {
            ok = false;
            sink.err = errno;
        }
        if (!ok) {
            unlink(tmp);
        }
    }
    if (!ok) {
        std::fprintf(stderr, "qx_view: cannot write %s: %s\n", path,
                     sink.err != 0 ? std::strerror(sink.err) : sink.message);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return ok;
}
