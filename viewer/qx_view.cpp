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
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>
#include <sys/stat.h>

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
    bool help = false;            // --help, or
    bool version = false;         // --version, whichever came first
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

enum option_code {
    opt_width = 256,
    opt_depth,
    opt_offset,
    opt_pair,
    opt_ascii,
    opt_force,
    opt_version,
    opt_help = 'h',
};

const option long_options[] = {
    {"width", required_argument, nullptr, opt_width}, {"depth", required_argument, nullptr, opt_depth},
    {"offset", required_argument, nullptr, opt_offset}, {"pair", required_argument, nullptr, opt_pair},
    {"ascii", no_argument, nullptr, opt_ascii},        {"force", no_argument, nullptr, opt_force},
    {"help", no_argument, nullptr, opt_help},          {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// The option `code` as written in a message.
std::string option_name(int code) {
    for (const option &l : long_options) {
        if (l.name != nullptr && l.val == code) {
            return std::string("--") + l.name;
        }
    }
    return std::string("-") + static_cast<char>(code);
}

// Why option `code` cannot take `value`, or "" when it can (and then it is
// in `o`).
std::string take_value(int code, const char *value, options *o) {
    const std::string v = printable_of(value);
    int depth_bits = 0;
    switch (code) {
    case opt_width:
        if (!parse_number(value, 1, view::body_size, &o->width)) {
            return "qx_view: --width " + v + ": not a width from 1 to " + std::to_string(view::body_size) + "\n";
        }
        return "";
    case opt_depth:
        if (!parse_number(value, 8, 16, &depth_bits) || (depth_bits != 8 && depth_bits != 16)) {
            return "qx_view: --depth " + v + ": the depth is 8 or 16\n";
        }
        o->depth = depth_bits / 8;
        return "";
    case opt_offset:
        if (!parse_number(value, 0, view::body_size, &o->offset)) {
            return "qx_view: --offset " + v + ": not a byte count from 0 to " + std::to_string(view::body_size) +
                   "\n";
        }
        return "";
    default:
        // An empty name would put the pictures (or look for the frames) in
        // the root folder: "''/x" is "/x".
        if (value[0] == '\0') {
            return "qx_view: " + option_name(code) + ": the folder name is empty\n";
        }
        (code == 'o' ? o->has_out_dir : o->has_pair_dir) = true;
        (code == 'o' ? o->out_dir : o->pair_dir) = value;
        return "";
    }
}

// Whether `arg` names the long option `name` whole ("--name" or
// "--name=..."), not an abbreviation of it.
bool names_whole(const char *arg, const char *name) {
    const std::size_t n = std::strlen(name);
    return std::strncmp(arg, "--", 2) == 0 && std::strncmp(arg + 2, name, n) == 0 &&
           (arg[2 + n] == '\0' || arg[2 + n] == '=');
}

// Reads the command line once: options anywhere before "--", as
// "--opt value" or "--opt=value", and the files in the order given. --help
// wins over anything else among the options (not as an option's value, nor
// after "--"), and so does --version, whichever comes first; otherwise the
// first bad option gives its line in `error`.
void parse(int argc, char **argv, options *o, std::string *error) {
    opterr = 0;   // the lines are the viewer's own
    // "-": every file comes back in its turn, whatever POSIXLY_CORRECT
    // says; ":": a missing value is told from an unknown option.
    optind = 0;
    for (;;) {
        const int at = optind == 0 ? 1 : optind;   // the word read, as nothing is reordered
        int index = -1;
        const int code = getopt_long(argc, argv, "-:ho:", long_options, &index);
        if (code == -1) {
            break;
        }
        std::string why;
        if (index >= 0 && !names_whole(argv[at], long_options[index].name)) {
            // Only whole names: "--wid" is no more --width than "--colour" is.
            why = "qx_view: unknown option " + printable_of(argv[at]) + " (qx_view --help)\n";
        } else if (code == 1) {
            o->files.emplace_back(optarg);
        } else if (code == opt_help || code == opt_version) {
            if (!o->help && !o->version) {
                (code == opt_help ? o->help : o->version) = true;
            }
        } else if (code == opt_ascii) {
            o->ascii = true;
        } else if (code == opt_force) {
            o->force = true;
        } else if (code == ':') {
            why = "qx_view: " + option_name(optopt) + " needs a value\n";
        } else if (code == '?') {
            // A long option (unknown, or given a value it does not take) as
            // written; a short one by its letter.
            const char *arg = argv[at];
            const std::string bad = optopt > 0 && optopt < 256 && std::strncmp(arg, "--", 2) != 0
                                        ? std::string("-") + static_cast<char>(optopt)
                                        : std::string(arg);
            why = "qx_view: unknown option " + printable_of(bad.c_str()) + " (qx_view --help)\n";
        } else {
            why = take_value(code, optarg, o);
        }
        if (error->empty()) {
            *error = why;
        }
    }
    for (int i = optind; i < argc; ++i) {
        o->files.emplace_back(argv[i]);
    }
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
        std::fprintf(stderr, "qx_view: cannot write %s%s: %s\n", printable_of(file.c_str()).c_str(), suffix,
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
    std::printf("  wrote %s\n", printable_of(path.c_str()).c_str());
    return true;
}

// Shows one raw frame file. Returns the exit status it gives.
int show_frame(const std::string &path, const options &o, frame_view *s) {
    s->rendered = false;
    s->width_known = false;
    if (!read_frame(path.c_str(), o.force, &s->f)) {
        return view::exit_bad_input;
    }
    const std::string name = printable_of(path.c_str());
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
                         printable_of(paths[k].c_str()).c_str(), w.width);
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
                     printable_of(o.out_dir.c_str()).c_str(), static_cast<unsigned>(st.st_mode & 07777));
    }
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    std::string error;
    parse(argc, argv, &o, &error);
    if (o.help) {
        usage(stdout);
        return view::exit_ok;
    }
    if (o.version) {
        std::printf("qx_view %s\n", USB_OFFICIAL_VERSION);
        return view::exit_ok;
    }
    if (!error.empty()) {
        std::fputs(error.c_str(), stderr);
        return view::exit_usage;
    }
    if (o.has_pair_dir && !o.files.empty()) {
        std::fprintf(stderr, "qx_view: --pair takes a folder and no files\n");
        return view::exit_usage;
    }
    if (!o.has_pair_dir && o.files.empty()) {
        usage(stderr);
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
                std::fprintf(stderr, "qx_view: %s: %s\n", printable_of(o.pair_dir.c_str()).c_str(),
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
