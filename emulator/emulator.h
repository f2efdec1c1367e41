// An emulated imaging device for tests and demonstrations.
//
// umockdev fakes sysfs, udev and the usbdevfs device node one level below
// libusb, so an unmodified program linked against the real libusb, started
// with `spawn`, talks to this device through the ordinary usbdevfs ioctls.
// Every ioctl and URB the program issues is written to a wire log.
//
// The usbfs transport (usbfs.cpp) keeps the kernel's rules; the device's
// own behaviour is a model behind device_model.h, by default the synthetic
// firmware (firmware.h) a device_spec describes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "usbmon_capture.h"

namespace emu {

using bytes = std::vector<std::uint8_t>;

// Command words the device knows.
constexpr std::uint32_t cmd_stream_on = 0x6BB6B673;   // last of the start-up sequence
constexpr std::uint32_t cmd_stream_off = 0x6BB6B674;  // the closing command

constexpr std::uint16_t default_vendor = 0x833C;
constexpr std::uint16_t default_product = 0x0A01;
constexpr int max_packet = 512;
constexpr int frame_header_len = 28;
constexpr int frame_body_len = 38428;

// What one transfer does instead of its ordinary outcome.
enum class fault {
    none,         // ordinary outcome (only `delay_ms` applies)
    stall,        // -EPIPE; the endpoint stays halted until its halt is cleared
    hang,         // never completes; libusb's own timeout fires
    unplug,       // the device is gone from this transfer on
    overflow,     // -EOVERFLOW (babble) after the data that fitted
    short_data,   // completes with at most `length` bytes of its ordinary data
    zero_length,  // completes at once with 0 bytes; nothing is consumed
};

const char *fault_name(fault f);

// A deviation for some transfers of one endpoint. Transfers are counted per
// endpoint from 0 (ep 0: counted over all endpoints together); a transfer
// that libusb splits into several URBs counts once.
struct rule {
    std::uint8_t ep = 0;
    int first = 0;       // the first transfer it applies to
    int count = 1;       // how many transfers; -1: every one from `first` on
    fault what = fault::none;
    int length = 0;      // for short_data
    int delay_ms = 0;    // the outcome happens this long after the submission
};

// What the frame endpoint 0x81 sends.
enum class stream_kind {
    frames,  // a header packet, then the body in 512-byte packets
    junk,    // 64-byte packets that never begin with the frame magic
    silent,  // nothing at all
};

struct device_spec {
    std::uint16_t vendor = default_vendor;
    std::uint16_t product = default_product;
    bool has_config_2 = true;       // configurations 1 and 2, or only 1
    bool refuse_config_2 = false;   // selecting configuration 2 fails
    bool unopenable = false;        // opening the node fails (LIBUSB_ERROR_IO)
    bool deny_access = false;       // the node has mode 000: a program not run
                                    // as root gets LIBUSB_ERROR_ACCESS
    bool scatter_gather = true;     // large IN transfers arrive as one URB
    bool stream_always = false;     // stream frames from the start, not after 0x6BB6B673

    int reply_len = 4;              // bytes in each command reply (0..4096+)
    stream_kind stream = stream_kind::frames;
    int header_len = frame_header_len;  // the header packet's length (magic included)
    int body_len = frame_body_len;
    std::uint8_t frame_type = 1;
    std::uint32_t first_cnt = 1;
    std::vector<bytes> prefix;      // packets sent on 0x81 before the stream
    std::vector<rule> rules;

