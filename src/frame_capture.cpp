#include "frame_capture.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "device.h"
#include "file_replace.h"
#include "status_line.h"
#include "stop_signal.h"

namespace {

// The folder part of `entry` in `out`: "." for a bare name, "/" for an
// entry at the top. False when it does not fit.
bool folder_of(const char *entry, char *out, std::size_t size) {
    const char *slash = std::strrchr(entry, '/');
    if (slash == nullptr) {
        return std::snprintf(out, size, ".") == 1;
    }
    const int len = slash == entry ? 1 : static_cast<int>(slash - entry);
    const int n = std::snprintf(out, size, "%.*s", len, entry);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

void report_not_saved(const char *path, int err) {
    char folder[PATH_MAX];
    if (err == ENOENT && folder_of(path, folder, sizeof folder)) {
        diagnostic("usb_official: cannot save %s: %s (the folder %s must exist: mkdir -m 700 -p %s)\n", path,
                   std::strerror(err), folder, folder);
    } else {
        diagnostic("usb_official: cannot save %s: %s\n", path, std::strerror(err));
    }
}

// Closes `fd` unless it is -1.
void close_if_open(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

// `text` (a link's, which anyone who made the link chose) as a message
// shows it, in `out`: control characters, which a terminal would act on,
// become '?'.
void printable(const char *text, char *out, std::size_t size) {
    std::size_t i = 0;
    for (; text[i] != '\0' && i + 1 < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out[i] = c < 0x20 || c == 0x7f ? '?' : text[i];
    }
    out[i] = '\0';
}

// No read of the header search found a frame header: says what `path`
// then holds and why, from the last read's result `last` (the state the
// frame stream was left in) and whether any read brought a byte.
void report_no_header(const char *path, int last, bool anything_read) {
    const char *kept = anything_read ? "keeps what was read" : "holds zeros only";
    if (last == LIBUSB_ERROR_NO_DEVICE) {
        diagnostic("usb_official: no frame header for %s: the device was gone (%s); the file %s\n", path,
                   libusb_error_name(last), kept);
    } else if (last != 0) {
        diagnostic("usb_official: no frame header in %d reads, the last ended in %s; %s %s\n",
                   dev::header_reads_max, libusb_error_name(last), path, kept);
    } else if (anything_read) {
        diagnostic("usb_official: no frame header in %d reads; %s keeps what was read\n", dev::header_reads_max,
                   path);
    } else {
        // A device that sent nothing at all, not even a body.
        diagnostic("usb_official: no frame header in %d reads, and nothing was read at all; %s holds "
                   "zeros only\n",
                   dev::header_reads_max, path);
    }
}

// The file name part of `path`.
const char *file_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Whether the open folder `folder` is still the one that `name` leads to.
bool still_at(int folder, const char *name) {
    struct stat held {};
    struct stat now {};
    return fstat(folder, &held) == 0 && stat(name, &now) == 0 && held.st_dev == now.st_dev &&
           held.st_ino == now.st_ino;
}

// Where the held output folder is now: its path in `where`, from the
// kernel's view of the open folder. False when that is not known (no
// /proc) or the folder has been removed.
bool folder_now(int folder, char *where, std::size_t size) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
    const ssize_t n = readlink(link, where, size - 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= size - 1) {
        return false;
    }
    where[n] = '\0';
    constexpr char deleted[] = " (deleted)";
    const std::size_t len = static_cast<std::size_t>(n);
    return where[0] == '/' &&
           !(len >= sizeof deleted - 1 && std::strcmp(where + len - (sizeof deleted - 1), deleted) == 0);
}

// A save into the held output folder failed, or went where `path` does not
// lead: says what became of the folder when it was moved or removed since
// the run opened it, the frame's path as saved in `shown` (the path itself
// when the folder is still there). True when the folder was moved or
// removed.
bool folder_moved(int folder, const char *path, char *shown, std::size_t size) {
    std::snprintf(shown, size, "%s", path);
    char name[PATH_MAX];
    if (!folder_of(path, name, sizeof name) || still_at(folder, name)) {
        return false;
    }
    struct stat held {};
    struct stat now {};
    const bool replaced = stat(name, &now) == 0;
    if (fstat(folder, &held) == 0 && held.st_nlink == 0) {
        diagnostic("usb_official: the folder %s was removed during the run%s\n", name,
                   replaced ? " (another now stands at its name)" : "");
        return true;
    }
    char where[PATH_MAX];
    if (folder_now(folder, where, sizeof where)) {
        const int n = std::snprintf(shown, size, "%s/%s", where, file_name(path));
        if (n < 0 || static_cast<std::size_t>(n) >= size) {
            std::snprintf(shown, size, "%s", path);
        }
        diagnostic("usb_official: the folder %s was moved to %s during the run%s; the frames go on "
                   "being saved there\n",
                   name, where, replaced ? " (another now stands at its name)" : "");
    } else {
        diagnostic("usb_official: the folder %s was moved during the run%s; the frames go on being saved "
                   "in it, wherever it is now\n",
                   name, replaced ? " (another now stands at its name)" : "");
    }
    return true;
}

// The frame is written under a fresh name of its own in the open output
// folder, and then renamed over its name there: whatever stands at `path`
// (an earlier frame, a planted symlink) is replaced, never written
// through, and a reader never sees half a frame. `shown` receives the path
// the frame was saved under.
bool save_frame(int folder, const char *path, const unsigned char *header, const unsigned char *body,
                char *shown, std::size_t shown_size) {
    const char *name = file_name(path);
    // The temporary name: "." NAME "." and six letters or digits.
    char temp_prefix[NAME_MAX + 1];
    const int n = std::snprintf(temp_prefix, sizeof temp_prefix, ".%s.", name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp_prefix) {
        report_not_saved(path, ENAMETOOLONG);
        return false;
    }
    const file_part parts[] = {{header, dev::header_size}, {body, dev::body_size}};
    const int err = replace_file(folder, name, temp_prefix, parts, 2);
    const bool moved = folder_moved(folder, path, shown, shown_size);
    if (err != 0) {
        if (moved) {
            diagnostic("usb_official: cannot save %s: %s\n", path, std::strerror(err));
        } else {
            report_not_saved(path, err);
        }
        return false;
    }
    // The rename itself on the disk; a folder opened for its path alone
    // (one that may not be read) cannot be synced, and is not.
    if (fsync(folder) != 0 && errno != EBADF && errno != EINVAL) {
        diagnostic("usb_official: %s saved, but its folder could not be synced: %s\n", shown,
                   std::strerror(errno));
    }
    return true;
}

}  // namespace

int open_output_folder(const char *path) {
    char folder[PATH_MAX];
    char parent[PATH_MAX];
    if (!folder_of(path, folder, sizeof folder) || !folder_of(folder, parent, sizeof parent)) {
        report_not_saved(path, ENAMETOOLONG);
        return -1;
    }
    // What stands at the folder's name, opened without following a link:
    // a link's owner and text are read from that one link, so a link
    // swapped meanwhile is never the one followed.
    const int up = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
    int at = up < 0 ? -1 : openat(up, file_name(folder), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat name_st {};
    if (at < 0 || fstat(at, &name_st) != 0) {
        const int err = errno;
        close_if_open(at);
        close_if_open(up);
        report_not_saved(path, err);
        return -1;
    }
    const uid_t user = geteuid();
    const bool linked = S_ISLNK(name_st.st_mode);
    char target[PATH_MAX] = "";
    int fd = -1;
    int err = 0;
    if (linked) {
        const ssize_t n = readlinkat(at, "", target, sizeof target - 1);
        if (n < 0) {
            err = errno;
        } else {
            target[n] = '\0';
        }
        // Whoever owns the link decides where the frames go, and can later
        // make the path the "saved" line names lead elsewhere: only a link
        // of this user's or root's is followed, whatever the kernel's
        // fs.protected_symlinks would allow.
        if (err == 0 && name_st.st_uid != user && name_st.st_uid != 0) {
            char shown[PATH_MAX];
            printable(target, shown, sizeof shown);
            diagnostic("usb_official: cannot save %s: the folder %s is a symbolic link to %s, and the link "
                       "belongs to another user (owner uid %u); a link there must be this user's (uid %u) or "
                       "root's: have it removed (rm %s), then mkdir -m 700 %s\n",
                       path, folder, shown, static_cast<unsigned>(name_st.st_uid), static_cast<unsigned>(user),
                       folder, folder);
            close(at);
            close(up);
            return -1;
        }
        if (err == 0) {
            // The link's text, taken from where the link stands, as the
            // kernel would follow it.
            fd = openat(up, target, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 && errno == EACCES) {
                fd = openat(up, target, O_PATH | O_DIRECTORY | O_CLOEXEC);
            }
            err = fd < 0 ? errno : 0;
        }
    } else if (S_ISDIR(name_st.st_mode)) {
        fd = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) {
            // A folder that may be written but not listed: kept open for
            // its path alone.
            fd = at;
            at = -1;
        }
        err = fd < 0 ? errno : 0;
    } else {
        err = ENOTDIR;
    }
    close_if_open(at);
    close(up);

    struct stat st {};
    if (err == 0 && fstat(fd, &st) != 0) {
        err = errno;
    }
    const bool owner_ok = st.st_uid == user || st.st_uid == 0;
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // A folder this user may not write to, or one on a file system mounted
    // read-only, fails the save itself as well; found here, it is told
    // before the operator holds a palm up.
    bool writable = true;
    if (err == 0 && owner_ok && !others_write && faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EROFS)) {
        writable = false;
        err = errno;
    }
    if (err == 0 && owner_ok && !others_write) {
        return fd;
    }
    close_if_open(fd);

