// The USB/IP transport of the emulated devices: a device model served to a
// Linux kernel's vhci-hcd over a connected stream socket, as a high-speed
// device on a port of the virtual host controller.
//
// The kernel speaks USBIP_CMD_SUBMIT and USBIP_CMD_UNLINK on the socket and
// expects USBIP_RET_SUBMIT and USBIP_RET_UNLINK back (48-byte headers, every
// field big-endian; OUT data follows a submission, IN data its answer).
// Endpoint 0 is answered here from the model's descriptors: GET_DESCRIPTOR,
// SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE and SET_FEATURE
// (ENDPOINT_HALT), GET_STATUS, GET_CONFIGURATION, GET_INTERFACE; anything
// else stalls. An answer carries at most wLength bytes, and data only on an
// IN URB. What no host sends ends the connection as malformed: a control
// URB whose length is not its wLength or whose direction is not its data
// stage's, a bulk buffer over max_transfer_len, an isochronous URB. A read's
// buffer takes memory only as its data comes. Bulk URBs are queued and end as over the
// usbfs transport (urb_queue.h, urb_outcome.h): packets shorter than the maximum end a
// transfer, a packet larger than the room left is babble, a stalled
// endpoint stays halted until CLEAR_FEATURE(ENDPOINT_HALT), a transfer that
// hangs is answered only by its unlink, delays, short and zero-length data.
// A `given` plan (a recording) completes exactly as given. An unplug
// (fault::unplug) is the port's detach: `unplug` is called and nothing is
// answered any more but unlinks.
//
// The kernel configures the device itself while enumerating it: the first
// SET_CONFIGURATION is the kernel's, answered from the descriptors; the
// model is asked only about later ones, which are a program's (the usbfs
// transport, where there is no enumeration, sees only those too).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "device_model.h"

namespace emu {

namespace usbip {
constexpr std::uint32_t cmd_submit = 1;
constexpr std::uint32_t cmd_unlink = 2;
constexpr std::uint32_t ret_submit = 3;
constexpr std::uint32_t ret_unlink = 4;
constexpr std::size_t header_len = 48;
constexpr std::uint32_t dir_out = 0;
constexpr std::uint32_t dir_in = 1;
// The longest bulk transfer buffer a CMD_SUBMIT may declare: 16 MiB. Only
// programs reach this device, through usbfs, which by default holds at most
// 16 MiB of transfer buffers at a time (usbcore's usbfs_memory_mb); the
// device's own longest transfer is a frame body of at most 16 MiB
// (--body-len) read whole, the tool's body read is 40,000 bytes. A control
// transfer's buffer is its setup packet's wLength, at most 65,535 bytes.
constexpr std::uint32_t max_transfer_len = 1u << 24;
}  // namespace usbip

struct usbip_options {
    // The device unplugged itself: detach its port. Called once.
    std::function<void()> unplug;
    // One line for each message received or sent.
    std::function<void(const std::string &)> log;
    // Serving ends when this descriptor becomes readable (-1: never).
    int stop_fd = -1;
};

enum class usbip_end {
    closed,      // the kernel closed the connection (after a detach)
    stopped,     // stop_fd became readable (also while an answer waited to be sent)
    failed,      // the socket failed
    malformed,   // the kernel sent what is not USB/IP, or a command no host sends
    cut_short,   // the connection ended in the middle of a message
};

// Serves `model` on the connected stream socket `fd` until it ends;
// `error` says why when it failed, was malformed or cut short. An answer the
// kernel's side does not read waits for room, the stop descriptor watched
// all the while.
usbip_end serve_usbip(device_model &model, int fd, const usbip_options &opt, std::string *error = nullptr);

}  // namespace emu
