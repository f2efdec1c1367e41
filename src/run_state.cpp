#include "run_state.h"

#include <libusb.h>

#include "console.h"

void note_device_gone(run_state *run, int result, const char *what) {
    if (result != LIBUSB_ERROR_NO_DEVICE || run->device_gone_told) {
        return;
    }
    run->device_gone_told = true;
    diagnostic("usb_official: the device is gone (%s on %s): it was unplugged or lost its power. The run "
               "goes on to its end without it, and no frame it saves will hold an image: plug the device "
               "in again and start a new run\n",
               libusb_error_name(result), what);
}
