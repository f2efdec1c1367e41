// Console capture tool for the USB imaging device: starts the device, takes
// a raw frame of the operator's palm and one of the empty background, saves
// both and stops the device again, logging every command exchange.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <libusb.h>
#include <unistd.h>

#include "capture_dir.h"
#include "command_exchange.h"
#include "console.h"
#include "device.h"
#include "frame_capture.h"
#include "run_state.h"
#include "status_line.h"
#include "stop_signal.h"

namespace {

constexpr const char *prompt_palm = ">>> 手掌放镜头前,回车抓帧\n";
constexpr const char *prompt_background = ">>> 移开,3 秒后抓背景\n";

// A closed standard descriptor would be taken by the first file libusb opens,
// and the Enter wait would then read from the device link: such a descriptor
// is pointed at /dev/null, which reads as end of input. True when standard
// output was one of them: the console log then goes nowhere.
bool open_standard_fds() {
    bool output_closed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            output_closed = output_closed || fd == STDOUT_FILENO;
            const int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (null_fd >= 0 && null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
    return output_closed;
}

// A matching device that was passed over: one that did not open, or one
// whose interface 0 another program holds (LIBUSB_ERROR_BUSY); told only
// when no device is used.
struct skipped_device {
    int bus;
    int address;
    std::uint16_t product;
    int error;
};
constexpr int skipped_max = 8;

// Selects configuration 2, then 1, and claims interface 0. The results of
// the two selections are not examined; the claim's is returned.
int configure(libusb_device_handle *handle) {
    libusb_set_configuration(handle, dev::config_first);
    libusb_set_configuration(handle, dev::config_working);
    return libusb_claim_interface(handle, dev::interface_number);
}

void report_skipped(const skipped_device *skipped, int nskipped) {
    if (nskipped == 0) {
        diagnostic("usb_official: no USB device with vendor ID %04x is attached (lsusb -d %04x: lists "
                   "those that are)\n",
                   dev::vendor_id, dev::vendor_id);
        return;
    }
    bool denied = false;
    for (int i = 0; i < nskipped && i < skipped_max; ++i) {
        const skipped_device &s = skipped[i];
        if (s.error == LIBUSB_ERROR_BUSY) {
            diagnostic("usb_official: device %03d/%03d (%04x:%04x) is in use by another program "
                         "(claiming interface %d: %s)\n",
                         s.bus, s.address, dev::vendor_id, s.product, dev::interface_number,
                         libusb_error_name(s.error));
        } else {
            diagnostic("usb_official: device %03d/%03d (%04x:%04x) did not open: %s\n",
                         s.bus, s.address, dev::vendor_id, s.product, libusb_error_name(s.error));
        }
        denied = denied || s.error == LIBUSB_ERROR_ACCESS;
    }
    if (nskipped > skipped_max) {
        diagnostic("usb_official: %d more such devices were passed over\n",
                     nskipped - skipped_max);
    }
    if (denied) {
        diagnostic("usb_official: no permission: install the udev rule "
                     "70-usb-official.rules (see usb_official(1)) and plug the device in again\n");
    }
}

// Opens, configures and claims the first device with the vendor ID, in
// enumeration order, that opens and that no other program holds: one whose
// claim fails as busy (another instance of the tool is driving it) is
// closed again and the walk goes on, as with one that does not open.
libusb_device_handle *open_device(libusb_context *ctx) {
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);

    libusb_device_handle *handle = nullptr;
    skipped_device skipped[skipped_max] = {};
    int nskipped = 0;
    for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) != 0 || desc.idVendor != dev::vendor_id) {
            continue;
        }
        libusb_device_handle *candidate = nullptr;
        int r = libusb_open(list[i], &candidate);
        // Any other result of the claim leaves the device in use.
        if (r == 0 && configure(candidate) == LIBUSB_ERROR_BUSY) {
            libusb_close(candidate);
            r = LIBUSB_ERROR_BUSY;
        }
        if (r == 0) {
            handle = candidate;
        } else {
            if (nskipped < skipped_max) {
                skipped[nskipped] = {libusb_get_bus_number(list[i]),
                                     libusb_get_device_address(list[i]), desc.idProduct, r};
            }
            ++nskipped;
        }
    }
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }

    if (handle == nullptr) {
        report_skipped(skipped, nskipped);
    }
    return handle;
}

