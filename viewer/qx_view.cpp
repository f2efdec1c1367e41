// qx_view: turns raw frame files of the imaging device into pictures.
//
//   qx_view [--width W] [--depth 8|16] [--offset N] [-o DIR] [--ascii] [--force] FILE...
//   qx_view [options] --pair FOLDER
//
// For each file it prints the header and the body's figures, finds the row
// width (unless given) and writes FILE.png. Given two files, the palm frame
// then the background frame (or FOLDER's qx_hand.bin and qx_bg.bin), it also
// writes their difference and the sheet of the three pictures.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame_file.h"
#include "pictures.h"
#include "preview.h"
#include "printable.h"
#include "row_width.h"
#include "viewer.h"

namespace {

struct options {
    int width = 0;                // 0: found from the samples
    int depth = 1;                // bytes per sample
    int offset = 0;               // body bytes skipped
    const char *out_dir = nullptr;
    const char *pair_dir = nullptr;
    bool ascii = false;
    bool force = false;
};

// One frame as shown: the file, its samples as rows (when it was read and
// has them), whether its width is known (given or found) rather than a
// near-square guess.
struct shown {
    frame_file f;
    raster r;
    bool rendered;
    bool width_known;
};

void usage(std::FILE *out) {
    std::fprintf(out,
                 "usage: qx_view [--width W] [--depth 8|16] [--offset N] [-o DIR] [--ascii] [--force] FILE...\n"
                 "       qx_view [options] --pair FOLDER\n"
                 "       qx_view --help | --version\n");
}

// The one reading of every number on the command line: decimal digits
// only (no sign, no space, nothing after them), from `lo` to `hi`.
bool parse_number(const char *text, int lo, int hi, int *out) {
    long v = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        v = v * 10 + (*c - '0');
        if (v > hi) {
            return false;
        }
    }
    if (text[0] == '\0' || v < lo) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

bool takes_value(const char *arg) {
    return std::strcmp(arg, "--width") == 0 || std::strcmp(arg, "--depth") == 0 ||
           std::strcmp(arg, "--offset") == 0 || std::strcmp(arg, "-o") == 0 || std::strcmp(arg, "--pair") == 0;
}

// Options may come anywhere before "--"; a bad one gives one line and false.
bool parse(int argc, char **argv, options *o, int *n_files) {
    *n_files = 0;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (options_end || a[0] != '-' || a[1] == '\0') {
            ++*n_files;
            continue;
        }
        if (std::strcmp(a, "--") == 0) {
            options_end = true;
            continue;
        }
        if (std::strcmp(a, "--ascii") == 0) {
            o->ascii = true;
            continue;
        }
        if (std::strcmp(a, "--force") == 0) {
            o->force = true;
            continue;
        }
        if (!takes_value(a)) {
            std::fprintf(stderr, "qx_view: unknown option %s (qx_view --help)\n", printable_of(a).text);
            return false;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "qx_view: %s needs a value\n", a);
            return false;
        }
        const char *v = argv[++i];
        int depth_bits = 0;
        if (std::strcmp(a, "--width") == 0 && !parse_number(v, 1, view::body_size, &o->width)) {
            std::fprintf(stderr, "qx_view: --width %s: not a width from 1 to %d\n", printable_of(v).text,
                         view::body_size);
            return false;
        }
        if (std::strcmp(a, "--depth") == 0) {
            if (!parse_number(v, 8, 16, &depth_bits) || (depth_bits != 8 && depth_bits != 16)) {
                std::fprintf(stderr, "qx_view: --depth %s: the depth is 8 or 16\n", printable_of(v).text);
                return false;
            }
            o->depth = depth_bits / 8;
        }
        if (std::strcmp(a, "--offset") == 0 && !parse_number(v, 0, view::body_size, &o->offset)) {
            std::fprintf(stderr, "qx_view: --offset %s: not a byte count from 0 to %d\n", printable_of(v).text,
                         view::body_size);
            return false;
        }
        // An empty name would put the pictures (or look for the frames) in
        // the root folder: "''/x" is "/x".
        if ((std::strcmp(a, "-o") == 0 || std::strcmp(a, "--pair") == 0) && v[0] == '\0') {
            std::fprintf(stderr, "qx_view: %s: the folder name is empty\n", a);
            return false;
        }
        if (std::strcmp(a, "-o") == 0) {
            o->out_dir = v;
        }
        if (std::strcmp(a, "--pair") == 0) {
            o->pair_dir = v;
        }
    }
    return true;
}

