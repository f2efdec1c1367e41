#include "printable.h"
#include "device_description.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "regular_file.h"
#include "usbmon_capture.h"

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
        if (v[i] == '\\' && i + 1 < v.size()) {
            const char c = v[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += v[i];
        }
    }
    return out;
}

// A bus or device number as sysfs and udev give it ("3\n", "003"), in
// [lo, hi]; false if it is anything else.
bool parse_number(const std::string &value, int lo, int hi, int &out) {
    std::string v = unescape(value);
    if (!v.empty() && v.back() == '\n') v.pop_back();
    if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return false;
    const int n = std::stoi(v);
    if (n < lo || n > hi) return false;
    out = n;
    return true;
}

}  // namespace

std::string check_descriptors(const std::vector<std::uint8_t> &d) {
    if (d.empty()) return "none";
    std::size_t configs = 0;
    for (std::size_t at = 0; at < d.size();) {
        const std::string where = " at byte " + std::to_string(at);
        if (at + 2 > d.size()) return "a descriptor cut off after 1 byte" + where;
        const std::size_t len = d[at];
        if (len < 2) return "a descriptor of " + std::to_string(len) + " bytes" + where;
        if (at + len > d.size()) {
            return "a descriptor of " + std::to_string(len) + " bytes cut off after " + std::to_string(d.size() - at) +
                   where;
        }
        if (at == 0 && (d[1] != 1 || len != 18)) return "no device descriptor (18 bytes of type 1) first";
        if (at > 0 && d[at + 1] == 1) return "a second device descriptor" + where;
        if (d[at + 1] == 2) {
            if (len < 9) return "a configuration descriptor of " + std::to_string(len) + " bytes" + where;
            const std::size_t total = static_cast<std::size_t>(d[at + 2] | d[at + 3] << 8);
            if (total < len || at + total > d.size()) {
                return "a configuration of " + std::to_string(total) + " bytes cut off after " +
                       std::to_string(d.size() - at) + where;
            }
            ++configs;
        } else if (at > 0 && configs == 0) {
            return "a descriptor of type " + std::to_string(d[at + 1]) + " outside any configuration" + where;
        }
        at += len;
    }
    if (configs < d[17]) {
        return std::to_string(configs) + " of the " + std::to_string(d[17]) + " configurations the device declares";
    }
    return "";
}

bool parse_description(const std::string &text, const std::string &name, description &out, std::string &error) {
    out = description{};
    bool started = false;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (line.empty()) {
            if (started) break;   // the first device ends at the first blank line
            continue;
        }
        if (line.size() < 3 || line[1] != ':' || line[2] != ' ') continue;
        started = true;
        const char kind = line[0];
        const std::string rest = line.substr(3);
        const std::size_t eq = rest.find('=');
        const std::string key = rest.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : rest.substr(eq + 1);
        const std::string here = common::printable(name) + ": line " + std::to_string(number) + ": ";
        const auto number_of = [&](const char *what, int lo, int hi, int &n) {
            if (parse_number(value, lo, hi, n)) return true;
            error = here + what + " \"" + common::printable(value) + "\" is not a number from " + std::to_string(lo) +
                    " to " + std::to_string(hi);
            return false;
        };
        if (kind == 'P') {
            out.sysfs = "/sys" + rest;
        } else if (kind == 'N' && out.devname.empty()) {
            out.devname = "/dev/" + key;
        } else if (kind == 'E' && key == "DEVNAME") {
            out.devname = value;
        } else if ((kind == 'A' && key == "busnum") || (kind == 'E' && key == "BUSNUM" && out.busnum < 0)) {
            if (!number_of("busnum", 1, 999, out.busnum)) return false;
        } else if ((kind == 'A' && key == "devnum") || (kind == 'E' && key == "DEVNUM" && out.devnum < 0)) {
            if (!number_of("devnum", 1, 127, out.devnum)) return false;
        } else if (kind == 'A' && key == "speed") {
            out.speed = value.size() >= 2 && value.compare(value.size() - 2, 2, "\\n") == 0
                            ? value.substr(0, value.size() - 2)
                            : value;
        } else if (kind == 'H' && key == "descriptors") {
            out.descriptors.clear();
            if (value.size() % 2 != 0) {
                error = here + "descriptors: an odd number of hexadecimal digits (" + std::to_string(value.size()) +
                        ")";
                return false;
            }
            for (std::size_t i = 0; i < value.size(); i += 2) {
                const int hi = hex_digit(value[i]), lo = hex_digit(value[i + 1]);
                if (hi < 0 || lo < 0) {
                    const char bad = hi < 0 ? value[i] : value[i + 1];
                    error = here + "descriptors: \"" + common::printable(std::string(1, bad)) +
                            "\" at character " + std::to_string(i + (hi < 0 ? 1 : 2)) + " is not a hexadecimal digit";
                    return false;
                }
                out.descriptors.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
            }
            if (const std::string wrong = check_descriptors(out.descriptors); !wrong.empty()) {
                error = here + "descriptors: " + wrong;
                return false;
            }
        }
    }
    if (out.descriptors.size() >= 18) {
        out.vendor = out.descriptors[8] | out.descriptors[9] << 8;
        out.product = out.descriptors[10] | out.descriptors[11] << 8;
    }
    if (out.busnum < 0 || out.devnum < 0 || out.devname.empty() || out.sysfs.empty()) {
        error = common::printable(name) + ": no USB device (P:, DEVNAME, busnum and devnum) in its first block";
        return false;
    }
    return true;
}

bool read_description(const std::string &path, description &out, std::string &error) {
    const int fd = open_regular(path, max_description_bytes, error);
    if (fd < 0) return false;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = common::printable(path) + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > max_description_bytes) {
            // Grown since it was opened.
            error = common::printable(path) + ": larger than any real description (at most " +
                    std::to_string(max_description_bytes) + " bytes)";
            close(fd);
            return false;
        }
    }
    close(fd);
    return parse_description(text, path, out, error);
}

}  // namespace usbmon