// The 3 s pause after prompt 2, ending at its deadline; a terminal counts
// it down ("background in 3… 2… 1…"), which wakes it each second on
// deadlines of its own. False when a stop signal cut it short.
bool pause_before_background() {
    const std::int64_t start = monotonic_ns();
    const bool show = status_wanted();
    const int seconds = (dev::pause_before_background_ms + 999) / 1000;
    char text[80];
    int len = std::snprintf(text, sizeof text, "background in");
    bool stopped = false;
    for (int step = 1; step <= seconds && !stopped; ++step) {
        if (show && len > 0 && static_cast<std::size_t>(len) < sizeof text) {
            len += std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len), " %d…",
                                 seconds - step + 1);
            show_status(text);
        }
        const int at_ms = step < seconds ? step * 1000 : dev::pause_before_background_ms;
        stopped = wait_until(-1, after_ms(start, at_ms)) == wake::stop;
    }
    if (show) {
        clear_status();
    }
    return !stopped;
}

// The operator dialogue: the palm frame when Enter is pressed, the background
// frame three seconds after the second prompt. Returns done when both frame
// files were saved, not_saved when one was not, stopped when a stop signal
// came: it ends the dialogue before the next wait or capture (a capture
// under way is finished, see grab). `run` carries the output folder once a
// save has opened it (see grab).
outcome capture_dialogue(libusb_device_handle *handle, run_state *run) {
    if (pending_stop() != 0) {
        return outcome::stopped;
    }

    // The output folder is checked before the operator holds a palm up, so
    // that a missing or unsafe one can be mended before Enter; the check at
    // each save is the one that counts, and the run goes on either way.
    const int folder = open_output_folder(CAPTURE_HAND_FILE);
    if (folder >= 0) {
        close(folder);
    } else {
        diagnostic("usb_official: the frames of this run will not be saved unless the folder is mended "
                   "before Enter is pressed\n");
    }

    // On a terminal, a key pressed before the prompt (a double Enter when
    // starting the tool, a key during the start-up pauses) would take the
    // palm frame before the palm is there: what was typed is discarded. So is
    // the rest of the line after the one character read, which the shell
    // would otherwise run. Input from a pipe or a file is left as it is.
    const bool terminal = isatty(STDIN_FILENO) == 1;
    if (terminal) {
        tcflush(STDIN_FILENO, TCIFLUSH);
    }
    console_line("%s", prompt_palm);
    if (wait_until(STDIN_FILENO, -1) == wake::stop) {
        return outcome::stopped;
    }
    // One character; end of input ends the wait just the same.
    char key = 0;
    const ssize_t got = read(STDIN_FILENO, &key, 1);
    if (got < 0) {
        diagnostic("usb_official: standard input: %s\n", std::strerror(errno));
    }
    if (terminal && got <= 0 && isatty(STDIN_FILENO) != 1) {
        // The terminal has hung up: it reads as end of input before the
        // SIGHUP arrives (the shell passes it on after it got its own), and
        // no palm is there. The run stops as that SIGHUP will stop it;
        // under nohup, where SIGHUP is ignored, it goes on.
        raise(SIGHUP);
    } else if (terminal) {
        tcflush(STDIN_FILENO, TCIFLUSH);
    }
    if (pending_stop() != 0) {
        return outcome::stopped;
    }
    const outcome palm = grab(handle, CAPTURE_HAND_FILE, run);

    if (palm == outcome::stopped || pending_stop() != 0) {
        return outcome::stopped;
    }
    console_line("%s", prompt_background);
    if (!pause_before_background()) {
        return outcome::stopped;
    }
    const outcome background = grab(handle, CAPTURE_BG_FILE, run);
    if (background == outcome::stopped || pending_stop() != 0) {
        return outcome::stopped;
    }
    return palm > background ? palm : background;
}

// The words of the commands as messages name them.
struct command_name {
    char text[24];
};

command_name name_of(std::uint32_t word) {
    command_name n{};
    std::snprintf(n.text, sizeof n.text, "command %08x", static_cast<unsigned>(word));
    return n;
}

