#include "png_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <png.h>
#include <sys/random.h>
#include <unistd.h>
#include <zlib.h>

#include "printable.h"
#include "viewer.h"

namespace {

struct encoding {
    png_output out;
    int err;              // errno value of a failed put, else 0
    char message[200];    // libpng's complaint otherwise
};

void on_write(png_structp png, png_bytep data, png_size_t n) {
    auto *e = static_cast<encoding *>(png_get_io_ptr(png));
    e->err = e->out.put(e->out.ctx, data, n);
    if (e->err != 0) {
        png_error(png, "write failed");
    }
}

void on_flush(png_structp /*png*/) {}

void on_error(png_structp png, png_const_charp message) {
    auto *e = static_cast<encoding *>(png_get_error_ptr(png));
    std::snprintf(e->message, sizeof e->message, "%s", message);
    png_longjmp(png, 1);
}

void on_warning(png_structp /*png*/, png_const_charp /*message*/) {}

// libpng leaves through longjmp on an error, so nothing here may need a
// destructor.
bool encode(encoding *e, const picture &pic, unsigned char *scratch) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, e, on_error, on_warning);
    if (png == nullptr) {
        std::snprintf(e->message, sizeof e->message, "libpng could not start");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(e->message, sizeof e->message, "libpng could not start");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, e, on_write, on_flush);
    // Rows are alike, so each is stored as its difference from the one
    // above; those differences are mostly noise, which repeats little:
    // Huffman coding alone packs them tighter than zlib's matching, and in
    // half the time.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_compression_strategy(png, Z_HUFFMAN_ONLY);
    png_set_IHDR(png, info, static_cast<png_uint_32>(pic.width), static_cast<png_uint_32>(pic.height),
                 pic.bit_depth, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (png_get_rowbytes(png, info) > static_cast<png_size_t>(row_bytes_max)) {
        png_error(png, "rows too long");
    }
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

int put_to_file(void *ctx, const unsigned char *data, std::size_t n) {
    const int fd = *static_cast<const int *>(ctx);
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return w < 0 ? errno : EIO;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// A temporary name of 15 characters, whatever the picture's name: made
// like mkstemp's, but in the open folder `dir`.
constexpr char temp_prefix[] = ".qx_view.";
constexpr int temp_random = 6;
constexpr int temp_tries = 100;

int create_temporary(int dir, char (&name)[sizeof temp_prefix + temp_random]) {
    constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::memcpy(name, temp_prefix, sizeof temp_prefix - 1);
    for (int t = 0; t < temp_tries; ++t) {
        unsigned char r[temp_random];
        if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
            return -1;
        }
        for (std::size_t i = 0; i < sizeof r; ++i) {
            name[sizeof temp_prefix - 1 + i] = letters[r[i] % (sizeof letters - 1)];
        }
        name[sizeof name - 1] = '\0';
        const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

bool encode_png(const picture &pic, const png_output &out, char *reason, std::size_t room) {
    static_assert(row_bytes_max >= 2 * view::body_size, "a frame's row fits the scratch row");
    unsigned char scratch[row_bytes_max];
    encoding e{out, 0, ""};
    const bool ok = encode(&e, pic, scratch);
    if (!ok) {
        std::snprintf(reason, room, "%s", e.err != 0 ? std::strerror(e.err) : e.message);
    }
    return ok;
}

bool write_png(const char *path, const picture &pic) {
    // The folder, and the name in it.
    char dir[view::path_max];
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    const long dir_len = slash == nullptr ? 0 : slash == path ? 1 : slash - path;
    char reason[200] = "";
    bool ok = dir_len < view::path_max;
    if (!ok) {
        std::snprintf(reason, sizeof reason, "%s", std::strerror(ENAMETOOLONG));
    } else if (slash == nullptr) {
        std::snprintf(dir, sizeof dir, ".");
    } else {
        std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(dir_len), path);
    }

    // A stop signal now would leave the temporary file behind: it waits.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigaddset(&stops, SIGQUIT);
    sigprocmask(SIG_BLOCK, &stops, &before);

    // The temporary file and the rename are relative to the folder opened.
    const int dir_fd = ok ? open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    char temp[sizeof temp_prefix + temp_random] = "";
    int fd = dir_fd >= 0 ? create_temporary(dir_fd, temp) : -1;
    if (ok && fd < 0) {
        ok = false;
        std::snprintf(reason, sizeof reason, "%s", std::strerror(errno));
    }
    if (ok) {
        ok = encode_png(pic, png_output{put_to_file, &fd}, reason, sizeof reason);
    }
    if (ok && fsync(fd) != 0) {
        ok = false;
        std::snprintf(reason, sizeof reason, "%s", std::strerror(errno));
    }
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        std::snprintf(reason, sizeof reason, "%s", std::strerror(errno));
    }
    if (ok && renameat(dir_fd, temp, dir_fd, name) != 0) {
        ok = false;
        std::snprintf(reason, sizeof reason, "%s", std::strerror(errno));
    }
    if (!ok && fd >= 0) {
        unlinkat(dir_fd, temp, 0);
    }
    if (dir_fd >= 0) {
        close(dir_fd);
    }
    if (!ok) {
        std::fprintf(stderr, "qx_view: cannot write %s: %s\n", printable_of(path).text, reason);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return ok;
}
