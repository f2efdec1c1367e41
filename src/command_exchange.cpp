/*
 * Runs one blocking round trip over two libusb bulk endpoints. The length is checked before
 * anything is sent, and the reply is read only once the frame went out without error. Failures
 * return at once, with no retry.
 */
#include "command_exchange.h"

#include <libusb.h>

#include "console.h"
#include "device.h"

int sendcmd(libusb_device_handle *handle, std::uint32_t word, std::uint32_t arg, int len) {
    if (len != 4 && len != dev::cmd_frame_max) {
        console_line("WRITE %08x failed: %s\n", word, libusb_error_name(LIBUSB_ERROR_INVALID_PARAM));
        return LIBUSB_ERROR_INVALID_PARAM;
    }

    unsigned char frame[dev::cmd_frame_max] = {};
    dev::put_le32(frame, word);
    // A 4-byte frame has no room for `arg`, which is then ignored.
    if (len > 7) {
        dev::put_le32(frame + 4, arg);
    }

    int received = 0;
    int r = libusb_bulk_transfer(handle, dev::ep_cmd_out, frame, len, &received, dev::cmd_timeout_ms);
    if (r != 0) {
        console_line("WRITE %08x failed: %s\n", word, libusb_error_name(r));
        return r;
    }

    // Cleared, so that a reply shorter than four bytes reads as zeros beyond
    // what arrived.
    unsigned char reply[dev::reply_size] = {};
    r = libusb_bulk_transfer(handle, dev::ep_reply_in, reply, dev::reply_size, &received,
                             dev::cmd_timeout_ms);
    if (r != 0) {
        console_line("READ after %08x: %s\n", word, libusb_error_name(r));
        return r;
    }

    // `received` now holds the reply's count, and a short reply still returns 0.
    console_line("cmd %08x[%d] -> %08x (%d)\n", word, len, dev::get_le32(reply), received);
    return 0;
}
