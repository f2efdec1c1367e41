// A file opened for reading only if it is a regular file of a bounded
// size: how every reader of a recording (captures, descriptions) opens what
// it is given, so that a FIFO, a device or a huge file named in its place
// is said, not waited on or read.
#pragma once

#include <cstdint>
#include <string>

namespace usbmon {

// Opens `path` for reading if it is a regular file of at most `limit`
// bytes; the open descriptor (close-on-exec), or -1 with `error` naming the
// file and the cause. The type is checked on the descriptor opened without
// waiting (O_NONBLOCK), so a FIFO is never waited on and a device never read.
int open_regular(const std::string &path, std::uint64_t limit, std::string &error);

}  // namespace usbmon
