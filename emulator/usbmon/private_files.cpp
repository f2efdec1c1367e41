#include "printable.h"
#include "private_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_replace.h"
#include "usbmon_capture.h"

namespace usbmon {

namespace {

constexpr mode_t others_bits = S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

}  // namespace

std::string make_private_folder(const std::string &dir, bool &made) {
    made = false;
    // Each missing folder on the way, as mkdir -p makes them, but 0700.
    for (std::size_t at = 0;;) {
        const std::size_t slash = dir.find('/', at + 1);
        const std::string part = dir.substr(0, slash);
        if (!part.empty()) {
            if (mkdir(part.c_str(), 0700) == 0) {
                // The umask may have taken the owner's bits too.
                if (chmod(part.c_str(), 0700) != 0) return "cannot set the mode of " + part + ": " + std::strerror(errno);
                made = slash == std::string::npos || dir.find_first_not_of('/', slash) == std::string::npos;
            } else if (errno != EEXIST) {
                return "cannot make " + part + ": " + std::strerror(errno);
            }
        }
        if (slash == std::string::npos) break;
        at = slash;
    }
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    return "";
}

bool open_to_others(const std::string &dir, mode_t &mode) {
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0) return false;
    mode = st.st_mode & 07777;
    return (mode & others_bits) != 0;
}

std::string open_folder_warning(const std::string &dir, mode_t mode, const std::string &what) {
    char m[16];
    std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(mode));
    return common::printable(dir) + " (mode " + m + ") can be read or entered by other users; " + what;
}

bool write_private(const std::string &path, const std::string &content, std::string &error) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = common::printable(path) + ": " + std::strerror(errno);
        return false;
    }
    const file_part part{content.data(), content.size()};
    const int err = name.empty() ? EISDIR : replace_file(fd, name.c_str(), ".qx_private.", &part, 1);
    close(fd);
    if (err != 0) {
        error = common::printable(path) + ": " + std::strerror(err);
        return false;
    }
    return true;
}

int open_private_log(const std::string &path) {
    // O_NONBLOCK: a FIFO nobody reads is refused, not waited on.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace usbmon
