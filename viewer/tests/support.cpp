/*
 * Makes the input for a run of the viewer, starts the viewer as a child process and reads back
 * what it left behind. A case can build a frame with frame_file, store it with write_file in the
 * folder that folder_test holds, call run_view and decode the picture with read_png. That folder
 * is the only state kept between calls. Most failures come back as values, such as a false `ok`, a
 * status of -1 or an empty result, while write_file and SetUp report theirs as test failures.
 */
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <ftw.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child.h"

namespace viewer_test {

// Keeps no state, so values can be asked for in any order. The products wrap at 64 bits, which is
// defined for unsigned numbers, and the low 32 bits are returned.
std::uint32_t hash(std::uint64_t seed, std::uint64_t i) {
    std::uint64_t v = seed * 0x9E3779B97F4A7C15ull + i + 0x632BE59BD9B4E019ull;
    v ^= v >> 30;
    v *= 0xBF58476D1CE4E5B9ull;
    v ^= v >> 27;
    v *= 0x94D049BB133111EBull;
    v ^= v >> 31;
    return static_cast<std::uint32_t>(v);
}

bytes frame_file(const bytes &body, std::uint32_t cnt, std::uint8_t type) {
    // Zeroed in full first, so header bytes not set below and the rest of a short body stay 0.
    bytes f(28 + 38428, 0);
    const std::uint8_t magic[4] = {0x1B, 0xB1, 0xB1, 0x1B};
    std::copy(magic, magic + 4, f.begin());
    // Lowest byte first: a `cnt` of 0x01020304 is stored as 04 03 02 01 in bytes 4 to 7.
    for (int i = 0; i < 4; ++i) f[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(cnt >> (8 * i));
    f[12] = type;
    std::copy(body.begin(), body.begin() + static_cast<long>(std::min<std::size_t>(body.size(), 38428)), f.begin() + 28);
    return f;
}

namespace {

// libpng requires that an error handler does not return. The error pointer is the string decode
// handed over on creation, and the jump lands at its setjmp.
void on_png_error(png_structp png, png_const_charp message) {
    *static_cast<std::string *>(png_get_error_ptr(png)) = message;
    png_longjmp(png, 1);
}

// Only plain data here: libpng leaves through longjmp on an error.
bool decode(std::FILE *in, png_picture *p, std::string *error, unsigned char *rows, std::size_t room) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, on_png_error, nullptr);
    png_infop info = png_create_info_struct(png);
    // Zero on the first pass; an error in a later libpng call comes back here with 1, so this
    // branch frees both structures for all of them. The file stays open for read_png to close.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, in);
    png_read_info(png, info);
    p->width = static_cast<int>(png_get_image_width(png, info));
    p->height = static_cast<int>(png_get_image_height(png, info));
    p->bit_depth = png_get_bit_depth(png, info);
    p->color_type = png_get_color_type(png, info);
    const std::size_t stride = png_get_rowbytes(png, info);
    // Checked before any row is read, as rows go straight into the caller's buffer. png_error does
    // not return but takes the jump above.
    if (stride * static_cast<std::size_t>(p->height) > room) {
        png_error(png, "picture larger than the test expects");
    }
    for (int y = 0; y < p->height; ++y) {
        png_read_row(png, rows + stride * static_cast<std::size_t>(y), nullptr);
    }
    // Reads on to the end of the PNG, so a file cut off after its last row still counts as an
    // error.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

png_picture read_png(const std::string &path) {
    png_picture p;
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        p.error = path + ": " + std::strerror(errno);
        return p;
    }
    // Owned here and not in decode, where a longjmp could skip the destructor.
    std::vector<unsigned char> rows(8u << 20);
    p.ok = decode(in, &p, &p.error, rows.data(), rows.size());
    std::fclose(in);
    if (!p.ok || p.color_type != PNG_COLOR_TYPE_GRAY) {
        p.ok = false;
        return p;
    }
    const std::size_t n = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
    p.samples.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // PNG stores 16-bit samples high byte first: 0x12, 0x34 becomes 0x1234, or 4660.
        p.samples[i] = p.bit_depth == 16 ? static_cast<unsigned>(rows[2 * i]) << 8 | rows[2 * i + 1] : rows[i];
    }
    return p;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const bytes &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
    // A failure here ends only this function; the calling test runs on unless it checks for it.
    ASSERT_TRUE(out.good()) << path;
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as existing.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return names;
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
    // readdir promises no order, so sorting lets a case compare the list with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
}

