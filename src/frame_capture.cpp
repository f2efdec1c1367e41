#include "frame_capture.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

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
        std::fprintf(stderr, "usb_official: cannot save %s: %s (the folder %.*s must exist)\n", path,
                     std::strerror(err), static_cast<int>(slash - path), path);
    } else {
        std::fprintf(stderr, "usb_official: cannot save %s: %s\n", path, std::strerror(err));
    }
}

// The frame is written under a fresh name of its own in the output folder,
// created exclusively and readable by its owner only, and then renamed over
// `path`: whatever stands at `path` (an earlier frame, a planted symlink) is
// replaced, never written through, and a reader never sees half a frame.
bool save_frame(const char *path, const unsigned char *header, const unsigned char *body) {
    char tmp[PATH_MAX];
    const char *slash = std::strrchr(path, '/');
    const int dir_len = slash != nullptr ? static_cast<int>(slash - path + 1) : 0;
    const int n = std::snprintf(tmp, sizeof tmp, "%.*s.%s.XXXXXX", dir_len, path, path + dir_len);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof tmp) {
        report_not_saved(path, ENAMETOOLONG);
        return false;
    }

    const int fd = mkostemp(tmp, O_CLOEXEC);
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
    if (ok && std::rename(tmp, path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp);
        report_not_saved(path, err);
    }
    return ok;
}


}  // namespace

bool grab(libusb_device_handle *handle, const char *path) {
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
        libusb_bulk_transfer(handle, dev::ep_frame_in, header, dev::header_read_size, &received,
                             dev::frame_timeout_ms);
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
        std::fprintf(stderr, "usb_official: capture of %s abandoned\n", path);
        return false;
    }
    if (!found) {
        std::fprintf(stderr, "usb_official: no frame header in %d reads; %s keeps what was read\n",
                     dev::header_reads_max, path);
    }

    libusb_bulk_transfer(handle, dev::ep_frame_in, body, dev::body_read_size, &received,
                         dev::frame_timeout_ms);

    if (!save_frame(path, header, body)) {
        return false;
    }
    std::printf("saved %s (cnt=%u type=%u)\n", path, dev::get_le32(header + dev::header_cnt_offset),
                static_cast<unsigned>(header[dev::header_type_offset]));
    return true;
}
