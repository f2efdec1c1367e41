/*
 * Turns argv into a device_spec and a few flags in a single getopt_long pass. read_command_line()
 * joins the table from device_options() with the program's own options, gives each entry a code
 * that leads back to its table index, and hands the value to that entry's apply function. Device
 * options write into line->spec through the small parsers at the top. The first bad word stops the
 * pass with a complaint, so the spec may already hold what earlier options set.
 */
#include "device_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <getopt.h>

#include "option_name.h"

namespace emu {

// strtol would skip leading spaces, take a sign and turn an empty string into 0, so the first
// character has to be a digit. errno is cleared since strtol sets it on overflow but does not
// reset it on success. `out` is left alone when the text is refused.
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
    // "0x" alone leaves nothing and is refused by the length test. The strspn test keeps strtoul
    // from seeing a sign or a second prefix, and four digits give 0xFFFF at most, which fits the
    // 16 bits.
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
    // "81:0:short:512" becomes ep 0x81, first 0, what short_data, length 512; the rule's count
    // stays at 1, so one transfer is hit. Repeated --fault options add rules in the order given.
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
    // A LEN is required with short and refused with each other kind.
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

namespace {

// Codes getopt_long gives: a device option's index from `device_code`, a
// program option's from `own_code`.
constexpr int device_code = 1000;
constexpr int own_code = 2000;
constexpr int version_code = 999;

}  // namespace

bool read_command_line(int argc, char **argv, const std::vector<program_option> &own, command_line_form form,
                       command_line *line, command_line_error *error) {
    const std::vector<device_option> &dev = device_options();
    std::vector<option> longs;
    auto add = [&longs](const char *name, const char *value, int code) {
        // The tables spell names with their two dashes; getopt_long wants them bare.
        longs.push_back(option{name + 2, value != nullptr ? required_argument : no_argument, nullptr, code});
    };
    for (std::size_t i = 0; i < dev.size(); ++i) add(dev[i].name, dev[i].value, device_code + static_cast<int>(i));
    for (std::size_t i = 0; i < own.size(); ++i) add(own[i].name, own[i].value, own_code + static_cast<int>(i));
    add("--help", nullptr, 'h');
    if (form.takes_version) add("--version", nullptr, version_code);
    longs.push_back(option{nullptr, 0, nullptr, 0});

    auto fail = [error](const char *complaint, const std::string &what) {
        *error = command_line_error{complaint, what};
        return false;
    };
    // "-": every word that is not an option comes back in its turn (and is
    // refused), whatever POSIXLY_CORRECT says; ":": a missing value is told
    // from an unknown option. The messages are the program's own.
    opterr = 0;
    // Zero rather than 1 makes glibc start afresh, so the function can be called again in one
    // process.
    optind = 0;
    for (;;) {
        // The word about to be read. After the reset optind is still 0 on the first pass, while
        // reading starts at argv[1].
        const int at = optind == 0 ? 1 : optind;
        int index = -1;
        const int code = getopt_long(argc, argv, "-:h", longs.data(), &index);
        if (code == -1) break;
        const char *arg = argv[at];
        // getopt_long also takes unambiguous abbreviations. "--hel" comes back as 'h' but passes
        // neither test here and ends as an unknown option below.
        if (code == 'h' && (arg[1] == 'h' || names_whole(arg, "help"))) {
            line->help = true;
            return true;
        }
        if (code == version_code && names_whole(arg, "version")) {
            line->version = true;
            return true;
        }
        // getopt_long names the option of a missing or unwanted value by
        // its code alone.
        auto named_whole = [&longs, arg](int val) {
            for (const option &l : longs) {
                if (l.name != nullptr && l.val == val && names_whole(arg, l.name)) return true;
            }
            return false;
        };
        if (code == ':' && named_whole(optopt)) return fail("missing value", arg);
        if (code == '?' && optopt != 0 && std::strchr(arg, '=') != nullptr && named_whole(optopt)) {
            return fail("takes no value", arg);
        }
        // Plain words (code 1), the ':' and '?' cases not handled above and abbreviated help or
        // version have codes below device_code. That test comes first because index is set for
        // long options alone.
        if (code < device_code || !names_whole(arg, longs[static_cast<std::size_t>(index)].name)) {
            return fail("unknown option", arg);
        }
        const bool takes_value = longs[static_cast<std::size_t>(index)].has_arg == required_argument;
        const char *value = takes_value ? optarg : "";
        // Two words used means the value stood apart: "--stream --help" is a missing value, while
        // "--stream=--x" uses one word and goes on to apply.
        if (takes_value && optind - at == 2 && std::strncmp(value, "--", 2) == 0) {
            return fail("missing value", arg);
        }
        if (takes_value && value[0] == '\0') return fail("empty value", arg);
        const std::string name = std::string("--") + longs[static_cast<std::size_t>(index)].name;
        bool good = true;
        if (code < own_code) {
            good = dev[static_cast<std::size_t>(code - device_code)].apply(line->spec, value);
            line->device_option = name;
        } else {
            const program_option &o = own[static_cast<std::size_t>(code - own_code)];
            good = o.apply(value);
            if (o.sets_device) line->device_option = name;
        }
        if (!good) return fail("bad value", name + " " + value);
    }
    // A value of "--" given apart was refused in the loop, so a "--" just before optind is the one
    // that ended the options.
    if (optind > 1 && optind <= argc && std::strcmp(argv[optind - 1], "--") == 0) {
        if (!form.takes_program) return fail("unknown option", "--");
        line->rest.assign(argv + optind, argv + argc);
    }
    return true;
}

}  // namespace emu
