// What a run must have shown, read from the wire: the device's usbmon
// session as the program's transfers (the view), the frame captures in it,
// the console lines and frame files it promises, and what the tests know
// of the device and of the tool, written down on their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "runs.h"
#include "usbmon_session.h"

namespace harness {

// What the tests know of the device and of the tool's run, stated here on
// their own: a test that took the tool's constants (src/device.h) could not
// catch a wrong one.
namespace known {
constexpr std::uint8_t magic[4] = {0x1B, 0xB1, 0xB1, 0x1B};
constexpr int header_read_len = 64;   // each read of the header search
constexpr int header_len = 28;        // of the header, kept in the file
constexpr int header_reads_max = 20;
constexpr int body_read_len = 40000;  // the body read
constexpr int body_len = 38428;       // of the body, kept in the file
constexpr std::size_t file_len = header_len + body_len;   // 38,456
constexpr int command_timeout_ms = 2000;
constexpr int frame_timeout_ms = 1000;
constexpr int pauses_ms = 300 + 500 + 3000 + 100;   // after commands 4 and 5, before the background, before closing
}  // namespace known

// The console lines of a run with a well-behaved device, without newlines.
inline const std::string prompt_palm = ">>> 手掌放镜头前,回车抓帧";
inline const std::string prompt_background = ">>> 移开,3 秒后抓背景";
inline const std::string saved_palm = std::string("saved ") + capture_subdir + "/qx_hand.bin (cnt=1 type=1)";
inline const std::string saved_background = std::string("saved ") + capture_subdir + "/qx_bg.bin (cnt=2 type=1)";
inline const std::string closing_line = "cmd 6bb6b674[4] -> acce5574 (4)";

// The raw frame file a frame of the emulated device gives: its 28 header
// bytes, then the first `body_len` bytes of its body (at most 38,428),
// zeros after them.
std::string frame_file(std::uint32_t cnt, std::uint8_t type = 1, int body_len = known::body_len);

// Whether a file holds `want`, naming the first difference instead of
// printing 38 KB of each.
::testing::AssertionResult same_file(const std::string &got, const std::string &want);

// How much later than its constant a timeout or a pause may end: generous on
// a busy machine (the benchmark shows 0.5 to 3.5 ms), and still short
// enough that a constant set wrong shows.
constexpr int late_ms = 250;

// The console lines a run with a well-behaved device prints for the five
// start-up exchanges, and for the whole run.
std::vector<std::string> startup_lines();
std::vector<std::string> typical_lines();


// ------------------------------------------ what the wire says a run showed
//
// Derived from the wire log alone, so that a run against any device, faulty
// or random, can be checked against what the device actually did.
namespace wire {

// The command frames of a run, in the order the program sends them: the
// five start-up commands, then the closing command.
struct command {
    std::uint32_t word;
    int len;
};
const std::vector<command> &commands();

// A run as the checker reads it: the device's usbmon session, whichever
// made it (the emulated device's recording, a replay's, the kernel's
// capture in the test guest), and what usbmon cannot show, from the
// emulated device's trace where there is one: the submissions usbfs
// refused before they reached the host controller (it refuses them once
// the device is gone, so they come after everything the session shows on
// their endpoint), and an unplug while no URB was under way.
struct refusal {
    std::uint8_t ep = 0;
    int length = 0;
    int status = 0;    // the ioctl's errno
};
struct view {
    usbmon::session session;
    std::vector<refusal> refused;
    bool unplugged_idle = false;   // the trace shows an unplug the session may not
    // The session's clock minus CLOCK_MONOTONIC: the test bed's own offset
    // (emu::recording), or for another capture (a kernel's) the clocks' as
    // they stood when the view was read.
    std::int64_t clock_offset_ns = 0;
};
// The session of `records` in [from_ns, to_ns], with what `trace` adds.
view read_view(const std::vector<usbmon::record> &records, const std::vector<emu::wire_event> &trace = {},
               std::int64_t from_ns = std::numeric_limits<std::int64_t>::min(),
               std::int64_t to_ns = std::numeric_limits<std::int64_t>::max());
// A run's or a test bed's view: of the device the session's rule chooses,
// or of the test bed's device `device` (its index, in the order added).
view of(const run_result &r, int device = -1);
view of(const emu::testbed &bed, int device = -1);

// A moment of the session's clock on CLOCK_MONOTONIC (the trace's, the
// console's), and back.
std::int64_t monotonic_ns(const view &v, std::int64_t session_ns);
std::int64_t session_ns(const view &v, std::int64_t monotonic_ns);

// The command frames the device took (its bulk OUT transfers on 0x03,
// refused submissions left out), as hex strings, in order.
std::vector<std::string> frames_hex(const view &v);

// The URBs submitted on `ep` (direction bit included; refused submissions
// left out), in order.
std::vector<usbmon::urb> submitted(const view &v, std::uint8_t ep);
// Their submission times, on CLOCK_MONOTONIC.
std::vector<std::int64_t> submit_times(const view &v, std::uint8_t ep);
// The URBs on `ep` that completed, in the order of their completions.
std::vector<usbmon::urb> completed(const view &v, std::uint8_t ep);

// The libusb error name for how a transfer ended on the wire: a negative
// errno of its completion, or the errno of a refused submission.
// "" for a transfer that succeeded (a short one included).
std::string error_name(int status);

// A transfer's submission: its first URB's.
struct submission {
    std::int64_t t_ns = 0;      // of the capture's clock (CLOCK_REALTIME)
    std::size_t record = 0;     // its record's number in the capture (0: a refusal, after them all)
    std::uint8_t ep = 0;
    int length = 0;             // the first URB's buffer
    emu::bytes data;            // OUT bytes
    int transfer = -1;          // per endpoint, from the session
};

// One transfer as the session shows it: its submission, and its data and
// outcome once every URB of it completed.
struct transfer {
    submission submit;
    bool refused = false;      // the submission failed; nothing was sent
    bool ended = false;        // a completion was seen
    int status = 0;            // the outcome of the first URB that failed, else 0
    emu::bytes data;           // IN bytes delivered, each URB's at its place in the buffer
    int received = 0;          // IN bytes delivered, over all URBs
    std::int64_t end_ns = 0;   // the last completion
    std::vector<int> urb_lengths;
    std::size_t urbs_ended = 0;
};
// The transfers on `ep` in submission order, refused submissions included.
std::vector<transfer> transfers(const view &v, std::uint8_t ep);

// A CLEAR_FEATURE(ENDPOINT_HALT) the session shows.
struct halt_cleared {
    std::uint8_t ep = 0;
    int status = 0;            // as an ioctl's result: a positive errno
    std::size_t record = 0;
};
std::vector<halt_cleared> halts_cleared(const view &v);

// The console line the program must print for each command exchange the
// wire log shows, in order.
std::vector<std::string> exchange_lines(const view &v);

// One frame capture as the wire log shows it: up to 20 header reads of 64
// bytes and the body read that ends it.
struct capture {
    std::vector<transfer> header_reads;
    transfer body_read;
    bool found = false;     // a header read delivered a frame header
    bool certain = true;    // false: a header came with an outcome libusb may not count
    emu::bytes file;        // the 38,456 bytes the program must save
    std::uint32_t cnt = 0;  // as the "saved" line gives them
    unsigned type = 0;
};
std::vector<capture> captures(const view &v);

// Whether the device was unplugged at some point of the run: a URB ended
// with -ESHUTDOWN or -ENODEV, or the trace says so.
bool unplugged(const view &v);

}  // namespace wire

// What a run stopped at the moment `stop_ns` (a signal, a closed terminal;
// on the session's clock, CLOCK_REALTIME) shows on the wire: after that
// moment the halts of 0x03 and 0x82 were cleared, in that order; the closing
// frame went out once, at least 100 ms after the second, and its reply was
// read; nothing was read from the frame endpoint once the halts were being
// cleared, and 0x81's halt was not cleared.
void expect_device_stopped(const wire::view &v, std::int64_t stop_ns);

// The warning a capture that found no frame header gives for the frame file
// `file`: it keeps what the reads gave, or, when the device sent nothing at
// all, it holds zeros; with the error the last header read ended in, or,
// when that is LIBUSB_ERROR_NO_DEVICE, that the device was gone.
std::string no_header_warning(const wire::capture &c, const std::string &file);

// The warning for a frame whose body read delivered `received` bytes, fewer
// than the frame file holds, but at least one.
std::string short_body_warning(int received, const std::string &file);

// The warning for a frame whose body read brought no byte: `error` is the
// libusb error name it ended with ("": it succeeded, with a zero-length
// packet).
std::string bodiless_warning(const std::string &error, const std::string &file);

// The warning a capture gives for the frame file `file`, "" for none; and
// in `no_frame` whether the file then holds no frame (no header came, or
// no byte of the body after it).
std::string capture_warning(const wire::capture &c, const std::string &file, bool *no_frame = nullptr);

// What follows the reason, told before the palm prompt, when the output
// folder cannot take the frames.
constexpr const char *folder_refused_early =
    "usb_official: the frames of this run will not be saved unless the folder is mended before Enter is pressed";

// How the one warning that the device has gone (LIBUSB_ERROR_NO_DEVICE)
// begins; the transfer it names follows.
constexpr const char *device_gone_warning_start = "usb_official: the device is gone (LIBUSB_ERROR_NO_DEVICE on ";
// How it ends: when the device went before or during the captures, the
// frames from then on hold no image; once they are over, the frames stay as
// saved (both whole, or as told before) and only the stop did not complete.
std::string device_gone_warning_end(bool after_captures, bool frames_whole);

// The lines of standard output that report a command exchange, in order.
std::vector<std::string> exchange_lines(const std::string &out);

// What a run (its session: `wire::of(r)`) against a device that may misbehave in any way, with a disk
// that takes both frame files, must have shown: the exit status 0, or 3
// when a frame file holds no frame (no header came, or no body byte after
// it); on
// standard output exactly the defined lines, one per command exchange and
// as the wire shows each exchange went, and one "saved" line per capture;
// both frame files complete and holding exactly the bytes the wire
// delivered; a "no frame header" warning exactly when no header came, a
// "no frame body" one exactly when the body read after it brought no byte,
// a short body warning exactly when a frame's body fell short, one warning
// that the device is gone exactly when it was unplugged, worded for the
// moment it went; the
// halts of 0x03 and 0x82 cleared and the closing command sent while the
// device is there; no transfer outliving its timeout, and the whole run no
// longer than its pauses and what its transfers took, plus `slack_ms`.
// `elapsed_ns` is the run's duration as the test measured it.
void expect_promise_kept(const run_result &r, const std::string &capture_dir, std::int64_t elapsed_ns,
                         int slack_ms = 5000);

}  // namespace harness
