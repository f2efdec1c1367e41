// What the run carries from step to step besides the device handle, made
// by main and passed down to the captures.
#pragma once

// The output folder, open once a save has found it fit to hold the frames
// (-1 until then; see open_output_folder); whether the device's loss has
// been told; and, for that word, whether the captures are over (set when
// the run goes on to stop the device) and, if so, whether both frames were
// saved and hold a frame.
struct run_state {
    int folder = -1;
    bool device_gone_told = false;
    bool captures_over = false;
    bool frames_whole = false;
};

// Tells once per run, on standard error and at that moment, that the device
// has gone when `result` (of the transfer or request named by `what`, e.g.
// "command 6bb6b66f") is LIBUSB_ERROR_NO_DEVICE, and what that means for
// the frames: before or during the captures, none saved from then on will
// hold an image; after them, the frames stay as they were saved and only
// the device's stop did not complete. The run goes on as before: the tool
// never ends a run early for it.
void note_device_gone(run_state *run, int result, const char *what);