    // Seeded random behaviour; 0 disables it. Per transfer: a delay (mostly
    // none, sometimes well below the program's timeout, rarely well above
    // it), short or zero-length data, a stall or babble. Per reply: its
    // length, 0 to 4096 bytes. Per frame: junk packets before it, a header
    // of 20 to 64 bytes or none, a body of 0 to 45,000 bytes. In one run out
    // of six, an unplug at one of the first 51 transfers. Rules that match a
    // transfer take precedence. A seed gives the same run again for the same
    // sequence of transfers.
    std::uint64_t random_seed = 0;
};

// The first four bytes of the reply to `command` (little-endian); the rest
// of a longer reply counts up from byte 4.
std::uint32_t reply_word(std::uint32_t command);

// The content the device gives a frame: deterministic, so tests can compare.
bytes frame_header(std::uint32_t cnt, std::uint8_t type, int len);
bytes frame_body(std::uint32_t cnt, int len);

enum class op { set_config, claim, release, clear_halt, reset_ep, submit, complete, reap, discard, open, close, unplug, other };
const char *op_name(op o);

struct wire_event {
    std::int64_t t_ns = 0;     // CLOCK_MONOTONIC
    int device = 0;            // index in the test bed, in the order added
    int open = 0;              // which open of the device's node, from 0
    op what = op::other;
    std::uint8_t ep = 0;       // endpoint address (direction bit included)
    int length = 0;            // requested length (submit), actual length (complete)
    int status = 0;            // 0 or a negative errno (complete), ioctl result errno (others)
    int value = 0;             // configuration or interface number
    int transfer = -1;         // per-endpoint transfer number (submit, complete)
    bytes data;                // OUT bytes (submit) or IN bytes delivered (complete)
    std::string text() const;
};

class device_model;

// A session as a usbmon capture of the bus would show it, and the devices
// as umockdev-record describes them.
struct recording {
    std::string description;              // device.umockdev: every device of the test bed, in the order added
    std::vector<usbmon::record> records;  // session.pcap: every URB, 'S' at its submission, 'C' at its completion
    // Writes DIR/device.umockdev and DIR/session.pcap (link type 220),
    // making DIR if need be; false with `error` set.
    bool save(const std::string &dir, std::string &error) const;
};

// Where and how a device's node appears.
struct node_options {
    bool unopenable = false;   // opening the node fails (LIBUSB_ERROR_IO)
    bool deny_access = false;  // mode 000: LIBUSB_ERROR_ACCESS for a program not run as root
    int busnum = 1;
    int devnum = 0;            // 0: 2 for the first device added, 3 for the next, ...
};

class testbed {
public:
    testbed();
    ~testbed();
    testbed(const testbed &) = delete;
    testbed &operator=(const testbed &) = delete;

    // Adds a device; devices added later are listed first by libusb.
    // Returns its index.
    int add(const device_spec &spec);
    // Adds a device that `model` plays.
    int add(std::unique_ptr<device_model> model, const node_options &node = {});

    std::string root_dir() const;   // UMOCKDEV_DIR for a child
    std::string sysfs_path(int index) const;   // /sys/devices/... of device `index`
    std::string node_path(int index) const;    // /dev/bus/usb/BBB/DDD of device `index`
    std::vector<wire_event> log() const;
    // The session so far: every URB of every device, and SET_CONFIGURATION
    // and CLEAR_FEATURE(ENDPOINT_HALT) as the control transfers they are.
    recording recorded() const;
    std::string log_text() const;

    // Unplugs device `index` now: pending transfers end with -ESHUTDOWN and
    // every later ioctl fails with ENODEV.
    void unplug(int index);