    char owner[64];
    std::snprintf(owner, sizeof owner, "owner uid %u, mode %04o", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_mode & 07777));
    if (linked) {
        // A remedy that acts through the link (a mkdir -p, a chmod) would
        // act on what it leads to, /tmp itself perhaps: the link is
        // replaced instead.
        char why[PATH_MAX + 160];
        if (err == ENOENT) {
            std::snprintf(why, sizeof why, "does not exist");
        } else if (err == ENOTDIR) {
            std::snprintf(why, sizeof why, "is not a folder");
        } else if (err == EROFS) {
            std::snprintf(why, sizeof why, "is on a file system mounted read-only");
        } else if (err == EACCES && !writable) {
            std::snprintf(why, sizeof why, "this user (uid %u) may not write to (%s)", static_cast<unsigned>(user),
                          owner);
        } else if (err != 0) {
            std::snprintf(why, sizeof why, "cannot be opened (%s)", std::strerror(err));
        } else if (!owner_ok) {
            std::snprintf(why, sizeof why, "belongs to another user (%s)", owner);
        } else {
            std::snprintf(why, sizeof why, "may be written by others than its owner (%s)", owner);
        }
        char shown[PATH_MAX];
        printable(target, shown, sizeof shown);
        diagnostic("usb_official: cannot save %s: the folder %s is a symbolic link to %s, which %s; put a "
                   "folder of this user's in the link's place: rm %s && mkdir -m 700 %s\n",
                   path, folder, shown, why, folder, folder);
    } else if (err != 0) {
        report_not_saved(path, err);
    } else if (!owner_ok) {
        diagnostic("usb_official: cannot save %s: the folder %s (%s) belongs to another user; it must be this "
                   "user's (uid %u) or root's: have it removed, then mkdir -m 700 -p %s\n",
                   path, folder, owner, static_cast<unsigned>(user), folder);
    } else {
        diagnostic("usb_official: cannot save %s: the folder %s (%s) may be written by others than its owner; "
                   "only its owner may write to it: chmod go-w %s\n",
                   path, folder, owner, folder);
    }
    return -1;
}

