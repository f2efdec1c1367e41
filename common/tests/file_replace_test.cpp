// Replacing a file whole, with the system calls it makes watched and,
// case by case, made to fail: this program defines getrandom, write,
// fsync, close and renameat itself, so the replacement's calls come here
// first (while a case arms them) and go on to the kernel. What it shows:
// the temporary name drawn, names already taken (a file, a planted link)
// drawn again and left alone, writes cut short or interrupted, the sync
// before the rename, and each step failing with the target untouched and
// no temporary file left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "file_replace.h"

namespace {

// What the watched calls do while a case is armed.
struct fakes {
    bool armed = false;
    // The bytes the next draws of randomness get, one entry a draw (the
    // last one again when they run out); empty: the kernel's.
    std::deque<std::vector<unsigned char>> random;
    bool random_fails = false;        // getrandom fails with ENOSYS
    std::size_t random_short = 0;     // > 0: getrandom gives at most this many bytes
    int draws = 0;                    // getrandom calls
    std::size_t write_max = 0;        // > 0: a write takes at most this many bytes
    int interrupt_writes = 0;         // this many writes fail with EINTR before doing anything
    int zero_writes = 0;              // this many writes return 0 (nothing written, no error)
    long long write_room = -1;        // >= 0: bytes written before writes fail with write_errno
    int write_errno = ENOSPC;
    int fsync_errno = 0, close_errno = 0, rename_errno = 0;
    std::vector<std::string> calls;   // "write FD", "fsync FD", "close FD", "rename NAME"
    std::string renamed_from;
};

fakes fake;

bool watched(int fd) { return fake.armed && fd > 2; }

}  // namespace

extern "C" ssize_t getrandom(void *buf, size_t n, unsigned flags) {
    if (fake.armed) {
        ++fake.draws;
        if (fake.random_fails) {
            errno = ENOSYS;
            return -1;
        }
        if (!fake.random.empty()) {
            const std::vector<unsigned char> bytes = fake.random.front();
            if (fake.random.size() > 1) fake.random.pop_front();
            std::size_t k = std::min(n, bytes.size());
            if (fake.random_short > 0) k = std::min(k, fake.random_short);
            std::memcpy(buf, bytes.data(), k);
            return static_cast<ssize_t>(k);
        }
    }
    return syscall(SYS_getrandom, buf, n, flags);
}

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
    if (watched(fd)) {
        fake.calls.push_back("write " + std::to_string(fd));
        if (fake.interrupt_writes > 0) {
            --fake.interrupt_writes;
            errno = EINTR;
            return -1;
        }
        if (fake.zero_writes > 0) {
            --fake.zero_writes;
            return 0;
        }
        if (fake.write_max > 0) n = std::min(n, fake.write_max);
        if (fake.write_room >= 0) {
            if (fake.write_room == 0) {
                errno = fake.write_errno;
                return -1;
            }
            n = std::min(n, static_cast<size_t>(fake.write_room));
            fake.write_room -= static_cast<long long>(n);
        }
    }
    return syscall(SYS_write, fd, buf, n);
}

