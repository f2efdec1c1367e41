// Reliability under disk and input faults: a disk that takes no frame file or
// only part of one, an output folder that is missing, is a file or may not
// be written, and standard input closed or empty. A frame file that cannot be
// saved is said so on standard error, without a "saved" line, leaving no
// temporary file and the earlier frame file intact; the run goes on to the
// end and exits 2. So does a folder that another user owns or may write to.
// The device is driven all the same: six exchanges, the halts cleared and
// the closing command sent.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

using emu::op;
using harness::run_result;
using harness::run_spec;

namespace {

const char *const frame_files[] = {"qx_hand.bin", "qx_bg.bin"};
const std::string earlier[] = {"an earlier palm frame", "an earlier background frame"};

std::vector<std::string> entries(const std::string &path) { return harness::folder_entries(path); }

std::string cannot_save(const char *file, const std::string &reason) {
    return std::string("usb_official: cannot save ") + harness::capture_subdir + "/" + file + ": " + reason;
}

// Why no frame goes into the folder that the symbolic link "qx", to
// `target`, leads to, and how to put a folder in the link's place.
std::string link_refused(const std::string &target, const std::string &which) {
    const std::string f = harness::capture_subdir;
    return "the folder " + f + " is a symbolic link to " + target + ", which " + which +
           "; put a folder of this user's in the link's place: rm " + f + " && mkdir -m 700 " + f;
}

using harness::frame_file;
using harness::same_file;

class disk_fault : public harness::tool_test {
protected:
    // The device side of a run whatever the disk did: the six ordinary
    // exchanges, halts cleared, the closing command sent after them.
    void expect_device_driven_to_the_end(const run_result &r) {
        std::vector<std::string> want = harness::startup_lines();
        want.push_back(harness::closing_line);
        EXPECT_EQ(harness::exchange_lines(r.out), want);
        const auto halts = emu::select(r.log, op::clear_halt);
        ASSERT_EQ(halts.size(), 2U);
        EXPECT_EQ(halts[0].ep, 0x03);
        EXPECT_EQ(halts[1].ep, 0x82);
        const harness::wire::view v = harness::wire::of(r);
        const auto outs = harness::wire::submitted(v, 0x03);
        ASSERT_FALSE(outs.empty());
        EXPECT_EQ(harness::hex(outs.back().data()), "74b6b66b");
        EXPECT_GT(outs.back().s.number, halts[1].records) << "the closing command before the halts were cleared";
    }

    // Neither capture saved: every console line but the "saved" ones, a
    // reason for each file on standard error and nothing else there, exit
    // 2; both captures were still read from the device. A folder that
    // cannot take the frames (`folder_refused`) is also told before the
    // palm prompt, with the same reason.
    void expect_nothing_saved(const run_result &r, const std::string &reason, bool folder_refused = true) {
        EXPECT_EQ(r.status, 2);
        std::vector<std::string> want = harness::startup_lines();
        want.insert(want.end(), {harness::prompt_palm, harness::prompt_background, harness::closing_line});
        EXPECT_EQ(harness::lines(r.out), want);
        std::vector<std::string> want_err;
        if (folder_refused) {
            want_err = {cannot_save(frame_files[0], reason), harness::folder_refused_early};
        }
        want_err.push_back(cannot_save(frame_files[0], reason));
        want_err.push_back(cannot_save(frame_files[1], reason));
        EXPECT_EQ(harness::lines(r.err), want_err);
        EXPECT_EQ(harness::wire::captures(harness::wire::of(r)).size(), 2U);
        expect_device_driven_to_the_end(r);
    }

    // A run with the options `o` (the tool, or a program that ends by
    // running it) against the device of `bed`, Enter pressed.
    run_result run_by_hand(const emu::testbed &bed, const emu::child_options &o) {
        emu::child t(bed, o);
        t.write_stdin("\n");
        t.close_stdin();
        const int status = t.wait(60000);
        return finished(status, t, bed);
    }

