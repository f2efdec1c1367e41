// The faults a transfer of the emulated device can be given instead of its
// ordinary outcome, in one table: each kind, its name on the command line
// (--fault EP:N:KIND[:LEN]), what it takes after the name, what it does, and
// whether a gadget can do it. The programs' --fault parser (device_options),
// their usages and the list of docs/emulated-device.md come from it; what
// a fault does to a transfer is the transports' (urb_outcome.h, bulk_rules.h)
// and the gadget's (gadget_device.cpp).
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace emu {

// What one transfer does instead of its ordinary outcome.
enum class fault {
    none,         // ordinary outcome (only `delay_ms` applies)
    stall,        // -EPIPE; the endpoint stays halted until its halt is cleared
    hang,         // never completes; libusb's own timeout fires
    unplug,       // the device is gone from this transfer on
    overflow,     // babble: the device goes on past its data, filling the read; -EOVERFLOW
    short_data,   // completes with at most `length` bytes of its ordinary data
    zero_length,  // completes at once with 0 bytes; nothing is consumed
};

// What a fault's name is followed by on the command line.
enum class fault_takes {
    nothing,   // EP:N:KIND
    length,    // EP:N:KIND:LEN, LEN from 0 to 2^24 (rule::length)
};

struct fault_kind {
    fault what;
    const char *name;          // as --fault takes it
    fault_takes takes;
    const char *help;          // what the transfer does, a line of the usages and the docs' list
    const char *not_a_gadgets; // why gadget_device refuses it; nullptr: a gadget does it too
};

// Every fault a command line can give, in the order the usages list them.
inline constexpr fault_kind fault_kinds[] = {
    {fault::stall, "stall", fault_takes::nothing, "-EPIPE, and the endpoint stays halted until it is cleared",
     nullptr},
    {fault::hang, "hang", fault_takes::nothing, "never ends: the program's own timeout gives it up", nullptr},
    {fault::unplug, "unplug", fault_takes::nothing, "the device is gone from this transfer on", nullptr},
    {fault::overflow, "overflow", fault_takes::nothing, "babble past the data, to the read's end; -EOVERFLOW",
     nullptr},
    {fault::short_data, "short", fault_takes::length, "ends with at most LEN bytes of its ordinary data",
     "short data is not a gadget's fault"},
    {fault::zero_length, "zero-length", fault_takes::nothing, "ends at once with 0 bytes, nothing consumed", nullptr},
};

// Each kind has one row, and each row a name of its own.
constexpr bool fault_rows_are_distinct() {
    for (std::size_t i = 0; i < std::size(fault_kinds); ++i) {
        if (fault_kinds[i].what == fault::none) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (fault_kinds[j].what == fault_kinds[i].what ||
                std::string_view(fault_kinds[j].name) == fault_kinds[i].name) {
                return false;
            }
        }
    }
    return true;
}
static_assert(fault_rows_are_distinct(), "a fault kind or name stands twice in fault_kinds");

// The kind named `name` on a command line; nullptr if there is none.
inline const fault_kind *fault_kind_named(const std::string &name) {
    for (const fault_kind &k : fault_kinds) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

// The kind of `f`; nullptr for fault::none, which no command line gives.
constexpr const fault_kind *fault_kind_of(fault f) {
    for (const fault_kind &k : fault_kinds) {
        if (k.what == f) return &k;
    }
    return nullptr;
}

// A fault as --fault writes it after "EP:N:": "stall", "short:LEN".
inline std::string fault_form(const fault_kind &k) {
    return std::string(k.name) + (k.takes == fault_takes::length ? ":LEN" : "");
}

// The --fault values a command line can give, for the line that refuses a
// bad one: "EP:N:KIND (stall, hang, ...) or EP:N:short:LEN".
inline std::string fault_forms() {
    std::string plain;
    std::string with_value;
    for (const fault_kind &k : fault_kinds) {
        if (k.takes == fault_takes::nothing) {
            plain += (plain.empty() ? "" : ", ") + std::string(k.name);
        } else {
            with_value += " or EP:N:" + fault_form(k);
        }
    }
    return "EP:N:KIND (" + plain + ")" + with_value;
}

// The usages' list of the faults, a line each ("  stall         -EPIPE, ..."),
// with only those a gadget does if `gadget`.
inline std::string fault_usage(bool gadget) {
    std::string text = "--fault EP:N:KIND[:LEN] gives transfer N (from 0) of endpoint EP (hexadecimal)\n"
                       "the fault KIND; it may be repeated. The kinds:\n";
    for (const fault_kind &k : fault_kinds) {
        if (gadget && k.not_a_gadgets != nullptr) continue;
        std::string line = "  " + fault_form(k);
        line.resize(16, ' ');
        text += line + k.help + "\n";
    }
    return text;
}

}  // namespace emu
