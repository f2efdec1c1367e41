// The emulation's own cost, for comparison with the tool's.
//
//   usb_probe            the least a libusb program does with the device: it
//                        starts libusb, lists the devices, opens the first
//                        with the vendor ID 833c, claims interface 0, sends
//                        one 4-byte command on 0x03, reads its reply (up to
//                        4096 bytes) on 0x82, closes the device and exits
//   usb_probe --traffic  the same transfers as a run of the tool, without its
//                        pauses, prompts, console lines or files:
//                        configurations 2 and 1, interface 0, the five
//                        start-up exchanges, two frames (a 64-byte header read
//                        and a 40,000-byte body read on 0x81), the halts of
//                        0x03 and 0x82 cleared, the closing exchange
//
// Exit status 0 when every exchange and read went through.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <libusb.h>

static int exchange(libusb_device_handle *handle, uint32_t word, int len) {
    unsigned char command[8] = {0};
    for (int i = 0; i < 4; ++i) {
        command[i] = (unsigned char)(word >> (8 * i));
    }
    unsigned char reply[4096];
    int sent = 0;
    int received = 0;
    return libusb_bulk_transfer(handle, 0x03, command, len, &sent, 2000) == 0 &&
           libusb_bulk_transfer(handle, 0x82, reply, (int)sizeof reply, &received, 2000) == 0 &&
           received >= 4;
}

static int frame(libusb_device_handle *handle) {
    unsigned char body[40000];
    unsigned char header[64];
    int received = 0;
    return libusb_bulk_transfer(handle, 0x81, header, (int)sizeof header, &received, 1000) == 0 &&
           received >= 28 &&
           libusb_bulk_transfer(handle, 0x81, body, (int)sizeof body, &received, 1000) == 0;
}

static int traffic(libusb_device_handle *handle) {
    int ok = libusb_set_configuration(handle, 2) == 0;
    ok = libusb_set_configuration(handle, 1) == 0 && ok;
    ok = libusb_claim_interface(handle, 0) == 0 && ok;
    const uint32_t start[5] = {0x6BB6B66B, 0x6BB6B66C, 0x6BB6B66F, 0x6BB6B672, 0x6BB6B673};
    for (int i = 0; i < 5; ++i) {
        ok = exchange(handle, start[i], i == 3 ? 8 : 4) && ok;
    }
    ok = frame(handle) && ok;
    ok = frame(handle) && ok;
    ok = libusb_clear_halt(handle, 0x03) == 0 && ok;
    ok = libusb_clear_halt(handle, 0x82) == 0 && ok;
    return exchange(handle, 0x6BB6B674, 4) && ok;
}

int main(int argc, char **argv) {
    const int whole_run = argc > 1 && strcmp(argv[1], "--traffic") == 0;
    libusb_context *ctx = NULL;
    if (libusb_init(&ctx) != 0) {
        fputs("usb_probe: cannot initialise libusb\n", stderr);
        return 1;
    }
    libusb_device **list = NULL;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    libusb_device_handle *handle = NULL;
    for (ssize_t i = 0; i < count && handle == NULL; ++i) {
        struct libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == 0x833C &&
            libusb_open(list[i], &handle) != 0) {
            handle = NULL;
        }
    }
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    if (handle == NULL) {
        fputs("usb_probe: no device\n", stderr);
        libusb_exit(ctx);
        return 1;
    }

    int status = 1;
    if (whole_run) {
        status = traffic(handle) ? 0 : 1;
        if (status != 0) {
            fputs("usb_probe: a transfer failed\n", stderr);
        }
        libusb_close(handle);
        libusb_exit(ctx);
        return status;
    }
    unsigned char command[4] = {0x6B, 0xB6, 0xB6, 0x6B};
    unsigned char reply[4096];
    int sent = 0;
    int received = 0;
    if (libusb_claim_interface(handle, 0) == 0 &&
        libusb_bulk_transfer(handle, 0x03, command, (int)sizeof command, &sent, 2000) == 0 &&
        libusb_bulk_transfer(handle, 0x82, reply, (int)sizeof reply, &received, 2000) == 0 &&
        received >= 4) {
        const uint32_t word = (uint32_t)reply[0] | (uint32_t)reply[1] << 8 |
                              (uint32_t)reply[2] << 16 | (uint32_t)reply[3] << 24;
        printf("usb_probe: reply %08x (%d)\n", word, received);
        status = 0;
    } else {
        fputs("usb_probe: the exchange failed\n", stderr);
    }
    libusb_close(handle);
    libusb_exit(ctx);
    return status;
}