    void plant_earlier_frames() { plant_earlier_frames_in(capture_dir); }
    void plant_earlier_frames_in(const std::string &folder) {
        for (int i = 0; i < 2; ++i) harness::write_file(folder + "/" + frame_files[i], earlier[i]);
    }
};

// ------------------------------------------------------------ full disk

struct full_case {
    const char *name;
    long long limit;   // the largest file the tool may write, in bytes
    bool fits;         // a 38,456-byte frame file fits
};

void PrintTo(const full_case &c, std::ostream *os) { *os << c.name; }

class full_disk : public disk_fault, public ::testing::WithParamInterface<full_case> {};

TEST_P(full_disk, a_frame_file_is_saved_whole_or_not_at_all) {
    mkdir(capture_dir.c_str(), 0700);
    plant_earlier_frames();
    run_spec s;
    s.file_size_limit = GetParam().limit;
    const run_result r = run(s);

    // Only ever the two frame files: no temporary file left over.
    EXPECT_EQ(entries(capture_dir), (std::vector<std::string>{"qx_bg.bin", "qx_hand.bin"}));
    if (GetParam().fits) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(harness::lines(r.out), harness::typical_lines());
        EXPECT_TRUE(same_file(harness::read_file(path(frame_files[0])), frame_file(1)));
        EXPECT_TRUE(same_file(harness::read_file(path(frame_files[1])), frame_file(2)));
        expect_device_driven_to_the_end(r);
        return;
    }
    expect_nothing_saved(r, std::strerror(EFBIG), false);
    // The earlier frames are still there, untouched.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(harness::read_file(path(frame_files[i])), earlier[i]) << frame_files[i];
}

INSTANTIATE_TEST_SUITE_P(cases, full_disk,
                         ::testing::Values(full_case{"no_room_at_all", 0, false},
                                           full_case{"room_within_the_header", 10, false},
                                           full_case{"room_for_20000_bytes", 20000, false},
                                           full_case{"room_for_30000_bytes", 30000, false},
                                           full_case{"one_byte_short_of_a_frame", 38455, false},
                                           full_case{"room_for_exactly_a_frame", 38456, true}),
                         harness::by_name{});

// -------------------------------------------------------- output folder

struct folder_case {
    const char *name;
    std::function<void(const std::string &)> make;   // makes "qx", given its path
    std::string reason;
};

void PrintTo(const folder_case &c, std::ostream *os) { *os << c.name; }

class output_folder : public disk_fault, public ::testing::WithParamInterface<folder_case> {};

TEST_P(output_folder, that_cannot_take_files_fails_each_save_and_the_run_goes_on) {
    GetParam().make(capture_dir);
    struct stat before{};
    const bool existed = lstat(capture_dir.c_str(), &before) == 0;
    const std::string content = existed && S_ISREG(before.st_mode) ? harness::read_file(capture_dir) : "";
    run_spec s;
    s.make_capture_dir = false;
    const run_result r = run(s);
    expect_nothing_saved(r, GetParam().reason);
    // Whatever stood there is as it was.
    struct stat after{};
    EXPECT_EQ(lstat(capture_dir.c_str(), &after) == 0, existed);
    if (existed && S_ISREG(before.st_mode)) {
        EXPECT_EQ(harness::read_file(capture_dir), content);
    }
    if (existed && S_ISDIR(before.st_mode)) {
        EXPECT_TRUE(entries(capture_dir).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, output_folder,
    ::testing::Values(folder_case{"missing", [](const std::string &) {},
                                  std::string(std::strerror(ENOENT)) + " (the folder " + harness::capture_subdir +
                                      " must exist: mkdir -m 700 -p " + harness::capture_subdir + ")"},
                      folder_case{"a_regular_file",
                                  [](const std::string &p) { harness::write_file(p, "not a folder\n"); },
                                  std::strerror(ENOTDIR)},
                      // A link is told as a link, to what, and replaced: a
                      // mkdir -p through a dangling one fails ("File exists").
                      folder_case{"a_symlink_to_a_regular_file",
                                  [](const std::string &p) {
                                      harness::write_file(p + ".target", "not a folder\n");
                                      if (symlink("qx.target", p.c_str()) != 0) ADD_FAILURE() << "symlink";
                                  },
                                  link_refused("qx.target", "is not a folder")},
                      folder_case{"a_dangling_symlink",
                                  [](const std::string &p) {
                                      if (symlink("nowhere/qx", p.c_str()) != 0) ADD_FAILURE() << "symlink";
                                  },
                                  link_refused("nowhere/qx", "does not exist")}),
    harness::by_name{});

// ------------------------------------------------ read-only file system

// A folder on a file system mounted read-only cannot take the frames
// either: told before the palm prompt, as any other folder fault, and at
// each save. The tool runs in a mount namespace of its own, where its
// folder, or the one a link at its name leads to, is bind-mounted
// read-only; outside it, nothing changes.
struct read_only_case {
    const char *name;
    bool linked;   // "qx" is a symbolic link to the folder, "elsewhere"
};

void PrintTo(const read_only_case &c, std::ostream *os) { *os << c.name; }

class read_only : public disk_fault, public ::testing::WithParamInterface<read_only_case> {};

TEST_P(read_only, a_folder_on_a_read_only_file_system_is_told_before_the_prompt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const read_only_case &c = GetParam();
    const std::string folder = c.linked ? dir + "/elsewhere" : capture_dir;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    plant_earlier_frames_in(folder);
    if (c.linked) {
        ASSERT_EQ(symlink("elsewhere", capture_dir.c_str()), 0);
    }
    // The folder given as $1, the program to run after it.
    if (!harness::read_only_mount_works(folder)) GTEST_SKIP() << "no mount namespace of its own here";
    const std::string mount_read_only = std::string(harness::read_only_mount) + " && shift";

    emu::testbed bed;
    bed.add(emu::device_spec{});
    emu::child_options o = options();
    o.argv = {"unshare", "-m", "sh", "-c", mount_read_only + " && exec \"$@\"", "sh", folder, harness::tool};
    const run_result r = run_by_hand(bed, o);
    expect_nothing_saved(r, c.linked ? link_refused("elsewhere", "is on a file system mounted read-only")
                                     : std::strerror(EROFS));
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"qx_bg.bin", "qx_hand.bin"}));
    EXPECT_EQ(access(folder.c_str(), W_OK), 0) << "the read-only mount outlived the tool's namespace";
}

