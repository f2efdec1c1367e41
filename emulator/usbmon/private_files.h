// Files that hold frame data (recordings, wire logs, filtered captures):
// images of a palm, readable by their owner only, whatever the umask.
#pragma once

#include <string>

#include <sys/types.h>

namespace usbmon {

// Makes the folder `dir`, and each missing folder above it, with mode 0700
// (set explicitly, whatever the umask). `made` tells whether `dir` itself
// was made. "" or what is wrong.
std::string make_private_folder(const std::string &dir, bool &made);

// True if users other than its owner can read or enter the folder `dir`
// (any of the group's or others' read and search bits); its mode in `mode`.
bool open_to_others(const std::string &dir, mode_t &mode);

// The warning for a folder others can read or enter: "FOLDER (mode 0755)
// can be read or entered by other users; WHAT".
std::string open_folder_warning(const std::string &dir, mode_t mode, const std::string &what);

// Writes `content` as the file `path` whole: under a temporary name in its
// folder, created exclusively with mode 0600 without following a link,
// synced and renamed over `path`; on failure `path` is untouched and
// `error` names the file and the cause.
bool write_private(const std::string &path, const std::string &content, std::string &error);

// Opens the log `path` for writing, as a new empty file: made under a
// temporary name in its folder, exclusively with mode 0600 and without
// following a link, and renamed over `path` at once. Whatever stood at
// `path` (an earlier log, a planted symlink, a FIFO) is replaced, never
// written through or opened. The descriptor (close-on-exec), or -1 with
// errno set and `path` untouched.
int open_private_log(const std::string &path);

}  // namespace usbmon
