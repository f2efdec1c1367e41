// qx_view: turns raw frame files of the imaging device into pictures.
//
//   qx_view [--width W] [--depth 8|16] [--offset N] [-o DIR] [--ascii] [--force] FILE...
//   qx_view [options] --pair FOLDER
//
// For each file it prints the header and the body's figures, finds the row
// width (unless given) and writes FILE.png. Given two files, the palm frame
// then the background frame (or FOLDER's qx_hand.bin and qx_bg.bin), it also
// writes their difference and the sheet of the three pictures. The
// pictures show a palm: each is written whole with mode 0600, and a -o
// folder that others can read or enter is warned of on standard error.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "command_line.h"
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
    bool has_out_dir = false;
    std::string out_dir;
    bool has_pair_dir = false;
    std::string pair_dir;
    bool ascii = false;
    bool force = false;
    std::vector<std::string> files;   // in the order given
};

// One frame as the viewer shows it: the file, its samples as rows (when it
// was read and has them), whether its width is known (given or found)
// rather than a near-square guess.
struct frame_view {
    frame_file f;
    raster r;
    bool rendered = false;
    bool width_known = false;
};

const char usage_text[] =
    "usage: qx_view [--width W] [--depth 8|16] [--offset N] [-o DIR] [--ascii] [--force] FILE...\n"
    "       qx_view [options] --pair FOLDER\n"
    "       qx_view --help | --version\n";

const common::command_form form{"qx_view", USB_OFFICIAL_VERSION, true, false};

// The viewer's options, each setting `o`.
std::vector<common::option> options_of(options *o) {
    return {
        {"--width", 0, "W", common::decimal_into(&o->width, 1, view::body_size, "width")},
        {"--depth", 0, "8|16",
         [o](const char *v) {
             std::int64_t bits = 0;
             if (!common::parse_decimal(v, 8, 16, &bits) || (bits != 8 && bits != 16)) return "the depth is 8 or 16";
             o->depth = static_cast<int>(bits / 8);
             return "";
         }},
        {"--offset", 0, "N", common::decimal_into(&o->offset, 0, view::body_size, "byte count")},
        // An empty folder name (which would be the root folder: "''/x" is
        // "/x") is refused by the reader like every empty value.
        {nullptr, 'o', "DIR",
         [o](const char *v) {
             o->has_out_dir = true;
             o->out_dir = v;
             return "";
         }},
        {"--pair", 0, "FOLDER",
         [o](const char *v) {
             o->has_pair_dir = true;
             o->pair_dir = v;
             return "";
         }},
        {"--ascii", 0, nullptr, common::flag_into(&o->ascii)},
        {"--force", 0, nullptr, common::flag_into(&o->force)},
    };
}

// `dir`/`file``suffix`, one slash between them; false when it is longer
// than a path may be.
bool join(std::string *out, const std::string &dir, const std::string &file, const char *suffix) {
    *out = dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + file + suffix;
    return out->size() < static_cast<std::size_t>(view::path_max);
}

// The name `file` followed by `suffix` gets in the output folder:
// `dir`/`file`, or beside `beside` (in its folder) when there is no
// output folder.
bool output_path(std::string *out, const options &o, const std::string &beside, const std::string &file,
                 const char *suffix) {
    bool fits = true;
    if (o.has_out_dir) {
        fits = join(out, o.out_dir, file, suffix);
    } else {
        const std::size_t slash = beside.rfind('/');
        *out = (slash != std::string::npos ? beside.substr(0, slash + 1) : std::string()) + file + suffix;
        fits = out->size() < static_cast<std::size_t>(view::path_max);
    }
    if (!fits) {
        std::fprintf(stderr, "qx_view: cannot write %s%s: %s\n", common::printable(file).c_str(), suffix,
                     std::strerror(ENAMETOOLONG));
    }
    return fits;
}