// Sends the start-up sequence with its pauses: done, or stopped when a stop
// signal cut it short.
outcome start_device(libusb_device_handle *handle, run_state *run) {
    struct step {
        std::uint32_t word;
        int len;
        int pause_ms;
    };
    constexpr step sequence[] = {
        {dev::cmd_start_1, 4, 0},
        {dev::cmd_start_2, 4, 0},
        {dev::cmd_start_3, 4, 0},
        {dev::cmd_start_4, 8, dev::pause_after_start_4_ms},
        {dev::cmd_start_5, 4, dev::pause_after_start_5_ms},
    };
    for (const step &s : sequence) {
        if (pending_stop() != 0) {
            return outcome::stopped;
        }
        note_device_gone(run, sendcmd(handle, s.word, 0, s.len), name_of(s.word).text);
        if (s.pause_ms > 0 &&
            wait_until(-1, after_ms(monotonic_ns(), s.pause_ms)) == wake::stop) {
            return outcome::stopped;
        }
    }
    return outcome::done;
}

// How a run with the device ends, decided here alone, once the device is
// closed: by the stop signal that cut the run short (`stop`, read as the run
// ended: a second signal while the device was being stopped changes
// nothing), or else by one that came while it was being stopped; without a
// stop, 0 when both frames were saved and hold a frame, 2 when one was not
// saved, 3 when one holds no frame, 4 when the frames are good but a
// console line was lost.
int end_of_run(outcome result, int stop) {
    if (stop == 0) {
        stop = pending_stop();
    }
    if (stop != 0) {
        // Stopped cleanly; now the stop itself, so that the caller sees a
        // death by the signal (130, 143 or 129 in the shell's $?).
        die_by_signal(stop);
        return 128 + stop;
    }
    switch (result) {
    case outcome::not_saved:
        return dev::exit_not_saved;
    case outcome::no_frame:
        return dev::exit_no_frame;
    default:
        return console_line_lost() ? dev::exit_console_lost : dev::exit_ok;
    }
}

}  // namespace

int main() {
    const bool output_closed = open_standard_fds();
    // Before libusb starts any thread of its own, so that a stop signal is
    // only ever pending, never delivered.
    block_stop_signals();
    // A write past a file-size limit fails with EFBIG, and a console write to
    // a pipe whose reader has gone fails with EPIPE, instead of killing the
    // tool before it has closed the device.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    // Told first, on standard error (itself /dev/null when it was closed
    // too); the run goes on, and ends with 4 if nothing worse happens.
    if (output_closed) {
        note_console_closed();
    }

    libusb_context *ctx = nullptr;
    const int r = libusb_init(&ctx);
    if (r != 0) {
        diagnostic("usb_official: cannot initialise libusb: %s\n", libusb_error_name(r));
        return dev::exit_no_device;
    }

    libusb_device_handle *handle = open_device(ctx);
    if (handle == nullptr) {
        console_line("no device\n");
        libusb_exit(ctx);
        return dev::exit_no_device;
    }

    // The output folder is opened and kept when the first frame is to be
    // saved: a folder that cannot take the frames fails each save as a
    // missing one does, and the device is driven all the same.
    run_state run;
    outcome result = start_device(handle, &run);
    if (result == outcome::done) {
        result = capture_dialogue(handle, &run);
    }
    if (run.folder >= 0) {
        close(run.folder);
    }
    // The signal that stopped the run decides how the tool ends, not one
    // that arrives while the device is being stopped.
    const int stop = result == outcome::stopped ? pending_stop() : 0;
    // From here on, a device that goes takes nothing from the frames.
    run.captures_over = result != outcome::stopped;
    run.frames_whole = result == outcome::done;

    note_device_gone(&run, libusb_clear_halt(handle, dev::ep_cmd_out), "clearing a halt");
    note_device_gone(&run, libusb_clear_halt(handle, dev::ep_reply_in), "clearing a halt");
    sleep_until(after_ms(monotonic_ns(), dev::pause_before_close_ms));
    note_device_gone(&run, sendcmd(handle, dev::cmd_close, 0, 4), name_of(dev::cmd_close).text);

    libusb_close(handle);
    libusb_exit(ctx);
    return end_of_run(result, stop);
}
