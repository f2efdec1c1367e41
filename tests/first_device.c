/*
 * Tries the devices in the order libusb lists them and stops at the first successful open.
 */
#include "first_device.h"

#include <stddef.h>

libusb_device_handle *open_first_device(libusb_context *ctx, uint16_t vendor) {
    libusb_device **list = NULL;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle *h = NULL;
    for (ssize_t i = 0; i < n && h == NULL; ++i) {
        struct libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vendor && libusb_open(list[i], &h) != 0) {
            /* Keeps h null after a failed open, so the loop goes on. */
            h = NULL;
        }
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    return h;
}