run_result run_view(const std::vector<std::string> &args, const run_options &o) {
    run_result r;
    // A run as another user starts a copy in a folder of its own: the build
    // folder may be out of that user's reach (a clone in root's home or in a
    // mktemp -d folder, mode 0700).
    std::string view = QX_VIEW, copy_dir;
    if (o.uid >= 0) {
        std::string tmpl = ::testing::TempDir() + "qx_view_bin.XXXXXX";
        // mkdtemp fills in the name in place and makes the folder with mode 0700, hence the chmod
        // to let the other user in. On failure the result goes back with status -1.
        if (mkdtemp(tmpl.data()) == nullptr || chmod(tmpl.c_str(), 0755) != 0) return r;
        copy_dir = tmpl;
        const std::string image = read_file(view);
        view = copy_dir + "/qx_view";
        // The unnamed stream closes at the end of this statement, so the program is complete and
        // no longer open for writing when it is started.
        std::ofstream(view, std::ios::binary) << image;
        if (chmod(view.c_str(), 0755) != 0) return r;
    }
    emu::child_options c;
    c.argv = {view};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.clean_environment = true;
    c.env = {"PATH=/usr/bin:/bin"};
    c.env.insert(c.env.end(), o.env.begin(), o.env.end());
    c.stdin_pipe = false;
    c.uid = o.uid;
    c.gid = o.uid;
    c.file_size_limit = o.file_size_limit;
    // Left at its default, the signal would kill the viewer at the limit; ignored, it lets the
    // write fail with an error the viewer can handle.
    c.ignore_file_size_signal = o.file_size_limit >= 0;
    if (o.pty) {
        // The terminal's type is the one the case gives, or none.
        c.terminal = emu::terminal_options{false, false, "", 80};
        for (const std::string &e : o.env) {
            // Matches only at the start of the entry: "TERM=xterm" gives "xterm". With several
            // such entries the last one wins.
            if (e.rfind("TERM=", 0) == 0) c.terminal->term = e.substr(5);
        }
    }
    {
        emu::child view_run(c);
        r.status = view_run.wait(120000);
        r.out = o.pty ? view_run.shown() : view_run.out();
        r.err = view_run.err();
    }
    // `copy_dir` is set only for a run as another user; otherwise `view` is the built program
    // itself and must not be deleted. The file goes first because rmdir takes only an empty
    // folder.
    if (!copy_dir.empty()) {
        unlink(view.c_str());
        rmdir(copy_dir.c_str());
    }
    return r;
}

void folder_test::SetUp() {
    // In the test framework's temporary folder: TMPDIR when it is set.
    std::string tmpl = ::testing::TempDir() + "qx_view_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl << ": " << std::strerror(errno);
    // Set only once the folder exists, so after a failed mkdtemp TearDown finds an empty name and
    // removes nothing.
    dir = tmpl;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
}

void folder_test::TearDown() {
    if (dir.empty()) return;
    // Gives the owner full rights again where a case took them away, since deleting an entry needs
    // write permission on its folder. This walk must come before the one that removes.
    nftw(
        dir.c_str(),
        [](const char *p, const struct stat *, int, FTW *) {
            chmod(p, 0700);
            return 0;
        },
        16, FTW_PHYS);
    // FTW_DEPTH visits a folder after its contents, as remove fails on one that is not empty.
    // FTW_PHYS keeps the walk from following links out of the folder.
    nftw(dir.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

}  // namespace viewer_test
