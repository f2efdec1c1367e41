/*
 * Puts fuzz input behind a path and turns a broken check into an abort. The input is written to a
 * memory file whose path works only while its object lives. The message check goes through the
 * same failure routine as the plain one, which reports and never returns when a check fails. The
 * scratch folder is made on first request, kept in one variable for the whole run, and emptied and
 * removed by an exit handler.
 */
#include "fuzz_input.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Present when a sanitizer's runtime is linked in.
extern "C" void __sanitizer_report_error_summary(const char *summary) __attribute__((weak));

namespace fuzz {

memory_file::memory_file(const std::uint8_t *data, std::size_t size) {
    fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
    require(fd_ >= 0, "memfd_create", std::strerror(errno));
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(fd_, data + done, size - done);
        // An interrupted write is tried again, and a partial one goes on from `done`; an empty
        // input skips the loop and leaves an empty file.
        if (n < 0 && errno == EINTR) continue;
        require(n > 0, "writing the memory file", std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    // Opening this path makes a new open file with its own offset, so a reader starts at byte 0
    // although the writes left `fd_` at the end.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

memory_file::~memory_file() { close(fd_); }

void require(bool ok, const char *what, const std::string &detail) {
    if (ok) return;
    const std::string m = std::string("fuzz: broken: ") + what + (detail.empty() ? "" : ": ") + detail;
    // Under libFuzzer with -close_fd_mask, standard error is /dev/null by
    // now and the sanitizers' reports go elsewhere: this one goes with them.
    if (__sanitizer_report_error_summary != nullptr) {
        __sanitizer_report_error_summary(m.c_str());
    } else {
        std::fprintf(stderr, "%s\n", m.c_str());
    }
    std::abort();
}

namespace {

// The length of the well-formed UTF-8 sequence at s[at], 0 if there is none.
std::size_t utf8_sequence(const std::string &s, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
    const unsigned char c = b(0);
    // The lead byte gives the length; C0, C1 and F5 upwards are refused, since they could only
    // begin overlong forms or code points past U+10FFFF.
    const std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || at + n > s.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
    }
    // Second bytes that pass as continuations but are still invalid: overlong forms after E0 and
    // F0, surrogates after ED, and values past U+10FFFF after F4.
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0) || (c == 0xF0 && b(1) < 0x90) ||
        (c == 0xF4 && b(1) >= 0x90)) {
        return 0;
    }
    // The C1 controls (U+0080 to U+009F) drive terminals too.
    if (c == 0xC2 && b(1) < 0xA0) return 0;
    return n;
}

std::string folder;

void remove_folder() {
    if (folder.empty()) return;
    if (DIR *d = opendir(folder.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                // Only plain entries go this way; a subfolder would stay and make the rmdir fail.
                unlink((folder + "/" + e->d_name).c_str());
            }
        }
        closedir(d);
    }
    rmdir(folder.c_str());
}

}  // namespace

void require_message(const std::string &message, const char *what) {
    require(!message.empty(), what, "an empty message");
    for (std::size_t i = 0; i < message.size();) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c >= 0x20 && c < 0x7F) {
            ++i;
            continue;
        }
        // Control characters, newline, tab and 0x7F included, also land here and yield 0, which
        // fails the check; C3 A9 yields 2 and both bytes are skipped.
        const std::size_t n = utf8_sequence(message, i);
        require(n > 0, what, "not printable text at byte " + std::to_string(i) + ": " + message);
        i += n;
    }
}

const std::string &scratch_folder() {
    if (folder.empty()) {
        struct stat st{};
        const char *tmp = std::getenv("TMPDIR");
        std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0
                               ? "/dev/shm"
                               : tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        std::string t = base + "/qx-fuzz.XXXXXX";
        require(mkdtemp(t.data()) != nullptr, "mkdtemp", t + ": " + std::strerror(errno));
        folder = t;
        // Registered once, after `folder` is constructed, so the handler runs before that string
        // is destroyed.
        std::atexit(remove_folder);
    }
    return folder;
}

}  // namespace fuzz
