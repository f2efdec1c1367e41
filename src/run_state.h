// What the run carries from step to step besides the device handle, made
// by main and passed down to the captures.
#pragma once

// The output folder, open once a save has found it fit to hold the frames
// (-1 until then; see open_output_folder), and whether the device's loss
// has been told.
struct run_state {
    int folder = -1;
    bool device_gone_told = false;
};

// Tells once per run, on standard error and at that moment, that the device
// has gone when `result` (of the transfer or request named by `what`, e.g.
// "command 6bb6b66f") is LIBUSB_ERROR_NO_DEVICE. The run goes on as
// before: the tool never ends a run early for it.
void note_device_gone(run_state *run, int result, const char *what);
