// The usbfs transport's ioctl dispatch: the usbdevfs ioctls libusb issues
// on a node, answered by the kernel's rules (claims of interface 0 by each
// open, SUBMITURB, REAPURB(NDELAY), DISCARDURB, CLEAR_HALT, RESETEP,
// SETCONFIGURATION, GET_CAPABILITIES; anything else ENOTTY), each logged
// in the trace; and each open of the node, its close found and its URBs
// killed and its claim released with it. The handlers of umockdev's
// signals, connected by testbed::add with the device_state as `user`; they
// take testbed::impl::mu.
#pragma once

#include <umockdev.h>

namespace emu {

// "handle-ioctl"
gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user);
// "client-connected"
void on_connect(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user);

}  // namespace emu