std::string base_name(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash != std::string::npos ? path.substr(slash + 1) : path;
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

bool write_picture(const std::string &path, const picture &pic) {
    if (!write_png(path, pic)) {
        return false;
    }
    std::printf("  wrote %s\n", common::printable(path).c_str());
    return true;
}

// Shows one raw frame file. Returns the exit status it gives.
int show_frame(const std::string &path, const options &o, frame_view *s) {
    s->rendered = false;
    s->width_known = false;
    if (!read_frame(path.c_str(), o.force, &s->f)) {
        return view::exit_bad_input;
    }
    const std::string name = common::printable(path);
    const int len = body_len_of(s->f);
    if (o.offset > len) {
        std::fprintf(stderr, "qx_view: %s: --offset %d is past the body's %d bytes\n", name.c_str(), o.offset, len);
        return view::exit_bad_input;
    }
    const unsigned char *p = body_of(s->f) + o.offset;
    const body_figures b = figures(p, (len - o.offset) / o.depth, o.depth, body_of(s->f), len);
    const sample_span span = samples_in(len, o.offset, o.depth, b.zero_tail);
    const int count = span.count;
    print_frame(path.c_str(), s->f, b, o.depth, o.offset);
    if (count == 0) {
        std::fprintf(stderr, "qx_view: %s: no samples in the body to show\n", name.c_str());
        return view::exit_bad_input;
    }

    int width = o.width;
    if (width > count) {
        std::fprintf(stderr, "qx_view: %s: --width %d does not fit the body's %d samples\n", name.c_str(), width,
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
    if (!o.ascii || o.has_out_dir) {
        std::string out;
        if (!output_path(&out, o, path, base_name(path), ".png") || !write_picture(out, frame_picture(s->r))) {
            return view::exit_not_written;
        }
    }
    return view::exit_ok;
}

// The difference and the sheet of a palm frame and a background frame,
// both read; the palm's width serves both unless only the background's
// was found. A frame without one whole row of that width leaves nothing
// to subtract: that is the input's fault.
int show_pair(const std::string paths[2], const options &o, frame_view *palm, frame_view *bg) {
    const raster &w = !palm->width_known && bg->width_known ? bg->r : palm->r;
    const raster pr{palm->r.p, o.depth, w.width,
                    static_cast<int>((body_len_of(palm->f) - o.offset) / o.depth / w.width), palm->r.lo, palm->r.hi};
    const raster br{bg->r.p, o.depth, w.width, static_cast<int>((body_len_of(bg->f) - o.offset) / o.depth / w.width),
                    bg->r.lo, bg->r.hi};
    for (int k = 0; k < 2; ++k) {
        if ((k == 0 ? pr : br).height == 0) {
            std::fprintf(stderr, "qx_view: no difference and no sheet: %s holds no whole row of %d samples, the width "
                                 "used for both frames\n",
                         common::printable(paths[k]).c_str(), w.width);
            return view::exit_bad_input;
        }
    }
    const difference d = make_difference(pr, br);
    std::printf("pair: palm minus background, %d x %d, from %ld (black) to %ld (white)\n", d.width, d.height, d.lo,
                d.hi);
    if (o.ascii) {
        print_preview(stdout, difference_picture(d), preview_columns(), colour_terminal());
    }
    if (o.ascii && !o.has_out_dir) {
        return view::exit_ok;
    }
    // Each picture on its own: one not written does not keep the other.
    int status = view::exit_ok;
    std::string out;
    if (!output_path(&out, o, paths[0], view::difference_file, "") ||
        !write_picture(out, difference_picture(d))) {
        status = view::exit_not_written;
    }
    const sheet s = make_sheet(&d);
    if (!output_path(&out, o, paths[0], view::sheet_file, "") || !write_picture(out, sheet_picture(s))) {
        status = view::exit_not_written;
    }
    return status;
}

int worse(int a, int b) { return a > b ? a : b; }

// The pictures show a palm: they are 0600, and a -o folder that others can
// read or enter (its names show, and it may be shared) is said on standard
// error. The folder beside the frames is theirs, checked where they are made.
void warn_if_open(const options &o) {
    struct stat st {};
    if (!o.has_out_dir || stat(o.out_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return;
    }
    const mode_t others = S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
    if ((st.st_mode & others) != 0) {
        std::fprintf(stderr,
                     "qx_view: warning: -o %s (mode %04o) can be read or entered by other users; the pictures are "
                     "0600, but they show a palm\n",
                     common::printable(o.out_dir).c_str(), static_cast<unsigned>(st.st_mode & 07777));
    }
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    const common::command_line line = common::read_command_line(argc, argv, options_of(&o), form);
    if (const int status = common::settle(line, form, usage_text, view::exit_usage); status >= 0) return status;
    o.files = line.operands;
    if (o.has_pair_dir && !o.files.empty()) {
        return common::refuse(form, "--pair takes a folder and no files", usage_text, view::exit_usage);
    }
    if (!o.has_pair_dir && o.files.empty()) {
        std::fputs(usage_text, stderr);
        return view::exit_usage;
    }

    // Each line as it happens, also on a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    warn_if_open(o);

    if (o.has_pair_dir) {
        o.files.resize(2);
        for (int k = 0; k < 2; ++k) {
            if (!join(&o.files[static_cast<std::size_t>(k)], o.pair_dir,
                      k == 0 ? view::palm_file : view::background_file, "")) {
                std::fprintf(stderr, "qx_view: %s: %s\n", common::printable(o.pair_dir).c_str(),
                             std::strerror(ENAMETOOLONG));
                return view::exit_bad_input;
            }
        }
    }

    // Only a pair is kept; a third file and on reuse the second one.
    std::vector<frame_view> frames(2);
    int status = view::exit_ok;
    for (std::size_t i = 0; i < o.files.size(); ++i) {
        status = worse(status, show_frame(o.files[i], o, &frames[i < 2 ? i : 1]));
    }

    // A pair needs both frames read; a frame's picture that could not be
    // written does not keep the difference and the sheet from being tried.
    if (o.files.size() == 2) {
        if (frames[0].rendered && frames[1].rendered) {
            status = worse(status, show_pair(o.files.data(), o, frames.data(), frames.data() + 1));
        } else {
            std::fprintf(stderr, "qx_view: no difference and no sheet: they need both frames\n");
        }
    }
    return status;
}
