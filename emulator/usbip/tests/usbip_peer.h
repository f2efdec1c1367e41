// What the tests that play the kernel's side of a USB/IP connection share:
// the protocol's big-endian words, the commands as vhci-hcd packs them, and
// reading an exact count of bytes from the socket. Packed here on their
// own, not with the transport's code.
#pragma once

#include <cstddef>
#include <cstdint>

#include <poll.h>
#include <unistd.h>

#include "device_spec.h"
#include "usbip.h"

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

// vhci-hcd's device id of the one device: bus 1, device 2.
constexpr std::uint32_t devid = 1u << 16 | 2u;
// The transfer flag the kernel sets on an IN URB (URB_DIR_IN).
constexpr std::uint32_t urb_dir_in = 0x0200;

// The 48-byte header of a USBIP_CMD_SUBMIT with every field as given: no
// start frame and no interval, `setup` padded with zeros to 8 bytes (OUT
// data not included).
inline emu::bytes submit_header(std::uint32_t seq, std::uint32_t direction, std::uint32_t ep, std::uint32_t flags,
                                std::uint32_t length, std::uint32_t packets = 0, const emu::bytes &setup = {}) {
    emu::bytes m;
    for (std::uint32_t w : {emu::usbip::cmd_submit, seq, devid, direction, ep, flags, length, 0u, packets, 0u}) {
        be32(m, w);
    }
    emu::bytes s = setup;
    s.resize(8, 0);
    m.insert(m.end(), s.begin(), s.end());
    return m;
}

// A USBIP_CMD_SUBMIT as vhci-hcd sends it: an URB on the endpoint numbered
// `ep & 0x0F`, IN (with URB_DIR_IN among `flags`) or OUT (followed by the
// data `out`), of `length` bytes.
inline emu::bytes cmd_submit(std::uint32_t seq, std::uint8_t ep, bool in, std::uint32_t length,
                             const emu::bytes &setup = {}, const emu::bytes &out = {}, std::uint32_t flags = 0) {
    emu::bytes m = submit_header(seq, in ? emu::usbip::dir_in : emu::usbip::dir_out, ep & 0x0Fu,
                                 flags | (in ? urb_dir_in : 0u), length, 0, setup);
    if (!in) m.insert(m.end(), out.begin(), out.end());
    return m;
}

// A USBIP_CMD_UNLINK of the submission numbered `target`.
inline emu::bytes cmd_unlink(std::uint32_t seq, std::uint32_t target) {
    emu::bytes m;
    for (std::uint32_t w : {emu::usbip::cmd_unlink, seq, devid, 0u, 0u, target}) be32(m, w);
    m.resize(emu::usbip::header_len, 0);
    return m;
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