extern "C" int fsync(int fd) {
    if (watched(fd)) {
        fake.calls.push_back("fsync " + std::to_string(fd));
        if (fake.fsync_errno != 0) {
            errno = fake.fsync_errno;
            return -1;
        }
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int close(int fd) {
    if (watched(fd)) {
        fake.calls.push_back("close " + std::to_string(fd));
        if (fake.close_errno != 0) {
            syscall(SYS_close, fd);   // closed all the same, as the kernel does on EIO
            errno = fake.close_errno;
            return -1;
        }
    }
    return static_cast<int>(syscall(SYS_close, fd));
}

extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to) noexcept {
    if (fake.armed) {
        fake.calls.push_back(std::string("rename ") + from);
        fake.renamed_from = from;
        if (fake.rename_errno != 0) {
            errno = fake.rename_errno;
            return -1;
        }
    }
    return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
}

namespace {

std::string read_file(const std::string &path) {
    std::string s;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "(missing)";
    char buf[65536];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return s;
}

void write_file(const std::string &path, const std::string &content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}

// A frame-sized content that shows any byte out of place.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 251) & 0xFF);
    return s;
}

class file_replace : public ::testing::Test {
protected:
    std::string dir;
    int folder = -1;
    mode_t old_mask = 0;

    void SetUp() override {
        fake = fakes{};
        char t[] = "/tmp/file_replace_test.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        // Nothing masked: the mode a file gets is the one it was made with.
        old_mask = umask(0);
    }
    void TearDown() override {
        fake = fakes{};
        umask(old_mask);
        if (folder >= 0) close(folder);
        for (const std::string &p : {dir, dir + ".victim", dir + ".planted"}) {
            std::error_code ec;
            std::filesystem::remove_all(p, ec);
            if (ec) ADD_FAILURE() << "cannot remove " << p << ": " << ec.message();
        }
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    std::vector<std::string> entries() const {
        std::vector<std::string> v;
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) return v;
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") v.push_back(n);
        }
        closedir(d);
        std::sort(v.begin(), v.end());
        return v;
    }

    int replace(const std::string &name, const std::string &prefix, const std::vector<file_part> &parts) {
        fake.armed = true;
        const int rc = replace_file(folder, name.c_str(), prefix.c_str(), parts.data(), static_cast<int>(parts.size()));
        fake.armed = false;
        return rc;
    }
    int replace(const std::string &name, const std::string &content) {
        return replace(name, "." + name + ".", {{content.data(), content.size()}});
    }
};

// ------------------------------------------------------ what is written

struct content_case {
    const char *name;
    std::vector<std::size_t> parts;   // the sizes of the parts, in turn
    std::size_t write_max;            // each write takes at most this (0: all it is given)
    int interrupted;                  // writes interrupted before doing anything
    bool earlier;                     // a file of that name stands there already
};

void PrintTo(const content_case &c, std::ostream *os) { *os << c.name; }

class content : public file_replace, public ::testing::WithParamInterface<content_case> {};

