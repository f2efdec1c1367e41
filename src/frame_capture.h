// Capture of one raw frame from the frame endpoint into a raw frame file.
#pragma once

#include "run_state.h"

struct libusb_device_handle;

// How a capture, a step of the run or the run as a whole ended: everything
// saved (or sent); a frame file saved that holds no frame, since no frame
// header was found or its body read brought no byte (the reason on
// standard error); a frame file not saved, the reason on standard error;
// or cut short by a stop signal, which then ends the tool once the device
// is closed. Listed from the best to the worst: a run's outcome is the
// worst of its steps'.
enum class outcome { done, no_frame, not_saved, stopped };

// Searches the frame stream for a frame header, reads the frame body that
// follows and saves header and body as the raw frame file at `path`
// (28 header bytes, then 38,428 body bytes), then prints the "saved" line.
// Returns done when the file was saved; no_frame when it was saved but no
// read found a frame header, or the body read after it brought no byte (a
// body of 1 to 38,427 bytes is a frame, padded with zeros); not_saved
// when it could not be written; stopped when a stop signal abandoned the
// capture before its body read (a stop after that lets the frame be read
// and saved whole). Either way an earlier file at `path` is replaced only
// by a complete frame.
//
// `run->folder` is the output folder, the part of `path` before its last
// slash, open: -1 until a save has opened it and found it fit to hold the
// frames (see open_output_folder); it is then kept open, and every later
// save of the run goes into that folder, even one moved meanwhile (the
// "saved" line then names where the file went).
outcome grab(libusb_device_handle *handle, const char *path, run_state *run);

// Opens the folder of `path` and checks that it may hold images of a
// person's palm: it belongs to the user running the tool or to root, and
// no one else (its group, other users) may write to it, so no one else
// can delete or swap the frames; on a file system that is not mounted
// read-only. A symbolic link at the folder's name is followed only when it
// is the user's or root's, and then what is checked is the folder it leads
// to. Returns the open folder, or -1 after saying on standard error why
// `path` cannot be saved and how to mend the folder (for a link: how to
// put a folder in its place, never a remedy that acts on what it leads
// to).
int open_output_folder(const char *path);
