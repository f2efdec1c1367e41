// What the tests that play the kernel's side of a USB/IP connection share:
// the protocol's big-endian words, and reading an exact count of bytes
// from the socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include <poll.h>
#include <unistd.h>

#include "device_spec.h"

namespace usbip_peer {

// Appends `v` to `b`, most significant byte first.
inline void be32(emu::bytes &b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// The big-endian word at `at`.
inline std::uint32_t be32_at(const emu::bytes &b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Reads exactly `n` bytes from `fd` into `b`; false when the other side
// closed, failed or sent nothing for 10 s.
inline bool read_n(int fd, emu::bytes &b, std::size_t n) {
    b.resize(n);
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        const ssize_t r = read(fd, b.data() + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace usbip_peer