TEST_P(content, is_every_part_in_turn_whole_with_mode_0600_under_its_name_alone) {
    const content_case &c = GetParam();
    std::vector<std::string> bytes;
    std::vector<file_part> parts;
    std::string want;
    for (std::size_t i = 0; i < c.parts.size(); ++i) bytes.push_back(pattern(c.parts[i], static_cast<unsigned>(i * 7 + 1)));
    for (const std::string &b : bytes) {
        parts.push_back({b.data(), b.size()});
        want += b;
    }
    if (c.earlier) write_file(path("frame.bin"), "an earlier frame, longer than some of the new ones");
    fake.write_max = c.write_max;
    fake.interrupt_writes = c.interrupted;

    ASSERT_EQ(replace("frame.bin", ".frame.bin.", parts), 0);
    EXPECT_EQ(read_file(path("frame.bin")), want);
    EXPECT_EQ(entries(), std::vector<std::string>{"frame.bin"});
    struct stat st{};
    ASSERT_EQ(lstat(path("frame.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(fake.interrupt_writes, 0) << "the interrupted writes were not all tried";
}

INSTANTIATE_TEST_SUITE_P(
    file_replace, content,
    ::testing::Values(content_case{"one_part", {38456}, 0, 0, false},
                      content_case{"header_and_body", {28, 38428}, 0, 0, false},
                      content_case{"three_parts_one_empty", {28, 0, 38428}, 0, 0, false},
                      content_case{"nothing_at_all", {}, 0, 0, true},
                      content_case{"over_an_earlier_file", {28, 38428}, 0, 0, true},
                      content_case{"writes_cut_to_1000_bytes", {28, 38428}, 1000, 0, false},
                      content_case{"writes_cut_to_one_byte", {28, 3000}, 1, 0, false},
                      content_case{"writes_interrupted", {28, 38428}, 0, 3, false},
                      content_case{"writes_cut_and_interrupted", {28, 38428}, 4096, 2, true}),
    [](const ::testing::TestParamInfo<content_case> &i) { return std::string(i.param.name); });

// The file is synced after its last write and before it takes the name,
// so that a crash cannot leave the name on a file the disk never got whole.
TEST_F(file_replace, is_synced_after_its_last_write_and_before_the_rename) {
    const std::string frame = pattern(38456, 3);
    fake.write_max = 10000;
    ASSERT_EQ(replace("frame.bin", frame), 0);
    const auto &calls = fake.calls;
    const auto rename = std::find_if(calls.begin(), calls.end(),
                                     [](const std::string &s) { return s.rfind("rename ", 0) == 0; });
    ASSERT_NE(rename, calls.end());
    const auto last_write = std::find_if(calls.rbegin(), calls.rend(),
                                         [](const std::string &s) { return s.rfind("write ", 0) == 0; });
    ASSERT_NE(last_write, calls.rend());
    const std::string fd = last_write->substr(6);
    const auto sync = std::find(last_write.base(), rename, "fsync " + fd);
    EXPECT_NE(sync, rename) << "no fsync of the file between its last write and the rename";
    EXPECT_NE(std::find(sync, rename, "close " + fd), rename) << "not closed before the rename";
    EXPECT_EQ(read_file(path("frame.bin")), frame);
}

// ---------------------------------------------------- the temporary name

struct name_case {
    const char *name;
    std::vector<unsigned char> random;
    const char *letters;
};

void PrintTo(const name_case &c, std::ostream *os) { *os << c.name; }

class temporary_name : public file_replace, public ::testing::WithParamInterface<name_case> {};

// The prefix, then six letters or digits, each byte drawn taken modulo the
// 62 of them: every byte maps to one, none ends the name early.
TEST_P(temporary_name, is_the_prefix_and_six_letters_or_digits) {
    fake.random = {GetParam().random};
    ASSERT_EQ(replace("frame.bin", "x"), 0);
    EXPECT_EQ(fake.renamed_from, std::string(".frame.bin.") + GetParam().letters);
    EXPECT_EQ(read_file(path("frame.bin")), "x");
    EXPECT_EQ(entries(), std::vector<std::string>{"frame.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    file_replace, temporary_name,
    ::testing::Values(name_case{"alphabet_ends", {0, 25, 26, 51, 52, 61}, "AZaz09"},
                      name_case{"bytes_past_61_wrap", {62, 63, 124, 255, 186, 123}, "ABAHA9"},
                      name_case{"one_letter", {7, 7, 7, 7, 7, 7}, "HHHHHH"}),
    [](const ::testing::TestParamInfo<name_case> &i) { return std::string(i.param.name); });

// The longest prefix that leaves a legal name (NAME_MAX bytes with its six
// letters) is taken; one byte more is refused before anything is made.
TEST_F(file_replace, takes_the_longest_temporary_name_the_folder_allows_and_no_longer) {
    const std::string longest(NAME_MAX - 6, 'p');
    const std::string content = "frame";
    EXPECT_EQ(replace("frame.bin", longest, {{content.data(), content.size()}}), 0);
    EXPECT_EQ(fake.renamed_from.size(), static_cast<std::size_t>(NAME_MAX));
    EXPECT_EQ(read_file(path("frame.bin")), content);

    write_file(path("frame.bin"), "earlier");
    const std::string too_long(NAME_MAX - 5, 'p');
    fake.calls.clear();
    EXPECT_EQ(replace("frame.bin", too_long, {{content.data(), content.size()}}), ENAMETOOLONG);
    EXPECT_EQ(read_file(path("frame.bin")), "earlier");
    EXPECT_EQ(entries(), std::vector<std::string>{"frame.bin"});
    EXPECT_TRUE(fake.calls.empty());
}

// A name already taken, by a file or by a link someone planted, is left
// as it is and another drawn: nothing is written into it or through it.
TEST_F(file_replace, leaves_temporary_names_already_taken_and_draws_again) {
    const std::string victim = dir + ".victim";
    write_file(victim, "someone's file");
    write_file(path(".frame.bin.AAAAAA"), "someone's temporary file");
    ASSERT_EQ(symlink(victim.c_str(), path(".frame.bin.BBBBBB").c_str()), 0);
    const std::string planted = dir + ".planted";
    ASSERT_EQ(symlink(planted.c_str(), path(".frame.bin.CCCCCC").c_str()), 0);
    fake.random = {std::vector<unsigned char>(6, 0), std::vector<unsigned char>(6, 1),
                   std::vector<unsigned char>(6, 2), std::vector<unsigned char>(6, 3)};
    const std::string frame = pattern(38456, 5);

    ASSERT_EQ(replace("frame.bin", frame), 0);
    EXPECT_EQ(fake.renamed_from, ".frame.bin.DDDDDD");
    EXPECT_EQ(read_file(path("frame.bin")), frame);
    EXPECT_EQ(read_file(path(".frame.bin.AAAAAA")), "someone's temporary file");
    EXPECT_EQ(read_file(victim), "someone's file");
    char target[256] = {};
    ASSERT_GT(readlink(path(".frame.bin.BBBBBB").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), victim);
    struct stat st{};
    EXPECT_EQ(lstat(planted.c_str(), &st), -1) << "a file made through a dangling link";
    EXPECT_EQ(entries(), (std::vector<std::string>{".frame.bin.AAAAAA", ".frame.bin.BBBBBB", ".frame.bin.CCCCCC",
                                                    "frame.bin"}));
}

// Every name it draws is taken: after some tries it gives up with EEXIST,
// having written nowhere.
TEST_F(file_replace, gives_up_with_eexist_when_every_name_drawn_is_taken) {
    write_file(path("frame.bin"), "earlier");
    write_file(path(".frame.bin.AAAAAA"), "someone's temporary file");
    fake.random = {std::vector<unsigned char>(6, 0)};
    EXPECT_EQ(replace("frame.bin", "new"), EEXIST);
    EXPECT_GT(fake.draws, 1) << "gave up after the first name taken";
    EXPECT_EQ(read_file(path("frame.bin")), "earlier");
    EXPECT_EQ(read_file(path(".frame.bin.AAAAAA")), "someone's temporary file");
    EXPECT_EQ(entries(), (std::vector<std::string>{".frame.bin.AAAAAA", "frame.bin"}));
}

// Without the kernel's randomness the names still differ from draw to
// draw: a name taken does not stop the replacement.
TEST_F(file_replace, without_the_kernels_randomness_draws_names_all_the_same) {
    fake.random_fails = true;
    for (int i = 0; i < 3; ++i) {
        const std::string frame = pattern(1000, static_cast<unsigned>(i));
        ASSERT_EQ(replace("frame.bin", frame), 0) << i;
        EXPECT_EQ(read_file(path("frame.bin")), frame);
        ASSERT_EQ(fake.renamed_from.size(), std::string(".frame.bin.").size() + 6);
        EXPECT_EQ(fake.renamed_from.rfind(".frame.bin.", 0), 0U);
        EXPECT_EQ(fake.renamed_from.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 11),
                  std::string::npos)
            << fake.renamed_from;
        // The name it took, taken again for the next draw.
        write_file(path(fake.renamed_from), "taken");
    }
    EXPECT_EQ(entries().size(), 4U);
}

// Fewer random bytes than letters are no draw: the names come from the
// clock then, and differ from draw to draw, not from the few bytes given
// and whatever the rest held.
TEST_F(file_replace, takes_a_short_draw_of_randomness_for_none) {
    fake.random = {{1, 1, 1, 1, 1, 1}};
    fake.random_short = 3;
    for (const char *taken : {".frame.bin.BBBAAA", ".frame.bin.BBBBBB"}) write_file(path(taken), "taken");
    ASSERT_EQ(replace("frame.bin", "frame"), 0);
    EXPECT_EQ(read_file(path("frame.bin")), "frame");
    EXPECT_EQ(read_file(path(".frame.bin.BBBAAA")), "taken");
    EXPECT_EQ(read_file(path(".frame.bin.BBBBBB")), "taken");
    EXPECT_EQ(entries().size(), 3U);
}

// What stands at the name is replaced, never written through.
TEST_F(file_replace, replaces_a_link_at_the_name_and_leaves_what_it_names) {
    const std::string victim = dir + ".victim";
    write_file(victim, "someone's file");
    ASSERT_EQ(symlink(victim.c_str(), path("frame.bin").c_str()), 0);
    ASSERT_EQ(replace("frame.bin", "frame"), 0);
    struct stat st{};
    ASSERT_EQ(lstat(path("frame.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(path("frame.bin")), "frame");
    EXPECT_EQ(read_file(victim), "someone's file");
}

// A folder opened for its path alone (one that may be written but not
// listed) takes the file as well.
TEST_F(file_replace, works_in_a_folder_opened_for_its_path_alone) {
    close(folder);
    folder = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const std::string frame = pattern(38456, 9);
    ASSERT_EQ(replace("frame.bin", frame), 0);
    EXPECT_EQ(read_file(path("frame.bin")), frame);
    EXPECT_EQ(entries(), std::vector<std::string>{"frame.bin"});
}

// ------------------------------------------------------ a step that fails

struct failure_case {
    const char *name;
    long long write_room;   // bytes written before writes fail (-1: all)
    int write_errno, fsync_errno, close_errno, rename_errno;
    int want;               // the errno returned
    int zero_writes = 0;    // writes that return 0 before the others go on as usual
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class failing_step : public file_replace, public ::testing::WithParamInterface<failure_case> {};

TEST_P(failing_step, returns_its_errno_leaves_the_earlier_file_and_no_temporary_one) {
    const failure_case &c = GetParam();
    write_file(path("frame.bin"), "an earlier frame");
    fake.write_room = c.write_room;
    fake.zero_writes = c.zero_writes;
    fake.write_errno = c.write_errno;
    fake.fsync_errno = c.fsync_errno;
    fake.close_errno = c.close_errno;
    fake.rename_errno = c.rename_errno;
    const std::string header = pattern(28, 1), body = pattern(38428, 2);
    EXPECT_EQ(replace("frame.bin", ".frame.bin.", {{header.data(), header.size()}, {body.data(), body.size()}}),
              c.want);
    EXPECT_EQ(read_file(path("frame.bin")), "an earlier frame");
    EXPECT_EQ(entries(), std::vector<std::string>{"frame.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    file_replace, failing_step,
    ::testing::Values(failure_case{"disk_full_at_once", 0, ENOSPC, 0, 0, 0, ENOSPC},
                      failure_case{"disk_full_in_the_header", 10, ENOSPC, 0, 0, 0, ENOSPC},
                      failure_case{"disk_full_in_the_body", 20000, ENOSPC, 0, 0, 0, ENOSPC},
                      failure_case{"disk_full_one_byte_short", 38455, ENOSPC, 0, 0, 0, ENOSPC},
                      failure_case{"write_error", 28, EIO, 0, 0, 0, EIO},
                      // A write that takes nothing without an error: the
                      // disk gives no room, EIO, rather than asked again.
                      failure_case{"write_takes_nothing", -1, 0, 0, 0, 0, EIO, 3},
                      failure_case{"sync_fails", -1, 0, EIO, 0, 0, EIO},
                      failure_case{"close_fails", -1, 0, 0, EIO, 0, EIO},
                      failure_case{"close_fails_after_a_failed_sync", -1, 0, EIO, EDQUOT, 0, EIO},
                      failure_case{"rename_fails", -1, 0, 0, 0, EACCES, EACCES}),
    [](const ::testing::TestParamInfo<failure_case> &i) { return std::string(i.param.name); });

}  // namespace
