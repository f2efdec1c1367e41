// The emulation's own cost, for comparison with the tool's.
//
//   usb_probe            the least a libusb program does with the device: it
//                        starts libusb, lists the devices, opens the first
//                        with the tool's vendor ID, claims its interface,
//                        makes one exchange (the first start-up command and
//                        its reply), closes the device and exits
//   usb_probe --traffic  the same transfers as a run of the tool, without its
//                        pauses, prompts, console lines or files: both
//                        configurations, the interface, the five start-up
//                        exchanges, two frames (a header read and a body
//                        read), the halts of the command endpoints cleared,
//                        the closing exchange
//
// Its reads and timeouts are the tool's (device.h). Exit status 0 when
// every exchange and read went through.
#include <cstdio>
#include <cstring>

#include <libusb.h>

#include "device.h"
#include "first_device.h"

namespace {

bool exchange(libusb_device_handle *handle, std::uint32_t word, int len) {
    unsigned char command[dev::cmd_frame_max] = {};
    dev::put_le32(command, word);
    unsigned char reply[dev::reply_size];
    int sent = 0;
    int received = 0;
    return libusb_bulk_transfer(handle, dev::ep_cmd_out, command, len, &sent, dev::cmd_timeout_ms) == 0 &&
           libusb_bulk_transfer(handle, dev::ep_reply_in, reply, dev::reply_size, &received,
                                dev::cmd_timeout_ms) == 0 &&
           received >= 4;
}

bool frame(libusb_device_handle *handle) {
    unsigned char header[dev::header_read_size];
    unsigned char body[dev::body_read_size];
    int received = 0;
    return libusb_bulk_transfer(handle, dev::ep_frame_in, header, dev::header_read_size, &received,
                                dev::frame_timeout_ms) == 0 &&
           received >= dev::header_size &&
           libusb_bulk_transfer(handle, dev::ep_frame_in, body, dev::body_read_size, &received,
                                dev::frame_timeout_ms) == 0;
}

bool traffic(libusb_device_handle *handle) {
    bool ok = libusb_set_configuration(handle, dev::config_first) == 0;
    ok = libusb_set_configuration(handle, dev::config_working) == 0 && ok;
    ok = libusb_claim_interface(handle, dev::interface_number) == 0 && ok;
    const std::uint32_t start[] = {dev::cmd_start_1, dev::cmd_start_2, dev::cmd_start_3, dev::cmd_start_4,
                                   dev::cmd_start_5};
    for (const std::uint32_t word : start) {
        ok = exchange(handle, word, word == dev::cmd_start_4 ? 8 : 4) && ok;
    }
    ok = frame(handle) && ok;
    ok = frame(handle) && ok;
    ok = libusb_clear_halt(handle, dev::ep_cmd_out) == 0 && ok;
    ok = libusb_clear_halt(handle, dev::ep_reply_in) == 0 && ok;
    return exchange(handle, dev::cmd_close, 4) && ok;
}

}  // namespace

int main(int argc, char **argv) {
    const bool whole_run = argc > 1 && std::strcmp(argv[1], "--traffic") == 0;
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0) {
        std::fputs("usb_probe: cannot initialise libusb\n", stderr);
        return 1;
    }
    libusb_device_handle *handle = open_first_device(ctx, dev::vendor_id);
    if (handle == nullptr) {
        std::fputs("usb_probe: no device\n", stderr);
        libusb_exit(ctx);
        return 1;
    }
    const bool ok = whole_run ? traffic(handle)
                              : libusb_claim_interface(handle, dev::interface_number) == 0 &&
                                    exchange(handle, dev::cmd_start_1, 4);
    if (!ok) std::fputs(whole_run ? "usb_probe: a transfer failed\n" : "usb_probe: the exchange failed\n", stderr);
    libusb_close(handle);
    libusb_exit(ctx);
    return ok ? 0 : 1;
}
