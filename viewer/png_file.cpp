#include "png_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include "file_replace.h"
#include "printable.h"

namespace {

struct encoding {
    std::vector<unsigned char> *png;
    bool out_of_memory;   // the buffer could not grow
    std::string message;  // libpng's complaint
};

void on_write(png_structp png, png_bytep data, png_size_t n) {
    auto *e = static_cast<encoding *>(png_get_io_ptr(png));
    try {
        e->png->insert(e->png->end(), data, data + n);
    } catch (const std::bad_alloc &) {
        e->out_of_memory = true;
    }
    if (e->out_of_memory) {
        png_error(png, std::strerror(ENOMEM));
    }
}

void on_flush(png_structp /*png*/) {}

void on_error(png_structp png, png_const_charp message) {
    auto *e = static_cast<encoding *>(png_get_error_ptr(png));
    e->message = message;
    png_longjmp(png, 1);
}

void on_warning(png_structp /*png*/, png_const_charp /*message*/) {}

// libpng leaves through longjmp on an error: between setjmp and the end,
// nothing here is made that needs a destructor.
bool encode(encoding *e, const picture &pic) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, e, on_error, on_warning);
    if (png == nullptr) {
        e->message = "libpng could not start";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        e->message = "libpng could not start";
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
    // half the time. (libpng's simplified writer chooses its own filters
    // and compression, so it is not used.)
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
        png_write_row(png, row_of(pic, y));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool encode_png(const picture &pic, std::vector<unsigned char> *png, std::string *reason) {
    png->clear();
    if (pic.width > 0 && pic.height > 0 &&
        pic.bytes.size() != static_cast<std::size_t>(row_bytes(pic)) * static_cast<std::size_t>(pic.height)) {
        *reason = "the picture's bytes are not its rows";
        return false;
    }
    // Huffman-coded noise is about the size of the samples: room for that
    // and the chunks around it, so the buffer seldom grows.
    png->reserve(pic.bytes.size() + pic.bytes.size() / 8 + 1024);
    encoding e{png, false, ""};
    const bool ok = encode(&e, pic);
    if (!ok) {
        *reason = e.message;
        png->clear();
    }
    return ok;
}

bool write_png(const std::string &path, const picture &pic) {
    // The folder, and the name in it.
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    // A stop signal now would leave the temporary file behind: it waits.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigaddset(&stops, SIGQUIT);
    sigprocmask(SIG_BLOCK, &stops, &before);

    // The temporary file and the rename are relative to the folder opened;
    // the temporary name is 15 characters, whatever the picture's name.
    bool ok = false;
    std::string reason;
    const int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        reason = std::strerror(errno);
    } else {
        std::vector<unsigned char> png;
        if (encode_png(pic, &png, &reason)) {
            const file_part content{png.data(), png.size()};
            const int err = replace_file(dir_fd, name.c_str(), ".qx_view.", &content, 1);
            ok = err == 0;
            if (!ok) {
                reason = std::strerror(err);
            }
        }
        close(dir_fd);
    }
    if (!ok) {
        std::fprintf(stderr, "qx_view: cannot write %s: %s\n", common::printable(path).c_str(), reason.c_str());
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return ok;
}
