/* The device the small libusb programs of the tests and the benchmark
 * drive: the first one libusb lists with a given vendor ID that opens. C,
 * for the C programs and the C++ ones alike. */
#pragma once

#include <stdint.h>

#include <libusb.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the first device in `ctx`'s list with vendor ID `vendor` that
 * opens, passing over those that do not; NULL when none does. The list is
 * freed before it returns: the handle holds its device (libusb_get_device),
 * and a caller that opens that device again after closing the handle takes
 * a reference on it first (libusb_ref_device). */
libusb_device_handle *open_first_device(libusb_context *ctx, uint16_t vendor);

#ifdef __cplusplus
}
#endif
