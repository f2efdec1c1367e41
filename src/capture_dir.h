// The raw frame files, in the output folder the build names (CAPTURE_DIR,
// a plain absolute path without a trailing slash); the folder must exist
// before the run. Only the file that names the frames includes this, and
// only it is built once per folder.
#pragma once

#ifndef CAPTURE_DIR
#error "CAPTURE_DIR, the folder the frames are saved in, is given by the build (add_capture_tool in src/CMakeLists.txt)"
#endif

#define CAPTURE_HAND_FILE CAPTURE_DIR "/qx_hand.bin"
#define CAPTURE_BG_FILE CAPTURE_DIR "/qx_bg.bin"
