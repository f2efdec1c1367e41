// The fault table's names and texts, as the emulator's programs take and
// show them.
#include "fault_table.h"

namespace emu {

const fault_kind *fault_kind_named(const std::string &name) {
    for (const fault_kind &k : fault_kinds) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

const fault_kind *fault_kind_of(fault f) {
    for (const fault_kind &k : fault_kinds) {
        if (k.what == f) return &k;
    }
    return nullptr;
}

const char *fault_name(fault f) {
    const fault_kind *k = fault_kind_of(f);
    return k != nullptr ? k->name : "none";
}

std::string fault_form(const fault_kind &k) {
    return std::string(k.name) + (k.takes == fault_takes::length ? ":LEN" : "");
}

std::string fault_forms() {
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

std::string fault_usage(bool gadget) {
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
