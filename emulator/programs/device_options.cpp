/*
 * Turns command-line words into settings of a device_spec through one table, where each row pairs
 * an option's name with a function that checks the value and stores it. A row's function returns
 * an empty string on success and otherwise the reason for refusal. with_device_options adapts the
 * rows to the shared command-line reader by binding them to one spec, and wraps a program's own
 * options so that both kinds record their name in the same string.
 */
#include "device_options.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace emu {

namespace {

// Narrows the 64-bit result to long; the bounds are themselves longs, so a value within them
// survives the cast. On failure *out keeps its old value.
bool parse_decimal(const char *s, long lo, long hi, long *out) {
    std::int64_t v = 0;
    if (!common::parse_decimal(s, lo, hi, &v)) return false;
    *out = static_cast<long>(v);
    return true;
}

// EP:N:KIND[:LEN]: transfer N (from 0) on endpoint EP (hexadecimal) ends
// with the fault KIND (stall, hang, unplug, overflow, short, zero-length;
// short keeps LEN bytes).
bool parse_fault(const char *v, device_spec &spec) {
    const std::string text = v;
    std::vector<std::string> parts;
    // Splits at each colon and keeps empty parts: "82:3:short:512" gives four, "82:3:" gives three
    // with the last empty. For the last part colon is npos, and substr cuts the oversized count at
    // the end of the text.
    for (std::size_t at = 0;;) {
        const std::size_t colon = text.find(':', at);
        parts.push_back(text.substr(at, colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    if (parts.size() < 3 || parts.size() > 4) return false;
    rule r;
    std::uint64_t ep = 0;
    long nth = 0, len = 0;
    if (!common::parse_hex(parts[0].c_str(), 0, 0xFF, &ep) || !parse_decimal(parts[1].c_str(), 0, 1L << 20, &nth)) {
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
    // LEN must be there exactly when the kind is short: "82:0:stall:5" and "82:0:short" are both
    // refused.
    if (!known || (parts.size() == 4) != (r.what == fault::short_data)) return false;
    if (parts.size() == 4) {
        if (!parse_decimal(parts[3].c_str(), 0, 1L << 24, &len)) return false;
        r.length = static_cast<int>(len);
    }
    // Appended only once the whole text has parsed, so a refused fault adds no rule, and repeated
    // --fault options add up in the order given.
    spec.rules.push_back(r);
    return true;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The lambdas capture nothing, which lets them convert to the plain function pointer in
// device_option.
const std::vector<device_option> &device_options() {
    static const std::vector<device_option> all = {
        {"--product", "HEX",
         [](device_spec &s, const char *v) {
             std::uint64_t id = 0;
             if (!common::parse_hex(v, 0, 0xFFFF, &id)) return std::string("not a hexadecimal number from 0 to ffff");
             s.product = static_cast<std::uint16_t>(id);
             return std::string();
         }},
        {"--only-config-1", nullptr,
         [](device_spec &s, const char *) {
             s.has_config_2 = false;
             return std::string();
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
                 return std::string("not frames, junk or silent");
             }
             return std::string();
         }},
        {"--body-len", "N",
         [](device_spec &s, const char *v) {
             long n = 0;
             if (!parse_decimal(v, 0, 1L << 24, &n)) return "not a number from 0 to " + std::to_string(1L << 24);
             s.body_len = static_cast<int>(n);
             return std::string();
         }},
        {"--header-len", "N",
         [](device_spec &s, const char *v) {
             long n = 0;
             if (!parse_decimal(v, 0, 65536, &n)) return std::string("not a number from 0 to 65536");
             s.header_len = static_cast<int>(n);
             return std::string();
         }},
        {"--header-with-body", nullptr,
         [](device_spec &s, const char *) {
             s.header_joins_body = true;
             return std::string();
         }},
        {"--speed", "full|high|super",
         [](device_spec &s, const char *v) {
             return speed_named(v, &s.speed) ? std::string() : std::string("not full, high or super");
         }},
        {"--fault", "EP:N:KIND",
         [](device_spec &s, const char *v) {
             return parse_fault(v, s) ? std::string()
                                      : std::string("not EP:N:KIND (stall, hang, unplug, overflow, zero-length) "
                                                    "or EP:N:short:LEN");
         }},
    };
    return all;
}

std::vector<common::option> with_device_options(std::vector<common::option> own, device_spec *spec,
                                                std::string *last,
                                                const std::vector<std::string> &own_setting_device) {
    for (common::option &o : own) {
        for (const std::string &name : own_setting_device) {
            if (o.name != nullptr && name == o.name) {
                // The old handler is copied into the new closure before o.take is overwritten, so
                // the wrapper calls the program's handler and not itself.
                o.take = [take = o.take, last, name](const char *v) {
                    *last = name;
                    return take(v);
                };
            }
        }
    }
    for (const device_option &d : device_options()) {
        // The row is copied into the closure, but spec and last are held as bare pointers: both
        // must outlive the returned options. The name is recorded before the value is checked, so
        // a refused value leaves it in *last too.
        own.push_back(common::option{d.name, 0, d.value, [d, spec, last](const char *v) {
                                         *last = d.name;
                                         return d.apply(*spec, v);
                                     }});
    }
    return own;
}

}  // namespace emu
