// Drives the first device with vendor ID 833c through libusb, one step per
// argument, as a program other than the tool would; prints one line per
// step, "STEP: RESULT N[ WORD]", RESULT being "ok" or libusb's name for
// what the step returned, N the bytes transferred and, for a reply read,
// WORD the first (up to) four of them read as a little-endian number, in
// hexadecimal (what a frame read brought is on the wire log):
//
//   device_steps TIMEOUT_MS STEP...
//
//   wWORD:LEN  a command frame of LEN bytes on 0x03 starting with WORD (hex)
//   r          a reply read of 4096 bytes on 0x82
//   fLEN       a read of LEN bytes on 0x81
//   cEP        clearing the halt of endpoint EP (hex)
//   p          the device's speed and the packet size of 0x81, as libusb
//              reads them: "p: ok full|high|super|other SIZE"
//
// Every transfer has the timeout TIMEOUT_MS. Exit status 0 when every step
// ran (whatever it returned), 1 without a device, 2 for a step it does not
// know.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libusb.h>

static unsigned char buffer[65536];

static void show(const char *step, int r, int n, int with_word) {
    printf("%s: %s %d", step, r < 0 ? libusb_error_name(r) : "ok", n);
    if (with_word && n > 0) {
        unsigned long word = 0;
        for (int i = n < 4 ? n - 1 : 3; i >= 0; --i) word = word << 8 | buffer[i];
        printf(" %08lx", word);
    }
    printf("\n");
    fflush(stdout);
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const unsigned timeout = (unsigned)strtoul(argv[1], NULL, 10);
    libusb_context *ctx = NULL;
    if (libusb_init(&ctx) != 0) return 1;
    libusb_device **list = NULL;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    libusb_device *dev = NULL;
    for (ssize_t i = 0; i < count; ++i) {
        struct libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == 0x833C) {
            dev = list[i];
            break;
        }
    }
    libusb_device_handle *h = NULL;
    if (dev == NULL || libusb_open(dev, &h) != 0 || libusb_set_configuration(h, 1) != 0 ||
        libusb_claim_interface(h, 0) != 0) {
        return 1;
    }
    for (int a = 2; a < argc; ++a) {
        const char *step = argv[a];
        int n = 0, r = 0;
        if (step[0] == 'w') {
            char *colon = NULL;
            const unsigned long word = strtoul(step + 1, &colon, 16);
            const int len = *colon == ':' ? atoi(colon + 1) : -1;
            if (len < 0 || len > (int)sizeof buffer) return 2;
            memset(buffer, 0, (size_t)len);
            for (int i = 0; i < 4 && i < len; ++i) buffer[i] = (unsigned char)(word >> (8 * i));
            r = libusb_bulk_transfer(h, 0x03, buffer, len, &n, timeout);
            show(step, r, n, 0);
            continue;
        }
        if (step[0] == 'r' || step[0] == 'f') {
            const int len = step[0] == 'r' ? 4096 : atoi(step + 1);
            if (len <= 0 || len > (int)sizeof buffer) return 2;
            memset(buffer, 0, sizeof buffer);
            r = libusb_bulk_transfer(h, step[0] == 'r' ? 0x82 : 0x81, buffer, len, &n, timeout);
            show(step, r, n, step[0] == 'r');
            continue;
        }
        if (step[0] == 'p') {
            const int speed = libusb_get_device_speed(dev);
            printf("p: ok %s %d\n",
                   speed == LIBUSB_SPEED_FULL    ? "full"
                   : speed == LIBUSB_SPEED_HIGH  ? "high"
                   : speed == LIBUSB_SPEED_SUPER ? "super"
                                                 : "other",
                   libusb_get_max_packet_size(dev, 0x81));
            fflush(stdout);
            continue;
        }
        if (step[0] == 'c') {
            r = libusb_clear_halt(h, (unsigned char)strtoul(step + 1, NULL, 16));
            show(step, r, 0, 0);
            continue;
        }
        return 2;
    }
    libusb_close(h);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return 0;
}