outcome grab(libusb_device_handle *handle, const char *path, run_state *run) {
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
    int last = 0;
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
        const int r = libusb_bulk_transfer(handle, dev::ep_frame_in, header, dev::header_read_size, &received,
                                           dev::frame_timeout_ms);
        note_device_gone(run, r, "a frame header read");
        last = r;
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
    const int r = libusb_bulk_transfer(handle, dev::ep_frame_in, body, dev::body_read_size, &received,
                                       dev::frame_timeout_ms);
    note_device_gone(run, r, "the frame body read");
    anything_read = anything_read || received > 0;

    // A header without a single body byte is no image: the file is saved
    // all the same, and counts as one that holds no frame.
    const bool bodiless = found && received == 0;
    if (bodiless) {
        diagnostic("usb_official: no frame body for %s: the body read brought no byte (%s); the file holds "
                   "the header and zeros\n",
                   path, r != 0 ? libusb_error_name(r) : "a zero-length packet");
    } else if (found && received < dev::body_size) {
        // A device may well send shorter bodies: the frame is kept, and the
        // operator told how much of the file the device filled.
        diagnostic("usb_official: the device sent %d body bytes for %s; the file holds %d, the rest "
                   "zeros\n",
                   received, path, dev::body_size);
    }
    if (!found) {
        report_no_header(path, last, anything_read);
    }

    if (run->folder < 0) {
        run->folder = open_output_folder(path);
    }
    char saved_as[PATH_MAX];
    if (run->folder < 0 || !save_frame(run->folder, path, header, body, saved_as, sizeof saved_as)) {
        return outcome::not_saved;
    }
    console_line("saved %s (cnt=%u type=%u)\n", saved_as, dev::get_le32(header + dev::header_cnt_offset),
                 static_cast<unsigned>(header[dev::header_type_offset]));
    return found && !bodiless ? outcome::done : outcome::no_frame;
}
