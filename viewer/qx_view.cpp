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
#include <cstdlib>
#include <cstring>

#include "frame_file.h"
#include "pictures.h"
#include "preview.h"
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

// One frame as shown: the file, its samples as rows, whether its width is
// known (given or found) rather than a near-square guess.
struct shown {
    frame_file f;
    raster r;
    bool width_known;
};

void usage(std::FILE *out) {
    std::fprintf(out,
                 "usage: qx_view [--width W] [--depth 8|16] [--offset N] [-o DIR] [--ascii] [--force] FILE...\n"
                 "       qx_view [options] --pair FOLDER\n");
}

bool parse_number(const char *text, int lo, int hi, int *out) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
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
            std::fprintf(stderr, "qx_view: unknown option %s (qx_view --help)\n", a);
            return false;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "qx_view: %s needs a value\n", a);
            return false;
        }
        const char *v = argv[++i];
        int depth_bits = 0;
        if (std::strcmp(a, "--width") == 0 && !parse_number(v, 1, view::body_size, &o->width)) {
            std::fprintf(stderr, "qx_view: --width %s: not a width from 1 to %d\n", v, view::body_size);
            return false;
        }
        if (std::strcmp(a, "--depth") == 0) {
            if (!parse_number(v, 8, 16, &depth_bits) || (depth_bits != 8 && depth_bits != 16)) {
                std::fprintf(stderr, "qx_view: --depth %s: the depth is 8 or 16\n", v);
                return false;
            }
            o->depth = depth_bits / 8;
        }
        if (std::strcmp(a, "--offset") == 0 && !parse_number(v, 0, view::body_size, &o->offset)) {
            std::fprintf(stderr, "qx_view: --offset %s: not a byte count from 0 to %d\n", v, view::body_size);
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

// The name `file` gets in the output folder: `dir`/`file`, or beside
// `beside` (in its folder) when `dir` is null.
bool output_path(char *out, const char *dir, const char *beside, const char *file) {
    int n = 0;
    if (dir != nullptr) {
        n = std::snprintf(out, view::path_max, "%s/%s", dir, file);
    } else {
        const char *slash = std::strrchr(beside, '/');
        const int dir_len = slash != nullptr ? static_cast<int>(slash - beside + 1) : 0;
        n = std::snprintf(out, view::path_max, "%.*s%s", dir_len, beside, file);
    }
    if (n < 0 || n >= view::path_max) {
        std::fprintf(stderr, "qx_view: cannot write %s: %s\n", file, std::strerror(ENAMETOOLONG));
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
    std::printf("  wrote %s\n", path);
    return true;
}

// Shows one raw frame file. Returns the exit status it gives.
int show_frame(const char *path, const options &o, shown *s) {
    s->width_known = false;
    if (!read_frame(path, o.force, &s->f)) {
        return view::exit_bad_input;
    }
    const int len = body_len_of(s->f);
    if (o.offset > len) {
        std::fprintf(stderr, "qx_view: %s: --offset %d is past the body's %d bytes\n", path, o.offset, len);
        return view::exit_bad_input;
    }
    const unsigned char *p = body_of(s->f) + o.offset;
    const int count = (len - o.offset) / o.depth;
    const body_figures b = figures(p, count, o.depth, body_of(s->f), len);
    print_frame(path, s->f, b, o.depth, o.offset);
    if (count == 0) {
        std::fprintf(stderr, "qx_view: %s: no samples in the body to show\n", path);
        return view::exit_bad_input;
    }

    int width = o.width;
    if (width > count) {
        std::fprintf(stderr, "qx_view: %s: --width %d does not fit the body's %d samples\n", path, width, count);
        return view::exit_bad_input;
    }
    if (width > 0) {
        std::printf("  width: %d (given)\n", width);
        s->width_known = true;
    } else {
        // The zero tail is what the device did not send: it says nothing
        // of the rows.
        const int sent = len - o.offset - (b.zero_tail < len - o.offset ? b.zero_tail : len - o.offset);
        width_guess g = find_row_width(p, (sent + o.depth - 1) / o.depth, o.depth);
        if (!g.stands_out) {
            g.width = near_square_width(count);
        }
        print_width(g);
        width = g.width;
        s->width_known = g.stands_out;
    }

    const int height = count / width;
    s->r = raster{p, o.depth, width, height, b.min, b.max};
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
        char name[view::path_max], out[view::path_max];
        const int n = std::snprintf(name, sizeof name, "%s.png", base_name(path));
        if (n < 0 || n >= view::path_max || !output_path(out, o.out_dir, path, name)) {
            return view::exit_not_written;
        }
        if (!write_picture(out, frame_picture(s->r))) {
            return view::exit_not_written;
        }
    }
    return view::exit_ok;
}

// The difference and the sheet of a palm frame and a background frame,
// both shown; the palm's width serves both unless only the background's
// was found.
int show_pair(const char *palm_path, const options &o, shown *palm, shown *bg) {
    const raster &w = !palm->width_known && bg->width_known ? bg->r : palm->r;
    const raster pr{palm->r.p, o.depth, w.width,
                    static_cast<int>((body_len_of(palm->f) - o.offset) / o.depth / w.width), palm->r.lo, palm->r.hi};
    const raster br{bg->r.p, o.depth, w.width, static_cast<int>((body_len_of(bg->f) - o.offset) / o.depth / w.width),
                    bg->r.lo, bg->r.hi};
    const difference d = make_difference(pr, br);
    std::printf("pair: palm minus background, %d x %d, from %ld (black) to %ld (white)\n", d.width, d.height, d.lo,
                d.hi);
    if (o.ascii) {
        print_preview(stdout, difference_picture(d), preview_columns(), colour_terminal());
    }
    if (o.ascii && o.out_dir == nullptr) {
        return view::exit_ok;
    }
    char out[view::path_max];
    if (!output_path(out, o.out_dir, palm_path, view::difference_file) ||
        !write_picture(out, difference_picture(d))) {
        return view::exit_not_written;
    }
    const sheet s = make_sheet(&d);
    if (!output_path(out, o.out_dir, palm_path, view::sheet_file) || !write_picture(out, sheet_picture(s))) {
        return view::exit_not_written;
    }
    return view::exit_ok;
}

int worse(int a, int b) { return a > b ? a : b; }

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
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
            const int n = std::snprintf(pair_paths[k], view::path_max, "%s/%s", o.pair_dir,
                                        k == 0 ? view::palm_file : view::background_file);
            if (n < 0 || n >= view::path_max) {
                std::fprintf(stderr, "qx_view: %s: %s\n", o.pair_dir, std::strerror(ENAMETOOLONG));
                return view::exit_bad_input;
            }
            paths[k] = pair_paths[k];
        }
        n_files = 2;
    }

    int status = view::exit_ok;
    int shown_ok = 0;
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
        const int st = show_frame(a, o, &frames[k < 2 ? k : 1]);
        shown_ok += st == view::exit_ok && k < 2 ? 1 : 0;
        if (k < 2) {
            paths[k] = a;
        }
        status = worse(status, st);
        ++k;
    }
    for (int j = 0; j < 2 && o.pair_dir != nullptr; ++j) {
        const int st = show_frame(paths[j], o, &frames[j]);
        shown_ok += st == view::exit_ok ? 1 : 0;
        status = worse(status, st);
    }

    if (n_files == 2) {
        if (shown_ok == 2) {
            status = worse(status, show_pair(paths[0], o, &frames[0], &frames[1]));
        } else {
            std::fprintf(stderr, "qx_view: no difference and no sheet: they need both frames\n");
        }
    }
    return status;
}
