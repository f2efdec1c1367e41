#include "run_state.h"

#include <libusb.h>

#include "console.h"

void note_device_gone(run_state *run, int result, const char *what) {
    if (result != LIBUSB_ERROR_NO_DEVICE || run->device_gone_told) {
        return;
    }
    run->device_gone_told = true;
    if (!run->captures_over) {
        diagnostic("usb_official: the device is gone (%s on %s): it was unplugged or lost its power. The run "
                   "goes on to its end without it, and no frame it saves will hold an image: plug the device "
                   "in again and start a new run\n",
                   libusb_error_name(result), what);
    } else if (run->frames_whole) {
        diagnostic("usb_official: the device is gone (%s on %s), after both frames were saved: they are whole; "
                   "only the closing command did not complete. Plug the device in again before the next run\n",
                   libusb_error_name(result), what);
    } else {
        diagnostic("usb_official: the device is gone (%s on %s), after the captures: the frames are as told "
                   "above; the closing command did not complete. Plug the device in again before the next run\n",
                   libusb_error_name(result), what);
    }
}
