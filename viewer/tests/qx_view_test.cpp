// qx_view as the operator runs it: the frames of a run into pictures, the
// lines it prints, the preview on a terminal, and one line for each kind of
// bad input.
#include <algorithm>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "scene.h"
#include "support.h"

namespace {

using viewer_test::bytes;

// A whole frame file: the 38428 body bytes behind the 28-byte header make the 38456 bytes that
// qx_view takes without --force. The 1 is the count the header line prints as "cnt 1"; the
// background differs in both its scene and its count.
bytes palm_file() { return viewer_test::frame_file(emu::scene_body(1, 38428), 1); }
bytes background_file() { return viewer_test::frame_file(emu::scene_body(2, 38428), 2); }

// Cuts `text` at its newlines, which are not kept. A newline at the very end adds no empty entry,
// so "a\n" and "a" both give one line, while "a\n\nb" gives three with an empty one in the middle,
// and empty text gives none. The checks that count lines of output or of errors rest on this.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A file name of `length` characters, ending in ".bin".
std::string long_name(std::size_t length) { return std::string(length - 4, 'n') + ".bin"; }

// `arg` with its first "@" standing for the folder `dir`.
std::string expand(const std::string &arg, const std::string &dir) {
    std::string out = arg;
    const std::size_t at = out.find('@');
    // One replacement and no second search, so a folder whose own path holds an "@" comes through
    // whole. With "/tmp/t" as the folder, "@/f.bin" becomes "/tmp/t/f.bin"; an argument without
    // "@", such as "--width", is returned as it came.
    if (at != std::string::npos) out.replace(at, 1, dir);
    return out;
}

// The base of the parameterised fixtures below as well, so they all work in the folder `dir` and
// name files in it with path(). Several tests compare the folder's full listing, so a file added
// here for every test would make them fail.
class qx_view : public viewer_test::folder_test {
protected:
    // The two names are the ones --pair looks for in its folder; the tests that pass the files one
    // by one could use any others. Writing only one of them is how a pair with a missing frame is
    // made further down.
    void write_pair() {
        viewer_test::write_file(path("qx_hand.bin"), palm_file());
        viewer_test::write_file(path("qx_bg.bin"), background_file());
    }
};

// Follows one run from end to end: the folder's listing, then the printed lines in their order,
// then samples and sizes of the pictures, then the files' modes. The listing is compared in sorted
// order and in full, so a leftover temporary file fails it too.
TEST_F(qx_view, a_run_folder_becomes_the_two_frames_their_difference_and_the_sheet) {
    write_pair();
    const viewer_test::run_result r = viewer_test::run_view({"--pair", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(viewer_test::entries(dir), (std::vector<std::string>{"qx_bg.bin", "qx_bg.bin.png", "qx_diff.png", "qx_frames.png",
                                                           "qx_hand.bin", "qx_hand.bin.png"}));
    // What each file holds, and the width found in it.
    const std::vector<std::string> out = lines(r.out);
    // Seven lines are printed per frame: size, header, header bytes, body, width, picture and file
    // written. The palm's are therefore 0 to 6, the background's start at 7 and its width is at 7
    // + 4 = 11. The assertion stops the test before an index runs past a shorter output.
    ASSERT_GE(out.size(), 12u) << r.out;
    EXPECT_EQ(out[0], path("qx_hand.bin") + ": 38456 bytes, the size of a raw frame file");
    EXPECT_EQ(out[1], "  header: magic 1b b1 b1 1b, cnt 1, type 1");
    EXPECT_EQ(out[2], "  header bytes: 1b b1 b1 1b 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_TRUE(out[3].starts_with("  body: 38428 bytes; min ")) << out[3];
    EXPECT_TRUE(out[3].ends_with("; 0 zero bytes at the end")) << out[3];
    EXPECT_TRUE(out[4].starts_with("  width: 160 (score 0.")) << out[4];
    // Twice the true width is the expected runner-up, as rows two apart are still much alike. Were
    // 320 chosen instead of 160, the picture would show two rows side by side.
    EXPECT_TRUE(has(out[4], "; runners-up 320 (")) << out[4];
    // The body is 38428 bytes and 160 * 240 is 38400, which leaves 28 over. That these are as many
    // as the header's bytes must not mislead: the header is already off, and these come from the
    // body's end.
    EXPECT_EQ(out[5], "  picture: 160 x 240, 8-bit grey; 28 bytes at the end left out (not a whole row)");
    EXPECT_EQ(out[6], "  wrote " + path("qx_hand.bin.png"));
    EXPECT_EQ(out[7], path("qx_bg.bin") + ": 38456 bytes, the size of a raw frame file");
    EXPECT_TRUE(out[11].starts_with("  width: 160 (score 0.")) << out[11];
    EXPECT_TRUE(has(r.out, "\npair: palm minus background, 160 x 240, from ")) << r.out;
    EXPECT_TRUE(has(r.out, "\n  wrote " + path("qx_diff.png") + "\n  wrote " + path("qx_frames.png") + "\n"));

    const viewer_test::png_picture palm = viewer_test::read_png(path("qx_hand.bin.png")), sheet = viewer_test::read_png(path("qx_frames.png"));
    ASSERT_TRUE(palm.ok) << palm.error;
    EXPECT_EQ(palm.width, 160);
    EXPECT_EQ(palm.height, 240);
    const bytes body = emu::scene_body(1, 38428);
    // The sample at column 82 of row 160 is body byte 160 * 160 + 82 = 25682. Equality shows that
    // a frame's own picture carries the samples unchanged, with no stretching of the contrast, and
    // that the header was skipped by exactly its length.
    EXPECT_EQ(palm.at(82, 160), static_cast<unsigned>(body[160 * 160 + 82]));
    ASSERT_TRUE(sheet.ok) << sheet.error;
    // A gap of 8, then three pictures of 160 with a gap of 8 after each: 8 + 3 * 168 = 512.
    EXPECT_EQ(sheet.width, 8 + 3 * (160 + 8));
    // The pictures hold a palm: private, like the frame files.
    for (const char *f : {"qx_hand.bin.png", "qx_bg.bin.png", "qx_diff.png", "qx_frames.png"}) {
        struct stat st {};
        ASSERT_EQ(stat(path(f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
}

TEST_F(qx_view, two_files_are_the_palm_then_the_background_and_o_names_the_folder) {
    write_pair();
    ASSERT_EQ(mkdir(path("out").c_str(), 0700), 0);
    // The order on the command line decides the roles: the first file is the palm, the second is
    // what is taken away from it.
    const viewer_test::run_result r = viewer_test::run_view({path("qx_hand.bin"), path("qx_bg.bin"), "-o", path("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(viewer_test::entries(path("out")),
              (std::vector<std::string>{"qx_bg.bin.png", "qx_diff.png", "qx_frames.png", "qx_hand.bin.png"}));
    // With -o, nothing but the folder itself has joined the frames: pictures go to the one place
    // or the other, not both.
    EXPECT_EQ(viewer_test::entries(dir), (std::vector<std::string>{"out", "qx_bg.bin", "qx_hand.bin"}));
    const viewer_test::png_picture d = viewer_test::read_png(path("out/qx_diff.png"));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_GT(d.at(78, 165), 160u) << "the palm is bright in the difference";
    EXPECT_LT(d.at(150, 10), 90u) << "the surface is dark in it";
}

// The pictures show a palm: 0600 whatever the umask, beside the frames or
// in -o DIR; a -o folder others can read or enter is left as it is, with a
// warning naming it and its mode.
TEST_F(qx_view, pictures_are_their_owners_only_and_an_open_out_folder_is_warned_of) {
    struct mode_case {
        mode_t mask;
        int out_mode;   // -1: no -o
        bool warned;
    };
    // A warning is due when the mode has a bit of 077 set: 0755 lets others read and enter, 0711
    // only enter, 0704 only read. 0700 has none and stays quiet. The rows with umask 000 show that
    // the pictures' 0600 is asked for by the program and does not come from a strict umask.
    const mode_case cases[] = {
        {000, -1, false}, {022, -1, false}, {000, 0700, false}, {022, 0700, false},
        {000, 0755, true}, {022, 0711, true}, {000, 0704, true},
    };
    write_pair();
    for (const mode_case &c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.mask) + ", -o mode " + std::to_string(c.out_mode));
        const std::string out = path("out");
        std::vector<std::string> args = {path("qx_hand.bin"), path("qx_bg.bin")};
        if (c.out_mode >= 0) {
            ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
            // mkdir takes the umask's bits off the mode it is given, chmod does not, so the exact
            // mode is set in a second step.
            ASSERT_EQ(chmod(out.c_str(), static_cast<mode_t>(c.out_mode)), 0);
            args.insert(args.end(), {"-o", out});
        }
        // The umask belongs to the whole process and is inherited by the program it starts. It is
        // put back right after the run, before the first assertion that could leave the test early
        // and pass a umask of 000 on to the tests that follow.
        const mode_t before = umask(c.mask);
        const viewer_test::run_result r = viewer_test::run_view(args);
        umask(before);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string where = c.out_mode >= 0 ? out : dir;
        for (const char *f : {"qx_hand.bin.png", "qx_bg.bin.png", "qx_diff.png", "qx_frames.png"}) {
            struct stat st {};
            ASSERT_EQ(stat((where + "/" + f).c_str(), &st), 0) << f;
            // The mask 07777 takes in the set-id and sticky bits as well as the nine permission
            // bits, so 0600 here means that and nothing more.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
            // The next case reuses the same names, so the pictures are removed as soon as they are
            // checked. A picture left over would let a later run that wrote nothing pass.
            unlink((where + "/" + f).c_str());
        }
        if (c.out_mode >= 0) {
            struct stat st {};
            ASSERT_EQ(stat(out.c_str(), &st), 0);
            EXPECT_EQ(static_cast<int>(st.st_mode & 07777), c.out_mode) << "the folder given is left as it was";
            char m[16];
            // Four octal digits with leading zeros, the form the warning uses: 0755 is printed as
            // "0755", not "755".
            std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(c.out_mode));
            EXPECT_EQ(r.err, c.warned ? "qx_view: warning: -o " + out + " (mode " + m +
                                            ") can be read or entered by other users; the pictures are 0600, but "
                                            "they show a palm\n"
                                      : "");
            // rmdir refuses a folder that is not empty, so this also proves that the four pictures
            // removed above were all that the run put there. It clears the name for the next
            // case's mkdir too.
            ASSERT_EQ(rmdir(out.c_str()), 0);
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(qx_view, width_depth_and_offset_as_given) {
    bytes body(38428);
    // Bytes computed from their index, the same in every run. Neighbours are unrelated, so a start
    // one byte off or two bytes in the wrong order would show in the samples compared below, which
    // a smooth picture could hide.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(viewer_test::hash(4, i));
    viewer_test::write_file(path("f.bin"), viewer_test::frame_file(body));
    // Each option's value apart or after "=", and the options before or
    // after the file.
    const std::vector<std::vector<std::string>> lines = {
        {"--width", "100", "--depth", "16", "--offset", "3", path("f.bin")},
        {"--width=100", "--depth=16", "--offset=3", path("f.bin")},
        {path("f.bin"), "--offset", "3", "--width=100", "--depth", "16"},
    };
    // `lines` is the table above, which hides the function of the same name inside this test. The
    // rows are three spellings of one command, so one set of expectations serves them all.
    for (const std::vector<std::string> &args : lines) {
        SCOPED_TRACE(args[0]);
        // Removes the picture of the spelling before, so that the one read below must come from
        // this run.
        unlink(path("f.bin.png").c_str());
        const viewer_test::run_result r = viewer_test::run_view(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.out, "\n  body: 38428 bytes, from byte 3, 16-bit little-endian samples; min ")) << r.out;
        EXPECT_TRUE(has(r.out, "\n  width: 100 (given)\n")) << r.out;
        // 19,212 samples: 192 rows, 12 samples and the odd byte left out.
        EXPECT_TRUE(has(r.out, "\n  picture: 100 x 192, 16-bit grey; 25 bytes at the end left out (not a whole row)\n"))
            << r.out;
        const viewer_test::png_picture p = viewer_test::read_png(path("f.bin.png"));
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.bit_depth, 16);
        // Little-endian: the byte at the offset is the low half, the next the high half. Shifting
        // binds tighter than "|", so no brackets are needed.
        EXPECT_EQ(p.at(0, 0), static_cast<unsigned>(body[3] | body[4] << 8));
        // The last sample of the last whole row has the index 191 * 100 + 99 = 19199. At two bytes
        // a sample after the 3 skipped, it starts at body byte 3 + 38398 = 38401.
        EXPECT_EQ(p.at(99, 191), static_cast<unsigned>(body[3 + 2 * 19199] | body[4 + 2 * 19199] << 8));
    }
}

// The device sent 4,000 bytes of the body (25 rows); the rest is zero and
// says nothing about the rows, so the search leaves it out (with it, the
// step down to zero makes every width score alike).
TEST_F(qx_view, a_frame_cut_short_still_gives_its_width) {
    bytes body = emu::scene_body(1, 4000);
    body.resize(38428, 0);
    viewer_test::write_file(path("cut.bin"), viewer_test::frame_file(body));
    const viewer_test::run_result r = viewer_test::run_view({path("cut.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    // 38428 - 4000 = 34428. The count is exact only as long as the scene's own last byte is not
    // zero, since a zero there would be counted with the padding.
    EXPECT_TRUE(has(r.out, "; 34428 zero bytes at the end\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\n  width: 160 (score ")) << r.out;
    // Only the search leaves the zeros out. The picture is drawn from the whole body, so it keeps
    // its 240 rows, of which the last 215 are empty.
    EXPECT_TRUE(has(r.out, "\n  picture: 160 x 240, 8-bit grey;")) << r.out;
}

// The counterpart of the tests that expect 160: hashed bytes have no row like the one above it.
// The square root of 38428 is just over 196, so the fallback width is 196; 196 * 196 is 38416, and
// 12 bytes are left.
TEST_F(qx_view, a_frame_without_rows_is_said_to_have_no_width_and_drawn_near_square) {
    bytes body(38428);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(viewer_test::hash(8, i));
    viewer_test::write_file(path("noise.bin"), viewer_test::frame_file(body));
    const viewer_test::run_result r = viewer_test::run_view({path("noise.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\n  width: no width stands out (best ")) << r.out;
    EXPECT_TRUE(has(r.out, "); 196, near-square; runners-up ")) << r.out;
    EXPECT_TRUE(has(r.out, "\n  picture: 196 x 196, 8-bit grey; 12 bytes at the end left out")) << r.out;
}

// ------------------------------------------------------------------ preview

struct preview_case {
    std::string name;
    bool pty;
    // Settings in the form NAME=value, handed to the run as they stand. `pty` and `env` together
    // decide what is expected in `colour`.
    std::vector<std::string> env;
    bool colour;
};

// GoogleTest finds this overload by the argument's type and prints the case's name when a test
// fails. Without it the report would show the struct as raw bytes.
void PrintTo(const preview_case &c, std::ostream *os) { *os << c.name; }

// The fixture already has a test class as its base, so only the parameter interface is added.
// Deriving from TestWithParam instead would bring in a second one.
class preview : public qx_view, public ::testing::WithParamInterface<preview_case> {};

// The case supplies the kind of output and the environment; the same frame is then expected either
// as coloured half blocks or as plain characters, with the same number of lines and columns.
TEST_P(preview, uses_colour_half_blocks_only_on_a_terminal_that_says_it_shows_256_colours) {
    const preview_case &k = GetParam();
    viewer_test::write_file(path("qx_hand.bin"), palm_file());
    viewer_test::run_options o;
    o.pty = k.pty;
    o.env = k.env;
    const viewer_test::run_result r = viewer_test::run_view({"--ascii", path("qx_hand.bin")}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(viewer_test::entries(dir), std::vector<std::string>{"qx_hand.bin"}) << "--ascii alone writes no file";

    std::string text = r.out;
    // A terminal turns each "\n" written to it into "\r\n". The carriage returns are dropped so
    // that one set of expectations, line lengths included, fits both the terminal and the pipe.
    if (k.pty) {   // the terminal's line ends
        std::string plain;
        for (char c : text) {
            if (c != '\r') plain += c;
        }
        text = plain;
    }
    // The preview follows the picture's line.
    const std::vector<std::string> all = lines(text);
    std::vector<std::string> shown;
    bool after = false;
    for (const std::string &l : all) {
        // The line is stored before the flag is updated, so the "picture:" line itself stays out
        // and everything after it goes in. Stray output after the preview would therefore upset
        // the count of 48.
        if (after) shown.push_back(l);
        after = after || l.starts_with("  picture: ");
    }
    // 160 x 240 in 64 columns: 96 rows of samples, 48 lines either way.
    ASSERT_EQ(shown.size(), 48u) << text;
    if (k.colour) {
        // 38;5 sets the colour of the character and 48;5 the one behind it. With the upper half
        // block, the first paints the upper sample and the second the lower, which is how 96 rows
        // fit in 48 lines. The reset at the line's end keeps the colours from running on into what
        // is printed next.
        EXPECT_TRUE(has(shown[0], "\033[38;5;")) << shown[0];
        EXPECT_TRUE(has(shown[0], "\033[48;5;")) << shown[0];
        EXPECT_TRUE(has(shown[0], "\u2580"));
        EXPECT_TRUE(shown[0].ends_with("\033[0m"));
        std::size_t blocks = 0;
        // Columns are counted by their blocks, because the line's length in bytes says little: the
        // character takes three bytes in UTF-8 and the colour codes add more. Searching on from
        // `at + 1` lands inside the character, where no new match can begin.
        for (std::size_t at = shown[20].find("\u2580"); at != std::string::npos; at = shown[20].find("\u2580", at + 1)) {
            ++blocks;
        }
        EXPECT_EQ(blocks, 64u);
    } else {
        // Checked over all the output, not just the preview: where colour is not wanted, no escape
        // sequence may appear in the report lines either.
        EXPECT_FALSE(has(text, "\033[")) << text;
        for (const std::string &l : shown) {
            ASSERT_EQ(l.size(), 64u) << l;
            EXPECT_EQ(l.find_first_not_of(" .:-=+*#%@"), std::string::npos) << l;
        }
        // The palm is light, the surface around it dark.
        const char palm_centre = shown[32][32], corner = shown[2][62];
        EXPECT_NE(std::string(" .:-").find(corner), std::string::npos) << corner;
        EXPECT_NE(std::string("*#%@").find(palm_centre), std::string::npos) << palm_centre;
    }
}

// The last case has both variables promising colour but writes to a pipe, so the environment alone
// is not enough. In the second, COLORTERM makes up for a TERM that does not mention 256 colours.
// The lambda makes the name part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    terminals, preview,
    ::testing::Values(preview_case{"pty_256color", true, {"TERM=xterm-256color"}, true},
                      preview_case{"pty_colorterm", true, {"TERM=xterm", "COLORTERM=truecolor"}, true},
                      preview_case{"pty_plain_term", true, {"TERM=xterm"}, false},
                      preview_case{"pty_dumb", true, {"TERM=dumb"}, false},
                      preview_case{"pipe_256color", false, {"TERM=xterm-256color", "COLORTERM=truecolor"}, false}),
    [](const ::testing::TestParamInfo<preview_case> &p) { return p.param.name; });

// By itself --ascii writes no file; naming a folder with -o brings the writing back. The four
// entries are the two frames' pictures, the difference and the sheet.
TEST_F(qx_view, ascii_with_o_writes_the_files_as_well) {
    write_pair();
    ASSERT_EQ(mkdir(path("out").c_str(), 0700), 0);
    const viewer_test::run_result r = viewer_test::run_view({"--ascii", "-o", path("out"), "--pair", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(viewer_test::entries(path("out")).size(), 4u);
    EXPECT_TRUE(has(r.out, "\npair: palm minus background")) << r.out;
}

// -------------------------------------------------------------- bad input

void write_in(const std::string &dir, const std::string &name, const bytes &b) { viewer_test::write_file(dir + "/" + name, b); }

void folder_in(const std::string &dir, const std::string &name, mode_t mode) {
    // An assertion that fails here returns from this helper only. The failure is recorded, but the
    // test that called it runs on.
    ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir + "/" + name).c_str(), mode), 0);
}

struct error_case {
    std::string name;
    // Runs before the folder is first listed, so what it creates is not taken for something the
    // program left. An empty one is enough where the command line is refused, as that happens
    // before the file is opened: "@/f.bin" need not exist in those cases.
    std::function<void(const std::string &dir)> prepare;
    std::vector<std::string> args;     // "@" stands for the test's folder
    // 1 when a frame cannot be read or used, 2 when a picture cannot be written, 64 when the
    // command line itself is refused.
    int status;
    std::string message;               // in the one line on standard error
    bool as_nobody = false;            // root passes permission checks
    // One case sets it, to 4096, so that writing a picture fails part of the way through with
    // "File too large". This stands in for a full disk and checks that the half-written file is
    // gone afterwards.
    long long file_size_limit = -1;
};

void PrintTo(const error_case &c, std::ostream *os) { *os << c.name; }

class bad_input : public qx_view, public ::testing::WithParamInterface<error_case> {};

TEST_P(bad_input, gets_one_line_and_a_status_and_leaves_no_picture_behind) {
    const error_case &k = GetParam();
    k.prepare(dir);
    // Listed after the preparation and before the run, so that any difference at the end is the
    // program's doing.
    const std::vector<std::string> before = viewer_test::entries(dir);
    std::vector<std::string> args;
    for (const std::string &a : k.args) args.push_back(expand(a, dir));
    viewer_test::run_options o;
    o.file_size_limit = k.file_size_limit;
    // Needed only when the tests run as root, for whom a mode of 0 or 0500 is no obstacle. Any
    // other user already meets the refusal, and could not change to another user anyway.
    if (k.as_nobody && geteuid() == 0) o.uid = viewer_test::nobody;
    const viewer_test::run_result r = viewer_test::run_view(args, o);
    EXPECT_EQ(r.status, k.status) << r.out << r.err;
    // One line; a command line that cannot be run (64) gets the usage
    // after it, and nothing else.
    const std::vector<std::string> err = lines(r.err);
    const bool usage = k.status == 64;
    // A refused command line gives the message and three lines of usage, any other failure the
    // message alone. A warning or a second complaint would raise the count, so the assertion also
    // shows that nothing is reported twice.
    ASSERT_EQ(err.size(), usage ? 4u : 1u) << r.err;
    EXPECT_TRUE(err[0].starts_with("qx_view: ")) << err[0];
    if (usage) {
        EXPECT_TRUE(err[1].starts_with("usage: qx_view [--width W] ")) << r.err;
    }
    // Looked for inside the line, not compared with all of it, so a case may give just the telling
    // part. The "@" in it is replaced as in the arguments.
    EXPECT_TRUE(has(err[0], expand(k.message, dir))) << err[0];
    // Nothing new anywhere in the folder, not even a temporary file.
    EXPECT_EQ(viewer_test::entries(dir), before);
    for (const std::string &e : before) {
        struct stat st {};
        if (stat(path(e).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // The listing above shows only the names at the top, so folders are opened and looked
            // into as well. The mode is widened first, so that the listing does not depend on the
            // one the case had set.
            chmod(path(e).c_str(), 0755);
            EXPECT_EQ(viewer_test::entries(path(e)), std::vector<std::string>{}) << e;
        }
    }
}

// The table is built on the first call, which comes from the instantiation below while the program
// is still setting up its globals. Being local to the function, it is ready by then whatever the
// order of the other globals.
const std::vector<error_case> &error_cases() {
    // The sizes in the messages follow from the 28-byte header. A file of 100 bytes has a body of
    // 72, which an offset of 80 passes; one of 20 bytes ends inside the header and has no body at
    // all. A full body of 38428 bytes is 19214 samples at 16 bits, too few for a width of 20000.
    static const std::vector<error_case> cases = {
        {"missing_file", [](const std::string &) {}, {"@/none.bin"}, 1, "@/none.bin: No such file or directory"},
        {"unreadable_file",
         [](const std::string &d) {
             write_in(d, "f.bin", palm_file());
             // Mode 0 shuts out even the file's owner. It does not stop root, hence the `true` at
             // the end of this case.
             chmod((d + "/f.bin").c_str(), 0);
         },
         {"@/f.bin"}, 1, "@/f.bin: Permission denied", true},
        {"a_folder", [](const std::string &d) { folder_in(d, "sub", 0755); }, {"@/sub"}, 1,
         "@/sub: is a folder, not a raw frame file"},
        {"wrong_size", [](const std::string &d) { write_in(d, "f.bin", bytes(1000, 7)); }, {"@/f.bin"}, 1,
         "@/f.bin: 1000 bytes, but a raw frame file has 38456 (--force renders it anyway)"},
        {"empty_file", [](const std::string &d) { write_in(d, "f.bin", bytes()); }, {"@/f.bin"}, 1,
         "@/f.bin: 0 bytes, but a raw frame file has 38456"},
        {"forced_but_no_body", [](const std::string &d) { write_in(d, "f.bin", bytes(20, 7)); }, {"--force", "@/f.bin"},
         1, "@/f.bin: no samples in the body to show"},
        {"width_not_fitting", [](const std::string &d) { write_in(d, "f.bin", palm_file()); },
         {"--depth", "16", "--width", "20000", "@/f.bin"}, 1,
         "@/f.bin: --width 20000 does not fit the body's 19214 samples"},
        {"width_out_of_range", [](const std::string &) {}, {"--width", "0", "@/f.bin"}, 64,
         "--width 0: not a width from 1 to 38428"},
        {"offset_past_the_body", [](const std::string &d) { write_in(d, "f.bin", bytes(100, 7)); },
         {"--force", "--offset", "80", "@/f.bin"}, 1, "@/f.bin: --offset 80 is past the body's 72 bytes"},
        {"depth_not_8_or_16", [](const std::string &) {}, {"--depth", "12", "@/f.bin"}, 64,
         "--depth 12: the depth is 8 or 16"},
        {"unknown_option", [](const std::string &) {}, {"--colour", "@/f.bin"}, 64, "unknown option --colour"},
        // Every number the same way: decimal digits, nothing else.
        {"width_with_a_space", [](const std::string &) {}, {"--width", " 160", "@/f.bin"}, 64,
         "--width  160: not a width"},
        {"width_with_a_plus", [](const std::string &) {}, {"--width", "+160", "@/f.bin"}, 64,
         "--width +160: not a width"},
        {"width_with_a_trailing_space", [](const std::string &) {}, {"--width", "160 ", "@/f.bin"}, 64,
         "--width 160 : not a width"},
        {"width_in_hex", [](const std::string &) {}, {"--width", "0xa0", "@/f.bin"}, 64, "--width 0xa0: not a width"},
        {"width_empty", [](const std::string &) {}, {"--width", "", "@/f.bin"}, 64, "--width: the value is empty"},
        {"width_past_any_integer", [](const std::string &) {}, {"--width", "99999999999999999999999", "@/f.bin"}, 64,
         "--width 99999999999999999999999: not a width"},
        {"offset_with_a_plus", [](const std::string &) {}, {"--offset", "+3", "@/f.bin"}, 64,
         "--offset +3: not a byte count"},
        {"offset_minus_zero", [](const std::string &) {}, {"--offset", "-0", "@/f.bin"}, 64,
         "--offset -0: not a byte count"},
        {"offset_past_the_body_size", [](const std::string &) {}, {"--offset", "38429", "@/f.bin"}, 64,
         "--offset 38429: not a byte count from 0 to 38428"},
        {"depth_with_a_space", [](const std::string &) {}, {"--depth", " 8", "@/f.bin"}, 64,
         "--depth  8: the depth is 8 or 16"},
        {"depth_with_a_plus", [](const std::string &) {}, {"--depth", "+16", "@/f.bin"}, 64,
         "--depth +16: the depth is 8 or 16"},
        // An empty folder name is not the root folder.
        {"empty_output_folder", [](const std::string &d) { write_in(d, "f.bin", palm_file()); },
         {"-o", "", "@/f.bin"}, 64, "-o: the value is empty"},
        {"empty_pair_folder", [](const std::string &) {}, {"--pair", ""}, 64, "--pair: the value is empty"},
        // What comes from outside is printed with its control characters
        // escaped: one line, and nothing for the terminal to act on.
        {"name_with_control_characters", [](const std::string &) {}, {"@/a\nb\x1b[2J.bin"}, 1,
         "@/a\\nb\\x1b[2J.bin: No such file or directory"},
        {"name_not_utf8", [](const std::string &d) { write_in(d, "\xff\xc2\x85.bin", bytes(10)); },
         {"@/\xff\xc2\x85.bin"}, 1, "@/\\xff\\xc2\\x85.bin: 10 bytes, but a raw frame file has 38456"},
        {"value_with_a_newline", [](const std::string &) {}, {"--width", "1\n2", "@/f.bin"}, 64,
         "--width 1\\n2: not a width"},
        {"option_with_an_escape", [](const std::string &) {}, {"--\x1b[2J", "@/f.bin"}, 64,
         "unknown option --\\x1b[2J"},
        {"pair_and_files", [](const std::string &) {}, {"--pair", "@", "@/f.bin"}, 64,
         "--pair takes a folder and no files"},
        // The same with each value after "=".
        {"width_out_of_range_after_equals", [](const std::string &) {}, {"--width=0", "@/f.bin"}, 64,
         "--width 0: not a width from 1 to 38428"},
        {"width_empty_after_equals", [](const std::string &) {}, {"--width=", "@/f.bin"}, 64,
         "--width: the value is empty"},
        {"depth_after_equals", [](const std::string &) {}, {"--depth=12", "@/f.bin"}, 64,
         "--depth 12: the depth is 8 or 16"},
        {"offset_after_equals", [](const std::string &) {}, {"--offset=+3", "@/f.bin"}, 64,
         "--offset +3: not a byte count"},
        {"empty_pair_folder_after_equals", [](const std::string &) {}, {"--pair="}, 64,
         "--pair: the value is empty"},
        {"pair_after_equals_and_files", [](const std::string &) {}, {"--pair=@", "@/f.bin"}, 64,
         "--pair takes a folder and no files"},
        {"flag_given_a_value", [](const std::string &) {}, {"--ascii=yes", "@/f.bin"}, 64,
         "--ascii takes no value"},
        // A value missing at the end, an unknown short option, and the
        // first bad option of several.
        {"width_missing_its_value", [](const std::string &) {}, {"@/f.bin", "--width"}, 64, "--width needs a value"},
        {"output_folder_missing_its_value", [](const std::string &) {}, {"@/f.bin", "-o"}, 64, "-o needs a value"},
        {"unknown_short_option", [](const std::string &) {}, {"-x", "@/f.bin"}, 64, "unknown option -x"},
        {"name_cut_short", [](const std::string &) {}, {"--wid", "160", "@/f.bin"}, 64, "unknown option --wid"},
        {"first_bad_option_told", [](const std::string &) {}, {"--depth", "9", "--width=0", "@/f.bin"}, 64,
         "--depth 9: the depth is 8 or 16"},
        {"output_folder_missing", [](const std::string &d) { write_in(d, "f.bin", palm_file()); },
         {"-o", "@/nowhere", "@/f.bin"}, 2, "cannot write @/nowhere/f.bin.png: No such file or directory"},
        {"output_folder_not_writable",
         [](const std::string &d) {
             write_in(d, "f.bin", palm_file());
             folder_in(d, "ro", 0500);   // its owner's only: no warning besides
         },
         {"-o", "@/ro", "@/f.bin"}, 2, "cannot write @/ro/f.bin.png: Permission denied", true},
        {"disk_full_half_way", [](const std::string &d) { write_in(d, "f.bin", palm_file()); }, {"@/f.bin"}, 2,
         "cannot write @/f.bin.png: File too large", false, 4096},
        // A legal frame name whose picture's name is not: the message names
        // the picture.
        {"picture_name_too_long", [](const std::string &d) { write_in(d, long_name(252), palm_file()); },
         {"@/" + long_name(252)}, 2, "cannot write @/" + long_name(252) + ".png: File name too long"},
        // Both frames read, but the background has not one row of the
        // palm's 160 samples (and the other way round): nothing to subtract.
        {"background_without_a_whole_row",
         [](const std::string &d) {
             write_in(d, "palm.bin", palm_file());
             // A header and 100 samples, fewer than one row of 160. The file has the wrong size
             // too, so without --force it would be refused for that and the pair would not be
             // reached.
             write_in(d, "bg.bin", bytes(28 + 100, 7));
         },
         {"--ascii", "--force", "@/palm.bin", "@/bg.bin"}, 1,
         "no difference and no sheet: @/bg.bin holds no whole row of 160 samples"},
        {"palm_without_a_whole_row",
         [](const std::string &d) {
             // The same shortage on the other side: the message names the file that lacks the row,
             // whichever of the two it is, so the expected names are swapped here.
             write_in(d, "palm.bin", bytes(28 + 100, 7));
             write_in(d, "bg.bin", background_file());
         },
         {"--ascii", "--force", "@/palm.bin", "@/bg.bin"}, 1,
         "no difference and no sheet: @/palm.bin holds no whole row of 160 samples"},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(cases, bad_input, ::testing::ValuesIn(error_cases()),
                         [](const ::testing::TestParamInfo<error_case> &p) { return p.param.name; });

// Names that are legal get their pictures, whatever they hold: up to the
// longest whose picture's name is legal (the temporary file must not need
// a longer one), and names with control characters, printed escaped.
struct name_case {
    std::string name;
    // The name on the disk, with its control characters as they are; the pictures are looked up by
    // it.
    std::string file;
    // The same name as it must appear in the output. For ordinary names the two are equal.
    std::string printed;
};

void PrintTo(const name_case &c, std::ostream *os) { *os << c.name; }

class awkward_names : public qx_view, public ::testing::WithParamInterface<name_case> {};

TEST_P(awkward_names, get_their_pictures_beside_the_frame_and_in_the_output_folder) {
    const name_case &k = GetParam();
    viewer_test::write_file(path(k.file), palm_file());
    ASSERT_EQ(mkdir(path("out").c_str(), 0700), 0);
    // First beside the frame, then in the folder given. The two rounds share the frame, and the
    // listings after the loop show that each put exactly one picture in its own place.
    for (const bool to_out : {false, true}) {
        const std::string folder = to_out ? path("out") : dir;
        const viewer_test::run_result r =
            to_out ? viewer_test::run_view({"-o", folder, path(k.file)}) : viewer_test::run_view({path(k.file)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::vector<std::string> out = lines(r.out);
        ASSERT_FALSE(out.empty());
        // With a single frame and no preview, the size is the first line printed and the file
        // written is the last. A raw newline in the name would split either line and fail the
        // comparison.
        EXPECT_EQ(out.front(), path(k.printed) + ": 38456 bytes, the size of a raw frame file");
        EXPECT_EQ(out.back(), "  wrote " + folder + "/" + k.printed + ".png");
        const viewer_test::png_picture p = viewer_test::read_png(folder + "/" + k.file + ".png");
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.width, 160);
    }
    // The expected list must be in sorted order, and this one is because the cases' names begin
    // with "n" or "e", before "out". A new case whose name sorts after "out" would need the list
    // arranged differently.
    EXPECT_EQ(viewer_test::entries(dir), (std::vector<std::string>{k.file, k.file + ".png", "out"}));
    EXPECT_EQ(viewer_test::entries(path("out")), std::vector<std::string>{k.file + ".png"});
}

// File names may have up to 255 bytes on the usual Linux file systems. A frame name of 251 gives a
// picture name of 251 + 4 = 255, right at the limit; 252 is among the failing cases above. In the
// last case the "[" ends the hexadecimal escape, as it is no hex digit.
INSTANTIATE_TEST_SUITE_P(
    names, awkward_names,
    ::testing::Values(name_case{"picture_name_of_248", long_name(244), long_name(244)},
                      name_case{"picture_name_of_255", long_name(251), long_name(251)},
                      name_case{"controls", "e\x1b[31m\nvil\t.bin", "e\\x1b[31m\\nvil\\t.bin"}),
    [](const ::testing::TestParamInfo<name_case> &p) { return p.param.name; });

// Both frames read, some pictures not written: each says so, and the
// difference and the sheet are still tried, since they need the frames,
// not the frames' pictures.
struct unwritten_case {
    std::string name;
    std::string palm, background;             // the frames' names
    std::vector<std::string> options;
    // Complete lines in the order they are printed: the palm's picture, the background's, the
    // difference, the sheet. They are compared as a whole list, so an extra line or a changed
    // order fails.
    std::vector<std::string> errors;          // "@" for the folder
    std::vector<std::string> written;         // new files in the folder
};

void PrintTo(const unwritten_case &c, std::ostream *os) { *os << c.name; }

class unwritten : public qx_view, public ::testing::WithParamInterface<unwritten_case> {};

// Here both frames can be read and only the writing fails, so the status is 2 and the "pair:" line
// still appears. A frame that cannot be read is a different matter: it gives status 1 and no pair,
// as a later test shows.
TEST_P(unwritten, pictures_each_say_they_were_not_written_and_the_pair_is_still_made) {
    const unwritten_case &k = GetParam();
    viewer_test::write_file(path(k.palm), palm_file());
    viewer_test::write_file(path(k.background), background_file());
    std::vector<std::string> args;
    for (const std::string &a : k.options) args.push_back(expand(a, dir));
    args.push_back(path(k.palm));
    args.push_back(path(k.background));
    const viewer_test::run_result r = viewer_test::run_view(args);
    EXPECT_EQ(r.status, 2);
    std::vector<std::string> want;
    for (const std::string &e : k.errors) want.push_back(expand(e, dir));
    EXPECT_EQ(lines(r.err), want);
    EXPECT_TRUE(has(r.out, "\npair: palm minus background, 160 x 240, from ")) << r.out;
    std::vector<std::string> files = {k.palm, k.background};
    files.insert(files.end(), k.written.begin(), k.written.end());
    // The folder's listing is sorted, while the names here are gathered by role, so they are put
    // in the same order before the comparison.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(viewer_test::entries(dir), files);
}

// In the first case all four pictures fail, as their folder does not exist. In the second the
// frames' names are legal at 252 and 255 characters, but ".png" takes them to 256 and 259. The
// difference and the sheet have short fixed names and are written.
INSTANTIATE_TEST_SUITE_P(
    cases, unwritten,
    ::testing::Values(
        unwritten_case{"output_folder_missing",
                       "qx_hand.bin",
                       "qx_bg.bin",
                       {"-o", "@/nowhere"},
                       {"qx_view: cannot write @/nowhere/qx_hand.bin.png: No such file or directory",
                        "qx_view: cannot write @/nowhere/qx_bg.bin.png: No such file or directory",
                        "qx_view: cannot write @/nowhere/qx_diff.png: No such file or directory",
                        "qx_view: cannot write @/nowhere/qx_frames.png: No such file or directory"},
                       {}},
        unwritten_case{"frame_picture_names_too_long",
                       long_name(252),
                       long_name(255),
                       {},
                       {"qx_view: cannot write @/" + long_name(252) + ".png: File name too long",
                        "qx_view: cannot write @/" + long_name(255) + ".png: File name too long"},
                       {"qx_diff.png", "qx_frames.png"}}),
    [](const ::testing::TestParamInfo<unwritten_case> &p) { return p.param.name; });

// --help anywhere among the options: the usage on standard output and 0,
// before anything is read; after "--" it is a file's name.
struct help_case {
    std::string name;
    std::vector<std::string> args;
    // 1 where "--help" is taken for the name of a folder or a file, as nothing of that name is
    // there to read. In the cases that print the usage it is 0, even after a bad option or a bad
    // value.
    int status;
    bool usage;
};

void PrintTo(const help_case &c, std::ostream *os) { *os << c.name; }

class help : public qx_view, public ::testing::WithParamInterface<help_case> {};

TEST_P(help, prints_the_usage_on_standard_output) {
    const help_case &k = GetParam();
    std::vector<std::string> args;
    for (const std::string &a : k.args) args.push_back(expand(a, dir));
    const viewer_test::run_result r = viewer_test::run_view(args);
    EXPECT_EQ(r.status, k.status) << r.err;
    if (k.usage) {
        EXPECT_TRUE(r.out.starts_with("usage: qx_view [--width W] ")) << r.out;
        EXPECT_TRUE(has(r.out, "\n       qx_view [options] --pair FOLDER\n")) << r.out;
        EXPECT_EQ(r.err, "");
    } else {
        // Both streams are searched: a name that cannot be read is an input error and not a
        // command line error, so the usage must not follow it.
        EXPECT_FALSE(has(r.out + r.err, "usage:")) << r.out << r.err;
    }
    // No case prepares a file, so the folder must end as empty as it began.
    EXPECT_EQ(viewer_test::entries(dir), std::vector<std::string>{});
}

// Bad options and values before --help are not reported, so the whole command line has to be
// looked through for it before anything is refused. The two cases with status 1 mark the limits:
// text joined to an option by "=" is that option's value, and what follows "--" is a file name.
INSTANTIATE_TEST_SUITE_P(
    cases, help,
    ::testing::Values(help_case{"long", {"--help"}, 0, true}, help_case{"short", {"-h"}, 0, true},
                      help_case{"after_a_bad_option", {"--colour", "--help"}, 0, true},
                      help_case{"after_a_bad_value", {"--width", "x", "--help"}, 0, true},
                      help_case{"after_a_missing_file", {"@/none.bin", "--help"}, 0, true},
                      // A value given apart may not begin with "--": that is the next
                      // option, and -o's value is missing.
                      help_case{"where_a_value_would_be", {"-o", "--help", "@/none.bin"}, 0, true},
                      help_case{"after_equals_as_a_value", {"--pair=--help"}, 1, false},
                      help_case{"after_a_missing_value", {"@/none.bin", "--width=", "-h"}, 0, true},
                      help_case{"after_the_end_of_the_options", {"--", "--help"}, 1, false}),
    [](const ::testing::TestParamInfo<help_case> &p) { return p.param.name; });

// --version the same way: the version the project is built as, alone on
// standard output, status 0, nothing read or written; as an option's value
// or after "--" it is a file's name.
TEST_F(qx_view, version_prints_the_projects_version) {
    const std::vector<std::vector<std::string>> asks = {
        {"--version"}, {"--colour", "--version"}, {"--width", "x", "--version"}, {"@/none.bin", "--version"},
        {"-o", "--version", "@/none.bin"}};
    for (const std::vector<std::string> &ask : asks) {
        std::vector<std::string> args;
        for (const std::string &a : ask) args.push_back(expand(a, dir));
        SCOPED_TRACE(args.back() + " after " + std::to_string(args.size() - 1) + " other(s)");
        const viewer_test::run_result r = viewer_test::run_view(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The whole output is compared, not searched, so the version must stand alone on its line
        // with nothing around it. Starting with a std::string makes each "+" join text.
        EXPECT_EQ(r.out, std::string("qx_view ") + USB_OFFICIAL_VERSION + "\n");
        EXPECT_EQ(r.err, "");
    }
    // The two commands in which "--version" is a name: a folder for --pair and a file after "--".
    // Neither exists, so the run fails with status 1 as it would for any missing input.
    for (const std::vector<std::string> &ask : std::vector<std::vector<std::string>>{
             {"--pair=--version"}, {"--", "--version"}}) {
        std::vector<std::string> args;
        for (const std::string &a : ask) args.push_back(expand(a, dir));
        const viewer_test::run_result r = viewer_test::run_view(args);
        EXPECT_EQ(r.status, 1) << ask[0] << "\n" << r.out << r.err;
        EXPECT_FALSE(has(r.out, USB_OFFICIAL_VERSION)) << r.out;
    }
    EXPECT_EQ(viewer_test::entries(dir), std::vector<std::string>{});
}

TEST_F(qx_view, force_renders_a_file_of_the_wrong_size_and_says_so) {
    bytes f = palm_file();
    // Cuts the file at its end, so the header stays whole: 20028 - 28 = 20000 body bytes, which is
    // 125 rows of 160 with nothing left over. That is the height expected below. The odd size is
    // told on standard output, and standard error stays empty.
    f.resize(20028);   // a body of 20,000 bytes
    viewer_test::write_file(path("short.bin"), f);
    const viewer_test::run_result r = viewer_test::run_view({"--force", path("short.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has(r.out, path("short.bin") + ": 20028 bytes, not the 38456 of a raw frame file (rendered as forced)\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\n  width: 160 (score ")) << r.out;
    const viewer_test::png_picture p = viewer_test::read_png(path("short.bin.png"));
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.width, 160);
    EXPECT_EQ(p.height, 125);
}

TEST_F(qx_view, a_bad_file_among_good_ones_spoils_only_itself_and_the_status) {
    viewer_test::write_file(path("a.bin"), palm_file());
    viewer_test::write_file(path("c.bin"), background_file());
    // The missing file stands in the middle, so the picture of the third shows that the run went
    // on after the failure. Three files are not a pair, even with two good ones among them, so no
    // sheet is expected.
    const viewer_test::run_result r = viewer_test::run_view({path("a.bin"), path("b.bin"), path("c.bin")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err), std::vector<std::string>{"qx_view: " + path("b.bin") + ": No such file or directory"});
    EXPECT_TRUE(viewer_test::exists(path("a.bin.png")));
    EXPECT_TRUE(viewer_test::exists(path("c.bin.png")));
    EXPECT_FALSE(viewer_test::exists(path("qx_frames.png")));
}

// Only the palm is there. The missing background is reported first and then what follows from it,
// so the operator sees why there is no sheet; neither of the pictures made from both frames may be
// left behind.
TEST_F(qx_view, a_pair_with_a_bad_frame_gets_no_sheet) {
    viewer_test::write_file(path("qx_hand.bin"), palm_file());
    const viewer_test::run_result r = viewer_test::run_view({"--pair", dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err), (std::vector<std::string>{"qx_view: " + path("qx_bg.bin") + ": No such file or directory",
                                                      "qx_view: no difference and no sheet: they need both frames"}));
    EXPECT_FALSE(viewer_test::exists(path("qx_frames.png")));
    EXPECT_FALSE(viewer_test::exists(path("qx_diff.png")));
}

}  // namespace
