// Two opens of the first device with vendor ID 833c, in one process, taking
// turns at interface 0; prints one line per step, "NAME: RESULT", RESULT
// being libusb's name for what the step returned:
//
//   a claim, b set-config, b claim, b write, b clear-halt, a write,
//   a set-config, a release, b claim, b write, b close, a claim, a close
//   (still holding the claim), c claim
//
// Exit status 0 when every step ran (whatever it returned).
// The emulated node learns of a close only once umockdev has read the end
// of its socket, so each close is followed by a short pause.
#include <stdio.h>
#include <time.h>

#include <libusb.h>

#include "first_device.h"

static void show(const char *step, int r) {
    printf("%s: %s\n", step, r < 0 ? libusb_error_name(r) : "ok");
    fflush(stdout);
}

static void pause_after_close(void) {
    const struct timespec t = {0, 100 * 1000 * 1000};
    nanosleep(&t, NULL);
}

static int write_command(libusb_device_handle *h) {
    unsigned char command[4] = {0x6B, 0xB6, 0xB6, 0x6B};
    int sent = 0;
    return libusb_bulk_transfer(h, 0x03, command, (int)sizeof command, &sent, 1000);
}

int main(void) {
    libusb_context *ctx = NULL;
    if (libusb_init(&ctx) != 0) return 1;
    libusb_device_handle *a = open_first_device(ctx, 0x833C), *b = NULL, *c = NULL;
    if (a == NULL) return 1;
    /* Held beyond both closes, for the third open. */
    libusb_device *dev = libusb_ref_device(libusb_get_device(a));
    if (libusb_open(dev, &b) != 0) return 1;

    show("a claim", libusb_claim_interface(a, 0));
    show("b set-config", libusb_set_configuration(b, 1));
    show("b claim", libusb_claim_interface(b, 0));
    show("b write", write_command(b));
    show("b clear-halt", libusb_clear_halt(b, 0x82));
    show("a write", write_command(a));
    show("a set-config", libusb_set_configuration(a, 1));
    show("a release", libusb_release_interface(a, 0));
    show("b claim", libusb_claim_interface(b, 0));
    show("b write", write_command(b));
    libusb_close(b);
    pause_after_close();
    show("b close", 0);
    show("a claim", libusb_claim_interface(a, 0));
    libusb_close(a);
    pause_after_close();
    show("a close", 0);
    if (libusb_open(dev, &c) != 0) return 1;
    show("c claim", libusb_claim_interface(c, 0));
    libusb_close(c);
    libusb_unref_device(dev);
    libusb_exit(ctx);
    return 0;
}