// `dir`/`file``suffix` into `out` (`view::path_max` bytes), one slash
// between them; false when it does not fit.
bool join(char *out, const char *dir, const char *file, const char *suffix) {
    const std::size_t len = std::strlen(dir);
    const int n = std::snprintf(out, view::path_max, "%s%s%s%s", dir, len > 0 && dir[len - 1] == '/' ? "" : "/", file,
                                suffix);
    return n >= 0 && n < view::path_max;
}

// The name `file` followed by `suffix` gets in the output folder:
// `dir`/`file`, or beside `beside` (in its folder) when `dir` is null.
bool output_path(char *out, const char *dir, const char *beside, const char *file, const char *suffix) {
    int n = 0;
    if (dir != nullptr) {
        n = join(out, dir, file, suffix) ? 0 : -1;
    } else {
        const char *slash = std::strrchr(beside, '/');
        const int dir_len = slash != nullptr ? static_cast<int>(slash - beside + 1) : 0;
        n = std::snprintf(out, view::path_max, "%.*s%s%s", dir_len, beside, file, suffix);
    }
    if (n < 0 || n >= view::path_max) {
        std::fprintf(stderr, "qx_view: cannot write %s%s: %s\n", printable_of(file).text, suffix,
                     std::strerror(ENAMETOOLONG));
        return false;
    }
    return true;
}

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void print_width(const width_guess &g) {
    if (g.stands_out) {
        std::printf("  width: %d (score %.3f)", g.width, g.score);
    } else if (g.best.width > 0) {
        std::printf("  width: no width stands out (best %d, score %.3f; typical %.3f); %d, near-square", g.best.width,
                    g.best.score, g.typical, g.width);
    } else {
        std::printf("  width: no width stands out (no peak); %d, near-square", g.width);
    }
    for (int i = 0; i < g.n_others; ++i) {
        std::printf("%s%d (%.3f)", i == 0 ? "; runners-up " : ", ", g.others[i].width, g.others[i].score);
    }
    std::printf("\n");
}

bool write_picture(const char *path, const picture &pic) {
    if (!write_png(path, pic)) {
        return false;
    }
    std::printf("  wrote %s\n", printable_of(path).text);
    return true;
}

// Shows one raw frame file. Returns the exit status it gives.
int show_frame(const char *path, const options &o, shown *s) {
    s->rendered = false;
    s->width_known = false;
    if (!read_frame(path, o.force, &s->f)) {
        return view::exit_bad_input;
    }
    const printable name = printable_of(path);
    const int len = body_len_of(s->f);
    if (o.offset > len) {
        std::fprintf(stderr, "qx_view: %s: --offset %d is past the body's %d bytes\n", name.text, o.offset, len);
        return view::exit_bad_input;
    }
    const unsigned char *p = body_of(s->f) + o.offset;
    const body_figures b = figures(p, (len - o.offset) / o.depth, o.depth, body_of(s->f), len);
    const sample_span span = samples_in(len, o.offset, o.depth, b.zero_tail);
    const int count = span.count;
    print_frame(path, s->f, b, o.depth, o.offset);
    if (count == 0) {
        std::fprintf(stderr, "qx_view: %s: no samples in the body to show\n", name.text);
        return view::exit_bad_input;
    }

    int width = o.width;
    if (width > count) {
        std::fprintf(stderr, "qx_view: %s: --width %d does not fit the body's %d samples\n", name.text, width,
                     count);
        return view::exit_bad_input;
    }
    if (width > 0) {
        std::printf("  width: %d (given)\n", width);
        s->width_known = true;
    } else {
        // The zero tail is what the device did not send: it says nothing
        // of the rows.
        width_guess g = find_row_width(p, span.sent, o.depth);
        if (!g.stands_out) {
            g.width = near_square_width(count);
        }
        print_width(g);
        width = g.width;
        s->width_known = g.stands_out;
    }

    const int height = count / width;
    s->r = raster{p, o.depth, width, height, b.min, b.max};
    s->rendered = true;
    const int left = len - o.offset - width * height * o.depth;
    std::printf("  picture: %d x %d, %d-bit grey", width, height, 8 * o.depth);
    if (left > 0) {
        std::printf("; %d byte%s at the end left out (not a whole row)", left, left == 1 ? "" : "s");
    }
    std::printf("\n");

    if (o.ascii) {
        print_preview(stdout, grey_picture(s->r), preview_columns(), colour_terminal());
    }
    if (!o.ascii || o.out_dir != nullptr) {
        char out[view::path_max];
        if (!output_path(out, o.out_dir, path, base_name(path), ".png") || !write_picture(out, frame_picture(s->r))) {
            return view::exit_not_written;
        }
    }
    return view::exit_ok;
}

