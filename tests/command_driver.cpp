// Drives the tool's command exchange by itself, so that a test sees the
// frames it sends for any word, argument and length, not only the tool's
// own: opens the first device with the imaging device's vendor ID, selects
// configuration 1, claims interface 0 and, for each argument WORD:ARG:LEN
// (hexadecimal, hexadecimal, decimal), calls sendcmd once.
//
// Exit status: 0; 1 when no device opened; 64 on a bad argument.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <libusb.h>

#include "command_exchange.h"
#include "device_spec.h"
#include "first_device.h"

namespace {

// The emulated device's vendor ID, from the device's own constants.
constexpr std::uint16_t vendor = emu::default_vendor;

bool parse(const char *s, std::uint32_t *word, std::uint32_t *arg, int *len) {
    char *end = nullptr;
    *word = static_cast<std::uint32_t>(std::strtoul(s, &end, 16));
    if (*end != ':') return false;
    *arg = static_cast<std::uint32_t>(std::strtoul(end + 1, &end, 16));
    if (*end != ':') return false;
    *len = static_cast<int>(std::strtol(end + 1, &end, 10));
    return *end == '\0';
}

}  // namespace

int main(int argc, char **argv) {
    struct command {
        std::uint32_t word, arg;
        int len;
    };
    command cmds[16];
    if (argc - 1 > 16) return 64;
    for (int i = 1; i < argc; ++i) {
        if (!parse(argv[i], &cmds[i - 1].word, &cmds[i - 1].arg, &cmds[i - 1].len)) {
            std::fprintf(stderr, "command_driver: not WORD:ARG:LEN: %s\n", argv[i]);
            return 64;
        }
    }
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 1;
    libusb_device_handle *h = open_first_device(ctx, vendor);
    if (h == nullptr) {
        std::printf("no device\n");
        libusb_exit(ctx);
        return 1;
    }
    libusb_set_configuration(h, 1);
    libusb_claim_interface(h, 0);
    for (int i = 0; i < argc - 1; ++i) sendcmd(h, cmds[i].word, cmds[i].arg, cmds[i].len);
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    return 0;
}
