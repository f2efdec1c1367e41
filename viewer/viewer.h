// What the viewer fixes: the raw frame file (from the capture tool's
// constants), the widths it tries, the pictures it writes and their names.
#pragma once

#include "device.h"

namespace view {

// A raw frame file: the 28-byte frame header, then 38,428 body bytes.
constexpr int header_size = dev::header_size;
constexpr int body_size = dev::body_size;
constexpr int file_size = header_size + body_size;

// Row widths tried when none is given, in samples.
constexpr int width_min = 32;
constexpr int width_max = 1024;
// Scores other than the best that are printed.
constexpr int runners_up = 3;

// Longest path the viewer builds.
constexpr int path_max = 4096;

// The pair of a run and what is made of it.
constexpr const char *palm_file = "qx_hand.bin";
constexpr const char *background_file = "qx_bg.bin";
constexpr const char *difference_file = "qx_diff.png";
constexpr const char *sheet_file = "qx_frames.png";

// The sheet: panels side by side on a dark ground, each under its label.
constexpr int sheet_margin = 8;
constexpr int sheet_ground = 40;
constexpr int sheet_ink = 235;

// The preview in a terminal, in character columns at most.
constexpr int preview_columns = 64;

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_bad_input = 1;   // a file that cannot be read or rendered
constexpr int exit_not_written = 2; // a picture that could not be written
constexpr int exit_usage = 64;

}  // namespace view