INSTANTIATE_TEST_SUITE_P(cases, read_only,
                         ::testing::Values(read_only_case{"the_folder", false},
                                           read_only_case{"a_link_to_the_folder", true}),
                         harness::by_name{});

// ------------------------------------------------------ whose output folder

// The frames show a person's palm: the tool saves them only into a folder
// of the user running it (or of root) that no one else may write to, so
// that no one else can delete or swap them; a symbolic link at its name is
// followed only when it is the user's or root's, to the folder it names,
// and that folder is what is checked. Whoever owns the link could send the
// frames anywhere the tool may write (root's own folders), and later make
// the path the "saved" line names lead to a folder of their own: such a
// link is refused even where the kernel would follow it, in a folder that
// is not sticky, or in a sticky one with fs.protected_symlinks off.
enum class outcome { saved, other_owner, others_write, no_permission, link_of_another_user };

struct trust_case {
    const char *name;
    int user;        // the tool runs as this user (0: root)
    int owner;       // of the folder
    mode_t mode;     // of the folder
    bool linked;     // "qx" is a symbolic link to the folder
    outcome result;
    int group = -1;  // the folder's group; -1: the owner's number
    int link_owner = 0;          // of the link "qx"
    mode_t parent_mode = 0755;   // of the folder that holds "qx"
    int parent_owner = 0;        // of that folder
};

void PrintTo(const trust_case &c, std::ostream *os) { *os << c.name; }

class folder_trust : public disk_fault, public ::testing::WithParamInterface<trust_case> {};

constexpr int nobody = harness::nobody;
constexpr int someone = 1000;   // a user other than root and the one the tool runs as