// The difference and the sheet of a palm frame and a background frame,
// both read; the palm's width serves both unless only the background's
// was found. A frame without one whole row of that width leaves nothing
// to subtract: that is the input's fault.
int show_pair(const char *const paths[2], const options &o, shown *palm, shown *bg) {
    const raster &w = !palm->width_known && bg->width_known ? bg->r : palm->r;
    const raster pr{palm->r.p, o.depth, w.width,
                    static_cast<int>((body_len_of(palm->f) - o.offset) / o.depth / w.width), palm->r.lo, palm->r.hi};
    const raster br{bg->r.p, o.depth, w.width, static_cast<int>((body_len_of(bg->f) - o.offset) / o.depth / w.width),
                    bg->r.lo, bg->r.hi};
    for (int k = 0; k < 2; ++k) {
        if ((k == 0 ? pr : br).height == 0) {
            std::fprintf(stderr, "qx_view: no difference and no sheet: %s holds no whole row of %d samples, the width "
                                 "used for both frames\n",
                         printable_of(paths[k]).text, w.width);
            return view::exit_bad_input;
        }
    }
    const difference d = make_difference(pr, br);
    std::printf("pair: palm minus background, %d x %d, from %ld (black) to %ld (white)\n", d.width, d.height, d.lo,
                d.hi);
    if (o.ascii) {
        print_preview(stdout, difference_picture(d), preview_columns(), colour_terminal());
    }
    if (o.ascii && o.out_dir == nullptr) {
        return view::exit_ok;
    }
    // Each picture on its own: one not written does not keep the other.
    int status = view::exit_ok;
    char out[view::path_max];
    if (!output_path(out, o.out_dir, paths[0], view::difference_file, "") ||
        !write_picture(out, difference_picture(d))) {
        status = view::exit_not_written;
    }
    const sheet s = make_sheet(&d);
    if (!output_path(out, o.out_dir, paths[0], view::sheet_file, "") || !write_picture(out, sheet_picture(s))) {
        status = view::exit_not_written;
    }
    return status;
}

int worse(int a, int b) { return a > b ? a : b; }

}  // namespace

int main(int argc, char **argv) {
    // --help and --version win over anything else among the options (not as
    // an option's value, nor after "--").
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (takes_value(argv[i])) {
            ++i;
            continue;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return view::exit_ok;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("qx_view %s\n", USB_OFFICIAL_VERSION);
            return view::exit_ok;
        }
    }
    options o;
    int n_files = 0;
    if (!parse(argc, argv, &o, &n_files)) {
        return view::exit_usage;
    }
    if (o.pair_dir != nullptr && n_files > 0) {
        std::fprintf(stderr, "qx_view: --pair takes a folder and no files\n");
        return view::exit_usage;
    }
    if (o.pair_dir == nullptr && n_files == 0) {
        usage(stderr);
        return view::exit_usage;
    }

    // Each line as it happens, also on a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    shown frames[2];
    char pair_paths[2][view::path_max];
    const char *paths[2] = {nullptr, nullptr};
    if (o.pair_dir != nullptr) {
        for (int k = 0; k < 2; ++k) {
            if (!join(pair_paths[k], o.pair_dir, k == 0 ? view::palm_file : view::background_file, "")) {
                std::fprintf(stderr, "qx_view: %s: %s\n", printable_of(o.pair_dir).text, std::strerror(ENAMETOOLONG));
                return view::exit_bad_input;
            }
            paths[k] = pair_paths[k];
        }
        n_files = 2;
    }

    int status = view::exit_ok;
    bool options_end = false;
    int k = 0;
    for (int i = 1; i < argc && o.pair_dir == nullptr; ++i) {
        const char *a = argv[i];
        if (!options_end && std::strcmp(a, "--") == 0) {
            options_end = true;
            continue;
        }
        if (!options_end && a[0] == '-' && a[1] != '\0') {
            i += takes_value(a) ? 1 : 0;
            continue;
        }
        // Only a pair is kept; a third file and on reuse the second slot.
        status = worse(status, show_frame(a, o, &frames[k < 2 ? k : 1]));
        if (k < 2) {
            paths[k] = a;
        }
        ++k;
    }
    for (int j = 0; j < 2 && o.pair_dir != nullptr; ++j) {
        status = worse(status, show_frame(paths[j], o, &frames[j]));
    }

    // A pair needs both frames read; a frame's picture that could not be
    // written does not keep the difference and the sheet from being tried.
    if (n_files == 2) {
        if (frames[0].rendered && frames[1].rendered) {
            status = worse(status, show_pair(paths, o, &frames[0], &frames[1]));
        } else {
            std::fprintf(stderr, "qx_view: no difference and no sheet: they need both frames\n");
        }
    }
    return status;
}
