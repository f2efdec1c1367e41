/*
 * Sorts the lines of the first block by their leading letter into one `description`, then takes
 * vendor and product from the descriptor bytes gathered on the way. Success needs the sysfs path,
 * node name, bus and device number; without a usable device descriptor it still succeeds, with
 * vendor and product left at -1.
 */
#include "device_description.h"

#include <cstdlib>
#include <fstream>

namespace usbmon {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An attribute's value with its escapes ("1\n") gone.
std::string unescape(const std::string &v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A backslash that ends the value escapes nothing and is kept.
        if (v[i] == '\\' && i + 1 < v.size()) {
            const char c = v[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += v[i];
        }
    }
    return out;
}

}  // namespace

bool read_description(const std::string &path, description &out, std::string &error) {
    std::ifstream f(path);
    if (!f) {
        error = path + ": cannot be read";
        return false;
    }
    // A file that cannot be opened leaves `out` untouched; a later failure leaves it partly
    // filled.
    out = description{};
    std::string line;
    bool started = false;
    while (std::getline(f, line)) {
        if (line.empty()) {
            if (started) break;   // the first device ends at the first blank line
            continue;
        }
        if (line.size() < 3 || line[1] != ':' || line[2] != ' ') continue;
        started = true;
        const char kind = line[0];
        const std::string rest = line.substr(3);
        const std::size_t eq = rest.find('=');
        // Without '=' `eq` is npos and the key is the whole rest, so an N: line yields its node
        // name either way.
        const std::string key = rest.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : rest.substr(eq + 1);
        if (kind == 'P') {
            out.sysfs = "/sys" + rest;
        } else if (kind == 'N' && out.devname.empty()) {
            out.devname = "/dev/" + key;
        } else if (kind == 'E' && key == "DEVNAME") {
            // Replaces a name from an N: line, which itself fills only an empty one, so DEVNAME
            // wins in either order.
            out.devname = value;
        } else if ((kind == 'A' && key == "busnum") || (kind == 'E' && key == "BUSNUM" && out.busnum < 0)) {
            // The attribute likewise wins over the E: property, which counts only while the number
            // is still -1.
            out.busnum = std::atoi(unescape(value).c_str());
        } else if ((kind == 'A' && key == "devnum") || (kind == 'E' && key == "DEVNUM" && out.devnum < 0)) {
            out.devnum = std::atoi(unescape(value).c_str());
        } else if (kind == 'H' && key == "descriptors") {
            out.descriptors.clear();
            // Two digits make a byte ("3C": 3 * 16 + 12 = 60); an odd last digit is dropped.
            for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
                const int hi = hex_digit(value[i]), lo = hex_digit(value[i + 1]);
                if (hi < 0 || lo < 0) break;
                out.descriptors.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
            }
        }
    }
    if (out.descriptors.size() >= 18 && out.descriptors[1] == 1) {
        // Little-endian: bytes 3C 83 give 0x833C.
        out.vendor = out.descriptors[8] | out.descriptors[9] << 8;
        out.product = out.descriptors[10] | out.descriptors[11] << 8;
    }
    if (out.busnum < 0 || out.devnum < 0 || out.devname.empty() || out.sysfs.empty()) {
        error = path + ": no USB device (P:, DEVNAME, busnum and devnum) in its first block";
        return false;
    }
    return true;
}

}  // namespace usbmon