TEST_P(folder_trust, frames_are_saved_only_into_a_folder_no_one_else_may_write) {
    const trust_case &c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make other users' folders";
    const std::string folder = c.linked ? dir + "/elsewhere" : capture_dir;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    plant_earlier_frames_in(folder);
    const int group = c.group < 0 ? c.owner : c.group;
    ASSERT_EQ(chown(folder.c_str(), static_cast<uid_t>(c.owner), static_cast<gid_t>(group)), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    if (c.linked) {
        ASSERT_EQ(symlink(folder.c_str(), capture_dir.c_str()), 0);
        ASSERT_EQ(lchown(capture_dir.c_str(), static_cast<uid_t>(c.link_owner), static_cast<gid_t>(c.link_owner)), 0);
    }
    ASSERT_EQ(chown(dir.c_str(), static_cast<uid_t>(c.parent_owner), static_cast<gid_t>(c.parent_owner)), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.parent_mode), 0);

    emu::testbed bed;
    bed.add(emu::device_spec{});
    if (c.user != 0) {
        ASSERT_TRUE(harness::open_to_all_users(bed));
    }
    const run_result r = run_by_hand(bed, c.user != 0 ? options_as(c.user) : options());

    if (c.result == outcome::saved) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(harness::lines(r.out), harness::typical_lines());
        expect_device_driven_to_the_end(r);
        EXPECT_EQ(entries(folder), (std::vector<std::string>{"qx_bg.bin", "qx_hand.bin"}));
        for (int i = 0; i < 2; ++i) {
            const std::string f = folder + "/" + frame_files[i];
            EXPECT_TRUE(same_file(harness::read_file(f), frame_file(static_cast<std::uint32_t>(i + 1)))) << f;
            struct stat st{};
            ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_uid, static_cast<uid_t>(c.user)) << f;
            EXPECT_EQ(st.st_mode & 0777, 0600U) << f;
        }
        struct stat link{};
        ASSERT_EQ(lstat(capture_dir.c_str(), &link), 0);
        EXPECT_EQ(S_ISLNK(link.st_mode), c.linked) << "the link was replaced";
        return;
    }

    char why[PATH_MAX + 512];
    char facts[64];
    std::snprintf(facts, sizeof facts, "owner uid %d, mode %04o", c.owner, static_cast<unsigned>(c.mode));
    if (c.result == outcome::link_of_another_user) {
        std::snprintf(why, sizeof why,
                      "the folder %s is a symbolic link to %s, and the link belongs to another user (owner uid %d); "
                      "a link there must be this user's (uid %d) or root's: have it removed (rm %s), then mkdir -m "
                      "700 %s",
                      harness::capture_subdir, folder.c_str(), c.link_owner, c.user, harness::capture_subdir,
                      harness::capture_subdir);
    } else if (c.linked && c.result == outcome::other_owner) {
        std::snprintf(why, sizeof why, "%s",
                      link_refused(folder, std::string("belongs to another user (") + facts + ")").c_str());
    } else if (c.linked && c.result == outcome::others_write) {
        std::snprintf(why, sizeof why, "%s",
                      link_refused(folder, std::string("may be written by others than its owner (") + facts + ")")
                          .c_str());
    } else if (c.result == outcome::other_owner) {
        std::snprintf(why, sizeof why,
                      "the folder %s (owner uid %d, mode %04o) belongs to another user; it must be this user's "
                      "(uid %d) or root's: have it removed, then mkdir -m 700 -p %s",
                      harness::capture_subdir, c.owner, static_cast<unsigned>(c.mode), c.user,
                      harness::capture_subdir);
    } else if (c.result == outcome::others_write) {
        std::snprintf(why, sizeof why,
                      "the folder %s (owner uid %d, mode %04o) may be written by others than its owner; only its "
                      "owner may write to it: chmod go-w %s",
                      harness::capture_subdir, c.owner, static_cast<unsigned>(c.mode), harness::capture_subdir);
    } else {
        std::snprintf(why, sizeof why, "%s", std::strerror(EACCES));
    }
    expect_nothing_saved(r, why);
    // Nothing was written there: no frame, no temporary file, the earlier
    // frames as they were.
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"qx_bg.bin", "qx_hand.bin"}));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(harness::read_file(folder + "/" + frame_files[i]), earlier[i]) << frame_files[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, folder_trust,
    ::testing::Values(
        trust_case{"roots_own_folder", 0, 0, 0700, false, outcome::saved},
        trust_case{"roots_folder_others_may_read", 0, 0, 0755, false, outcome::saved},
        trust_case{"symlink_to_a_good_folder", 0, 0, 0700, true, outcome::saved},
        trust_case{"owned_by_another_user", 0, nobody, 0700, false, outcome::other_owner},
        trust_case{"group_writable", 0, 0, 0770, false, outcome::others_write},
        trust_case{"world_writable", 0, 0, 0777, false, outcome::others_write},
        trust_case{"world_writable_sticky", 0, 0, 01777, false, outcome::others_write},
        trust_case{"symlink_to_a_world_writable_folder", 0, 0, 01777, true, outcome::others_write},
        trust_case{"symlink_to_another_users_folder", 0, someone, 0700, true, outcome::other_owner},
        // Write by other users alone (not by its group) is refused as well.
        trust_case{"others_may_write_but_not_its_group", 0, 0, 0703, false, outcome::others_write},
        trust_case{"others_may_write_a_sticky_folder", 0, 0, 01757, false, outcome::others_write},
        // Whose folder it is is its owner's number, never its group's: a
        // folder in root's group that another user owns is that user's.
        trust_case{"another_users_folder_in_roots_group", 0, nobody, 0700, false, outcome::other_owner, 0},
        trust_case{"roots_folder_in_another_group", 0, 0, 0750, false, outcome::saved, someone},
        // As an ordinary user: their own folder; root's that they may not
        // write to; root's sticky and world-writable one, as /tmp is; and
        // another user's they may not even list.
        trust_case{"the_users_own_folder", nobody, nobody, 0700, false, outcome::saved},
        // One the user may write but not list: opened for its path alone,
        // which cannot be synced, and that is no error to tell.
        trust_case{"the_users_folder_they_may_write_but_not_list", nobody, nobody, 0300, false, outcome::saved},
        trust_case{"roots_folder_not_writable", nobody, 0, 0755, false, outcome::no_permission},
        trust_case{"roots_sticky_world_writable_folder", nobody, 0, 01777, false, outcome::others_write},
        trust_case{"another_users_closed_folder", nobody, someone, 0700, false, outcome::other_owner},
        trust_case{"symlink_to_another_users_folder_as_a_user", nobody, someone, 0711, true,
                   outcome::other_owner},
        // Groups that differ from the owners: the user's own folder in
        // another group, or in root's; another user's folder in the user's
        // group, or in root's; root's folder in the user's group, which the
        // user may not write.
        trust_case{"the_users_own_folder_in_another_group", nobody, nobody, 0700, false, outcome::saved, someone},
        trust_case{"the_users_own_folder_in_roots_group", nobody, nobody, 0750, false, outcome::saved, 0},
        trust_case{"another_users_folder_in_the_users_group", nobody, someone, 0755, false, outcome::other_owner,
                   nobody},
        trust_case{"another_users_folder_in_roots_group_as_a_user", nobody, someone, 0755, false,
                   outcome::other_owner, 0},
        trust_case{"roots_folder_in_the_users_group", nobody, 0, 0755, false, outcome::no_permission, nobody},
        // Whose link: another user's, put where anyone may (the kernel
        // follows it: the folder is not sticky), or in a sticky folder as
        // /tmp is (followed with fs.protected_symlinks off), to root's own
        // folder, is refused, and the folder it leads to is left as it
        // was; so is one its folder's owner made, which the kernel follows
        // in any folder. The user's own link, and root's, are followed.
        trust_case{"another_users_link_in_a_world_writable_folder", 0, 0, 0700, true, outcome::link_of_another_user,
                   -1, nobody, 0777},
        trust_case{"another_users_link_in_a_sticky_world_writable_folder", 0, 0, 0700, true,
                   outcome::link_of_another_user, -1, nobody, 01777},
        trust_case{"a_link_of_its_folders_owner", 0, 0, 0700, true, outcome::link_of_another_user, -1, someone, 0755,
                   someone},
        trust_case{"another_users_link_as_a_user", nobody, nobody, 0700, true, outcome::link_of_another_user, -1,
                   someone, 01777},
        trust_case{"the_users_own_link_as_a_user", nobody, nobody, 0700, true, outcome::saved, -1, nobody, 01777},
        trust_case{"roots_link_as_a_user", nobody, nobody, 0700, true, outcome::saved, -1, 0, 01777}),
    harness::by_name{});

