// Opening a regular file of a bounded size (regular_file.h).
#include "regular_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "printable.h"

namespace usbmon {

int open_regular(const std::string &path, std::uint64_t limit, std::string &error) {
    // O_NOCTTY keeps a terminal named here from becoming the process's controlling terminal before
    // its type is known.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = common::printable(path) + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st{};
    // Stays null when fstat fails or the file is too large: those branches write `error`
    // themselves, and the line after the chain must not overwrite it.
    const char *kind = nullptr;
    if (fstat(fd, &st) != 0) {
        error = common::printable(path) + ": " + std::strerror(errno);
    } else if (S_ISFIFO(st.st_mode)) {
        kind = "a FIFO";
    } else if (S_ISCHR(st.st_mode)) {
        kind = "a character device";
    } else if (S_ISBLK(st.st_mode)) {
        kind = "a block device";
    } else if (S_ISSOCK(st.st_mode)) {
        kind = "a socket";
    } else if (S_ISDIR(st.st_mode)) {
        kind = "a folder";
    } else if (!S_ISREG(st.st_mode)) {
        kind = "of an unknown kind";
    } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
        // The limit itself is allowed: with a limit of 100, a file of 100 bytes is opened and one
        // of 101 refused.
        error = common::printable(path) + ": " + std::to_string(st.st_size) + " bytes, larger than any real one (at most " +
                std::to_string(limit) + ")";
    } else {
        // Reads wait as usual from here on.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // The caller now owns the descriptor and closes it; the other branches fall through to the
        // close below.
        return fd;
    }
    if (kind != nullptr) error = common::printable(path) + ": " + kind + ", not a regular file";
    close(fd);
    return -1;
}

}  // namespace usbmon
