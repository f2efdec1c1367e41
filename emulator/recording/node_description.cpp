// A device node as umockdev-record describes it (node_description.h).
#include "node_description.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

namespace emu {

std::string description_text(const std::string &sysfs, const char *const *props, const char *const *attrs,
                             const bytes &desc) {
    std::map<std::string, std::string> e, a;   // sorted by name, as umockdev-record writes them
    for (const char *const *p = props; *p != nullptr; p += 2) e[p[0]] = p[1];
    for (const char *const *p = attrs; *p != nullptr; p += 2) {
        std::string v = p[1];
        if (!v.empty() && v.back() == '\n') v.replace(v.size() - 1, 1, "\\n");   // escaped, as umockdev-record does
        a[p[0]] = v;
    }
    e["SUBSYSTEM"] = "usb";
    std::string out = "P: " + sysfs.substr(std::strlen("/sys")) + "\n";
    out += "N: " + e["DEVNAME"].substr(std::strlen("/dev/")) + "\n";
    for (const auto &[k, v] : e) out += "E: " + k + "=" + v + "\n";
    for (const auto &[k, v] : a) out += "A: " + k + "=" + v + "\n";
    out += "H: descriptors=";
    for (std::uint8_t b : desc) {
        char h[4];
        std::snprintf(h, sizeof h, "%02X", b);
        out += h;
    }
    return out + "\n";
}

}  // namespace emu