    struct impl;

private:
    std::unique_ptr<impl> p_;
};

// Helpers over a wire log.
std::vector<wire_event> select(const std::vector<wire_event> &log, op what, std::uint8_t ep = 0,
                               int device = -1);
// The command frames the device took (refused submissions left out).
std::vector<bytes> out_frames(const std::vector<wire_event> &log, int device = -1);

// A pseudo-terminal for the program, as an operator's shell gives one: the
// program leads a session of its own whose controlling terminal it is, so
// it can tell a terminal from a pipe, flush typed input, and get SIGHUP
// when the terminal goes away. Standard input is on the terminal, and so
// are standard output and error unless put on pipes. The terminal does not
// echo, so what it shows is what the program wrote.
struct terminal_options {
    bool stdout_pipe = false;   // standard output on a pipe instead of the terminal
    bool stderr_pipe = false;   // standard error on a pipe instead of the terminal
    std::string term = "xterm"; // TERM, whatever this process has; "": none
    unsigned short columns = 80;   // the terminal's width (24 rows)
};

struct child_options {
    std::vector<std::string> argv;   // program and its arguments
    std::string working_dir;         // "" : unchanged
    std::optional<terminal_options> terminal;   // none: standard input as below, output on pipes
    bool stdin_pipe = true;          // a pipe the parent writes; otherwise /dev/null
    bool stdin_closed = false;       // no standard input at all
    int uid = -1;                    // run as this user and group (root parent only)
    int gid = -1;
    long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes
    std::vector<std::string> env;    // extra NAME=value entries
    std::vector<std::string> preload;   // libraries preloaded before umockdev's
};

// The environment for a program that is to reach the devices of the test
// bed in `umockdev_dir` ("": none): this process's own, with `preload`
// first in LD_PRELOAD, then umockdev's preload, then whatever LD_PRELOAD
// this process has, UMOCKDEV_DIR set, and `extra` NAME=value entries last.
std::vector<std::string> child_environment(const std::string &umockdev_dir,
                                           const std::vector<std::string> &preload = {},
                                           const std::vector<std::string> &extra = {});

struct output_chunk {
    std::int64_t t_ns;
    std::string text;
};

// A program run against a test bed (or on its own), for the tests and the
// benchmark: its console as it arrives (on pipes, or what its terminal
// shows), with the time of each piece, its exit, and what it used.
class child {
public:
    child(const testbed &bed, const child_options &opt);
    // Not against an emulated device.
    explicit child(const child_options &opt);
    ~child();
    child(const child &) = delete;
    child &operator=(const child &) = delete;

    // Returns when the write returned (CLOCK_MONOTONIC ns).
    std::int64_t write_stdin(const std::string &s);
    void close_stdin();
    void signal(int sig);
    // Waits until standard output contains `needle` `nth` times; false on
    // timeout or exit.
    bool wait_output(const std::string &needle, int timeout_ms, int nth = 1);
    // Waits for the exit; returns the exit status, 128+signal when killed by
    // one, or -1 after killing it at the timeout.
    int wait(int timeout_ms);
    // Just before fork, and (after wait) when the exit was seen.
    std::int64_t fork_time() const;
    std::int64_t exit_time() const;
    // After wait: the program's resource use, from wait4.
    const rusage &usage() const;
    // After wait: the signal that ended the program, 0 when it exited (so a
    // death by SIGINT tells apart from an exit status of 130).
    int term_signal() const;

    std::string out() const;   // standard output, when on a pipe
    std::string err() const;   // standard error, when on a pipe
    std::vector<output_chunk> out_chunks() const;
    // When the `nth` `needle` appeared on standard output; -1 if never.
    std::int64_t out_time(const std::string &needle, int nth = 1) const;
    int pid() const;

    // With a terminal (`child_options::terminal`); without one, nothing is
    // typed and nothing is shown.
    // Keys typed on the terminal.
    void type(const std::string &keys);
    // Closes the terminal (the window closed, the session dropped): the
    // kernel hangs it up and sends SIGHUP to the program, its session leader.
    void hang_up();
    // Waits until the terminal has shown `needle`; false on timeout, exit or
    // hang-up.
    bool wait_shown(const std::string &needle, int timeout_ms);
    std::string shown() const;   // every byte the terminal received
    // When `needle` was first shown on the terminal; -1 if never.
    std::int64_t shown_time(const std::string &needle) const;

    struct impl;

private:
    child(const std::string &umockdev_dir, const child_options &opt);
    std::unique_ptr<impl> p_;
};

std::int64_t now_ns();

// A wait status as the end of a program: its exit status, or 128 + the
// signal that ended it; -1 for neither.
int end_status(int wait_status);

}  // namespace emu
