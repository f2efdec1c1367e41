#include "printable.h"
#include "private_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_replace.h"
#include "usbmon_capture.h"

namespace usbmon {

namespace {

constexpr mode_t others_bits = S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

// The temporary names of files that hold frames: the prefix, then six
// letters or digits.
constexpr char temp_prefix[] = ".qx_private.";

// `path`'s folder ("." for a bare name, "/" at the top) and its last name
// ("" for a path that ends in a slash).
void split_path(const std::string &path, std::string &folder, std::string &name) {
    const std::size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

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
    std::string folder, name;
    split_path(path, folder, name);
    const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = common::printable(path) + ": " + std::strerror(errno);
        return false;
    }
    const file_part part{content.data(), content.size()};
    const int err = name.empty() ? EISDIR : replace_file(fd, name.c_str(), temp_prefix, &part, 1);
    close(fd);
    if (err != 0) {
        error = common::printable(path) + ": " + std::strerror(err);
        return false;
    }
    return true;
}

int open_private_log(const std::string &path) {
    std::string folder, name;
    split_path(path, folder, name);
    if (name.empty()) {
        errno = EISDIR;
        return -1;
    }
    // A device node named on purpose (--log /dev/null) is written as it
    // is: there is no file to replace, and a node renamed over would be
    // the system's, /dev/null itself for root. Opened without following a
    // link; a link there is replaced as below.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
        const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) return fd;
        close(fd);
        errno = EEXIST;
        return -1;
    }
    // Made exclusively (so never through a link) and 0600, under a name of
    // its own, then put in place at once: the log can be read whenever the
    // run ends, a cut one too.
    std::string temp = (folder == "/" ? "" : folder) + "/" + temp_prefix + "XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        close(fd);
        unlink(temp.c_str());
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace usbmon
