// What the program fixes about the imaging device and about its own run:
// identity, configurations, endpoints, command words, timeouts, pauses,
// buffer sizes and the raw frame file. The output folder is the build's
// (capture_dir.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dev {

// Identity: the vendor ID alone; the product ID is not looked at.
constexpr std::uint16_t vendor_id = 0x833C;

// Configuration 2 is selected first, then configuration 1; interface 0.
constexpr int config_first = 2;
constexpr int config_working = 1;
constexpr int interface_number = 0;

// Bulk endpoints of interface 0.
constexpr unsigned char ep_cmd_out = 0x03;    // command frames
constexpr unsigned char ep_reply_in = 0x82;   // command replies
constexpr unsigned char ep_frame_in = 0x81;   // frame headers and bodies

// Command words; the lowest byte goes first on the wire.
constexpr std::uint32_t cmd_start_1 = 0x6BB6B66B;
constexpr std::uint32_t cmd_start_2 = 0x6BB6B66C;
constexpr std::uint32_t cmd_start_3 = 0x6BB6B66F;
constexpr std::uint32_t cmd_start_4 = 0x6BB6B672;  // 8-byte frame, argument 0
constexpr std::uint32_t cmd_start_5 = 0x6BB6B673;
constexpr std::uint32_t cmd_close = 0x6BB6B674;

// Command exchange.
constexpr int cmd_frame_max = 8;
constexpr int reply_size = 4096;
constexpr unsigned cmd_timeout_ms = 2000;

// Frame capture.
constexpr std::uint8_t frame_magic[4] = {0x1B, 0xB1, 0xB1, 0x1B};
constexpr int header_read_size = 64;
constexpr int header_size = 28;
constexpr int header_cnt_offset = 4;
constexpr int header_type_offset = 12;
constexpr int header_reads_max = 20;
constexpr int body_read_size = 40000;
constexpr int body_size = 38428;
constexpr unsigned frame_timeout_ms = 1000;

// Pauses, in milliseconds.
constexpr int pause_after_start_4_ms = 300;
constexpr int pause_after_start_5_ms = 500;
constexpr int pause_before_background_ms = 3000;
constexpr int pause_before_close_ms = 100;

// Exit statuses, the first that applies: no usable device; a frame file
// not saved; a saved frame file that holds no frame (no frame header was
// found, so it keeps whatever the reads left); a console line that could
// not be written (standard output on a full disk, a closed pipe, or closed
// when the tool started); else the run went through.
constexpr int exit_ok = 0;
constexpr int exit_no_device = 1;
constexpr int exit_not_saved = 2;
constexpr int exit_no_frame = 3;
constexpr int exit_console_lost = 4;
// A stop signal (SIGINT, SIGTERM, SIGHUP) ends the tool by that signal, once
// the device is closed: the shell's $? reads 128 + its number.

// Multi-byte fields on the wire and in frame headers are little-endian.
inline void put_le32(unsigned char *p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline std::uint32_t get_le32(const unsigned char *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace dev
