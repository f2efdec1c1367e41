// Capture of one raw frame from the frame endpoint into a raw frame file.
#pragma once

struct libusb_device_handle;

// Searches the frame stream for a frame header, reads the frame body that
// follows and saves header and body as the raw frame file at `path`
// (28 header bytes, then 38,428 body bytes), then prints the "saved" line.
// Returns true when the file was saved; false when it could not be written
// (the reason is on standard error) or when a stop signal abandoned the
// capture before its body read. Either way an earlier file at `path` is
// replaced only by a complete frame.
bool grab(libusb_device_handle *handle, const char *path);
