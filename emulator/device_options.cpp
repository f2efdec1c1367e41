#include "device_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace emu {

bool parse_decimal(const char *s, long lo, long hi, long *out) {
    if (*s < '0' || *s > '9') return false;
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

namespace {

// 1 to 4 hexadecimal digits, with or without 0x: a USB ID.
bool parse_usb_id(const char *s, std::uint16_t *out) {
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    const std::size_t n = std::strlen(s);
    if (n == 0 || n > 4 || std::strspn(s, "0123456789abcdefABCDEF") != n) return false;
    *out = static_cast<std::uint16_t>(std::strtoul(s, nullptr, 16));
    return true;
}

// EP:N:KIND[:LEN]: transfer N (from 0) on endpoint EP (hexadecimal) ends
// with the fault KIND (stall, hang, unplug, overflow, short, zero-length;
// short keeps LEN bytes).
bool parse_fault(const char *v, device_spec &spec) {
    const std::string text = v;
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const std::size_t colon = text.find(':', at);
        parts.push_back(text.substr(at, colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    if (parts.size() < 3 || parts.size() > 4) return false;
    rule r;
    std::uint16_t ep = 0;
    long nth = 0, len = 0;
    if (!parse_usb_id(parts[0].c_str(), &ep) || ep > 0xFF || !parse_decimal(parts[1].c_str(), 0, 1L << 20, &nth)) {
        return false;
    }
    r.ep = static_cast<std::uint8_t>(ep);
    r.first = static_cast<int>(nth);
    bool known = false;
    for (fault f : {fault::stall, fault::hang, fault::unplug, fault::overflow, fault::short_data, fault::zero_length}) {
        if (parts[2] == fault_name(f)) {
            r.what = f;
            known = true;
        }
    }
    if (!known || (parts.size() == 4) != (r.what == fault::short_data)) return false;
    if (parts.size() == 4) {
        if (!parse_decimal(parts[3].c_str(), 0, 1L << 24, &len)) return false;
        r.length = static_cast<int>(len);
    }
    spec.rules.push_back(r);
    return true;
}

}  // namespace

const std::vector<device_option> &device_options() {
    static const std::vector<device_option> all = {
        {"--product", "HEX", [](device_spec &s, const char *v) { return parse_usb_id(v, &s.product); }},
        {"--only-config-1", nullptr,
         [](device_spec &s, const char *) {
             s.has_config_2 = false;
             return true;
         }},
        {"--stream", "frames|junk|silent",
         [](device_spec &s, const char *v) {
             const std::string kind = v;
             if (kind == "frames") {
                 s.stream = stream_kind::frames;
             } else if (kind == "junk") {
                 s.stream = stream_kind::junk;
             } else if (kind == "silent") {
                 s.stream = stream_kind::silent;
             } else {
                 return false;
             }
             return true;
         }},
        {"--body-len", "N",
         [](device_spec &s, const char *v) {
             long n = 0;
             if (!parse_decimal(v, 0, 1L << 24, &n)) return false;
             s.body_len = static_cast<int>(n);
             return true;
         }},
        {"--fault", "EP:N:KIND", [](device_spec &s, const char *v) { return parse_fault(v, s); }},
    };
    return all;
}

}  // namespace emu