// The folder is checked when the palm frame is saved and then kept open:
// whatever happens to its name in the pause before the background, the
// background frame goes into that folder or nowhere, and the messages say
// where it went: a folder moved away is followed (the "saved" line names
// where it is now), and a folder removed takes no frame, even when another
// (here one anyone may write to) stands at its name.
struct between_case {
    const char *name;
    bool moved;       // renamed away, else removed
    bool replaced;    // a new folder, open to all, made at its name
};

void PrintTo(const between_case &c, std::ostream *os) { *os << c.name; }

class between_frames : public disk_fault, public ::testing::WithParamInterface<between_case> {};

TEST_P(between_frames, the_folder_checked_is_the_folder_written_and_the_messages_say_where) {
    const between_case &c = GetParam();
    ASSERT_EQ(mkdir(capture_dir.c_str(), 0700), 0);
    emu::testbed bed;
    bed.add(emu::device_spec{});
    emu::child t(bed, options());
    t.write_stdin("\n");
    t.close_stdin();
    ASSERT_TRUE(t.wait_output(harness::saved_palm, 30000)) << t.out();
    const std::string checked = dir + "/checked";
    if (c.moved) {
        ASSERT_EQ(rename(capture_dir.c_str(), checked.c_str()), 0);
    } else {
        ASSERT_EQ(unlink((capture_dir + "/qx_hand.bin").c_str()), 0);
        ASSERT_EQ(rmdir(capture_dir.c_str()), 0);
    }
    if (c.replaced) {
        ASSERT_EQ(mkdir(capture_dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(capture_dir.c_str(), 01777), 0);
    }
    const int status = t.wait(60000);
    remember(t, bed);
    const std::string another = c.replaced ? " (another now stands at its name)" : "";
    std::vector<std::string> want_out = harness::typical_lines();
    std::vector<std::string> want_err;
    if (c.moved) {
        EXPECT_EQ(status, 0);
        char real[PATH_MAX];
        ASSERT_NE(realpath(checked.c_str(), real), nullptr);
        for (std::string &l : want_out) {
            const std::string bg_line = std::string("saved ") + harness::capture_subdir + "/qx_bg.bin";
            if (l.rfind(bg_line, 0) == 0) l = "saved " + std::string(real) + "/qx_bg.bin" + l.substr(bg_line.size());
        }
        want_err = {std::string("usb_official: the folder ") + harness::capture_subdir + " was moved to " + real +
                    " during the run" + another + "; the frames go on being saved there"};
        EXPECT_TRUE(same_file(harness::read_file(checked + "/qx_hand.bin"), frame_file(1)));
        EXPECT_TRUE(same_file(harness::read_file(checked + "/qx_bg.bin"), frame_file(2)));
    } else {
        EXPECT_EQ(status, 2);
        want_out.erase(std::remove_if(want_out.begin(), want_out.end(),
                                      [](const std::string &l) { return l.rfind("saved qx/qx_bg.bin", 0) == 0; }),
                       want_out.end());
        want_err = {std::string("usb_official: the folder ") + harness::capture_subdir + " was removed during the run" +
                        another,
                    cannot_save(frame_files[1], std::strerror(ENOENT))};
    }
    EXPECT_EQ(harness::lines(t.out()), want_out);
    EXPECT_EQ(harness::lines(t.err()), want_err);
    if (c.replaced) {
        EXPECT_TRUE(entries(capture_dir).empty()) << "a frame saved into the folder that took the checked one's place";
    }
}

INSTANTIATE_TEST_SUITE_P(cases, between_frames,
                         ::testing::Values(between_case{"moved", true, false},
                                           between_case{"moved_and_replaced", true, true},
                                           between_case{"removed", false, false},
                                           between_case{"removed_and_replaced", false, true}),
                         harness::by_name{});

// ------------------------------------------------------- standard input

struct input_case {
    const char *name;
    bool closed;      // no standard input at all
    bool null;        // /dev/null
    std::string text; // else a pipe with this, then closed
};

void PrintTo(const input_case &c, std::ostream *os) { *os << c.name; }

class standard_input : public disk_fault, public ::testing::WithParamInterface<input_case> {};

// End of input, or no input at all, takes the palm frame at once, right
// after the palm prompt: the run goes to its end and saves both frames.
TEST_P(standard_input, without_an_operator_the_run_goes_to_the_end) {
    run_spec s;
    s.stdin_closed = GetParam().closed;
    s.stdin_null = GetParam().null;
    s.input = GetParam().text;
    s.timeout_ms = 60000;
    const run_result r = run(s);
    EXPECT_EQ(r.status, 0) << "-1: still waiting at the test's time limit";
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_file(harness::read_file(path(frame_files[0])), frame_file(1)));
    EXPECT_TRUE(same_file(harness::read_file(path(frame_files[1])), frame_file(2)));
    expect_device_driven_to_the_end(r);
    EXPECT_EQ(harness::lines(r.out), harness::typical_lines());

    const std::int64_t prompt = harness::out_time(r, harness::prompt_palm);
    const std::vector<std::int64_t> reads = harness::wire::submit_times(harness::wire::of(r), 0x81);
    ASSERT_NE(prompt, -1) << "no palm prompt";
    ASSERT_FALSE(reads.empty()) << "no capture";
    EXPECT_LT(static_cast<double>(reads.front() - prompt) / 1e6, 1000.0) << "from the palm prompt to the first frame read";
}

INSTANTIATE_TEST_SUITE_P(cases, standard_input,
                         ::testing::Values(input_case{"closed", true, false, ""},
                                           input_case{"dev_null", false, true, ""},
                                           input_case{"empty_pipe", false, false, ""}),
                         harness::by_name{});

}  // namespace
