// One command exchange with the device: a command frame out, one reply in.
#pragma once

#include <cstdint>

struct libusb_device_handle;

// Sends `word` (and, in an 8-byte frame, `arg`) on the command endpoint and
// reads one reply. Prints exactly one console line about the outcome and
// returns 0, or the libusb error code of the transfer that failed.
// `len` is 4 or 8; any other length sends nothing and fails with
// LIBUSB_ERROR_INVALID_PARAM.
int sendcmd(libusb_device_handle *handle, std::uint32_t word, std::uint32_t arg, int len);
