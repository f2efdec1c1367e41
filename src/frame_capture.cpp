#include "frame_capture.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <libusb.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "device.h"
#include "status_line.h"
#include "stop_signal.h"

namespace {

bool write_all(int fd, const unsigned char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void report_not_saved(const char *path, int err) {
    const char *slash = std::strrchr(path, '/');
    if (err == ENOENT && slash != nullptr) {
        diagnostic("usb_official: cannot save %s: %s (the folder %.*s must exist)\n", path, std::strerror(err),
                   static_cast<int>(slash - path), path);
    } else {
        diagnostic("usb_official: cannot save %s: %s\n", path, std::strerror(err));
    }
}

// The file name part of `path`.
const char *file_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// A name for the temporary file of `name` not yet taken in the folder:
// ".NAME.XXXXXX", the six letters or digits drawn at random.
void temporary_name(char *tmp, std::size_t size, const char *name) {
    constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // Without the kernel's randomness, the clock's low bits; a name that
        // is taken is simply drawn again.
        std::uint64_t t = static_cast<std::uint64_t>(monotonic_ns()) ^ static_cast<std::uint64_t>(getpid());
        for (unsigned char &r : random) {
            r = static_cast<unsigned char>(t);
            t = t >> 8 | t << 56;
        }
    }
    char suffix[sizeof random + 1] = {};
    for (std::size_t i = 0; i < sizeof random; ++i) {
        suffix[i] = letters[random[i] % (sizeof letters - 1)];
    }
    std::snprintf(tmp, size, ".%s.%s", name, suffix);
}

// Creates the temporary file of `name` in `folder`, exclusively and readable
// by its owner only; -1 with errno set when it cannot be made.
int create_temporary(int folder, const char *name, char *tmp, std::size_t size) {
    constexpr int attempts = 100;
    for (int i = 0; i < attempts; ++i) {
        temporary_name(tmp, size, name);
        const int fd = openat(folder, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// The frame is written under a fresh name of its own in the open output
// folder, and then renamed over its name there: whatever stands at `path`
// (an earlier frame, a planted symlink) is replaced, never written
// through, and a reader never sees half a frame.
bool save_frame(int folder, const char *path, const unsigned char *header, const unsigned char *body) {
    const char *name = file_name(path);
    char tmp[NAME_MAX + 1];
    if (std::strlen(name) + 8 > NAME_MAX) {   // "." NAME "." and six characters
        report_not_saved(path, ENAMETOOLONG);
        return false;
    }
    const int fd = create_temporary(folder, name, tmp, sizeof tmp);
    if (fd < 0) {
        report_not_saved(path, errno);
        return false;
    }
    bool ok = write_all(fd, header, dev::header_size) && write_all(fd, body, dev::body_size) &&
              fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && renameat(folder, tmp, folder, name) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlinkat(folder, tmp, 0);
        report_not_saved(path, err);
        return false;
    }
    // The rename itself on the disk; a folder opened for its path alone
    // (one that may not be read) cannot be synced, and is not.
    if (fsync(folder) != 0 && errno != EBADF && errno != EINVAL) {
        diagnostic("usb_official: %s saved, but its folder could not be synced: %s\n", path,
                   std::strerror(errno));
    }
    return true;
}

}  // namespace

int open_output_folder(const char *path) {
    const char *slash = std::strrchr(path, '/');
    char folder[PATH_MAX] = ".";
    if (slash != nullptr) {
        const int n = std::snprintf(folder, sizeof folder, "%.*s", slash == path ? 1 : static_cast<int>(slash - path),
                                    path);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof folder) {
            report_not_saved(path, ENAMETOOLONG);
            return -1;
        }
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        // A folder that may be written but not listed: opened for its path alone.
        fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        report_not_saved(path, errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        report_not_saved(path, errno);
        close(fd);
        return -1;
    }
    const uid_t user = geteuid();
    const bool owner_ok = st.st_uid == user || st.st_uid == 0;
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!owner_ok || others_write) {
        char why[96];
        if (!owner_ok) {
            std::snprintf(why, sizeof why, "belongs to another user; it must be this user's (uid %u) or root's",
                          static_cast<unsigned>(user));
        } else {
            std::snprintf(why, sizeof why, "may be written by others than its owner; only its owner may write to it");
        }
        diagnostic("usb_official: cannot save %s: the folder %s (owner uid %u, mode %04o) %s\n", path, folder,
                   static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777), why);
        close(fd);
        return -1;
    }
    return fd;
}

outcome grab(libusb_device_handle *handle, const char *path, int *folder) {
    // Cleared, so that bytes no read of this capture filled are zeros in the
    // file, whatever the device sends.
    unsigned char header[dev::header_read_size] = {};
    unsigned char body[dev::body_read_size] = {};

    // From the second read on, a search can take a while (up to 20 s on a
    // device that sends nothing): a terminal shows which read it is at.
    const bool show = status_wanted();
    bool shown = false;
    int received = 0;
    bool found = false;
    bool anything_read = false;
    for (int i = 0; i < dev::header_reads_max && !found; ++i) {
        if (pending_stop() != 0) {
            break;
        }
        if (show && i > 0) {
            char text[64];
            std::snprintf(text, sizeof text, "looking for a frame header: read %d of %d", i + 1,
                          dev::header_reads_max);
            show_status(text);
            shown = true;
        }
        received = 0;
        libusb_bulk_transfer(handle, dev::ep_frame_in, header, dev::header_read_size, &received,
                             dev::frame_timeout_ms);
        anything_read = anything_read || received > 0;
        found = received >= dev::header_size &&
                std::memcmp(header, dev::frame_magic, sizeof dev::frame_magic) == 0;
    }
    if (shown) {
        clear_status();
    }
    // A stop that came before a read, or during the last one, abandons a
    // search that found nothing; once the header is found, the frame is
    // read and saved whole.
    if (!found && pending_stop() != 0) {
        diagnostic("usb_official: capture of %s abandoned\n", path);
        return outcome::stopped;
    }

    received = 0;
    libusb_bulk_transfer(handle, dev::ep_frame_in, body, dev::body_read_size, &received,
                         dev::frame_timeout_ms);
    anything_read = anything_read || received > 0;

    if (!found && anything_read) {
        diagnostic("usb_official: no frame header in %d reads; %s keeps what was read\n",
                   dev::header_reads_max, path);
    } else if (!found) {
        // A device that sent nothing at all, not even a body.
        diagnostic("usb_official: no frame header in %d reads, and nothing was read at all; %s holds "
                   "zeros only\n",
                   dev::header_reads_max, path);
    }

    if (*folder < 0) {
        *folder = open_output_folder(path);
    }
    if (*folder < 0 || !save_frame(*folder, path, header, body)) {
        return outcome::not_saved;
    }
    console_line("saved %s (cnt=%u type=%u)\n", path, dev::get_le32(header + dev::header_cnt_offset),
                 static_cast<unsigned>(header[dev::header_type_offset]));
    return outcome::done;
}
